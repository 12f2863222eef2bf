#include "LeUartService.h"

#include "BluezNames.h"
#include "LeUartBluezNames.h"
#include "TetheringLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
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
        return m_service->handleMessage(message);
    }

private:
    LeUartService* m_service;
};

} // namespace

// --- The service ---------------------------------------------------------------------

LeUartService::LeUartService(QObject* parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("sarnavel-le-") + QUuid::createUuid().toString(QUuid::Id128))
    , m_appPath(QStringLiteral("/org/sarnavel/le") + QUuid::createUuid().toString(QUuid::Id128))
    , m_advPath(m_appPath + QStringLiteral("/advertisement"))
    , m_bus(m_connectionName)
{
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
        m_bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, m_connectionName);
    if (!m_bus.isConnected())
        return false;
    if (!m_exported) {
        m_appObject = new ExportedObjects(this, this);
        m_exported = m_bus.registerVirtualObject(
            m_appPath, static_cast<QDBusVirtualObject*>(m_appObject), QDBusConnection::SubPath);
        if (!m_exported) {
            qCWarning(lcTethering) << "LE: cannot export the GATT application" << m_bus.lastError().message();
            return false;
        }
    }
    if (!m_watcher) {
        m_watcher = new QDBusServiceWatcher(bluez::Service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { onBluezOwner(owner); });
        const QString props = bluez::iface::Properties;
        const QString om = bluez::iface::ObjectManager;
        m_bus.connect(bluez::Service, QString(), props, bluez::signal::PropertiesChanged, this,
            SLOT(onPropertiesChanged(QDBusMessage)));
        m_bus.connect(bluez::Service, QStringLiteral("/"), om, bluez::signal::InterfacesAdded, this,
            SLOT(onInterfacesAdded(QDBusMessage)));
        m_bus.connect(bluez::Service, QStringLiteral("/"), om, bluez::signal::InterfacesRemoved, this,
            SLOT(onInterfacesRemoved(QDBusMessage)));
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetNameOwner"));
    ask << bluez::Service;
    const QDBusMessage owner = m_bus.call(ask, QDBus::Block, LookupTimeoutMs);
    onBluezOwner(owner.type() == QDBusMessage::ReplyMessage ? owner.arguments().value(0).toString() : QString());
    return true;
}

void LeUartService::stop()
{
    if (!m_bus.isConnected())
        return;
    delete m_watcher;
    m_watcher = nullptr;
    if (!m_adapter.isEmpty() && !m_bluezOwner.isEmpty()) {
        if (m_advertising) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                bluez::Service, m_adapter, AdvertisingManager, QStringLiteral("UnregisterAdvertisement"));
            call << QVariant::fromValue(QDBusObjectPath(m_advPath));
            m_bus.call(call, QDBus::Block, WithdrawTimeoutMs);
        }
        if (m_appRegistered) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                bluez::Service, m_adapter, GattManager, QStringLiteral("UnregisterApplication"));
            call << QVariant::fromValue(QDBusObjectPath(m_appPath));
            m_bus.call(call, QDBus::Block, WithdrawTimeoutMs);
        }
    }
    forgetRegistrations();
    const QStringList devices = m_peers.keys();
    for (const QString& d : devices)
        dropPeer(d);
    if (m_exported) {
        m_bus.unregisterObject(m_appPath, QDBusConnection::UnregisterTree);
        m_exported = false;
    }
    delete m_appObject;
    m_appObject = nullptr;
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_bus = QDBusConnection(m_connectionName);
}

void LeUartService::onBluezOwner(const QString& owner)
{
    // A new BlueZ knows nothing of us: everything is registered again.
    forgetRegistrations();
    m_bonded.clear();
    m_bluezOwner = owner;
    if (!owner.isEmpty())
        refresh();
}

void LeUartService::forgetRegistrations()
{
    m_adapter.clear();
    m_advertising = false;
    m_busy = false;
    m_lookAgain = false;
    closeNotify();
    m_notifying = false;
    setRegistered(false);
}

