// The restart's record: WUPDATE.INI in the user's documents folder, and what the
// updater wrote there when its last run installed nothing.
#include "WebUpdate.h"

#include "WebUpdateInternal.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

constexpr qint64 MaxUpdaterIniSize = qint64(64) * 1024;

} // namespace

QString TWebUpdate::UpdaterIniPath() const
{
    const QString docs = !DocumentsPath.isEmpty() ? DocumentsPath
                                                  : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(docs).filePath(QStringLiteral("WUPDATE.INI"));
}

void TWebUpdate::recordFailure(const QString& message)
{
    qCWarning(lcWebUpdate) << "update not installed:" << message;
    QSettings s(UpdaterIniPath(), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("Result"));
    s.setValue(QStringLiteral("Installed"), false);
    s.setValue(QStringLiteral("Message"), message);
    s.endGroup();
}

QString TWebUpdate::TakeLastFailure()
{
    const QString path = UpdaterIniPath();
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.size() > MaxUpdaterIniSize)
        return {};
    QSettings s(path, QSettings::IniFormat);
    if (!s.contains(QStringLiteral("Result/Installed")) || s.value(QStringLiteral("Result/Installed")).toBool())
        return {};
    QString message = s.value(QStringLiteral("Result/Message")).toString().left(2000);
    if (message.isEmpty())
        message = QStringLiteral("the updater gave no reason");
    // Told once; the updater's log keeps the whole story.
    s.remove(QStringLiteral("Result"));
    s.sync();
    return message;
}
