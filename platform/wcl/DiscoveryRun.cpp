// One device search over BlueZ (see DiscoveryRun.h).
#include "DiscoveryRun.h"

#include "BluezBus.h"
#include "BluezWatch.h"
#include "wclAddressText.h"
#include "wclBluetooth.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <QTimer>

namespace {

// Holds each DiscoveryRun from construction until finish or destruction; anyRunning and endAll
// read it.
QList<DiscoveryRun*>& runs()
{
    static QList<DiscoveryRun*> list;
    return list;
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "(AA:BB:CC:DD:EE:FF)", or "".
QString addressOfPath(const QString& path)
{
    // A path fromObjectPath cannot read gives an empty string, which finish leaves out of the
    // device list.
    const auto address = bluez::BluetoothAddress::fromObjectPath(path);
    return address ? wcl::windowForm(*address) : QString();
}

} // namespace

DiscoveryRun::DiscoveryRun(TwclBluetoothDiscovery* owner, const TwclBluetoothRadio& radio, const QString& adapterPath,
    int durationMs, bool fast)
    : m_owner(owner)
    , m_adapter(adapterPath)
    , m_durationMs(durationMs)
    , m_fast(fast)
{
    m_radio.Assign(radio);
    // Listed at construction rather than in begin, so endAll also reaches a run that was never
    // begun.
    runs().append(this);
}

DiscoveryRun::~DiscoveryRun()
{
    runs().removeAll(this);
    // A finished run has already dropped its watch and stopped BlueZ; otherwise both happen here,
    // with no event to the owner.
    if (!m_done) {
        unsubscribe();
        sendStop();
    }
}

bool DiscoveryRun::anyRunning()
{
    return !runs().isEmpty();
}

void DiscoveryRun::endAll()
{
    // Walks a copy because each abort removes its run from runs() through finish.
    const QList<DiscoveryRun*> all = runs();
    for (DiscoveryRun* run : all)
        if (runs().contains(run)) // an earlier completion handler may have ended it
            run->abort();
}

void DiscoveryRun::begin()
{
    // Needs wcl::stack().conn, so only a loaded stack can begin a search.
    m_watch = new bluez::Watch(*wcl::stack().conn, this);
    m_watch->watchObjects();
    connect(m_watch, &bluez::Watch::objectAdded, this, &DiscoveryRun::onObjectAdded);
    connect(m_watch, &bluez::Watch::objectRemoved, this, &DiscoveryRun::onObjectRemoved);
    connect(m_watch, &bluez::Watch::propertiesChanged, this,
        [this](const QString& path, const QString& iface, const QVariantMap& changed, const QStringList&) {
            onPropertiesChanged(path, iface, changed);
        });
    // BlueZ leaving the bus (or another taking its name) ends the search as failed
    connect(m_watch, &bluez::Watch::vanished, this, [this] { post([this] { finish(false); }); });
    connect(m_watch, &bluez::Watch::appeared, this, [this] { post([this] { finish(false); }); });

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &DiscoveryRun::onTimeUp);

    // Set before the reply so a run ended or destroyed meanwhile still sends StopDiscovery;
    // onStartReply clears it on refusal.
    m_discovering = true;
    asyncCall(m_adapter, bluez::iface::Adapter, bluez::method::StartDiscovery,
        [this](const QDBusMessage& r) { onStartReply(r); });
}

void DiscoveryRun::asyncCall(
    const QString& path, const QString& iface, const QString& method, std::function<void(const QDBusMessage&)> done)
{
    QDBusMessage m = QDBusMessage::createMethodCall(bluez::Service, path, iface, method);
    wcl::countRoundTrip();
    // The watcher is a child of this run, so a run freed first takes the watcher with it and done
    // never runs on a freed run.
    auto* w = new QDBusPendingCallWatcher(wcl::connection().asyncCall(m, wcl::callTimeout()), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [w, done = std::move(done)] {
        // deleteLater, not delete: this runs inside the watcher's own finished signal.
        w->deleteLater();
        done(w->reply());
    });
}

// Events leave through the owner's queue, never from inside a D-Bus callback:
// a handler may start the next search or free the discovery object.
void DiscoveryRun::post(std::function<void()> fn)
{
    // The QPointer drops the queued call when the run was freed before the owner's event loop
    // reached it.
    QPointer<DiscoveryRun> self(this);
    QMetaObject::invokeMethod(
        m_owner,
        [self, fn = std::move(fn)] {
            if (self)
                fn();
        },
        Qt::QueuedConnection);
}

void DiscoveryRun::onStartReply(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCInfo(lcWcl) << "StartDiscovery refused:" << reply.errorName() << reply.errorMessage();
        // Cleared so no StopDiscovery follows for a search BlueZ never started.
        m_discovering = false;
        post([this] { finish(false); });
        return;
    }
    post([this] { emitStarted(); });
    // The duration counts from BlueZ accepting the start, not from begin.
    m_timer->start(m_durationMs);
}

void DiscoveryRun::emitStarted()
{
    // finish may already have emitted started itself, or a queued start may arrive after the run
    // ended.
    if (m_startedEmitted || m_done)
        return;
    m_startedEmitted = true;
    TwclBluetoothRadio radio;
    radio.Assign(m_radio);
    Q_EMIT m_owner->OnDiscoveryStarted(m_owner, &radio);
}

void DiscoveryRun::onTimeUp()
{
    // Stop BlueZ's discovery first, then report what was seen.
    m_discovering = false;
    asyncCall(m_adapter, bluez::iface::Adapter, bluez::method::StopDiscovery, [this](const QDBusMessage& r) {
        if (r.type() != QDBusMessage::ReplyMessage)
            qCInfo(lcWcl) << "StopDiscovery:" << r.errorName() << r.errorMessage();
        // A failed stop still goes on to the report.
        onStopped();
    });
}

