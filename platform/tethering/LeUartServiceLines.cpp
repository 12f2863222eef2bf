/*
 * Carries lines of text over a Bluetooth LE GATT service that BlueZ serves for us. A write to the
 * rx characteristic is checked against the device's bond and tied to a peer that has its own
 * manager and profile identifiers. Its bytes are split into lines that go out as lineReceived.
 * Text sent to a peer becomes UTF-8 with CR LF, is cut into notification-sized chunks and is
 * queued; m_queuedBytes bounds how much may wait. drain empties the queue into the socket BlueZ
 * acquired through AcquireNotify, or, after StartNotify, into PropertiesChanged signals on tx;
 * closing that socket fails every queued send.
 */
#include "LeUartService.h"

#include "BluezNames.h"
#include "LeUartBluezNames.h"
#include "TetheringEngine.h"
#include "TetheringLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tethering {

namespace {

bool isUtf8Continuation(char c)
{
    // A byte of the form 10xxxxxx continues a multi-byte UTF-8 character: 0xA9 & 0xC0 gives 0x80,
    // while 0xC3 & 0xC0 gives 0xC0.
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Where to cut bytes[0..limit) so that no character is split, when there is such
// a place; otherwise limit.
qsizetype characterCut(QByteArrayView bytes, qsizetype limit)
{
    // When everything fits, the whole view is one piece.
    if (limit >= bytes.size())
        return bytes.size();
    // Steps back from limit while bytes[cut] continues a character. Example: "ab" then 0xC3 0xA9
    // then "c" with limit 3: bytes[3] is 0xA9, so cut moves to 2, bytes[2] is a lead byte, and 2
    // is returned, keeping the two-byte character whole.
    qsizetype cut = limit;
    // A UTF-8 character has at most three continuation bytes.
    for (int back = 0; back < 4 && cut > 0 && isUtf8Continuation(bytes[cut]); ++back)
        --cut;
    // Falling back to limit when the walk reached 0 or still sits on a continuation byte keeps the
    // result at least 1, so notificationChunks always moves forward.
    return cut > 0 && !isUtf8Continuation(bytes[cut]) ? cut : limit;
}

} // namespace

// Splits bytes into pieces of at most size bytes, each ending on a character boundary where one
// exists nearby.
QList<QByteArray> le::notificationChunks(QByteArrayView bytes, qsizetype size)
{
    QList<QByteArray> out;
    // A size below 1 becomes 1, so each pass takes at least one byte.
    size = qMax<qsizetype>(1, size);
    for (qsizetype at = 0; at < bytes.size();) {
        const QByteArrayView rest = bytes.sliced(at);
        // n is at least 1 here: characterCut returns either the non-empty rest or a cut of 1 or
        // more.
        const qsizetype n = characterCut(rest, size);
        out.append(rest.first(n).toByteArray());
        at += n;
    }
    return out;
}
// --- Lines in -------------------------------------------------------------------------

bool LeUartService::admits(const QString& device, QString* why)
{
    // Only positive answers are cached, so a device that is not yet bonded is asked again on its
    // next write.
    if (m_bonded.value(device))
        return true;
    // As for RFCOMM: only a bond the user made counts (a stranger's temporary
    // pairing leaves the device Paired but not Bonded).
    QDBusMessage get
        = QDBusMessage::createMethodCall(bluez::Service, device, bluez::iface::Properties, bluez::method::Get);
    get << bluez::iface::Device << QStringLiteral("Bonded");
    // A blocking call, waiting up to BondTimeoutMs for BlueZ.
    const QDBusMessage r = m_bus.call(get, QDBus::Block, BondTimeoutMs);
    const QVariant bonded
        = r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).value<QDBusVariant>().variant() : QVariant();
    // An error reply, a missing value or a value that is not a bool all count as not bonded.
    if (bonded.metaType().id() == QMetaType::Bool && bonded.toBool()) {
        m_bonded.insert(device, true);
        return true;
    }
    *why = r.type() == QDBusMessage::ReplyMessage ? QStringLiteral("not bonded with this PC")
                                                  : QStringLiteral("bond not known: %1").arg(r.errorName());
    // why is set on every refusing path, so callers may pass it on as the refusal text.
    return false;
}

// Returns the existing peer for device, or creates one when fewer than le::MaxPeers exist; nullptr
// when the table is full.
LeUartService::Peer* LeUartService::peerFor(const QString& device)
{
    auto it = m_peers.find(device);
    if (it != m_peers.end())
        return &it.value();
    if (m_peers.size() >= le::MaxPeers)
        return nullptr;
    Peer p;
    p.device = device;
    // Both identifiers are uppercase UUIDs without braces, made once per peer and kept until
    // dropPeer.
    p.managerId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    p.profileId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    it = m_peers.emplace(device, std::move(p));
    qCInfo(lcTethering) << "LE: phone" << device << "joined";
    // Emitted only when a device's first admitted write creates its peer.
    Q_EMIT peerJoined(it->managerId, it->profileId, device);
    return &it.value();
}

