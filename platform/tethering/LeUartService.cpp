/*
 * Runs the LE UART GATT application. It exports one virtual object tree under a random path, finds
 * an adapter through GetManagedObjects, then registers the application and the advertisement on it
 * with two asynchronous calls. m_busy and m_lookAgain keep a single look-up or registration in
 * flight and repeat a look-up that may have missed a change. m_adapter names where registration is
 * made or under way, and forgetRegistrations empties it whenever BlueZ or the adapter goes. Watch
 * signals trigger a new look-up and drop the peers whose device disconnects, is removed, or
 * changes its bonding; stop undoes start and also runs from the destructor.
 */
#include "LeUartService.h"

#include "BluezClient.h"
#include "BluezNames.h"
#include "LeUartBluezNames.h"
#include "TetheringLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QUuid>
#include <utility>

namespace tethering {

namespace {

// Hands the exported objects' messages to the service (on its thread).
class ExportedObjects : public QDBusVirtualObject {
public:
    ExportedObjects(LeUartService* service, QObject* parent)
        : QDBusVirtualObject(parent)
        , m_service(service)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        // Every message for the exported paths goes to the service, and its answer decides whether
        // the message counts as handled.
        return m_service->handleMessage(message);
    }

private:
    // Not owned: the service creates this object with itself as parent and deletes it in stop.
    LeUartService* m_service;
};

} // namespace

// --- The service ---------------------------------------------------------------------

LeUartService::LeUartService(std::shared_ptr<bluez::Client> bluez, QObject* parent)
    : QObject(parent)
    , m_bluez(std::move(bluez))
    , m_appPath(QStringLiteral("/org/sarnavel/le") + QUuid::createUuid().toString(QUuid::Id128))
    , m_advPath(m_appPath + QStringLiteral("/advertisement"))
    , m_bus(m_bluez->connection().bus())
{
    // These let QDBusArgument stream the reply of GetManagedObjects, a map of object paths to
    // interfaces to properties, into ObjectMap.
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ObjectMap>();
}

LeUartService::~LeUartService()
{
    stop();
}

bool LeUartService::start()
{
    if (!m_bus.isConnected())
        return false;
    if (!m_exported) {
        m_appObject = new ExportedObjects(this, this);
        // SubPath makes the one virtual object receive calls for m_appPath and for every path
        // under it, such as the advertisement path.
        m_exported = m_bus.registerVirtualObject(
            m_appPath, static_cast<QDBusVirtualObject*>(m_appObject), QDBusConnection::SubPath);
        if (!m_exported) {
            qCWarning(lcTethering) << "LE: cannot export the GATT application" << m_bus.lastError().message();
            return false;
        }
    }
    if (m_appEntry == 0) {
        bluez::Watch& watch = m_bluez->watch();
        watch.watchObjects();
        connect(&watch, &bluez::Watch::objectAdded, this, &LeUartService::onObjectAdded);
        connect(&watch, &bluez::Watch::objectRemoved, this, &LeUartService::onObjectRemoved);
        connect(&watch, &bluez::Watch::propertiesChanged, this, &LeUartService::onPropertiesChanged);
        // Both are made by one look-up of the adapter; a new BlueZ knows neither.
        bluez::Registrations& list = m_bluez->registrations();
        // Only the application entry carries callbacks: one runs refresh, the other forgets the
        // registrations and the cached bond states. The advertisement entry only tracks its made
        // flag.
        m_appEntry = list.add({QStringLiteral("GATT application (LE UART service)"), [this] { refresh(); },
            [this] {
                forgetRegistrations();
                m_bonded.clear();
            }});
        m_advEntry = list.add({QStringLiteral("LE advertisement"), {}, {}});
    }
    // On a repeated start this does nothing while a request is pending or an adapter is already
    // chosen.
    refresh();
    return true;
}

