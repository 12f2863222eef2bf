// How a client gets its link: a descriptor it is given, a Unix socket, a socket
// handed over (SCM_RIGHTS), or an RFCOMM connection to the server.

#include "TetheringClient.h"

#include "BluetoothAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tethering {

namespace {
// Reads errno at the moment of the call, so callers build their error text before any later call
// (such as close) can overwrite errno.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool fillUnixAddress(const QString& path, sockaddr_un& addr, QString* error)
{
    const QByteArray p = path.toLocal8Bit();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The memset left sun_path all zeros, and the >= test keeps at least one of those zeros as the
    // terminator, so a path whose local 8-bit form fills the whole array is refused.
    if (size_t(p.size()) >= sizeof addr.sun_path) {
        if (error)
            *error = QStringLiteral("socket path too long");
        return false;
    }
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    return true;
}

// BlueZ's RFCOMM socket address, without depending on its headers.
constexpr int AfBluetooth = 31;
constexpr int BtProtoRfcomm = 3;
// Passed to bind and connect with its own sizeof, so its fields must match the kernel's RFCOMM
// address layout byte for byte.
struct SockaddrRc {
    sa_family_t family;
    quint8 address[6]; // least significant byte first
    quint8 channel;
};
} // namespace

// No check of fd here; start takes ownership of it, as the header states.
bool TetheringClient::openFd(int fd)
{
    return start(fd);
}

bool TetheringClient::connectUnix(const QString& path, QString* error)
{
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr, error))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that was created but could not connect is closed before returning. The message is
    // built first so that errno still holds connect's error.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2").arg(path, errnoText());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    return start(fd);
}

// The helper connection only carries the one message with the descriptor. It is closed right after
// recvmsg whether or not a descriptor came, and the descriptor returned then belongs to the
// caller.
int receiveHandedOverFd(const QString& path, int timeoutMs, QString* error)
{
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr, error))
        return -1;
    const int helper = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (helper < 0 || ::connect(helper, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2").arg(path, errnoText());
        if (helper >= 0)
            ::close(helper);
        return -1;
    }
    pollfd p {helper, POLLIN, 0};
    // Zero from poll means the timeout passed and -1 means an error; both count as nothing handed
    // over. A negative timeoutMs makes poll wait without limit.
    if (::poll(&p, 1, timeoutMs) <= 0) {
        if (error)
            *error = QStringLiteral("no socket handed over at %1").arg(path);
        ::close(helper);
        return -1;
    }
    // Ancillary data on a stream socket travels with at least one byte of ordinary data, so one
    // byte is read; its value is ignored.
    char byte = 0;
    iovec iov {&byte, 1};
    // Room for exactly one descriptor, aligned for cmsghdr so the CMSG macros can walk it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec, like the SOCK_CLOEXEC sockets
    // this file creates.
    const ssize_t n = ::recvmsg(helper, &msg, MSG_CMSG_CLOEXEC);
    ::close(helper);
    int fd = -1;
    if (n >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            // Only the first SCM_RIGHTS header with room for an int is used; any other header is
            // skipped.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
                break;
            }
        }
    }
    if (fd < 0 && error)
        *error = QStringLiteral("no socket handed over at %1").arg(path);
    return fd;
}

bool TetheringClient::receiveFd(const QString& path, int timeoutMs, QString* error)
{
    const int fd = receiveHandedOverFd(path, timeoutMs, error);
    // start runs only when a descriptor arrived; on failure receiveHandedOverFd has already filled
    // error.
    return fd >= 0 && start(fd);
}

namespace {
// "AA:BB:CC:DD:EE:FF", with or without the parentheses of the server's address text,
// into the little-endian bytes of a Bluetooth socket address.
bool parseBdaddr(const QString& text, quint8 (&out)[6])
{
    QStringView view = QStringView(text).trimmed();
    // The leading '(' and the trailing ')' are stripped independently, so "(AA:BB:CC:DD:EE:FF)"
    // and "AA:BB:CC:DD:EE:FF" both parse.
    if (view.startsWith(QLatin1Char('(')))
        view = view.mid(1);
    if (view.endsWith(QLatin1Char(')')))
        view.chop(1);
    const auto address = bluez::BluetoothAddress::fromString(view);
    if (!address)
        return false;
    // Copies the bytes in the reverse of the order bytes() gives, because the socket address wants
    // the least significant byte first.
    std::reverse_copy(address->bytes().begin(), address->bytes().end(), out);
    return true;
}
} // namespace

bool TetheringClient::connectRfcomm(
    const QString& address, quint16 channel, int timeoutMs, QString* error, const QString& localAddress)
{
    SockaddrRc addr {};
    addr.family = AfBluetooth;
    SockaddrRc local {};
    local.family = AfBluetooth;
    // Valid channels are 1 to 30. The local address is parsed only when one is given, and any bad
    // input reports all three values.
    if (!parseBdaddr(address, addr.address) || channel == 0 || channel > 30
        || (!localAddress.isEmpty() && !parseBdaddr(localAddress, local.address))) {
        if (error)
            *error = QStringLiteral("not a Bluetooth address and channel: %1 %2 %3")
                         .arg(address)
                         .arg(channel)
                         .arg(localAddress);
        return false;
    }
    addr.channel = quint8(channel);
    // Non-blocking, so the connect below can be bounded by timeoutMs through poll instead of
    // blocking.
    const int fd = ::socket(AfBluetooth, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, BtProtoRfcomm);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("no Bluetooth sockets: %1").arg(errnoText());
        return false;
    }
    // Binding to the local address picks the adapter; without one, the kernel chooses.
    if (!localAddress.isEmpty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (error)
            *error = QStringLiteral("no local adapter %1: %2").arg(localAddress, errnoText());
        ::close(fd);
        return false;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2").arg(address, errnoText());
        ::close(fd);
        return false;
    }
    pollfd p {fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    // Once poll reports the socket writable, SO_ERROR holds the outcome of the connect, and 0
    // means connected. On a timeout soError is still 0, so the message says "timed out".
    if (::poll(&p, 1, timeoutMs) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2")
                         .arg(address,
                             soError ? QString::fromLocal8Bit(std::strerror(soError)) : QStringLiteral("timed out"));
        ::close(fd);
        return false;
    }
    return start(fd);
}

} // namespace tethering
