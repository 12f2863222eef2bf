// The restart: which updates need it, the program's own updater, the stage handed
// over to it, and the updater started once the program has shut down.
#include "WebUpdate.h"

#include "ExeInfo.h"
#include "Installer.h"
#include "WebUpdateInternal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/statvfs.h>
#include <utility>

using namespace webupdate;

namespace {

const QString UpdaterName = QStringLiteral("sarnavel-updater");

// A folder whose file system is mounted noexec cannot hold the updater's copy.
bool canRunProgramsIn(const QString& dir)
{
    struct statvfs st { };
    if (::statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return false;
    return !(st.f_flag & ST_NOEXEC);
}

} // namespace

bool TWebUpdate::needsRestart(const QList<FileEntry>& files) const
{
    const QString exe = QFileInfo(applicationPath()).fileName();
    for (const FileEntry& f : files)
        if (f.restart || f.name == exe)
            return true;
    return false;
}

bool TWebUpdate::NeedsRestart() const
{
    return needsRestart(m_downloaded);
}

QString TWebUpdate::FindUpdater(QString* error) const
{
    const QDir appDir = QFileInfo(applicationPath()).absoluteDir();
    const QStringList candidates {appDir.filePath(UpdaterName),
        QDir::cleanPath(appDir.filePath(QStringLiteral(SARNAVEL_UPDATER_RELATIVE_DIR) + u'/' + UpdaterName))};
    for (const QString& path : candidates) {
        const QFileInfo fi(path);
        if (!fi.exists())
            continue;
        // Only the updater built with this program: a file of another version, or
        // anything else put there, is not run.
        const QString version = fi.isFile() ? TExeInfo(path, nullptr).FileVersion() : QString();
        if (version != QLatin1String(SARNAVEL_VERSION)) {
            *error = QStringLiteral("%1 is not this program's updater (version %2 expected); the update cannot "
                                    "be installed. Install the program again.")
                         .arg(path, QLatin1String(SARNAVEL_VERSION));
            return {};
        }
        if (!fi.isExecutable()) {
            *error = QStringLiteral("The updater %1 cannot be run; the update cannot be installed. "
                                    "Install the program again.")
                         .arg(path);
            return {};
        }
        return path;
    }
    *error = QStringLiteral("The updater is not installed with the program (looked for %1 and %2); the update "
                            "cannot be installed. Install the program again.")
                 .arg(candidates[0], candidates[1]);
    return {};
}

bool TWebUpdate::Restart(QString* error)
{
    if (m_stageDir.isEmpty() || m_downloaded.isEmpty()) {
        *error = QStringLiteral("Nothing has been downloaded.");
        return false;
    }
    // Checked before the download; the program's folder or the updater may have changed since.
    if (!CheckInstallable(m_downloaded, error))
        return false;
    const QString updater = FindUpdater(error);
    if (updater.isEmpty())
        return false;
    QList<int> indices;
    for (const FileEntry& f : m_downloaded)
        indices.append(f.index);
    // Names the stage in the updater's settings too: the updater uses and removes only
    // a folder that carries it.
    const QString marker = QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16));
    if (!stage::write(m_stageDir, m_controlBytes, m_signature, formats(), indices, marker, error))
        return false;

    // The updater runs from a copy, so an update may replace its installed file too. The
    // copy goes into the stage, or into the user's cache folder when the temporary
    // folder is mounted noexec.
    QString folder = m_stageDir;
    m_updaterFolder.clear();
    if (!canRunProgramsIn(m_stageDir)) {
        const QString cache
            = !CachePath.isEmpty() ? CachePath : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        QDir().mkpath(cache);
        QTemporaryDir dir(QDir(cache).filePath(QStringLiteral("sarnavel-updater-XXXXXX")));
        dir.setAutoRemove(false);
        if (!dir.isValid() || !canRunProgramsIn(dir.path())) {
            if (dir.isValid())
                QDir(dir.path()).removeRecursively();
            *error = QStringLiteral("Neither the temporary folder %1 nor the cache folder %2 can run programs "
                                    "(mounted noexec); the update cannot be installed.")
                         .arg(tempPath(), cache);
            return false;
        }
        folder = m_updaterFolder = dir.path();
    }
    m_updaterCopy = QDir(folder).filePath(UpdaterName);
    QFile::remove(m_updaterCopy);
    if (!QFile::copy(updater, m_updaterCopy)) {
        *error = QStringLiteral("Cannot copy the updater %1.").arg(updater);
        return false;
    }
    QFile::setPermissions(m_updaterCopy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    if (!writeUpdaterSettings(marker, error))
        return false;
    qCInfo(lcWebUpdate) << "update staged for" << applicationPath() << "; the updater starts at shutdown";
    m_restartStarted = true;
    return true;
}

void TWebUpdate::launchUpdater()
{
    if (!m_restartStarted || m_updaterCopy.isEmpty())
        return;
    const QString copy = std::exchange(m_updaterCopy, QString());
    emit updaterStarting();
    if (!QProcess::startDetached(copy, {QStringLiteral("--ini"), UpdaterIniPath(), applicationPath()}, tempPath())) {
        recordFailure(QStringLiteral("Cannot start the updater %1.").arg(copy));
        m_restartStarted = false; // Abort() removes the stage
        if (!m_updaterFolder.isEmpty())
            QDir(m_updaterFolder).removeRecursively();
        return;
    }
    qCInfo(lcWebUpdate) << "updater started for" << applicationPath();
}
