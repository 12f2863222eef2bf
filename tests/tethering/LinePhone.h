#pragma once
// The phone end of a line peer, as a Bluetooth serial terminal app is: raw
// bytes on a stream socket. Reads wait at most the time given.

#include "TetheringClient.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class LinePhone {
public:
    explicit LinePhone(int fd = -1)
        : m_fd(fd)
    {
    }
    ~LinePhone() { close(); }
    LinePhone(const LinePhone&) = delete;
    LinePhone& operator=(const LinePhone&) = delete;

    // The socket the simulated BlueZ hands over at path (SCM_RIGHTS).
    static int receiveFd(const QString& path, int timeoutMs = 5000)
    {
        return tethering::receiveHandedOverFd(path, timeoutMs);
    }

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool write(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return m_fd >= 0;
    }

    // Reads until `until` is among the bytes read so far, the peer closes, or the time is up.
    QByteArray readUntil(const QByteArray& until, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_fd >= 0 && !m_in.contains(until) && !deadline.hasExpired()) {
            if (!readSome(int(deadline.remainingTime())))
                break;
        }
        return std::exchange(m_in, {});
    }
    // True when the peer closed the link within timeoutMs (what came before is in `left`).
    bool waitClosed(int timeoutMs, QByteArray* left = nullptr)
    {
        QDeadlineTimer deadline(timeoutMs);
        bool closed = false;
        while (m_fd >= 0 && !deadline.hasExpired()) {
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            m_in.append(buf, n);
        }
        if (left)
            *left = std::exchange(m_in, {});
        return closed;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, qMax(0, timeoutMs)) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_in.append(buf, n);
        return true;
    }

    int m_fd;
    QByteArray m_in;
};
