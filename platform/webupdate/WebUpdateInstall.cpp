// Installing: whether the chosen files can be installed at all (asked before the
// download), and installing in place what the running program does not use.
#include "WebUpdate.h"

#include "Installer.h"
#include "WebUpdateTexts.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

using namespace webupdate;

namespace {

// Creating a file is the one sure test (root, read-only mounts, ACLs).
bool canWriteIn(const QString& dir)
{
    // The XXXXXX is replaced with unique characters, so the probe never overwrites an existing
    // file, and the temporary file is removed again when the probe goes out of scope.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".sarnavel-write-check-XXXXXX")));
    return probe.open();
}

} // namespace

// Checks run in a fixed order and the first failure fills *error (which must not be null) and
// returns false: package ownership, a verified build, a writable program folder, then each file's
// target, then the updater when a restart is needed.
bool TWebUpdate::CheckInstallable(const QList<FileEntry>& files, QString* error) const
{
    // PackageManaged writes its own reason into *error.
    if (PackageManaged(files, error))
        return false;
    if (!m_verified) {
        *error = UnverifiedBuildText;
        return false;
    }
    const QString root = QFileInfo(applicationPath()).absolutePath();
    const QString cannotWrite = QStringLiteral("The program's folder %1 cannot be written; install the update "
                                               "with the system's package manager, or as the folder's owner.");
    if (!canWriteIn(root)) {
        *error = cannotWrite.arg(root);
        return false;
    }
    for (const FileEntry& f : files) {
        // An empty result means the name resolves outside the program's folder.
        const QString target = resolveInside(root, f.name);
        if (target.isEmpty()) {
            *error = QStringLiteral("%1: the path leaves the program's folder; the update is refused.").arg(f.name);
            return false;
        }
        // A symbolic link that points at a folder passes; only a real folder blocks the file.
        if (QFileInfo(target).isDir() && !QFileInfo(target).isSymLink()) {
            *error = QStringLiteral("%1 is a folder; the update cannot replace it.").arg(target);
            return false;
        }
        // The deepest folder on the way that exists receives the file or its new folders.
        const QString canonRoot = QFileInfo(root).canonicalFilePath();
        // Example: with root /opt/app and target /opt/app/a/b/f where only a exists, dir goes from
        // /opt/app/a/b to /opt/app/a; the length test stops the climb at the root.
        QString dir = QFileInfo(target).path();
        while (!QFileInfo::exists(dir) && dir.size() > canonRoot.size())
            dir = QFileInfo(dir).path();
        // The deepest existing path can be a plain file, such as a file named a where a/b/f is
        // wanted.
        if (!QFileInfo(dir).isDir()) {
            *error = QStringLiteral("%1 is a file where the update needs a folder; it cannot be installed.").arg(dir);
            return false;
        }
        if (!canWriteIn(dir)) {
            *error = cannotWrite.arg(dir);
            return false;
        }
    }
    // Only updates that need a restart use the updater, so only they require it before the
    // download.
    if (needsRestart(files)) {
        QString err;
        if (FindUpdater(&err).isEmpty()) {
            *error = err;
            return false;
        }
    }
    return true;
}

// Pairs each entry with its staged copy, found by the entry's index in the stage, keeping the
// list's order.
static QList<StagedFile> stagedFiles(const QString& stageDir, const QList<FileEntry>& files)
{
    QList<StagedFile> out;
    for (const FileEntry& f : files)
        out.append({f.name, stage::filePath(stageDir, f.index), f.size, f.sha256, f.executable});
    return out;
}

bool TWebUpdate::InstallNow(QString* error)
{
    const QString root = QFileInfo(applicationPath()).absolutePath();
    const bool ok = install(root, stagedFiles(m_stageDir, m_downloaded), error);
    // The stage is removed and the lists cleared whatever install returned, so a failed install
    // needs a new download.
    QDir(m_stageDir).removeRecursively();
    m_stageDir.clear();
    m_downloaded.clear();
    return ok;
}