void LeUartService::stop()
{
    if (m_appEntry != 0) {
        // Leaving the watch and the list first means no callback can start a new registration
        // while the old ones are withdrawn.
        disconnect(&m_bluez->watch(), nullptr, this, nullptr);
        m_bluez->registrations().remove(m_appEntry);
        m_bluez->registrations().remove(m_advEntry);
        m_appEntry = m_advEntry = 0;
    }
    // The withdrawals are blocking but bounded by WithdrawTimeoutMs, and are skipped when BlueZ's
    // name has no owner.
    if (!m_adapter.isEmpty() && bluezPresent()) {
        if (m_advertising) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                bluez::Service, m_adapter, AdvertisingManager, QStringLiteral("UnregisterAdvertisement"));
            call << QVariant::fromValue(QDBusObjectPath(m_advPath));
            m_bluez->connection().call(call, WithdrawTimeoutMs);
        }
        if (m_appRegistered) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                bluez::Service, m_adapter, GattManager, QStringLiteral("UnregisterApplication"));
            call << QVariant::fromValue(QDBusObjectPath(m_appPath));
            m_bluez->connection().call(call, WithdrawTimeoutMs);
        }
    }
    forgetRegistrations();
    // The keys are copied first, so the loop does not depend on m_peers staying unchanged while
    // dropPeer runs.
    const QStringList devices = m_peers.keys();
    for (const QString& d : devices)
        dropPeer(d);
    if (m_exported) {
        // UnregisterTree removes the whole tree exported with SubPath.
        m_bus.unregisterObject(m_appPath, QDBusConnection::UnregisterTree);
        m_exported = false;
    }
    // Deleted only after unregistering, so the bus no longer routes messages to it.
    delete m_appObject;
    m_appObject = nullptr;
}

bool LeUartService::bluezPresent() const
{
    return !m_bluez->watch().owner().isEmpty();
}

void LeUartService::forgetRegistrations()
{
    // Clearing m_adapter makes late registration replies miss their adapter check, and lets
    // refresh look again.
    m_adapter.clear();
    setAdvertising(false);
    m_busy = false;
    m_lookAgain = false;
    closeNotify();
    m_notifying = false;
    setRegistered(false);
}

void LeUartService::setRegistered(bool registered)
{
    // The list's made flag is set even when nothing changed; the signal fires only on a change.
    if (m_appEntry != 0)
        m_bluez->registrations().setMade(m_appEntry, registered);
    if (registered == m_appRegistered)
        return;
    m_appRegistered = registered;
    Q_EMIT registeredChanged(registered);
}

void LeUartService::setAdvertising(bool advertising)
{
    m_advertising = advertising;
    if (m_advEntry != 0)
        m_bluez->registrations().setMade(m_advEntry, advertising);
}

void LeUartService::refresh()
{
    // If an adapter appears while GetManagedObjects is on its way, m_lookAgain makes
    // onManagedObjects discard that answer and ask again.
    if (m_busy && m_adapter.isEmpty())
        m_lookAgain = true; // what changed may have come after the answer on its way
    if (m_busy || !m_adapter.isEmpty() || !bluezPresent())
        return;
    m_busy = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        bluez::Service, QStringLiteral("/"), bluez::iface::ObjectManager, bluez::method::GetManagedObjects);
    // A timeout after LookupTimeoutMs comes back as an error reply, which nothing retries at once.
    auto* watcher = new QDBusPendingCallWatcher(m_bluez->connection().asyncCall(call, LookupTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &LeUartService::onManagedObjects);
}
void LeUartService::onManagedObjects(QDBusPendingCallWatcher* watcher)
{
    watcher->deleteLater();
    m_busy = false;
    const QDBusMessage reply = watcher->reply();
    // A repeat wins even over a good reply, since that reply may come from before the change.
    if (std::exchange(m_lookAgain, false))
        return refresh();
    if (reply.type() != QDBusMessage::ReplyMessage)
        return; // BlueZ's owner change or an adapter appearing asks again
    ObjectMap objects;
    reply.arguments().value(0).value<QDBusArgument>() >> objects;
    // The working adapter is the first one, as the radio list shows it.
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (!it.value().contains(bluez::iface::Adapter))
            continue;
        const QString adapter = it.key().path();
        // Only the first adapter is examined: one without a GATT manager ends the search, and the
        // warning is logged once per service.
        if (!it.value().contains(GattManager)) {
            if (!m_reportedNoLe)
                qCWarning(lcTethering) << "LE: adapter" << adapter << "offers no GATT server (no LE)";
            m_reportedNoLe = true;
            return;
        }
        if (!it.value().contains(AdvertisingManager)) {
            // BlueZ adds it once the controller has told its advertising features
            // (InterfacesAdded brings us back); a controller without them never gets it.
            qCInfo(lcTethering) << "LE: adapter" << adapter << "has no advertising manager (yet)";
            return;
        }
        registerOn(adapter);
        return;
    }
}