void LeUartService::setRegistered(bool registered)
{
    if (registered == m_appRegistered)
        return;
    m_appRegistered = registered;
    Q_EMIT registeredChanged(registered);
}

void LeUartService::refresh()
{
    if (m_busy && m_adapter.isEmpty())
        m_lookAgain = true; // what changed may have come after the answer on its way
    if (m_busy || !m_adapter.isEmpty() || m_bluezOwner.isEmpty())
        return;
    m_busy = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        bluez::Service, QStringLiteral("/"), bluez::iface::ObjectManager, bluez::method::GetManagedObjects);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, LookupTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &LeUartService::onManagedObjects);
}

void LeUartService::onManagedObjects(QDBusPendingCallWatcher* watcher)
{
    watcher->deleteLater();
    m_busy = false;
    const QDBusMessage reply = watcher->reply();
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
    m_adapter = adapter;
    m_busy = true;
    QDBusMessage app
        = QDBusMessage::createMethodCall(bluez::Service, adapter, GattManager, QStringLiteral("RegisterApplication"));
    app << QVariant::fromValue(QDBusObjectPath(m_appPath)) << QVariantMap();
    auto* appWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(app, RegisterTimeoutMs), this);
    connect(appWatcher, &QDBusPendingCallWatcher::finished, this, [this, adapter](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_busy = false;
        const QDBusMessage r = w->reply();
        if (adapter != m_adapter)
            return; // BlueZ went since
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
    auto* advWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(adv, RegisterTimeoutMs), this);
    connect(advWatcher, &QDBusPendingCallWatcher::finished, this, [this, adapter](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage r = w->reply();
        if (adapter != m_adapter)
            return;
        if (r.type() != QDBusMessage::ReplyMessage) {
            qCWarning(lcTethering) << "LE: no advertising on" << adapter << ":" << r.errorName() << r.errorMessage();
            return;
        }
        m_advertising = true;
    });
}

void LeUartService::onInterfacesAdded(const QDBusMessage& message)
{
    InterfaceMap ifaces;
    message.arguments().value(1).value<QDBusArgument>() >> ifaces;
    // The adapter came back, or gained LE. BlueZ adds LEAdvertisingManager1 on its
    // own, once the controller has told its advertising features.
    if (m_adapter.isEmpty()
        && (ifaces.contains(bluez::iface::Adapter) || ifaces.contains(GattManager)
            || ifaces.contains(AdvertisingManager)))
        refresh();
}

void LeUartService::onInterfacesRemoved(const QDBusMessage& message)
{
    const QString path = message.arguments().value(0).value<QDBusObjectPath>().path();
    const QStringList ifaces = message.arguments().value(1).toStringList();
    if (ifaces.contains(bluez::iface::Device)) {
        m_bonded.remove(path);
        dropPeer(path);
    }
    if (path == m_adapter && ifaces.contains(bluez::iface::Adapter)) {
        // BlueZ forgets an adapter's registrations with it.
        qCInfo(lcTethering) << "LE: adapter" << path << "went away";
        forgetRegistrations();
        refresh();
    }
}

void LeUartService::onPropertiesChanged(const QDBusMessage& message)
{
    if (message.arguments().value(0).toString() != bluez::iface::Device)
        return;
    const QString device = message.path();
    QVariantMap changed;
    message.arguments().value(1).value<QDBusArgument>() >> changed;
    const QStringList invalidated = message.arguments().value(2).toStringList();
    const auto touched = [&](const QString& name) { return changed.contains(name) || invalidated.contains(name); };
    if (touched(QStringLiteral("Bonded")) || touched(QStringLiteral("Paired")))
        m_bonded.remove(device);
    if (changed.contains(QStringLiteral("Connected")) && !changed.value(QStringLiteral("Connected")).toBool()) {
        m_bonded.remove(device);
        dropPeer(device);
    }
}

} // namespace tethering