void DiscoveryRun::onStopped()
{
    // A normal search reports the devices gathered from signals while it ran.
    if (!m_fast) {
        post([this] { finish(true); });
        return;
    }
    // Fast: every device BlueZ knows on this adapter
    asyncCall(QStringLiteral("/"), bluez::iface::ObjectManager, bluez::method::GetManagedObjects,
        [this](const QDBusMessage& r) { onManagedObjects(r); });
}

void DiscoveryRun::onManagedObjects(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        post([this] { finish(false); });
        return;
    }
    m_order.clear();
    m_seen.clear();
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        arg.beginMapEntry();
        arg >> path;
        // Only entries carrying the Device interface count; adapters and other objects are
        // skipped.
        const bool isDevice = bluez::interfaceNames(arg).contains(bluez::iface::Device);
        arg.endMapEntry();
        if (isDevice)
            noteSeen(path.path());
    }
    arg.endMap();
    post([this] { finish(true); });
}

bool DiscoveryRun::isOurDevice(const QString& path) const
{
    // With adapter "/org/bluez/hci0" (15 characters) a device path is 15 + 22 = 37 characters with
    // "/" at index 15; "/org/bluez/hci01/..." fails that check, and deeper objects fail the
    // length.
    return path.size() == m_adapter.size() + 22 && path.startsWith(m_adapter)
        && path.at(m_adapter.size()) == QLatin1Char('/');
}

void DiscoveryRun::noteSeen(const QString& path)
{
    // m_seen keeps each path once, m_order keeps first-seen order for the report, and paths beyond
    // kMaxDevices are dropped.
    if (!isOurDevice(path) || m_seen.contains(path) || m_order.size() >= kMaxDevices)
        return;
    m_seen.insert(path);
    m_order.append(path);
}

void DiscoveryRun::onObjectAdded(const QString& path, const QStringList& interfaces)
{
    if (!m_fast && isOurDevice(path) && interfaces.contains(bluez::iface::Device))
        noteSeen(path);
}

void DiscoveryRun::onObjectRemoved(const QString& path, const QStringList& interfaces)
{
    // The adapter itself leaving fails the search.
    if (path == m_adapter && interfaces.contains(bluez::iface::Adapter)) {
        // the radio went away mid-search
        post([this] { finish(false); });
        return;
    }
    // A device gone mid-search leaves the result; remove is false for unlisted paths, so removeOne
    // runs only for listed ones.
    if (interfaces.contains(bluez::iface::Device) && m_seen.remove(path))
        m_order.removeOne(path);
}

void DiscoveryRun::onPropertiesChanged(const QString& path, const QString& iface, const QVariantMap& changed)
{
    // A device BlueZ already knew counts once it is heard again (RSSI update).
    if (m_fast || iface != bluez::iface::Device || !isOurDevice(path))
        return;
    if (changed.contains(QStringLiteral("RSSI")))
        noteSeen(path);
}

void DiscoveryRun::unsubscribe()
{
    if (!m_watch)
        return;
    // Later: this may run while the watch is passing on a signal.
    m_watch->disconnect(this);
    // Cut off first, then freed later, so no further signal reaches a run that is finishing.
    m_watch->deleteLater();
    m_watch = nullptr;
}

void DiscoveryRun::sendStop()
{
    if (!m_discovering)
        return;
    // Cleared first so repeated calls send StopDiscovery once.
    m_discovering = false;
    // No wait: BlueZ may be gone, or the program on its way out.
    QDBusMessage m = QDBusMessage::createMethodCall(
        bluez::Service, m_adapter, bluez::iface::Adapter, bluez::method::StopDiscovery);
    // A stop must not start BlueZ by bus activation when it has left the bus.
    m.setAutoStartService(false);
    wcl::countRoundTrip();
    wcl::connection().send(m);
}

void DiscoveryRun::finish(bool ok)
{
    // Timer, vanished, adapter removal and endAll can each reach here; only the first counts.
    if (m_done)
        return;
    m_done = true;
    runs().removeAll(this);
    unsubscribe();
    sendStop();
    // No timer exists when the run is aborted before begin.
    if (m_timer)
        m_timer->stop();

    std::unique_ptr<TwclBluetoothDevices> devices;
    // On failure devices stays null, so OnDiscoveryComplete receives nullptr.
    if (ok) {
        devices = std::make_unique<TwclBluetoothDevices>();
        for (const QString& path : std::as_const(m_order)) {
            const QString address = addressOfPath(path);
            if (!address.isEmpty())
                devices->Add(address);
        }
    }
    TwclBluetoothRadio radio;
    radio.Assign(m_radio);
    // Started always precedes complete; setting the flag also silences any emitStarted still
    // queued.
    const bool needStarted = !m_startedEmitted;
    m_startedEmitted = true;
    TwclBluetoothDiscovery* owner = m_owner;

    // From here on the owner runs no search: its handlers may start the next one.
    std::unique_ptr<DiscoveryRun> self = std::move(owner->m_run);
    // A started handler may free the owner; the complete signal is then skipped.
    QPointer<TwclBluetoothDiscovery> guard(owner);
    if (needStarted)
        Q_EMIT owner->OnDiscoveryStarted(owner, &radio);
    if (guard)
        Q_EMIT owner->OnDiscoveryComplete(owner, &radio, devices.get());
    // self (this) is freed on return
}
