/*
 * Turns a stage folder into installed files. stage::write records the signed control file, its
 * signature and an INI list of file indices with a marker. stage::isOwn and stage::load read that
 * list back; load verifies the signature, the expiry and the version, then maps each listed index
 * to a StagedFile. install runs verifyStaged over every file, then an Installation replaces the
 * files one by one: a synced temporary copy, a backup of any file it replaces, then a rename. The
 * first failure calls rollback, which undoes the finished files in reverse order; success calls
 * commit, which drops the backups and syncs the root folder.
 */
#include "Installer.h"

#include "SafeFiles.h"
#include "Signing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webupdate {

namespace {
// Reads errno at the moment of the call, so it must run right after the failing system call,
// before anything else can change errno.
QString sysError()
{
    return errnoText(errno);
}

// Cap for reading stage.ini back (64 KiB); isOwn and load refuse a larger list.
constexpr qint64 MaxStageListSize = qint64(64) * 1024;

// Maps Qt permission flags to POSIX mode bits one by one: ReadOwner|WriteOwner|ReadGroup|ReadOther
// gives 0644.
mode_t unixMode(QFileDevice::Permissions p)
{
    const struct {
        QFileDevice::Permission qt;
        mode_t bit;
    } bits[] = {{QFile::ReadOwner, S_IRUSR}, {QFile::WriteOwner, S_IWUSR}, {QFile::ExeOwner, S_IXUSR},
        {QFile::ReadGroup, S_IRGRP}, {QFile::WriteGroup, S_IWGRP}, {QFile::ExeGroup, S_IXGRP},
        {QFile::ReadOther, S_IROTH}, {QFile::WriteOther, S_IWOTH}, {QFile::ExeOther, S_IXOTH}};
    mode_t m = 0;
    for (const auto& b : bits)
        if (p.testFlag(b.qt))
            m |= b.bit;
    return m;
}

// Writes a file of the stage afresh: never into something that was there before.
bool writeStageFile(const QString& path, const QByteArray& data, QString* error)
{
    // Removing first clears a leftover file, or a link placed at path, so the exclusive create in
    // writeNewFile does not fail on it.
    QFile::remove(path);
    return writeNewFile(path, data, error);
}

// Copies src to dst (a new file), hashing what was written and syncing it to disk.
bool copySynced(const QString& src, const QString& dst, QFileDevice::Permissions perms, QByteArray* sha, QString* error)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(src, in.errorString());
        return false;
    }
    // NewFile creates dst exclusively, so an existing dst makes this fail; writeNewCopy removes it
    // beforehand.
    NewFile out;
    if (!out.create(dst)) {
        *error = out.errorString();
        return false;
    }
    // The hash covers the bytes as they were written, so the caller can compare it with the
    // expected checksum and catch a source that changed after it was verified.
    Sha256 h;
    QByteArray buf(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0) {
            *error = QStringLiteral("cannot read %1").arg(src);
            return false;
        }
        if (n == 0)
            break;
        h.addData(buf.constData(), n);
        if (!out.write(buf.constData(), n)) {
            *error = out.errorString();
            return false;
        }
    }
    // Permissions are set through the still-open descriptor, as setPermissions requires; commit
    // then fsyncs and closes. On any failure *sha is left untouched.
    if (!out.setPermissions(uint(unixMode(perms))) || !out.commit()) {
        *error = out.errorString();
        return false;
    }
    *sha = h.result();
    return true;
}
} // namespace

// Staged copies live under files/ and are named by their control-file index: filePath("/tmp/s", 3)
// is "/tmp/s/files/3".
QString stage::filePath(const QString& stageDir, int index)
{
    return stageDir + QStringLiteral("/files/") + QString::number(index);
}

