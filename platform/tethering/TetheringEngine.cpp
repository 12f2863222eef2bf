/*
 * Runs the server side on its own thread. It takes sockets from the Bluetooth adapter and other
 * transports into Sessions or line peers, and routes outgoing texts to the LE service, a paired
 * session or a line peer. It keeps the text, stream and connection limits. Received resources and
 * Profiles, Left and Refused events collect in m_batch and are pushed to the shared Outbox;
 * eventsWaiting is emitted only when the window thread needs waking. A ticker drives each
 * session's tick, and shutdown stops it and closes every peer.
 */
#include "TetheringEngine.h"

#include "BluetoothAdapter.h"
#include "BluezClient.h"
#include "ConnectionLimits.h"
#include "LeUartService.h"
#include "LinePeer.h"
#include "TetheringLog.h"
#include "TetheringSession.h"

#include <QTimer>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tethering {

namespace {
// Period of the timer that calls tick, which passes it on to each session still listed.
constexpr int TickMs = 100;

// Whole MiB from 1 MiB up, rounded down: 1,572,864 bytes reads "1 MiB", and anything below 1 MiB
// shows its exact byte count.
QString sizeText(qint64 bytes)
{
    return bytes >= (qint64(1) << 20) ? QStringLiteral("%1 MiB").arg(bytes >> 20)
                                      : QStringLiteral("%1 bytes").arg(bytes);
}
} // namespace

// On glibc this asks the allocator to give free heap memory back to the system; on other libraries
// it does nothing.
void returnFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// --- Engine -----------------------------------------------------------------------

Engine::Engine(const QString& managerId, const QString& managerText, const QString& password,
    const TTetheringTimings& timings, const TTetheringLimits& limits, std::shared_ptr<Outbox> outbox)
    : m_managerId(managerId)
    , m_managerText(managerText)
    , m_password(password)
    , m_timings(timings)
    , m_limits(limits)
    , m_lines(new LinePeers(this))
    , m_outbox(std::move(outbox))
{
}

Engine::~Engine() = default;

void Engine::addProfile(const LocalProfile& profile)
{
    m_profiles.append(profile);
}

// Removes every profile with that id, duplicates included.
void Engine::removeProfile(const QString& id)
{
    m_profiles.removeIf([&](const LocalProfile& p) { return p.id == id; });
}

