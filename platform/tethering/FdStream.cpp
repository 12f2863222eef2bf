/*
 * Wraps an owned socket descriptor in two notifiers. Reads fill m_in up to m_readCap and emit
 * readyRead, and the caller takes bytes through buffer() and consume(). Writes queue in m_out,
 * with m_outPos marking how much has gone out. The read notifier is on only while reading is not
 * paused and the buffer is under the cap, so consume and setReadPaused re-check it. The write
 * notifier is on only while bytes are pending. A failed write stops writing but can keep reading
 * for up to a second, and close is the one end: it releases the descriptor and emits closed once.
 */
#include "FdStream.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tethering {

FdStream::FdStream(int fd, QObject* parent)
    : QObject(parent)
    , m_fd(fd)
{
    // A negative fd gives a stream without notifiers: isOpen is false and write returns false.
    if (m_fd < 0)
        return;
    // Non-blocking, so read and send return EAGAIN instead of stalling the thread; the flags
    // change only when F_GETFL succeeds.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &FdStream::onReadable);
    // A connected socket is nearly always writable, so this notifier starts off; writeSome turns
    // it on only while bytes remain.
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &FdStream::onWritable);
}

FdStream::~FdStream()
{
    if (m_fd >= 0) {
        delete m_readNotifier;
        delete m_writeNotifier;
        ::close(m_fd);
        m_fd = -1;
    }
}

void FdStream::consume(qsizetype n)
{
    // Removing bytes may bring the buffer back under the cap, so reading may resume here.
    m_in.remove(0, n);
    updateReadNotifier();
}

void FdStream::setReadPaused(bool paused)
{
    m_paused = paused;
    updateReadNotifier();
}

void FdStream::updateReadNotifier()
{
    // With the default 512 KiB cap, a buffer holding 600 KiB keeps reading off until consume takes
    // it below 512 KiB.
    if (m_readNotifier)
        m_readNotifier->setEnabled(!m_paused && m_in.size() < m_readCap);
}

void FdStream::onReadable()
{
    if (m_fd < 0)
        return;
    bool got = false;
    // The cap is checked before each read, so the buffer can pass it by up to one 64 KiB read.
    while (m_in.size() < m_readCap) {
        char buf[65536];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_in.append(buf, n);
            got = true;
            // A short read means the socket is empty for now; stopping here saves a read that
            // would only return EAGAIN.
            if (size_t(n) < sizeof buf)
                break;
            continue;
        }
        if (n == 0) {
            // readyRead comes before close so the receiver still sees the last bytes sent before
            // the peer closed.
            if (got)
                Q_EMIT readyRead();
            close(QStringLiteral("the peer closed the connection"));
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        if (got)
            Q_EMIT readyRead();
        close(why);
        return;
    }
    updateReadNotifier();
    if (got)
        Q_EMIT readyRead();
}

bool FdStream::writeSome()
{
    while (m_outPos < m_out.size()) {
        // MSG_NOSIGNAL turns a write to a closed socket into EPIPE instead of SIGPIPE; descriptors
        // that are not sockets fall back to write.
        ssize_t n = ::send(m_fd, m_out.constData() + m_outPos, size_t(m_out.size() - m_outPos), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(m_fd, m_out.constData() + m_outPos, size_t(m_out.size() - m_outPos));
        if (n > 0) {
            m_outPos += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A send that returns 0 is treated as a failure too, with a fixed reason.
        failWrites(n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("write failed"));
        return false;
    }
    // With 3 MiB queued and 1.5 MiB sent, the sent part is cut off; with 1.2 MiB sent it waits,
    // because 2 × 1.2 < 3.
    if (m_outPos == m_out.size()) {
        m_out.clear();
        m_outPos = 0;
    } else if (m_outPos > qsizetype(1024) * 1024 && m_outPos * 2 >= m_out.size()) {
        // Only once the sent part outweighs the rest: compacting a large backlog
        // after every megabyte would copy it over and over.
        m_out.remove(0, m_outPos);
        m_outPos = 0;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(pendingWrite() > 0);
    return true;
}

void FdStream::failWrites(const QString& reason)
{
    // When reading is off (paused, at the cap, or already closed), nothing more can be read, so
    // the stream closes at once.
    if (m_paused || !m_readNotifier || !m_readNotifier->isEnabled()) {
        close(reason);
        return;
    }
    // A peer that closed after its last words (an error frame, say) is read to
    // the end before we close: reading stays on, writing stops, and a peer that
    // shut only its reading side is closed after a second all the same.
    m_writeFailure = reason;
    m_out.clear();
    m_outPos = 0;
    m_writeNotifier->setEnabled(false);
    // The timer is bound to this object, so it dies with the stream; close is harmless if the
    // stream has closed by then.
    QTimer::singleShot(1000, this, [this] { close(m_writeFailure); });
}

bool FdStream::write(const QByteArray& data)
{
    // After a write failure every write is refused, even though reading goes on.
    if (m_fd < 0 || !m_writeFailure.isEmpty())
        return false;
    if (m_out.isEmpty())
        m_out = data; // shares the bytes instead of copying them
    else
        m_out.append(data);
    // A corked write reports success without touching the socket.
    return m_corked || writeSome();
}

void FdStream::setCorked(bool corked)
{
    m_corked = corked;
    if (!corked && m_fd >= 0 && m_writeFailure.isEmpty() && pendingWrite() > 0)
        writeSome();
}

void FdStream::onWritable()
{
    if (m_fd >= 0 && writeSome() && pendingWrite() == 0)
        Q_EMIT drained();
}

bool FdStream::flush(int timeoutMs)
{
    // Blocks the calling thread: poll waits for POLLOUT for the time that is left, and EINTR just
    // loops.
    QDeadlineTimer deadline(timeoutMs);
    while (m_fd >= 0 && pendingWrite() > 0) {
        pollfd p {m_fd, POLLOUT, 0};
        // Once the deadline has passed, left is 0 and flush gives up before polling.
        const int left = int(qMax<qint64>(0, deadline.remainingTime()));
        if (left == 0)
            return false;
        if (::poll(&p, 1, left) < 0 && errno != EINTR)
            return false;
        if (!writeSome())
            return false;
    }
    // True only when the queue emptied and the stream is still open with no write failure.
    return m_fd >= 0 && m_writeFailure.isEmpty();
}

void FdStream::close(const QString& reason)
{
    if (m_fd >= 0) {
        // We may be inside one of the notifiers' own signals: disable now, delete later.
        for (QSocketNotifier* n : {m_readNotifier, m_writeNotifier}) {
            n->setEnabled(false);
            n->deleteLater();
        }
        m_readNotifier = nullptr;
        m_writeNotifier = nullptr;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
    // A second close (from the failure timer, say) emits nothing.
    if (!m_closedEmitted) {
        m_closedEmitted = true;
        Q_EMIT closed(reason);
    }
}

} // namespace tethering