bool stage::write(const QString& stageDir, const QByteArray& control, const QByteArray& signature,
    const DateFormats& formats, const QList<int>& indices, const QString& marker, QString* error)
{
    // The control file and its signature are written first; if either fails, the function returns
    // before stage.ini is touched.
    if (!writeStageFile(stageDir + u'/' + QLatin1String(ControlName), control, error)
        || !writeStageFile(stageDir + u'/' + QLatin1String(SignatureName), encodeSignatureFile(signature), error))
        return false;
    QSettings s(stageDir + u'/' + QLatin1String(ListName), QSettings::IniFormat);
    // clear() drops any keys left in an existing stage.ini, so only the values set below remain.
    s.clear();
    s.beginGroup(QStringLiteral("Stage"));
    s.setValue(QStringLiteral("Marker"), marker);
    s.setValue(QStringLiteral("DateFormat"), formats.dateFormat);
    // Each separator is a single character stored as a one-letter string; load reads it back with
    // front().
    s.setValue(QStringLiteral("DateSeparator"), QString(formats.dateSeparator));
    s.setValue(QStringLiteral("TimeFormat"), formats.timeFormat);
    s.setValue(QStringLiteral("TimeSeparator"), QString(formats.timeSeparator));
    QStringList list;
    for (int i : indices)
        list << QString::number(i);
    // Indices are stored as one comma-joined string, so [1, 4, 7] becomes "1,4,7"; load splits it
    // again and skips empty parts.
    s.setValue(QStringLiteral("Files"), list.join(u','));
    s.endGroup();
    // sync() writes now, so status() reports a write failure here instead of it surfacing later.
    s.sync();
    if (s.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write the stage list");
        return false;
    }
    return true;
}

bool stage::isOwn(const QString& stageDir, const QString& marker, QString* why)
{
    // Checks run cheapest first: the name prefix, then owner and mode through isPrivateFolder,
    // then a bounded read that follows no link, and the marker last.
    if (!QFileInfo(stageDir).fileName().startsWith(QLatin1String(FolderPrefix))) {
        *why = QStringLiteral("%1 is not named as a stage").arg(stageDir);
        return false;
    }
    if (!isPrivateFolder(stageDir, why))
        return false;
    QByteArray listText;
    // The bounded read with followLinks false refuses a FIFO, a link or an oversized list before
    // QSettings parses the same path.
    if (!readRegularFile(stageDir + u'/' + QLatin1String(ListName), MaxStageListSize, &listText, why, false))
        return false;
    const QSettings s(stageDir + u'/' + QLatin1String(ListName), QSettings::IniFormat);
    // An empty marker is never accepted, even when the list's own marker is also empty or missing,
    // so settings without a marker claim no stage.
    if (marker.isEmpty() || s.value(QStringLiteral("Stage/Marker")).toString() != marker) {
        *why = QStringLiteral("%1 carries another marker than the settings file's").arg(stageDir);
        return false;
    }
    return true;
}

bool stage::newEnough(const ControlFile& cf, const std::optional<Version>& installed, QString* why)
{
    // With no installed version known, any release passes. With 2.0 installed, 1.9 fails under
    // every rule, 2.0 fails only under Rule::Version, and 2.1 passes.
    if (!installed)
        return true;
    // As the check: a newer version under the version rule, never an older one under any rule.
    if (cf.version < *installed || (cf.rule == Rule::Version && !(cf.version > *installed))) {
        *why = QStringLiteral("the staged release %1 is not newer than the installed version %2")
                   .arg(cf.versionText, installed->toString());
        return false;
    }
    return true;
}

