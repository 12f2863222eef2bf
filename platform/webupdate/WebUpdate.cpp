// TWebUpdate, the update checker: its settings, the running program it updates and
// Abort(). Each job has a file of its own: WebUpdateCheck.cpp (fetch, signature,
// newness rules), WebUpdateDownload.cpp (download and stage), WebUpdateInstall.cpp,
// WebUpdatePackageRule.cpp, WebUpdateRestart.cpp and WebUpdateRestartRecord.cpp
// (the updater and WUPDATE.INI), WebUpdateDisplay.cpp (how the releases are
// written), WebUpdateHttp.cpp (requests and their failures).
#include "WebUpdate.h"

#include "ExeInfo.h"
#include "SafeFiles.h"
#include "Signing.h"
#include "WebUpdateInternal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <utility>

Q_LOGGING_CATEGORY(lcWebUpdate, "sarnavel.webupdate", QtInfoMsg)

using namespace webupdate;

TWebUpdate::TWebUpdate(QObject* parent)
    : QObject(parent)
    , m_deadline(new QTimer(this))
{
    qRegisterMetaType<TWebUpdate::CheckResult>();
    // The updater has the staged files; the program ends the normal way (its shutdown
    // runs) so they can replace it.
    Terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        if (!m_reply)
            return;
        dropReply();
        finishCheck(CheckOutcome::Failed,
            QStringLiteral("The update server did not answer within %1 s.").arg(Timeout / 1000.0));
    });
}

TWebUpdate::~TWebUpdate()
{
    // Freed with the window, after its shutdown: nothing of the program is registered
    // anywhere any more when the updater starts.
    launchUpdater();
    Abort();
}

QString TWebUpdate::DefaultHost()
{
    return QStringLiteral(SARNAVEL_UPDATE_HOST);
}

QString TWebUpdate::applicationPath() const
{
    return ApplicationPath.isEmpty() ? QCoreApplication::applicationFilePath() : ApplicationPath;
}

QString TWebUpdate::currentVersionText() const
{
    if (!CurrentVersion.isEmpty())
        return CurrentVersion;
    const TExeInfo info(applicationPath(), nullptr);
    if (Version::parse(info.FileVersion()))
        return info.FileVersion();
    return QCoreApplication::applicationVersion();
}

QDateTime TWebUpdate::currentDate() const
{
    if (CurrentDate.isValid())
        return CurrentDate;
    return QFileInfo(applicationPath()).lastModified();
}

QString TWebUpdate::tempPath() const
{
    if (!TempPath.isEmpty())
        return TempPath;
    if (!UseWinTempDir && !TempDirectory.isEmpty())
        return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(TempDirectory);
    return sharedTempFolder();
}

DateFormats TWebUpdate::formats() const
{
    DateFormats f;
    f.dateFormat = DateFormat;
    f.dateSeparator = DateSeparator;
    f.timeFormat = TimeFormat;
    f.timeSeparator = TimeSeparator;
    return f;
}

void TWebUpdate::Abort()
{
    m_checking = false;
    dropReply();
    if (m_out)
        m_out->close();
    m_out.reset();
    m_hash.reset();
    m_queue.clear();
    // Close the kept-alive connection too, not only the request.
    if (m_nam)
        m_nam->clearConnectionCache();
    // Once the updater owns the stage, it removes it itself.
    if (!m_restartStarted) {
        if (!m_stageDir.isEmpty())
            QDir(m_stageDir).removeRecursively();
        m_stageDir.clear();
    }
    m_downloaded.clear();
}