// Points into m_profiles, so it is valid only until the list next changes through addProfile or
// removeProfile.
const LocalProfile* Engine::profile(const QString& id) const
{
    for (const LocalProfile& p : m_profiles) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

// Made on first use and then kept, so every caller shares one client.
std::shared_ptr<bluez::Client> Engine::bluez()
{
    if (!m_bluez)
        m_bluez = std::make_shared<bluez::Client>();
    return m_bluez;
}

bool Engine::startBluetooth()
{
    // Whichever of startBluetooth and acceptFd runs first creates the ticker; the null check keeps
    // it to a single timer.
    if (!m_ticker) {
        m_ticker = new QTimer(this);
        connect(m_ticker, &QTimer::timeout, this, &Engine::tick);
        m_ticker->start(TickMs);
    }
    if (!m_bluetooth) {
        m_bluetooth = new BluetoothAdapter(bluez(), this);
        // Sockets from this adapter are always served as manager connections, never as line peers.
        connect(m_bluetooth, &BluetoothAdapter::connectionArrived, this, [this](int fd, const QString& device) {
            accept(fd, PeerKind::Manager, QStringLiteral("Bluetooth"), device);
        });
        connect(m_bluetooth, &BluetoothAdapter::disconnectRequested, this, &Engine::disconnectDevice);
        connect(m_bluetooth, &BluetoothAdapter::registeredChanged, this, &Engine::bluetoothReady);
    }
    // Leaves 200 ms of the attach budget spare, with a floor of 100 ms: 2000 gives 1800, and 250
    // gives 100.
    const int timeoutMs = qMax(100, m_timings.adapterStartTimeoutMs - 200);
    // The line peers' service follows once the window has its answer.
    QMetaObject::invokeMethod(
        m_lines, [l = m_lines, timeoutMs] { l->startBluetooth(timeoutMs); }, Qt::QueuedConnection);
    // Blocks for up to timeoutMs; the queued line-peer start can only run after this function
    // returns to the event loop.
    const bool ready = m_bluetooth->start(timeoutMs);
    // LE starts whatever the result; only the RFCOMM adapter's readiness is returned.
    startLe();
    return ready;
}

void Engine::accept(int fd, PeerKind kind, const QString& via, const QString& peer)
{
    if (kind == PeerKind::Lines)
        acceptLineFd(fd, via, peer);
    else
        acceptFd(fd, via, peer);
}

void Engine::acceptFd(int fd, const QString& via, const QString& peer)
{
    if (!m_ticker) {
        m_ticker = new QTimer(this);
        connect(m_ticker, &QTimer::timeout, this, &Engine::tick);
        m_ticker->start(TickMs);
    }
    // This method owns fd, so during shutdown the socket is closed at once instead of being
    // served.
    if (m_shuttingDown) {
        qCWarning(lcTethering) << "refusing connection from" << via << peer;
        ::close(fd);
        return;
    }
    // Room is made before the append, so the new session can never be picked as the idlest or
    // oldest.
    makeRoom(via, peer);
    qCInfo(lcTethering) << "connection from" << via << peer;
    // Session ids start at 1 and only grow; streamHandled finds sessions by them.
    m_sessions.append(new Session(this, fd, via, peer, ++m_lastSessionId));
}

void Engine::acceptLineFd(int fd, const QString& via, const QString& peer)
{
    if (m_shuttingDown) {
        qCWarning(lcTethering) << "refusing line peer from" << via << peer;
        ::close(fd);
        return;
    }
    // Both kinds count against the connection limits; line peers make room first.
    m_lines->makeRoom(via, peer, m_limits.maxConnections - m_sessions.size());
    // LinePeers has already been told how many slots the sessions leave; sessions are then trimmed
    // without a device name.
    makeRoom(via, {});
    m_lines->accept(fd, via, peer);
}

void Engine::send(const QString& fromProfile, const TTetheringProfileInfo& to, const QString& description,
    const QString& text, quint64 ticket, SendPromise promise)
{
    // LE peers come first: a manager id the LE service knows never reaches a session or line peer.
    if (m_le && m_le->hasPeer(to.ManagerIdentifier))
        return m_le->send(to.ManagerIdentifier, text, std::move(promise));
    // The most recent connection of that manager that linked the two profiles.
    for (auto it = m_sessions.crbegin(); it != m_sessions.crend(); ++it) {
        Session* s = *it;
        if (s->state() == Session::State::Paired && s->peerManagerId() == to.ManagerIdentifier
            && s->linked(to.ProfileIdentifier, fromProfile)) {
            s->send(fromProfile, to.ProfileIdentifier, description, text, ticket, std::move(promise));
            return;
        }
    }
    // promise is passed by copy, so if no line peer takes the text it is still here to report
    // NotConnected.
    if (m_lines->send(fromProfile, to, text, ticket, promise))
        return;
    promise->set_value({SendStatus::NotConnected, {}});
}

// The ticket is offered to every session and to the line peers, whichever of them holds it.
void Engine::cancelSend(quint64 ticket)
{
    for (Session* s : std::as_const(m_sessions))
        s->cancelSend(ticket);
    m_lines->cancelSend(ticket);
}

void Engine::shutdown()
{
    m_shuttingDown = true;
    if (m_ticker)
        m_ticker->stop();
    // Iterates a copy, so sessions that close during the loop cannot disturb it.
    const auto sessions = m_sessions;
    for (Session* s : sessions)
        s->shutdown();
    m_lines->shutdown();
    if (m_bluetooth)
        m_bluetooth->stop();
    if (m_le)
        m_le->stop();
}

// The reservation is released even when the session has already gone, so the stream budget never
// keeps room for a closed link.
void Engine::streamHandled(quint64 sessionId, quint32 seq, qint64 reserved)
{
    releaseStream(reserved);
    for (Session* s : std::as_const(m_sessions)) {
        if (s->id() == sessionId)
            return s->streamHandled(seq);
    }
}

void Engine::resumeIfDrained()
{
    // Only the high-water mark is checked here: while pendingBytes is 8 MiB or more, nothing
    // resumes.
    if (uiBacklogged())
        return;
    const auto sessions = m_sessions;
    for (Session* s : sessions) {
        // Checked against the live list, because an earlier resume may have closed a later
        // session.
        if (m_sessions.contains(s))
            s->resume();
    }
    m_lines->resume();
}

bool Engine::takeText(qint64 cost)
{
    // With a limit of 1000 and 950 taken, a cost of 60 is refused and m_textBytes stays 950, while
    // a cost of 50 fits exactly and brings it to 1000.
    if (m_textBytes + cost > m_limits.textBytes) {
        refused(m_textsRefused,
            QStringLiteral("The received texts reached their limit of %1: further texts are refused.")
                .arg(sizeText(m_limits.textBytes)));
        return false;
    }
    m_textBytes += cost;
    return true;
}

bool Engine::reserveStream(qint64 size)
{
    if (m_streamBytes + size > m_limits.streamBytes) {
        refused(m_streamsRefused,
            QStringLiteral("A stream of %1 bytes was refused: the streams being received or waiting would "
                           "go over their limit of %2.")
                .arg(size)
                .arg(sizeText(m_limits.streamBytes)));
        return false;
    }
    m_streamBytes += size;
    return true;
}

void Engine::releaseStream(qint64 size)
{
    // Clamped at zero, so releasing more than is held never drives the budget negative.
    m_streamBytes = qMax<qint64>(0, m_streamBytes - size);
}

void Engine::refused(bool& told, const QString& message)
{
    qCWarning(lcTethering) << message;
    // std::exchange sets told and returns its old value, so only the first refusal per limit posts
    // an event, while every refusal is still logged.
    if (std::exchange(told, true))
        return; // the window hears of each limit once
    UiEvent e;
    e.kind = UiEvent::Kind::Refused;
    e.message = message;
    post(std::move(e));
}

void Engine::makeRoom(const QString& via, const QString& peer)
{
    // A device gets a few links at once, its oldest one goes first: one bonded
    // phone cannot fill the server, and a phone that reconnects is not locked out
    // by its own stale link.
    for (Session* s : beyondDeviceShare(m_sessions, via, peer, m_limits.maxConnectionsPerDevice))
        s->drop(QStringLiteral("a newer connection of the same device"));
    // Full: the connection idle longest makes room, so a new one always gets in.
    while (!m_sessions.isEmpty() && m_sessions.size() + m_lines->count() >= m_limits.maxConnections) {
        // Line peers count toward the limit, but only sessions are dropped; the loop stops if a
        // drop left the list unchanged or no session is left, so it cannot spin.
        const qsizetype before = m_sessions.size();
        idlest(m_sessions)->drop(QStringLiteral("too many connections; this one was idle longest"));
        if (m_sessions.size() == before)
            break;
    }
}

// The cost counts against the UI backlog at once, but the event only waits in m_batch until post
// or flushDeliveries pushes it.
void Engine::deliver(Incoming&& in)
{
    pendingBytes += in.cost;
    UiEvent e;
    e.resource = std::move(in);
    m_batch.push_back(std::move(e));
}

void Engine::post(UiEvent&& event)
{
    m_batch.push_back(std::move(event));
    flushDeliveries();
}

void Engine::flushDeliveries()
{
    if (m_batch.empty())
        return;
    // push reports true only when no wake-up was pending, so a burst of events produces one
    // signal.
    if (m_outbox->push(m_batch))
        Q_EMIT eventsWaiting();
}

void Engine::sessionPaired(Session* s)
{
    qCInfo(lcTethering) << "paired with manager" << s->peerManagerId() << "via" << s->via();
}

void Engine::sessionProfiles(Session* s)
{
    // Invisible profiles are left out, and each entry lists the session's via as its only allowed
    // adapter.
    QList<TTetheringProfileInfo> list;
    for (const ProfileMsg& p : s->peerProfiles()) {
        if (!p.visible)
            continue;
        list.append({s->peerManagerId(), p.id, p.text, p.group, p.type, {s->via()}});
    }
    UiEvent e;
    e.kind = UiEvent::Kind::Profiles;
    e.managerId = s->peerManagerId();
    e.profiles = std::move(list);
    post(std::move(e)); // after the resources that came before it
}

void Engine::sessionClosed(Session* s, const QString& reason)
{
    qCInfo(lcTethering) << "connection closed" << s->via() << s->peer() << ":" << reason;
    m_sessions.removeAll(s);
    // Pushes resources this session already delivered ahead of any Left event, keeping arrival
    // order.
    flushDeliveries();
    if (!s->peerManagerId().isEmpty()) {
        // Left is posted only when no other Paired session of the same manager remains.
        bool other = false;
        for (Session* o : std::as_const(m_sessions))
            other = other || (o->peerManagerId() == s->peerManagerId() && o->state() == Session::State::Paired);
        if (!other) {
            UiEvent e;
            e.kind = UiEvent::Kind::Left;
            e.managerId = s->peerManagerId();
            post(std::move(e));
        }
    }
    // Deleted later rather than now, because the session may still be on the call stack that
    // reported its closing.
    s->deleteLater();
}

void Engine::tick()
{
    // A copy plus a contains check, because a session's tick may close itself or others.
    const auto sessions = m_sessions;
    for (Session* s : sessions) {
        if (m_sessions.contains(s))
            s->tick();
    }
}

void Engine::disconnectDevice(const QString& devicePath)
{
    // Closes every session linksOf returns for this device path over Bluetooth; line peers are not
    // touched here.
    for (Session* s : linksOf(m_sessions, QStringLiteral("Bluetooth"), devicePath))
        s->close(QStringLiteral("disconnection requested"));
}

} // namespace tethering