std::optional<QList<StagedFile>> stage::load(const QString& stageDir, const QList<QByteArray>& publicKeys,
    QString* error, const std::optional<Version>& installed)
{
    QByteArray control;
    QByteArray sigText;
    QByteArray listText;
    QString why;
    // All three files are read bounded and without following links; the signature file gets 1024
    // bytes, the same limit decodeSignatureFile enforces.
    if (!readRegularFile(stageDir + u'/' + QLatin1String(ControlName), MaxControlFileSize, &control, &why, false)
        || !readRegularFile(stageDir + u'/' + QLatin1String(SignatureName), 1024, &sigText, &why, false)
        || !readRegularFile(stageDir + u'/' + QLatin1String(ListName), MaxStageListSize, &listText, &why, false)) {
        *error = QStringLiteral("the stage %1 is incomplete: %2").arg(stageDir, why);
        return std::nullopt;
    }
    // Checked before verification so that an empty key list gets its own message; verifyEd25519
    // would otherwise just return false.
    if (publicKeys.isEmpty()) {
        *error = QStringLiteral("this build trusts no release key, so it cannot verify updates");
        return std::nullopt;
    }
    // The signature covers exactly the control bytes read above, and only those bytes are parsed
    // below. stage.ini is not signed, so every index it names is checked against the control file.
    if (!verifyEd25519(publicKeys, control, decodeSignatureFile(sigText))) {
        *error = QStringLiteral("the staged control file's signature does not verify");
        return std::nullopt;
    }
    QSettings s(stageDir + u'/' + QLatin1String(ListName), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("Stage"));
    DateFormats formats;
    // Missing keys fall back to the DateFormats defaults; otherwise the control file is parsed
    // with the formats the stage was written with.
    formats.dateFormat = s.value(QStringLiteral("DateFormat"), formats.dateFormat).toString();
    formats.dateSeparator = s.value(QStringLiteral("DateSeparator"), QString(formats.dateSeparator)).toString().front();
    formats.timeFormat = s.value(QStringLiteral("TimeFormat"), formats.timeFormat).toString();
    formats.timeSeparator = s.value(QStringLiteral("TimeSeparator"), QString(formats.timeSeparator)).toString().front();
    const QString list = s.value(QStringLiteral("Files")).toString();
    QString err;
    const auto cf = ControlFile::parse(control, QUrl(QStringLiteral("http://localhost/")), formats, &err);
    if (!cf) {
        *error = QStringLiteral("the staged control file is not valid: %1").arg(err);
        return std::nullopt;
    }
    // Expiry is judged against today's UTC date, so a stage that was valid when downloaded can
    // expire before it is installed.
    if (cf->isExpired(QDateTime::currentDateTimeUtc().date())) {
        *error = cf->expiredText();
        return std::nullopt;
    }
    if (!newEnough(*cf, installed, error))
        return std::nullopt;
    QList<StagedFile> out;
    // Each item must parse as an integer that names an entry of the control file; a non-number
    // gives a null entry and fails the same way an unknown index does.
    for (const QString& item : list.split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int index = item.toInt(&ok);
        const FileEntry* f = ok ? cf->file(index) : nullptr;
        if (!f) {
            *error = QStringLiteral("the stage names a file the control file does not list");
            return std::nullopt;
        }
        // Name, size, hash and executable flag come from the signed entry, never from stage.ini.
        out.append({f->name, filePath(stageDir, index), f->size, f->sha256, f->executable});
    }
    // A Files value that is empty or missing ends here, so an empty install never reports success.
    if (out.isEmpty()) {
        *error = QStringLiteral("the stage lists no files");
        return std::nullopt;
    }
    return out;
}

bool verifyStaged(const QString& root, const QList<StagedFile>& files, QString* error)
{
    for (const StagedFile& f : files) {
        // The first failing file ends the check. Because install calls this before touching
        // anything, a bad file leaves the installed tree unchanged.
        if (resolveInside(root, f.name).isEmpty()) {
            *error = QStringLiteral("%1: the path is absolute or leaves the program's folder").arg(f.name);
            return false;
        }
        // A FIFO or device would block the hash or never end.
        const QFileInfo staged(f.stagedPath);
        // isFile follows links, so isSymLink is needed as well to refuse a link that points at a
        // regular file.
        if (!staged.isFile() || staged.isSymLink()) {
            *error = QStringLiteral("%1: the downloaded copy is not a regular file").arg(f.name);
            return false;
        }
        qint64 size = -1;
        // sha256OfFile reports the byte count through size; an empty hash means the copy could not
        // be read.
        const QByteArray sha = sha256OfFile(f.stagedPath, &size);
        if (sha.isEmpty()) {
            *error = QStringLiteral("%1: the downloaded copy cannot be read").arg(f.name);
            return false;
        }
        // Size is compared before the hash, so a truncated download reports both numbers, e.g.
        // "the size is 100 bytes, the control file says 4096".
        if (size != f.size) {
            *error = QStringLiteral("%1: the size is %2 bytes, the control file says %3")
                         .arg(f.name)
                         .arg(size)
                         .arg(f.size);
            return false;
        }
        if (sha != f.sha256) {
            *error = QStringLiteral("%1: the SHA-256 checksum does not match").arg(f.name);
            return false;
        }
    }
    return true;
}

