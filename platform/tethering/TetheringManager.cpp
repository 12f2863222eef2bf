/*
 * Runs the window-thread side of tethering. The manager starts an engine and a mailbox on their
 * own thread and reaches them only by posting closures to the mailbox. The engine hands events
 * back through a shared outbox and a queued eventsWaiting signal. Those events are moved into a
 * local queue and handled one at a time, either becoming resources for the addressed application
 * profile or updating the per-manager list of remote profiles. Profiles join through SetManager,
 * which also starts the manager. Sending a text blocks the caller on a promise until the engine
 * answers or a timeout passes.
 */
#include "Tethering.h"

#include "Exception.h"
#include "Mailbox.h"
#include "TetheringEngine.h"
#include "TetheringLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QUuid>
#include <chrono>
#include <deque>

Q_LOGGING_CATEGORY(lcTethering, "sarnavel.tethering", QtInfoMsg)

namespace tethering {
// The outbox is shared with the engine, which fills it. items keeps events across dispatch() calls
// when a time slice ends early.
struct DispatchQueue {
    std::shared_ptr<Outbox> outbox;
    std::deque<UiEvent> items; // taken from the outbox, not yet handled
};

// A transport's connections, handed from the manager's thread to the engine's.
class EngineSink final : public ConnectionSink {
public:
    // Holds plain pointers only. stop() removes this sink from every running transport and resets
    // it after the engine is gone.
    EngineSink(Engine* engine, Mailbox* mailbox)
        : m_engine(engine)
        , m_mailbox(mailbox)
    {
    }
    void accept(int fd, PeerKind kind, const QString& via, const QString& peer) override
    {
        // Runs on the transport's side. Everything is captured by value, and Engine::accept runs
        // later on the engine's thread.
        m_mailbox->post([e = m_engine, fd, kind, via, peer] { e->accept(fd, kind, via, peer); });
    }

private:
    Engine* m_engine;
    Mailbox* m_mailbox;
};
} // namespace tethering

using namespace tethering;

// --- Manager --------------------------------------------------------------------

namespace {
// Longest stretch the window thread spends on received resources at a time.
constexpr qint64 DispatchSliceMs = 8;

// Stream resources carry their bytes unchanged. Data values are converted from the variant by the
// declared type.
TRemoteResource makeResource(const Incoming& in)
{
    TRemoteResource r;
    r.Hint = in.description;
    if (in.isStream) {
        r.ResType = TRemoteResourceType::Stream;
        r.Value = TResourceValue::fromStream(in.streamBytes);
        return r;
    }
    r.ResType = TRemoteResourceType::Data;
    switch (in.dataType) {
    case DataType::Integer:
        r.Value = TResourceValue::fromInteger(in.value.toInt());
        break;
    case DataType::Single:
        r.Value = TResourceValue::fromSingle(in.value.toFloat());
        break;
    case DataType::Double:
        r.Value = TResourceValue::fromDouble(in.value.toDouble());
        break;
    case DataType::Int64:
        r.Value = TResourceValue::fromInt64(in.value.toLongLong());
        break;
    case DataType::Boolean:
        r.Value = TResourceValue::fromBoolean(in.value.toBool());
        break;
    case DataType::String:
        r.Value = TResourceValue::fromString(in.value.toString());
        break;
    }
    return r;
}
} // namespace

TTetheringManager::TTetheringManager(QObject* parent)
    : TTetheringManager(TTetheringTimings {}, parent)
{
}

TTetheringManager::TTetheringManager(const TTetheringTimings& timings, QObject* parent)
    : TTetheringManager(timings, TTetheringLimits {}, parent)
{
}

// Both shorter constructors end here with default timings or limits. Only settings and the
// dispatch queue are set up, and nothing runs until start().
TTetheringManager::TTetheringManager(const TTetheringTimings& timings, const TTetheringLimits& limits, QObject* parent)
    : QObject(parent)
    , m_timings(timings)
    , m_limits(limits)
    , m_queue(std::make_unique<DispatchQueue>())
{
}

// stop() comes first, so no more events arrive. Profiles that outlive the manager are then
// unlinked, so their destructors do not call detach on it.
TTetheringManager::~TTetheringManager()
{
    stop();
    for (TTetheringAppProfile* p : std::as_const(m_profiles))
        p->m_manager = nullptr;
}

