#include "TetheringControl.h"

#include "Controls.h"
#include "Exception.h"
#include "LinkContract.h"
#include "MessageBoxes.h"
#include "Tethering.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTextDocument>

Q_LOGGING_CATEGORY(lcTetheringUi, "sarnavel.tethering.ui", QtInfoMsg)

namespace {
constexpr qsizetype MaxPendingLines = 500;
}

TetheringControl::TetheringControl(const Components& components, QObject* parent)
    : QObject(parent)
    , m_manager(components.manager)
    , m_profile(components.profile)
    , m_received(components.received)
    , m_typed(components.typed)
    , m_saveDialog(components.saveDialog)
    , m_dialogOwner(components.dialogOwner)
{
    // Received lines are not the user's edits: Ctrl+Z must not take them out of
    // the box, and an undo record per append would cost more than many a text.
    if (m_received)
        m_received->document()->setUndoRedoEnabled(false);
    if (m_manager)
        connect(m_manager, &TTetheringManager::ReceiveLimitReached, this, &TetheringControl::showLimitNotice,
            Qt::QueuedConnection);
}

void TetheringControl::showLimitNotice(const QString& message)
{
    flushLines(); // the lines taken before the refusal are in the box while the box is open
    vcl::MessageBoxes::warning(message);
}

void TetheringControl::receiveResource(const TRemoteResource& resource)
{
    if (resource.ResType == TRemoteResourceType::Data) {
        // Only a String value carries text; the other types give an empty line.
        m_pendingLines.append(resource.Value.AsString());
        if (m_pendingLines.size() >= MaxPendingLines) {
            flushLines(); // keeps each append short while texts pour in
            return;
        }
        if (!m_flushQueued) {
            m_flushQueued = true;
            QMetaObject::invokeMethod(this, &TetheringControl::flushLines, Qt::QueuedConnection);
        }
        return;
    }
    flushLines(); // the lines before the stream are in the box while the dialog is open
    saveStream(resource);
}

void TetheringControl::flushLines()
{
    m_flushQueued = false;
    if (m_pendingLines.isEmpty())
        return;
    // The same lines as one Lines.Add per text, in a single append.
    const QString lines = m_pendingLines.join(QLatin1Char('\n'));
    m_pendingLines.clear();
    m_received->LinesAdd(lines);
}

void TetheringControl::saveStream(const TRemoteResource& resource)
{
    if (!m_saveDialog->Execute(m_dialogOwner))
        return; // cancelled: nothing is written
    QIODevice* stream = resource.Value.AsStream();
    if (!stream)
        return;
    const QString fileName = m_saveDialog->FileName;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        throw Exception(
            QStringLiteral("Cannot save the received stream to \"%1\": %2").arg(fileName, file.errorString()));
    stream->seek(0);
    const QByteArray bytes = stream->readAll();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw Exception(
            QStringLiteral("Cannot save the received stream to \"%1\": %2").arg(fileName, file.errorString()));
    qCInfo(lcTetheringUi) << "saved a stream of" << bytes.size() << "bytes to" << fileName;
}

void TetheringControl::sendTypedText()
{
    const TTetheringProfileInfoList& profiles = m_manager->RemoteProfiles();
    const int count = profiles.Count();
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        if (profiles.Items(i).ProfileText == QLatin1String(contract::ClientProfileText))
            chosen = i;
    }
    const QString text = m_typed->Text();
    const TTetheringProfileInfo target = profiles.Items(chosen); // empty list: EListError
    m_profile->SendString(target, QString::fromLatin1(contract::ChatString), text);
}

void TetheringControl::copyReceivedText()
{
    flushLines();
    Clipboard::SetText(m_received->Text());
}
