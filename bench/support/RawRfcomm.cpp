/*
 * Opens raw Bluetooth RFCOMM stream sockets through the Linux socket API with a hand-built address
 * structure. rc turns a colon-separated address text and a channel into that structure, and both
 * rfcommListen and rfcommConnect bind with it; rfcommConnect also connects to a second one.
 */
#include "RawRfcomm.h"

#include <QStringList>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {
// The values of Linux's AF_BLUETOOTH and BTPROTO_RFCOMM.
constexpr int AfBluetooth = 31;
constexpr int BtProtoRfcomm = 3;

// Laid out like Linux's sockaddr_rc: family, six address bytes, channel.
struct SockaddrRc {
    sa_family_t family;
    quint8 address[6];
    quint8 channel;
};

SockaddrRc rc(const QString& address, int channel)
{
    SockaddrRc a {};
    a.family = AfBluetooth;
    const QStringList bytes = address.split(QLatin1Char(':'));
    // The byte order is reversed: "AA:BB:CC:DD:EE:FF" puts 0xFF in address[0] and 0xAA in
    // address[5]. Missing or non-hex fields become 0.
    for (int i = 0; i < 6; ++i)
        a.address[i] = quint8(bytes.value(5 - i).toUInt(nullptr, 16));
    a.channel = quint8(channel);
    return a;
}
} // namespace

int rfcommListen(const QString& address, int channel)
{
    const int fd = ::socket(AfBluetooth, SOCK_STREAM | SOCK_CLOEXEC, BtProtoRfcomm);
    SockaddrRc local = rc(address, channel);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 1) != 0) {
        std::fprintf(stderr, "raw RFCOMM server: %s\n", std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int rfcommConnect(const QString& from, const QString& to, int channel)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            QThread::msleep(1000);
        const int fd = ::socket(AfBluetooth, SOCK_STREAM | SOCK_CLOEXEC, BtProtoRfcomm);
        // Binding channel 0 on the from address ties the socket to that adapter without claiming a
        // channel.
        SockaddrRc local = rc(from, 0);
        SockaddrRc remote = rc(to, channel);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
            && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
            return fd;
        std::fprintf(stderr, "RFCOMM connect to channel %d: %s\n", channel, std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
    }
    return -1;
}

} // namespace bench