void LeUartService::registerOn(const QString& adapter)
{
    // Setting m_adapter before any answer stops further look-ups and gives both replies something
    // to compare against.
    m_adapter = adapter;
    // m_busy covers only the application call; the advertisement reply leaves it alone.
    m_busy = true;
    QDBusMessage app
        = QDBusMessage::createMethodCall(bluez::Service, adapter, GattManager, QStringLiteral("RegisterApplication"));
    app << QVariant::fromValue(QDBusObjectPath(m_appPath)) << QVariantMap();
    // Both calls go out together and are answered on their own, so the service can advertise while
    // the application failed, or the other way round.
    auto* appWatcher = new QDBusPendingCallWatcher(m_bluez->connection().asyncCall(app, RegisterTimeoutMs), this);
    connect(appWatcher, &QDBusPendingCallWatcher::finished, this, [this, adapter](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_busy = false;
        const QDBusMessage r = w->reply();
        if (adapter != m_adapter)
            return; // BlueZ went since
        // On failure m_adapter stays set, so no new attempt follows until the adapter or BlueZ is
        // forgotten.
        if (r.type() != QDBusMessage::ReplyMessage) {
            qCWarning(lcTethering) << "LE: RegisterApplication failed:" << r.errorName() << r.errorMessage();
            return;
        }
        qCInfo(lcTethering) << "LE: UART service registered on" << adapter;
        setRegistered(true);
    });
    QDBusMessage adv = QDBusMessage::createMethodCall(
        bluez::Service, adapter, AdvertisingManager, QStringLiteral("RegisterAdvertisement"));
    adv << QVariant::fromValue(QDBusObjectPath(m_advPath)) << QVariantMap();
    auto* advWatcher = new QDBusPendingCallWatcher(m_bluez->connection().asyncCall(adv, RegisterTimeoutMs), this);
    connect(advWatcher, &QDBusPendingCallWatcher::finished, this, [this, adapter](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage r = w->reply();
        if (adapter != m_adapter)
            return;
        if (r.type() != QDBusMessage::ReplyMessage) {
            qCWarning(lcTethering) << "LE: no advertising on" << adapter << ":" << r.errorName() << r.errorMessage();
            return;
        }
        setAdvertising(true);
    });
}

void LeUartService::onObjectAdded(const QString&, const QStringList& interfaces)
{
    // The adapter came back, or gained LE. BlueZ adds LEAdvertisingManager1 on its
    // own, once the controller has told its advertising features.
    if (m_adapter.isEmpty()
        && (interfaces.contains(bluez::iface::Adapter) || interfaces.contains(GattManager)
            || interfaces.contains(AdvertisingManager)))
        refresh();
}

void LeUartService::onObjectRemoved(const QString& path, const QStringList& interfaces)
{
    // A removed device loses its cached bond state and its peer.
    if (interfaces.contains(bluez::iface::Device)) {
        m_bonded.remove(path);
        dropPeer(path);
    }
    // Only the removal of the chosen adapter matters; refresh then looks again, finding this
    // adapter once it returns.
    if (path == m_adapter && interfaces.contains(bluez::iface::Adapter)) {
        // BlueZ forgets an adapter's registrations with it.
        qCInfo(lcTethering) << "LE: adapter" << path << "went away";
        forgetRegistrations();
        refresh();
    }
}

void LeUartService::onPropertiesChanged(
    const QString& device, const QString& iface, const QVariantMap& changed, const QStringList& invalidated)
{
    if (iface != bluez::iface::Device)
        return;
    const auto touched = [&](const QString& name) { return changed.contains(name) || invalidated.contains(name); };
    // Any change or invalidation of Bonded or Paired drops the cached bond state.
    if (touched(QStringLiteral("Bonded")) || touched(QStringLiteral("Paired")))
        m_bonded.remove(device);
    // Only an explicit Connected of false drops the peer; an invalidated Connected alone does not.
    if (changed.contains(QStringLiteral("Connected")) && !changed.value(QStringLiteral("Connected")).toBool()) {
        m_bonded.remove(device);
        dropPeer(device);
    }
}

} // namespace tethering