namespace {

// The permissions a new file gets: those of the file it replaces, read-only for the
// group and others when there was none; execute for all when the file is executable.
QFileDevice::Permissions targetPermissions(const QString& target, const QFileInfo& ti, bool existed, bool executable)
{
    // A link's permissions are not taken over, so a target that was a link gets the 0644 default.
    // A plain 0640 file keeps 0640, or becomes 0751 when the entry is executable.
    QFileDevice::Permissions perms = existed && !ti.isSymLink()
        ? QFile::permissions(target)
        : (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (executable)
        perms |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return perms;
}

// One all-or-nothing installation: remembers what it replaced and which folders it
// made, so that a failure can put everything back.
class Installation {
public:
    // m_error points at the caller's string, which must outlive the Installation; every failure
    // writes its reason there.
    Installation(const QString& root, QString* error)
        : m_root(root)
        , m_error(error)
    {
    }

    // Replaces one file; false with the reason in the error when it could not.
    bool installFile(const StagedFile& f)
    {
        // An empty result from resolveInside is the refusal.
        const QString target = resolveInside(m_root, f.name);
        if (target.isEmpty()) {
            *m_error = QStringLiteral("%1: the path leaves the program's folder").arg(f.name);
            return false;
        }
        // Folders are made before anything is written, and each one made is recorded so that
        // rollback can remove it.
        if (!makeMissingFolders(target))
            return false;
        const QFileInfo ti(target);
        // A dangling symbolic link does not exist for QFileInfo but still occupies the name, so
        // isSymLink is checked too. The rename below replaces the link itself, not its
        // destination.
        const bool existed = ti.exists() || ti.isSymLink();
        // The new copy goes beside the target, in the same folder, so the rename below stays
        // within one file system.
        if (!writeNewCopy(f, target, targetPermissions(target, ti, existed, f.executable)))
            return false;
        QString backup;
        // The backup is taken only after the new copy is complete, so a failed copy leaves no
        // backup behind.
        if (existed && !keepBackup(f, target, &backup))
            return false;
        // rename() swaps the copy in atomically: the target name always refers either to the old
        // file or to the new one.
        if (::rename(QFile::encodeName(m_pendingTmp).constData(), QFile::encodeName(target).constData()) != 0) {
            *m_error = QStringLiteral("%1: cannot replace the file: %2").arg(f.name, sysError());
            // The target still holds the old file, so the backup is simply dropped. This file is
            // not in m_done yet, so rollback will not restore it.
            if (!backup.isEmpty())
                QFile::remove(backup);
            return false;
        }
        // Cleared so that rollback does not delete what is now the target.
        m_pendingTmp.clear();
        // Recorded only after the rename, so rollback touches just the targets that were really
        // replaced.
        m_done.append({target, backup});
        return true;
    }

    // Undoes everything in reverse: the pending temporary file is removed, each replaced target
    // gets its backup renamed back, each new target is removed, and the created folders are
    // removed deepest first. rmdir removes only empty folders.
    void rollback()
    {
        if (!m_pendingTmp.isEmpty())
            QFile::remove(m_pendingTmp);
        for (auto it = m_done.crbegin(); it != m_done.crend(); ++it) {
            if (it->backup.isEmpty())
                QFile::remove(it->target);
            else
                ::rename(QFile::encodeName(it->backup).constData(), QFile::encodeName(it->target).constData());
        }
        for (auto it = m_createdDirs.crbegin(); it != m_createdDirs.crend(); ++it)
            QDir().rmdir(*it);
    }

    // Every file is in place: the backups go, and the renames are made durable.
    void commit()
    {
        // Backups are removed only once every rename has succeeded. fsync on m_root, opened with
        // O_DIRECTORY, flushes the root folder's entries; if the open fails, the sync is skipped.
        for (const Done& d : m_done)
            if (!d.backup.isEmpty())
                QFile::remove(d.backup);
        const int dirFd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }

private:
    // One replaced file; rollback uses the pair to restore or remove the target.
    struct Done {
        QString target;
        QString backup; // empty: the target did not exist before
    };

    // Makes the missing folders on the way, remembering them for a rollback.
    bool makeMissingFolders(const QString& target)
    {
        QStringList missing;
        // Walks up from the target's folder to the first folder that exists, prepending each
        // missing one so they are made outermost first. For root/a/b/f with only root existing,
        // missing becomes [root/a, root/a/b].
        for (QString d = QFileInfo(target).path(); !QFileInfo::exists(d); d = QFileInfo(d).path())
            missing.prepend(d);
        for (const QString& d : missing) {
            // mkdir rather than mkpath, so each folder is made and recorded separately; on failure
            // the folders made so far are left for rollback.
            if (!QDir().mkdir(d)) {
                *m_error = QStringLiteral("cannot make the folder %1").arg(d);
                return false;
            }
            m_createdDirs.append(d);
        }
        return true;
    }

    // The staged file copied beside the target, synced, and checked once more.
    bool writeNewCopy(const StagedFile& f, const QString& target, QFileDevice::Permissions perms)
    {
        // Set before the copy, so rollback also removes a half-written temporary file.
        m_pendingTmp = target + QStringLiteral(".sarnavel-new");
        // A leftover from an earlier attempt would make the exclusive create fail.
        QFile::remove(m_pendingTmp);
        QByteArray written;
        if (!copySynced(f.stagedPath, m_pendingTmp, perms, &written, m_error))
            return false;
        // The hash of the bytes actually written is compared again, because the staged file could
        // change between verifyStaged and this copy.
        if (written != f.sha256) {
            *m_error = QStringLiteral("%1: the staged copy changed while it was installed").arg(f.name);
            return false;
        }
        return true;
    }

    bool keepBackup(const StagedFile& f, const QString& target, QString* backup)
    {
        *backup = target + QStringLiteral(".sarnavel-old");
        // A stale backup is removed first, because link() fails on an existing name; if linking
        // still fails, QFile::copy takes a full copy instead.
        QFile::remove(*backup);
        // A hard link keeps the old file without a moment where the target is missing.
        if (::link(QFile::encodeName(target).constData(), QFile::encodeName(*backup).constData()) != 0
            && !QFile::copy(target, *backup)) {
            *m_error = QStringLiteral("%1: cannot keep a backup: %2").arg(f.name, sysError());
            return false;
        }
        return true;
    }

    const QString m_root;
    QString* const m_error;
    // Replaced files in installation order; rollback walks this list backwards.
    QList<Done> m_done;
    // Folders made, outermost first; rollback removes them in reverse.
    QStringList m_createdDirs;
    // The temporary copy not yet renamed onto its target; empty between files.
    QString m_pendingTmp;
};

} // namespace

bool install(const QString& root, const QList<StagedFile>& files, QString* error)
{
    // Every file is verified before the first one is replaced, so a bad stage changes nothing on
    // disk.
    if (!verifyStaged(root, files, error))
        return false;
    Installation installation(root, error);
    for (const StagedFile& f : files) {
        // The first failure stops the loop; files later in the list are never touched.
        if (!installation.installFile(f)) {
            installation.rollback();
            return false;
        }
    }
    // Reached only when every file is in place.
    installation.commit();
    return true;
}

} // namespace webupdate