void LeUartService::dropPeer(const QString& device)
{
    auto it = m_peers.find(device);
    if (it == m_peers.end())
        return;
    // The peer is moved out before erasing, so its line buffer can still be flushed after it has
    // left the table.
    Peer peer = std::move(it.value());
    m_peers.erase(it);
    // What came without a final line end is shown too.
    if (const std::optional<QString> tail = peer.lines.finish())
        Q_EMIT lineReceived(peer.managerId, peer.profileId, *tail);
    qCInfo(lcTethering) << "LE: phone" << device << "left";
    // Sent after any last partial line, so listeners see that line before the peer goes.
    Q_EMIT peerLeft(peer.managerId);
}

void LeUartService::handleWrite(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    const QByteArray value = args.value(0).toByteArray();
    QVariantMap options;
    // The options dictionary is optional; without it there is no device and the write is refused
    // below.
    if (args.size() > 1)
        args.at(1).value<QDBusArgument>() >> options;
    const QString device = options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
    if (device.isEmpty())
        return refuse(message, bluez::error::InvalidArguments, QStringLiteral("No device"));
    // Oversized values are refused before the bond is looked up, so they cost no D-Bus call.
    if (value.size() > le::MaxValueBytes)
        return refuse(message, InvalidValueLength, QStringLiteral("Value too long"));
    QString why;
    // m_refusals.note counts refusals per device: the first is logged alone, later ones are logged
    // as a count, and a count of 0 logs nothing.
    if (!admits(device, &why)) {
        // A stranger may write as fast as the link goes: not a line for each.
        if (const int n = m_refusals.note(device); n == 1)
            qCInfo(lcTethering) << "LE: refused a write from" << device << ":" << why;
        else if (n > 1)
            qCInfo(lcTethering) << "LE: refused" << n << "writes from" << device << "since the last report:" << why;
        return refuse(message, bluez::error::NotAuthorized, why);
    }
    Peer* peer = peerFor(device);
    if (!peer)
        return refuse(message, bluez::error::Failed, QStringLiteral("Too many phones"));
    // An MTU below le::DefaultMtu, including an absent one (0), leaves the peer's MTU unchanged.
    // Larger ones are capped at le::MaxValueBytes + 3, the same 3 that chunkBytes takes off again.
    const int mtu = options.value(QStringLiteral("mtu")).toInt();
    if (mtu >= le::DefaultMtu)
        peer->mtu = std::min(mtu, le::MaxValueBytes + 3);
    // Copied so the emits below do not read through peer while slots run.
    const QString managerId = peer->managerId;
    const QString profileId = peer->profileId;
    QStringList lines;
    peer->lines.feed(value, lines);
    // BlueZ gets its answer before any line is emitted.
    reply(message);
    for (const QString& line : lines)
        Q_EMIT lineReceived(managerId, profileId, line);
}

// --- Lines out ------------------------------------------------------------------------

void LeUartService::handleAcquireNotify(const QDBusMessage& message)
{
    QVariantMap options;
    message.arguments().value(0).value<QDBusArgument>() >> options;
    const QString device = options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
    QString why;
    // org.bluez.Error.Failed: BlueZ then gives up instead of falling back to StartNotify.
    if (device.isEmpty() || !admits(device, &why))
        return refuse(message, bluez::error::Failed, why.isEmpty() ? QStringLiteral("No device") : why);
    // One notification socket serves all phones; a second AcquireNotify is refused while it is
    // open.
    if (m_notifyFd >= 0)
        return refuse(message, bluez::error::Failed, QStringLiteral("Already acquired"));
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so each chunk sent in drain arrives as one
    // notification.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return refuse(message, bluez::error::Failed, QStringLiteral("No socket"));
    const int mtu = options.value(QStringLiteral("mtu")).toInt();
    // A missing mtu (0) becomes le::DefaultMtu; anything above le::MaxValueBytes + 3 is capped.
    m_notifyMtu = std::clamp(mtu, le::DefaultMtu, le::MaxValueBytes + 3);
    m_notifyFd = sv[0];
    m_notifyRead = new QSocketNotifier(m_notifyFd, QSocketNotifier::Read, this);
    // Nothing is expected to be read: the read notifier only notices when BlueZ closes its end (0
    // bytes) or the socket fails.
    connect(m_notifyRead, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        const ssize_t n = ::recv(m_notifyFd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            qCInfo(lcTethering) << "LE: BlueZ closed the notification socket";
            closeNotify();
        }
    });
    m_notifyWrite = new QSocketNotifier(m_notifyFd, QSocketNotifier::Write, this);
    // The write notifier stays off until drain meets a full socket.
    m_notifyWrite->setEnabled(false);
    connect(m_notifyWrite, &QSocketNotifier::activated, this, &LeUartService::drain);
    // The reply carries BlueZ's end of the pair and the MTU as a 16-bit value.
    reply(message, {QVariant::fromValue(QDBusUnixFileDescriptor(sv[1])), QVariant::fromValue(quint16(m_notifyMtu))});
    ::close(sv[1]); // the reply holds its own copy
    // Sends whatever was queued before the socket existed.
    drain();
}