// AllowedAdapters is a comma-separated list, trimmed and compared without case. "bluetooth,
// Network" allows both "Bluetooth" and "network". An empty list allows nothing.
bool TTetheringManager::adapterAllowed(const QString& name) const
{
    const QStringList names = AllowedAdapters.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& n : names) {
        if (n.trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Does nothing when already running or not Enabled. A new identifier is made on every start. The
// outbox is created before the engine, so the engine holds it from the outset. The engine and
// mailbox are moved to the thread before it starts.
void TTetheringManager::start()
{
    if (m_engine || !Enabled)
        return;
    m_identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("tethering-io"));
    m_queue->outbox = std::make_shared<Outbox>();
    m_engine = new Engine(m_identifier, Text, Password, m_timings, m_limits, m_queue->outbox);
    m_engine->moveToThread(m_thread);
    m_mailbox = new Mailbox;
    m_mailbox->moveToThread(m_thread);
    // Queued, so onEventsWaiting runs on the manager's thread whichever thread emits.
    connect(m_engine, &Engine::eventsWaiting, this, &TTetheringManager::onEventsWaiting, Qt::QueuedConnection);
    connect(
        m_engine, &Engine::bluetoothReady, this, [this](bool ready) { m_bluetoothReady = ready; },
        Qt::QueuedConnection);
    // The thread runs before any transport gets the sink.
    m_thread->start();
    m_sink = std::make_unique<EngineSink>(m_engine, m_mailbox);
    for (const std::shared_ptr<Transport>& transport : std::as_const(Transports)) {
        // Null transports and names that are not allowed are skipped. Only the transports kept
        // here are unhooked in stop().
        if (transport && adapterAllowed(transport->name())) {
            m_runningTransports.append(transport);
            transport->setSink(m_sink.get());
        }
    }
    // Network is not started even when allowed; only a log line says so.
    if (adapterAllowed(QStringLiteral("Network")))
        qCInfo(lcTethering)
            << "the network adapter is not offered; only Bluetooth and the transports added to the manager";
}

// Transports lose the sink first, so no new connection is posted. Clearing m_engine makes
// dispatch() skip resourceHandled. The engine is then shut down and deleted on its own thread
// through a blocking call, before that thread ends.
void TTetheringManager::stop()
{
    if (!m_engine)
        return;
    for (const std::shared_ptr<Transport>& transport : std::as_const(m_runningTransports))
        transport->setSink(nullptr);
    m_runningTransports.clear();
    Engine* engine = m_engine;
    m_engine = nullptr;
    // The engine never waits for this thread, so a blocking call cannot deadlock.
    m_mailbox->call([engine] {
        engine->shutdown();
        delete engine;
    });
    // quit() and wait() follow the call, so the engine is already deleted when the thread stops.
    // The mailbox is deleted only after wait().
    m_thread->quit();
    m_thread->wait();
    m_sink.reset();
    delete m_mailbox; // its thread has ended: nothing runs in it any more
    m_mailbox = nullptr;
    delete m_thread;
    m_thread = nullptr;
    // Unhandled events are dropped and the outbox released. An onEventsWaiting still queued finds
    // no outbox and returns.
    m_queue->items.clear();
    m_queue->outbox.reset();
    m_remoteProfiles.m_items.clear();
    m_bluetoothReady = false;
    m_bluetoothStarted = false;
}

// A profile already listed is not added again, but the engine is still sent its current settings
// each time.
void TTetheringManager::attach(TTetheringAppProfile* profile)
{
    if (!m_profiles.contains(profile))
        m_profiles.append(profile);
    start();
    if (!m_engine)
        return;
    LocalProfile lp {profile->m_identifier, profile->Text, profile->Group, profile->Visible, profile->Enabled};
    m_mailbox->post([e = m_engine, lp] { e->addProfile(lp); });

    if (adapterAllowed(QStringLiteral("Bluetooth")) && !m_bluetoothStarted) {
        m_bluetoothStarted = true;
        // Wait for the adapter, but only so long: without BlueZ or a radio the
        // caller (the window being created) must go on at once.
        auto ready = std::make_shared<std::promise<bool>>();
        auto future = ready->get_future();
        // The promise is shared, so it outlives this function if startBluetooth answers after the
        // wait. In that case m_bluetoothReady is left to the bluetoothReady signal.
        m_mailbox->post([e = m_engine, ready] { ready->set_value(e->startBluetooth()); });
        const auto timeout = std::chrono::milliseconds(m_timings.adapterStartTimeoutMs);
        if (future.wait_for(timeout) == std::future_status::ready)
            m_bluetoothReady = future.get();
        if (!m_bluetoothReady)
            qCWarning(lcTethering) << "Bluetooth adapter not ready; the server waits for BlueZ";
    }
}

// deliver() finds profiles in this list, so events already queued for a removed profile are
// dropped.
void TTetheringManager::detach(TTetheringAppProfile* profile)
{
    m_profiles.removeAll(profile);
    if (m_engine) {
        const QString id = profile->m_identifier;
        m_mailbox->post([e = m_engine, id] { e->removeProfile(id); });
    }
}

TTetheringAppProfile* TTetheringManager::profileById(const QString& id) const
{
    for (TTetheringAppProfile* p : m_profiles) {
        if (p->m_identifier == id)
            return p;
    }
    return nullptr;
}

// Takes all posted events in one call and appends them behind events left from an earlier slice,
// keeping arrival order.
void TTetheringManager::onEventsWaiting()
{
    if (!m_queue->outbox)
        return; // stopped since
    std::deque<UiEvent> events = m_queue->outbox->take();
    for (UiEvent& e : events)
        m_queue->items.push_back(std::move(e));
    dispatch();
}

void TTetheringManager::dispatch()
{
    // One event at a time, in arrival order: a handler that runs a nested event
    // loop (a modal dialog) does not see the next resource until it returns, and
    // a change of the remote profiles takes effect after the resources before it.
    if (m_dispatching)
        return;
    m_dispatching = true;
    // A handler may delete the manager. self then turns null and the loop returns without touching
    // members.
    QPointer<TTetheringManager> self(this);
    QElapsedTimer slice;
    slice.start();
    for (int handled = 0; !m_queue->items.empty(); ++handled) {
        // Reading the clock for every small text would cost more than the text.
        if (handled % 16 == 15 && slice.elapsed() >= DispatchSliceMs) {
            // A long backlog: let the window paint and take input, then go on.
            QMetaObject::invokeMethod(this, &TTetheringManager::dispatch, Qt::QueuedConnection);
            // m_dispatching is cleared after the loop, so the queued dispatch() can run.
            break;
        }
        UiEvent event = std::move(m_queue->items.front());
        m_queue->items.pop_front();
        handle(event);
        if (!self)
            return;
        // After stop() there is no engine to release budget to.
        if (m_engine && event.kind == UiEvent::Kind::Resource)
            resourceHandled(event.resource);
        // A stream buffer of at least LargeBuffer bytes is emptied here before returnFreedMemory
        // is called.
        if (event.resource.streamBytes.size() >= LargeBuffer) {
            event.resource.streamBytes = {};
            returnFreedMemory();
        }
    }
    m_dispatching = false;
}

void TTetheringManager::handle(const UiEvent& event)
{
    switch (event.kind) {
    case UiEvent::Kind::Profiles:
        onRemoteProfiles(event.managerId, event.profiles);
        break;
    case UiEvent::Kind::Left:
        onRemoteLeft(event.managerId);
        break;
    case UiEvent::Kind::Refused:
        Q_EMIT ReceiveLimitReached(event.message);
        break;
    case UiEvent::Kind::Resource:
        deliver(event.resource);
        break;
    }
}

void TTetheringManager::resourceHandled(const Incoming& in)
{
    // The handler has returned (the save dialog answered): the stream's receipt
    // may go, and its room in the stream budget is free again.
    if (in.isStream) {
        m_mailbox->post([e = m_engine, s = in.session, q = in.seq, r = in.reserved] { e->streamHandled(s, q, r); });
    }
    const qint64 cost = in.cost;
    // fetch_sub returns the total before subtracting, so only the event that takes it across
    // PendingLowWater posts resumeIfDrained. Say the low water is 1000: a total of 1200 with cost
    // 300 leaves 900 and posts, and the next event, starting at 900, does not.
    const qint64 before = m_engine->pendingBytes.fetch_sub(cost);
    if (before >= Engine::PendingLowWater && before - cost < Engine::PendingLowWater)
        m_mailbox->post([e = m_engine] { e->resumeIfDrained(); });
}

// A resource for a missing or disabled profile is dropped here. dispatch() still releases its
// budget afterwards.
void TTetheringManager::deliver(const Incoming& in)
{
    TTetheringAppProfile* profile = profileById(in.toProfile);
    if (!profile || !profile->Enabled)
        return;
    TRemoteResource resource = makeResource(in);
    resource.Profile.ManagerIdentifier = in.managerId;
    resource.Profile.ProfileIdentifier = in.fromProfile;
    // When the sender is among the known remote profiles, its full info replaces the bare
    // identifiers. With duplicates, the last match wins.
    for (const TTetheringProfileInfo& info : std::as_const(m_remoteProfiles.m_items)) {
        if (info.ManagerIdentifier == in.managerId && info.ProfileIdentifier == in.fromProfile)
            resource.Profile = info;
    }
    // An exception from a directly connected slot is logged and dropped, so dispatch goes on with
    // the next event.
    try {
        Q_EMIT profile->OnResourceReceived(profile, resource);
    } catch (const std::exception& e) {
        qCWarning(lcTethering) << "resource handler failed:" << e.what();
    } catch (...) {
        qCWarning(lcTethering) << "resource handler failed";
    }
}

// Removes every entry of this manager and inserts the new list where its first entry stood,
// keeping other managers' order. For [A1, B1, A2, C1] and a new list [A3], the result is [A3, B1,
// C1]. A manager not yet listed is appended at the end. An empty list only removes.
void TTetheringManager::onRemoteProfiles(const QString& managerId, const QList<TTetheringProfileInfo>& profiles)
{
    QList<TTetheringProfileInfo>& items = m_remoteProfiles.m_items;
    qsizetype at = -1;
    for (qsizetype i = 0; i < items.size();) {
        if (items[i].ManagerIdentifier == managerId) {
            if (at < 0)
                at = i;
            items.removeAt(i);
        } else {
            ++i;
        }
    }
    if (at < 0)
        at = items.size();
    for (const TTetheringProfileInfo& p : profiles)
        items.insert(at++, p);
    Q_EMIT RemoteProfilesChanged();
}

// The signal is emitted even when no profile of that manager was listed.
void TTetheringManager::onRemoteLeft(const QString& managerId)
{
    m_remoteProfiles.m_items.removeIf([&](const TTetheringProfileInfo& p) { return p.ManagerIdentifier == managerId; });
    Q_EMIT RemoteProfilesChanged();
}

// Blocks the calling thread until the engine answers through the promise or sendTimeoutMs passes.
// The size check counts UTF-8 bytes. 20000 three-byte characters make 60000 bytes and pass the
// 65536 cap; 22000 make 66000 and throw.
bool TTetheringManager::sendString(
    TTetheringAppProfile* from, const TTetheringProfileInfo& to, const QString& description, const QString& text)
{
    if (!m_engine)
        throw Exception(QStringLiteral("The tethering manager is not running."));
    if (text.toUtf8().size() > MaxStringValueBytes)
        throw Exception(QStringLiteral("The text is too long to send (at most %1 bytes).").arg(MaxStringValueBytes));
    // Tickets are shared by all managers and start at 1, so a later cancelSend names this send
    // alone.
    static std::atomic<quint64> tickets {0};
    const quint64 ticket = ++tickets;
    auto promise = std::make_shared<std::promise<SendResult>>();
    auto future = promise->get_future();
    const QString fromId = from->m_identifier;
    // 64 UTF-16 units never exceed the 256-byte description cap in UTF-8.
    const QString desc = description.left(MaxTextBytes / 4);
    m_mailbox->post(
        [e = m_engine, fromId, to, desc, text, ticket, promise] { e->send(fromId, to, desc, text, ticket, promise); });
    const int timeoutMs = m_timings.sendTimeoutMs;
    // On timeout the engine is told to cancel the ticket. The promise stays alive in the posted
    // closure, so a late answer still has somewhere to go.
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        m_mailbox->post([e = m_engine, ticket] { e->cancelSend(ticket); });
        throw Exception(QStringLiteral("Sending to remote profile \"%1\" timed out after %2 ms: the remote "
                                       "side did not confirm the text.")
                            .arg(to.ProfileText)
                            .arg(timeoutMs));
    }
    const SendResult result = future.get();
    // Accepted returns true and Refused returns false after logging. NotConnected throws, and Lost
    // falls through to the throw below.
    switch (result.status) {
    case SendStatus::Accepted:
        return true;
    case SendStatus::Refused:
        qCInfo(lcTethering) << "remote profile refused the text:" << result.reason;
        return false;
    case SendStatus::NotConnected:
        throw Exception(QStringLiteral("Remote profile \"%1\" is not connected.").arg(to.ProfileText));
    case SendStatus::Lost:
        break;
    }
    throw Exception(
        QStringLiteral("The connection to remote profile \"%1\" was lost (%2).").arg(to.ProfileText, result.reason));
}

// --- Application profile ----------------------------------------------------------

TTetheringAppProfile::TTetheringAppProfile(QObject* parent)
    : QObject(parent)
    , m_identifier(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
}

// Keeps the manager from holding a destroyed profile. If the manager is destroyed first, it clears
// m_manager beforehand.
TTetheringAppProfile::~TTetheringAppProfile()
{
    if (m_manager)
        m_manager->detach(this);
}

// Detaches from the old manager before attaching to the new one. Attaching may start the new
// manager.
void TTetheringAppProfile::SetManager(TTetheringManager* manager)
{
    if (manager == m_manager)
        return;
    if (m_manager)
        m_manager->detach(this);
    m_manager = manager;
    if (m_manager)
        m_manager->attach(this);
}

bool TTetheringAppProfile::SendString(
    const TTetheringProfileInfo& Profile, const QString& Description, const QString& Text)
{
    if (!m_manager)
        throw Exception(QStringLiteral("The profile is not attached to a tethering manager."));
    return m_manager->sendString(this, Profile, Description, Text);
}
