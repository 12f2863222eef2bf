/*
 * Low-level POSIX file helpers for a temporary folder that other users can write to.
 * readRegularFile, isPrivateFolder and appendToLog open or lstat without following links where
 * asked, then check type and owner on what was actually opened. NewFile wraps one exclusive
 * create, a write loop, fchmod and an fsync before close, and keeps its error text; writeNewFile
 * chains those calls. Every error text goes through errnoText.
 */
#include "SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace webupdate {

namespace {
QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}
} // namespace

QString sharedTempFolder()
{
    // An empty or relative TMPDIR, or one that is not a folder, falls back to /tmp: TMPDIR=tmp
    // gives /tmp.
    const QString env = QFile::decodeName(qgetenv("TMPDIR"));
    if (!env.isEmpty()) {
        const QFileInfo fi(env);
        if (fi.isAbsolute() && fi.isDir())
            return QDir::cleanPath(fi.absoluteFilePath());
    }
    return QStringLiteral("/tmp");
}

QString errnoText(int error)
{
    // ENOSPC gives the system text followed by " (the disk is full)".
    QString text = QString::fromLocal8Bit(std::strerror(error));
    if (error == ENOSPC)
        return text + QStringLiteral(" (the disk is full)");
    if (error == EDQUOT)
        return text + QStringLiteral(" (the disk quota is used up)");
    return text;
}

bool readRegularFile(const QString& path, qint64 cap, QByteArray* out, QString* error, bool followLinks)
{
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer; O_NOFOLLOW makes open fail
    // on a symbolic link.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(encoded(path).constData(), flags);
    if (fd < 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, errnoText(errno));
        return false;
    }
    struct stat st { };
    // fstat inspects the descriptor that was opened, so the type and size tests apply to that file
    // even if the name is replaced afterwards.
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        *error = QStringLiteral("cannot read %1: %2").arg(path, errnoText(errno));
    else if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        ok = false;
    } else if (st.st_size > cap) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(cap);
        ok = false;
    }
    if (ok) {
        // The size may change while we read: never more than cap + 1 bytes.
        out->resize(qsizetype(cap) + 1);
        qint64 got = 0;
        // Reads until got exceeds cap: with cap 1024 the buffer holds 1025 bytes, and filling all
        // 1025 proves the file grew past the cap.
        while (got <= cap) {
            const ssize_t n = ::read(fd, out->data() + got, size_t(cap + 1 - got));
            // A read interrupted by a signal is retried.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = QStringLiteral("cannot read %1: %2").arg(path, errnoText(errno));
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        if (ok && got > cap) {
            *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(cap);
            ok = false;
        }
        // On failure out is left empty, never holding a partial read.
        out->resize(ok ? qsizetype(got) : 0);
    }
    ::close(fd);
    return ok;
}

bool isPrivateFolder(const QString& path, QString* why)
{
    struct stat st { };
    // reason stays empty only when all four checks pass. lstat examines the name itself, so a link
    // to a private folder counts as "not a folder". Any bit beyond the owner's rwx fails the mode
    // check, so 0755 and 2700 are refused, reported as four octal digits.
    QString reason;
    if (::lstat(encoded(path).constData(), &st) != 0)
        reason = QStringLiteral("%1: %2").arg(path, errnoText(errno));
    else if (!S_ISDIR(st.st_mode))
        reason = QStringLiteral("%1 is not a folder").arg(path);
    else if (st.st_uid != ::geteuid())
        reason = QStringLiteral("%1 belongs to another user").arg(path);
    else if ((st.st_mode & 07777) != 0700)
        reason = QStringLiteral("%1 is open to other users (mode %2)")
                     .arg(path)
                     .arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
    if (why)
        *why = reason;
    return reason.isEmpty();
}

bool appendToLog(const QString& path, const QByteArray& line)
{
    // O_APPEND puts each write at the end; O_CREAT with 0600 applies only when the file is new.
    const int fd = ::open(encoded(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    struct stat st { };
    // Type and owner are checked on the opened descriptor, so a log belonging to another user is
    // never written.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (ok) {
        const ssize_t n = ::write(fd, line.constData(), size_t(line.size()));
        // A short write counts as a failure.
        ok = n == line.size();
    }
    ::close(fd);
    return ok;
}

NewFile::~NewFile()
{
    close();
}

bool NewFile::fail(const char* what)
{
    // errno is saved before the text is built and the file closed, since either step may change
    // it.
    const int e = errno;
    m_error = QStringLiteral("cannot %1 %2: %3").arg(QLatin1String(what), m_path, errnoText(e));
    close();
    return false;
}

bool NewFile::create(const QString& path)
{
    close();
    m_path = path;
    m_error.clear();
    // O_CREAT with O_EXCL fails when the name exists, even as a dangling link; the file starts at
    // 0600.
    m_fd = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    return m_fd >= 0 || fail("create");
}

bool NewFile::write(const char* data, qint64 size)
{
    if (m_fd < 0)
        return false;
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short write is followed by one that says why (ENOSPC, EDQUOT, EIO).
            if (n == 0)
                errno = ENOSPC;
            return fail("write");
        }
        data += n;
        size -= n;
    }
    return true;
}

bool NewFile::commit(bool sync)
{
    if (m_fd < 0)
        return false;
    if (sync && ::fsync(m_fd) != 0)
        return fail("write");
    // The descriptor is taken out before close, so it is never closed twice, even when close
    // fails.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        m_fd = -1;
        m_error = QStringLiteral("cannot write %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    return true;
}

void NewFile::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

bool NewFile::setPermissions(uint mode)
{
    // Works only while the file is open; after commit or a failed step m_fd is -1, and this fails.
    if (m_fd >= 0 && ::fchmod(m_fd, mode_t(mode)) == 0)
        return true;
    m_error = QStringLiteral("cannot set the permissions of %1: %2").arg(m_path, errnoText(errno));
    return false;
}

bool writeNewFile(const QString& path, const QByteArray& data, QString* error)
{
    NewFile f;
    // commit() syncs by default, so the data is on disk before true is returned.
    if (f.create(path) && f.write(data) && f.commit())
        return true;
    *error = f.errorString();
    return false;
}

} // namespace webupdate
