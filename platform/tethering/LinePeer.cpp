/*
 * Serves each connected serial socket as a line peer. An FdStream delivers bytes, which the peer
 * splits into lines and hands to the engine as received texts charged against a text budget. Texts
 * sent to the peer are written with CR LF, and their promises are kept as the stream drains.
 * LinePeers owns the peers, registers the Bluetooth service, and runs a shared ticker that closes
 * peers whose output stalls. When a stream closes, the peer delivers what remains and fails its
 * pending sends; LinePeers then removes it, flushes deliveries, posts a Left event and deletes it
 * later.
 */
#include "LinePeer.h"

#include "BluetoothAdapter.h"
#include "ConnectionLimits.h"
#include "FdStream.h"
#include "LinkContract.h"
#include "TetheringLog.h"

#include <QTimer>
#include <QUuid>
#include <unistd.h>

namespace tethering {

namespace {
// Bytes taken from the socket between two looks at the window's backlog.
constexpr qsizetype ReadSlice = qsizetype(4) * 1024;
// The limit handed to the stream's setReadCap.
constexpr qsizetype ReadCap = qsizetype(64) * 1024;
// A peer that does not read what the window sends it: given up at this backlog,
// or when nothing of it leaves for the keep-alive timeout.
constexpr qsizetype MaxOutgoingBacklog = qsizetype(4) * 1024 * 1024;
// Period of the shared ticker that checks every peer for stalled output.
constexpr int TickMs = 100;
// What a received line costs against the window's backlog besides its bytes.
constexpr qsizetype LineOverhead = 64;

// An uppercase UUID without braces, the same form the LE service uses for its identifiers.
QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
} // namespace

// --- LinePeer ----------------------------------------------------------------------

LinePeer::LinePeer(LinePeers* peers, int fd, QString via, QString peer, const LocalProfile& local)
    : QObject(peers)
    , m_peers(peers)
    , m_via(std::move(via))
    , m_peer(std::move(peer))
    , m_managerId(newIdentifier())
    , m_profileId(newIdentifier())
    , m_localProfile(local.id)
{
    // The stream is a child of this peer and goes with it.
    m_stream = new FdStream(fd, this);
    m_stream->setReadCap(ReadCap);
    connect(m_stream, &FdStream::readyRead, this, &LinePeer::process);
    connect(m_stream, &FdStream::drained, this, &LinePeer::settleSends);
    connect(m_stream, &FdStream::closed, this, [this](const QString& why) { closed(why); });
    m_writeStalled.start();
    m_lastActive.start();

    UiEvent e;
    e.kind = UiEvent::Kind::Profiles;
    e.managerId = m_managerId;
    // The window learns of the peer at once, as a remote profile reached via m_via.
    e.profiles.append({m_managerId, m_profileId, QString::fromLatin1(contract::ClientProfileText), local.group,
        QString::fromLatin1(LinePeerProfileType), {m_via}});
    m_peers->post(std::move(e));
}

void LinePeer::process()
{
    if (!m_open)
        return;
    // A reference into the stream's own buffer: bytes are dropped only by consume below, after
    // they are handled.
    QByteArray& buf = m_stream->buffer();
    if (!buf.isEmpty())
        m_lastActive.restart();
    qsizetype pos = 0;
    QStringList lines;
    // Feeds at most ReadSlice bytes between backlog checks. Example: 10 KiB waiting and no backlog
    // are fed as 4096, 4096 and 2048 bytes.
    while (pos < buf.size()) {
        if (m_peers->engine()->uiBacklogged()) {
            // The window is behind: the peer waits (held back by the socket) until it catches up.
            m_waitingForUi = true;
            m_stream->setReadPaused(true);
            break;
        }
        const qsizetype n = qMin(ReadSlice, buf.size() - pos);
        m_splitter.feed(QByteArrayView(buf).sliced(pos, n), lines);
        pos += n;
        // A failed delivery is closing the peer, so the buffer is left as it is.
        if (!deliver(lines))
            return;
    }
    // Only the bytes handled are consumed; the rest waits for resume.
    if (pos > 0)
        m_stream->consume(pos);
    m_peers->engine()->flushDeliveries();
}

bool LinePeer::deliver(QStringList& lines)
{
    for (const QString& line : std::as_const(lines)) {
        // Example: a 10-character line costs 10 * 2 + 64 = 84 against the budget.
        const qsizetype cost = line.size() * 2 + LineOverhead;
        if (!m_peers->engine()->takeText(cost)) {
            // Lines after the one that found no room are dropped.
            lines.clear();
            close(QStringLiteral("no room for more received texts (limit %1 bytes)")
                      .arg(m_peers->engine()->limits().textBytes));
            return false;
        }
        Incoming in;
        in.managerId = m_managerId;
        in.fromProfile = m_profileId;
        in.toProfile = m_localProfile;
        in.description = QStringLiteral("Line");
        in.dataType = DataType::String;
        in.cost = cost;
        in.value = line; // shared, not copied
        m_peers->engine()->deliver(std::move(in));
    }
    lines.clear();
    return true;
}

void LinePeer::resume()
{
    // Acts only when reading was paused for the window.
    if (!m_waitingForUi || !m_open)
        return;
    m_waitingForUi = false;
    m_stream->setReadPaused(false);
    process();
}

void LinePeer::send(const QString& text, quint64 ticket, SendPromise promise)
{
    QByteArray bytes = text.toUtf8();
    bytes.append("\r\n");
    // m_queued counts every byte ever queued, so each send records where its bytes end. Example:
    // "hi" then "abc" give ends 4 and 9.
    m_queued += bytes.size();
    m_lastActive.restart();
    m_pendingSends.push_back({ticket, std::move(promise), m_queued});
    // The stall clock starts when the stream had nothing waiting, so it measures from the start of
    // this backlog.
    if (m_stream->pendingWrite() == 0)
        m_writeStalled.restart();
    m_stream->write(bytes);
    if (!m_open)
        return;
    // Over MaxOutgoingBacklog bytes waiting, the peer is closed instead of buffering more.
    if (m_stream->pendingWrite() > MaxOutgoingBacklog)
        return close(QStringLiteral("the peer does not read what it is sent"));
    settleSends();
}

void LinePeer::cancelSend(quint64 ticket)
{
    // The dropped promise is never set.
    std::erase_if(m_pendingSends, [ticket](const PendingSend& s) { return s.ticket == ticket; });
}

void LinePeer::settleSends()
{
    // Bytes that have left the stream so far. Example: m_queued 9 with 3 pending gives 6, which
    // settles the send ending at 4 but not the one ending at 9.
    const qint64 left = m_queued - m_stream->pendingWrite();
    while (!m_pendingSends.empty() && m_pendingSends.front().end <= left) {
        m_pendingSends.front().promise->set_value({SendStatus::Accepted, {}});
        m_pendingSends.erase(m_pendingSends.begin());
    }
}

void LinePeer::tick()
{
    if (!m_open)
        return;
    settleSends();
    const qint64 pending = m_stream->pendingWrite();
    // The stall clock restarts whenever nothing waits or the waiting count changed, so it only
    // runs while the same non-zero backlog stays put.
    if (pending == 0 || pending != m_lastPendingWrite)
        m_writeStalled.restart();
    m_lastPendingWrite = pending;
    // No progress for the keep-alive timeout closes the peer.
    if (m_writeStalled.elapsed() > m_peers->engine()->timings().keepAliveTimeoutMs)
        close(QStringLiteral("the peer does not read what it is sent"));
}

void LinePeer::close(const QString& reason)
{
    // Asks the stream to close; the clean-up runs in closed() when the stream reports it.
    if (m_open)
        m_stream->close(reason);
}

void LinePeer::closed(const QString& reason)
{
    if (!m_open)
        return;
    m_open = false;
    // What came before the end is shown, the line without an end included.
    QStringList lines;
    // The rest of the buffer is taken even when reading was paused for the window.
    m_splitter.feed(m_stream->buffer(), lines);
    m_stream->buffer().clear();
    if (auto last = m_splitter.finish())
        lines.append(*last);
    // Lines beyond the text budget are dropped; the close that deliver then asks for does nothing,
    // as m_open is already false.
    deliver(lines);
    for (PendingSend& s : m_pendingSends)
        s.promise->set_value({SendStatus::Lost, reason});
    m_pendingSends.clear();
    // Last step: LinePeers removes this peer and deletes it later.
    m_peers->peerClosed(this, reason);
}

// --- LinePeers ---------------------------------------------------------------------

LinePeers::LinePeers(Engine* engine)
    : QObject(engine)
    , m_engine(engine)
{
}

void LinePeers::startBluetooth(int timeoutMs)
{
    if (m_shuttingDown)
        return;
    // The adapter is made once; later calls only start it again.
    if (!m_bluetooth) {
        m_bluetooth = new BluetoothAdapter(m_engine->bluez(),
            {QString::fromLatin1(contract::LineServiceUuid), QString::fromLatin1(contract::ServerName),
                contract::LineRfcommChannel},
            this);
        // Connections go through the engine's accept, marked PeerKind::Lines.
        connect(
            m_bluetooth, &BluetoothAdapter::connectionArrived, m_engine, [e = m_engine](int fd, const QString& device) {
                e->accept(fd, PeerKind::Lines, QStringLiteral("Bluetooth"), device);
            });
        connect(m_bluetooth, &BluetoothAdapter::disconnectRequested, this, &LinePeers::disconnectDevice);
    }
    if (m_bluetooth->start(timeoutMs))
        qCInfo(lcTethering) << "line peers served on RFCOMM channel" << contract::LineRfcommChannel;
}

void LinePeers::accept(int fd, const QString& via, const QString& peer)
{
    const LocalProfile* local = nullptr;
    // The loop keeps the first announced profile it finds.
    for (const LocalProfile& p : m_engine->profiles()) {
        if (!local && p.announced())
            local = &p;
    }
    // A refused socket is closed here, since no peer will own it.
    if (m_shuttingDown || !local) {
        qCWarning(lcTethering) << "refusing line peer from" << via << peer;
        ::close(fd);
        return;
    }
    // The ticker is made on the first accepted peer; only shutdown stops it.
    if (!m_ticker) {
        m_ticker = new QTimer(this);
        connect(m_ticker, &QTimer::timeout, this, &LinePeers::tick);
        m_ticker->start(TickMs);
    }
    qCInfo(lcTethering) << "line peer from" << via << peer;
    m_peers.append(new LinePeer(this, fd, via, peer, *local));
}

void LinePeers::makeRoom(const QString& via, const QString& peer, qsizetype room)
{
    for (LinePeer* p : beyondDeviceShare(m_peers, via, peer, m_engine->limits().maxConnectionsPerDevice))
        p->close(QStringLiteral("a newer connection of the same device"));
    // Closes the idlest peer while there are room or more peers.
    while (!m_peers.isEmpty() && m_peers.size() >= room)
        idlest(m_peers)->close(QStringLiteral("too many connections; this one was idle longest"));
}

bool LinePeers::send(const QString& fromProfile, const TTetheringProfileInfo& to, const QString& text, quint64 ticket,
    SendPromise& promise)
{
    for (LinePeer* p : std::as_const(m_peers)) {
        // The first peer with the manager identifier decides. A closed peer, or one with another
        // profile or local profile, answers NotConnected but still returns true.
        if (p->managerId() != to.ManagerIdentifier)
            continue;
        if (p->isOpen() && p->profileId() == to.ProfileIdentifier && p->localProfile() == fromProfile)
            p->send(text, ticket, std::move(promise));
        else
            promise->set_value({SendStatus::NotConnected, {}});
        return true;
    }
    // Not a line peer: the promise is left untouched for the caller.
    return false;
}

void LinePeers::cancelSend(quint64 ticket)
{
    for (LinePeer* p : std::as_const(m_peers))
        p->cancelSend(ticket);
}

void LinePeers::resume()
{
    // A copy, since a peer may close while being resumed; the contains check skips peers already
    // removed.
    const auto peers = m_peers;
    for (LinePeer* p : peers) {
        if (m_peers.contains(p))
            p->resume();
    }
}

void LinePeers::shutdown()
{
    // Set first so accept refuses anything that arrives while peers close.
    m_shuttingDown = true;
    if (m_ticker)
        m_ticker->stop();
    // A copy, since closing peers can remove them from m_peers.
    const auto peers = m_peers;
    for (LinePeer* p : peers)
        p->close(QStringLiteral("the server is shutting down"));
    if (m_bluetooth)
        m_bluetooth->stop();
}

void LinePeers::disconnectDevice(const QString& devicePath)
{
    for (LinePeer* p : linksOf(m_peers, QStringLiteral("Bluetooth"), devicePath))
        p->close(QStringLiteral("disconnection requested"));
}

void LinePeers::post(UiEvent&& event)
{
    m_engine->post(std::move(event));
}

void LinePeers::peerClosed(LinePeer* peer, const QString& reason)
{
    qCInfo(lcTethering) << "line peer closed" << peer->via() << peer->peer() << ":" << reason;
    m_peers.removeAll(peer);
    // Lines delivered before the close are flushed, so they reach the window ahead of the Left
    // event.
    m_engine->flushDeliveries();
    UiEvent e;
    e.kind = UiEvent::Kind::Left;
    e.managerId = peer->managerId();
    post(std::move(e)); // after its last lines
    // Deleted later, as this is called from inside the peer itself.
    peer->deleteLater();
}

void LinePeers::tick()
{
    // A copy, since a tick can close peers; removed ones are skipped.
    const auto peers = m_peers;
    for (LinePeer* p : peers) {
        if (m_peers.contains(p))
            p->tick();
    }
}

} // namespace tethering