void LeUartService::closeNotify()
{
    // The notifiers are deleted before the descriptor they watch is closed.
    delete m_notifyRead;
    m_notifyRead = nullptr;
    delete m_notifyWrite;
    m_notifyWrite = nullptr;
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
    m_notifyFd = -1;
    // Every queued send is reported Lost, even when m_notifying could still carry them as signals.
    failQueue(QStringLiteral("the phone stopped listening"));
}

bool LeUartService::hasPeer(const QString& managerId) const
{
    return std::any_of(m_peers.cbegin(), m_peers.cend(), [&](const Peer& p) { return p.managerId == managerId; });
}

// The chunk size is the smallest MTU in play minus 3, clamped. Example: a socket MTU of 185 and a
// peer MTU of 100 give 97 bytes, if 97 lies within the clamp.
int LeUartService::chunkBytes() const
{
    // BlueZ hands every notification to every subscribed phone, each cut to its
    // own MTU: the smallest MTU decides.
    int mtu = m_notifyFd >= 0 ? m_notifyMtu : le::MaxValueBytes + 3;
    for (const Peer& p : m_peers)
        mtu = std::min(mtu, p.mtu);
    return std::clamp(mtu - 3, le::DefaultMtu - 3, le::MaxValueBytes);
}

void LeUartService::send(const QString& managerId, const QString& text, Promise promise)
{
    if (!hasPeer(managerId)) {
        promise->set_value({SendStatus::NotConnected, {}});
        return;
    }
    // Neither a notification socket nor StartNotify: no path reaches the phone.
    if (m_notifyFd < 0 && !m_notifying) {
        promise->set_value({SendStatus::Lost, QStringLiteral("the phone has not subscribed to TX")});
        return;
    }
    const QByteArray bytes = text.toUtf8() + QByteArrayLiteral("\r\n");
    // The whole text is refused when it would overflow le::MaxQueuedBytes; nothing of it is
    // queued.
    if (m_queuedBytes + bytes.size() > le::MaxQueuedBytes) {
        promise->set_value({SendStatus::Lost, QStringLiteral("the phone does not take notifications")});
        return;
    }
    // Chunks are cut at the MTU known now; a later MTU change does not cut them again.
    for (QByteArray& chunk : le::notificationChunks(bytes, chunkBytes()))
        m_queue.push_back({std::move(chunk), nullptr});
    // bytes always holds at least CR LF, so there is a last chunk. The promise rides on it and is
    // kept only once the whole text has gone.
    m_queue.back().done = std::move(promise);
    m_queuedBytes += bytes.size();
    drain();
}

void LeUartService::drain()
{
    // Off while sending; it is turned on again only when the socket is full.
    if (m_notifyWrite)
        m_notifyWrite->setEnabled(false);
    while (!m_queue.empty()) {
        Chunk& c = m_queue.front();
        if (m_notifyFd >= 0) {
            // MSG_NOSIGNAL makes a closed peer end return an error instead of raising SIGPIPE.
            const ssize_t n = ::send(m_notifyFd, c.bytes.constData(), size_t(c.bytes.size()), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                m_notifyWrite->setEnabled(true); // BlueZ is behind: wait for room, drop nothing
                return;
            }
            // Any other error closes the socket; closeNotify fails this chunk along with the rest.
            if (n < 0) {
                closeNotify();
                return;
            }
        } else if (m_notifying) {
            // The signal path has no back-pressure, so the whole queue goes at once.
            QDBusMessage changed = QDBusMessage::createSignal(
                m_appPath + QStringLiteral("/service0/tx"), bluez::iface::Properties, bluez::signal::PropertiesChanged);
            // PropertiesChanged takes the interface, the changed values and an empty list of
            // invalidated names.
            changed << GattCharacteristic << QVariantMap {{QStringLiteral("Value"), c.bytes}} << QStringList();
            m_bus.send(changed);
        } else {
            failQueue(QStringLiteral("the phone stopped listening"));
            return;
        }
        m_queuedBytes -= c.bytes.size();
        if (c.done)
            c.done->set_value({SendStatus::Accepted, {}});
        m_queue.pop_front();
    }
}

// Reports Lost for every queued text whose last chunk is still waiting, then empties the queue and
// resets its byte count.
void LeUartService::failQueue(const QString& reason)
{
    for (Chunk& c : m_queue) {
        if (c.done)
            c.done->set_value({SendStatus::Lost, reason});
    }
    m_queue.clear();
    m_queuedBytes = 0;
}

} // namespace tethering
