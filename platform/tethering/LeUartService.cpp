#include "LeUartService.h"

#include "BluezNames.h"
#include "LinkContract.h"
#include "TetheringEngine.h"
#include "TetheringLog.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tethering {

namespace {

const QString GattManager = QStringLiteral("org.bluez.GattManager1");
const QString AdvertisingManager = QStringLiteral("org.bluez.LEAdvertisingManager1");
const QString GattService = QStringLiteral("org.bluez.GattService1");
const QString GattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
const QString Advertisement = QStringLiteral("org.bluez.LEAdvertisement1");
const QString InvalidValueLength = QStringLiteral("org.bluez.Error.InvalidValueLength");

// Every call that waits on BlueZ is bounded. Registering the application takes
// BlueZ a look at our objects first, so it gets longer.
constexpr int LookupTimeoutMs = 2000;
constexpr int RegisterTimeoutMs = 5000;
constexpr int WithdrawTimeoutMs = 500;
constexpr int BondTimeoutMs = 1000;

using InterfaceMap = QMap<QString, QVariantMap>;
using ObjectMap = QMap<QDBusObjectPath, InterfaceMap>;

bool isUtf8Continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Where to cut bytes[0..limit) so that no character is split, when there is such
// a place; otherwise limit.
qsizetype characterCut(QByteArrayView bytes, qsizetype limit)
{
    if (limit >= bytes.size())
        return bytes.size();
    qsizetype cut = limit;
    // A UTF-8 character has at most three continuation bytes.
    for (int back = 0; back < 4 && cut > 0 && isUtf8Continuation(bytes[cut]); ++back)
        --cut;
    return cut > 0 && !isUtf8Continuation(bytes[cut]) ? cut : limit;
}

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

QList<QByteArray> le::notificationChunks(QByteArrayView bytes, qsizetype size)
{
    QList<QByteArray> out;
    size = qMax<qsizetype>(1, size);
    for (qsizetype at = 0; at < bytes.size();) {
        const QByteArrayView rest = bytes.sliced(at);
        const qsizetype n = characterCut(rest, size);
        out.append(rest.first(n).toByteArray());
        at += n;
    }
    return out;
}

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

// --- Exported objects ---------------------------------------------------------------

bool LeUartService::handleMessage(const QDBusMessage& message)
{
    // Only BlueZ talks to these objects.
    if (m_bluezOwner.isEmpty() || message.service() != m_bluezOwner) {
        refuse(message, bluez::error::DBusAccessDenied, QStringLiteral("Only BlueZ may call this object"));
        return true;
    }
    const QString iface = message.interface();
    const QString member = message.member();
    const QString path = message.path();
    if (iface == bluez::iface::Properties)
        return handleProperties(message);
    if (iface == bluez::iface::Introspectable && member == bluez::method::Introspect) {
        reply(message, {introspection(path)});
        return true;
    }
    if (path == m_appPath && iface == bluez::iface::ObjectManager && member == bluez::method::GetManagedObjects) {
        ObjectMap objects;
        for (const QString& p : {m_appPath + QStringLiteral("/service0"), m_appPath + QStringLiteral("/service0/rx"),
                 m_appPath + QStringLiteral("/service0/tx")}) {
            InterfaceMap ifaces;
            const QString name = p.endsWith(QLatin1String("service0")) ? GattService : GattCharacteristic;
            ifaces.insert(name, properties(p, name));
            objects.insert(QDBusObjectPath(p), ifaces);
        }
        reply(message, {QVariant::fromValue(objects)});
        return true;
    }
    handleCall(message);
    return true;
}

void LeUartService::handleCall(const QDBusMessage& message)
{
    const QString iface = message.interface();
    const QString member = message.member();
    const QString path = message.path();
    const QString rx = m_appPath + QStringLiteral("/service0/rx");
    const QString tx = m_appPath + QStringLiteral("/service0/tx");
    if (iface == GattCharacteristic && path == rx && member == QLatin1String("WriteValue")) {
        handleWrite(message);
    } else if (iface == GattCharacteristic && path == tx && member == QLatin1String("AcquireNotify")) {
        handleAcquireNotify(message);
    } else if (iface == GattCharacteristic && path == tx && member == QLatin1String("StartNotify")) {
        m_notifying = true;
        reply(message);
    } else if (iface == GattCharacteristic && path == tx && member == QLatin1String("StopNotify")) {
        m_notifying = false;
        reply(message);
    } else if (iface == GattCharacteristic && (path == tx || path == rx)) {
        refuse(message, bluez::error::NotPermitted, QStringLiteral("Not permitted"));
    } else if (iface == Advertisement && path == m_advPath && member == QLatin1String("Release")) {
        qCInfo(lcTethering) << "LE: BlueZ ended the advertisement";
        m_advertising = false;
        reply(message);
    } else {
        refuse(message, bluez::error::DBusUnknownMethod, QStringLiteral("Unknown method"));
    }
}

QVariantMap LeUartService::properties(const QString& path, const QString& iface) const
{
    const QString service = m_appPath + QStringLiteral("/service0");
    QVariantMap p;
    if (path == service && iface == GattService) {
        p.insert(QStringLiteral("UUID"), QString::fromLatin1(contract::LeServiceUuid));
        p.insert(QStringLiteral("Primary"), true);
    } else if (path == service + QStringLiteral("/rx") && iface == GattCharacteristic) {
        p.insert(QStringLiteral("UUID"), QString::fromLatin1(contract::LeRxUuid));
        p.insert(QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(service)));
        // Writing needs an encrypted link whose key a person confirmed.
        p.insert(QStringLiteral("Flags"),
            QStringList {QStringLiteral("write"), QStringLiteral("write-without-response"),
                QStringLiteral("encrypt-authenticated-write")});
    } else if (path == service + QStringLiteral("/tx") && iface == GattCharacteristic) {
        p.insert(QStringLiteral("UUID"), QString::fromLatin1(contract::LeTxUuid));
        p.insert(QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(service)));
        // Subscribing needs the same link.
        p.insert(QStringLiteral("Flags"), QStringList {QStringLiteral("encrypt-authenticated-notify")});
        // Its presence makes BlueZ hand notifications over a socket (AcquireNotify).
        p.insert(QStringLiteral("NotifyAcquired"), m_notifyFd >= 0);
        p.insert(QStringLiteral("Notifying"), m_notifyFd >= 0 || m_notifying);
    } else if (path == m_advPath && iface == Advertisement) {
        p.insert(QStringLiteral("Type"), QStringLiteral("peripheral"));
        p.insert(QStringLiteral("ServiceUUIDs"), QStringList {QString::fromLatin1(contract::LeServiceUuid)});
        // BlueZ moves the name to the scan response, shortened, when the advertisement is full.
        p.insert(QStringLiteral("LocalName"), QString::fromLatin1(contract::ServerName));
    }
    return p;
}

QString LeUartService::introspection(const QString& path) const
{
    QString xml = QStringLiteral("<node>");
    if (path == m_appPath)
        xml += QStringLiteral("<interface name=\"org.freedesktop.DBus.ObjectManager\"/>"
                              "<node name=\"service0\"/><node name=\"advertisement\"/>");
    else if (path == m_appPath + QStringLiteral("/service0"))
        xml += QStringLiteral("<node name=\"rx\"/><node name=\"tx\"/>");
    return xml + QStringLiteral("</node>");
}

bool LeUartService::handleProperties(const QDBusMessage& message)
{
    const QString member = message.member();
    const QString iface = message.arguments().value(0).toString();
    const QVariantMap props = properties(message.path(), iface);
    if (member == QLatin1String("GetAll")) {
        reply(message, {props});
    } else if (member == bluez::method::Get) {
        const QString name = message.arguments().value(1).toString();
        if (props.contains(name))
            reply(message, {QVariant::fromValue(QDBusVariant(props.value(name)))});
        else
            refuse(message, bluez::error::DBusUnknownProperty, QStringLiteral("No such property"));
    } else {
        refuse(message, bluez::error::DBusPropertyReadOnly, QStringLiteral("Read only"));
    }
    return true;
}

void LeUartService::reply(const QDBusMessage& message, const QVariantList& args)
{
    if (message.isReplyRequired())
        m_bus.send(message.createReply(args));
}

void LeUartService::refuse(const QDBusMessage& message, const QString& error, const QString& text)
{
    if (message.isReplyRequired())
        m_bus.send(message.createErrorReply(error, text));
}

// --- Lines in -------------------------------------------------------------------------

bool LeUartService::admits(const QString& device, QString* why)
{
    if (m_bonded.value(device))
        return true;
    // As for RFCOMM: only a bond the user made counts (a stranger's temporary
    // pairing leaves the device Paired but not Bonded).
    QDBusMessage get
        = QDBusMessage::createMethodCall(bluez::Service, device, bluez::iface::Properties, bluez::method::Get);
    get << bluez::iface::Device << QStringLiteral("Bonded");
    const QDBusMessage r = m_bus.call(get, QDBus::Block, BondTimeoutMs);
    const QVariant bonded
        = r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).value<QDBusVariant>().variant() : QVariant();
    if (bonded.metaType().id() == QMetaType::Bool && bonded.toBool()) {
        m_bonded.insert(device, true);
        return true;
    }
    *why = r.type() == QDBusMessage::ReplyMessage ? QStringLiteral("not bonded with this PC")
                                                  : QStringLiteral("bond not known: %1").arg(r.errorName());
    return false;
}

LeUartService::Peer* LeUartService::peerFor(const QString& device)
{
    auto it = m_peers.find(device);
    if (it != m_peers.end())
        return &it.value();
    if (m_peers.size() >= le::MaxPeers)
        return nullptr;
    Peer p;
    p.device = device;
    p.managerId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    p.profileId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    it = m_peers.emplace(device, std::move(p));
    qCInfo(lcTethering) << "LE: phone" << device << "joined";
    Q_EMIT peerJoined(it->managerId, it->profileId, device);
    return &it.value();
}

void LeUartService::dropPeer(const QString& device)
{
    auto it = m_peers.find(device);
    if (it == m_peers.end())
        return;
    Peer peer = std::move(it.value());
    m_peers.erase(it);
    // What came without a final line end is shown too.
    if (const std::optional<QString> tail = peer.lines.finish())
        Q_EMIT lineReceived(peer.managerId, peer.profileId, *tail);
    qCInfo(lcTethering) << "LE: phone" << device << "left";
    Q_EMIT peerLeft(peer.managerId);
}

void LeUartService::handleWrite(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    const QByteArray value = args.value(0).toByteArray();
    QVariantMap options;
    if (args.size() > 1)
        args.at(1).value<QDBusArgument>() >> options;
    const QString device = options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
    if (device.isEmpty())
        return refuse(message, bluez::error::InvalidArguments, QStringLiteral("No device"));
    if (value.size() > le::MaxValueBytes)
        return refuse(message, InvalidValueLength, QStringLiteral("Value too long"));
    QString why;
    if (!admits(device, &why)) {
        qCInfo(lcTethering) << "LE: refused a write from" << device << ":" << why;
        return refuse(message, bluez::error::NotAuthorized, why);
    }
    Peer* peer = peerFor(device);
    if (!peer)
        return refuse(message, bluez::error::Failed, QStringLiteral("Too many phones"));
    const int mtu = options.value(QStringLiteral("mtu")).toInt();
    if (mtu >= le::DefaultMtu)
        peer->mtu = std::min(mtu, le::MaxValueBytes + 3);
    const QString managerId = peer->managerId;
    const QString profileId = peer->profileId;
    QStringList lines;
    peer->lines.feed(value, lines);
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
    if (m_notifyFd >= 0)
        return refuse(message, bluez::error::Failed, QStringLiteral("Already acquired"));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return refuse(message, bluez::error::Failed, QStringLiteral("No socket"));
    const int mtu = options.value(QStringLiteral("mtu")).toInt();
    m_notifyMtu = std::clamp(mtu, le::DefaultMtu, le::MaxValueBytes + 3);
    m_notifyFd = sv[0];
    m_notifyRead = new QSocketNotifier(m_notifyFd, QSocketNotifier::Read, this);
    connect(m_notifyRead, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        const ssize_t n = ::recv(m_notifyFd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            qCInfo(lcTethering) << "LE: BlueZ closed the notification socket";
            closeNotify();
        }
    });
    m_notifyWrite = new QSocketNotifier(m_notifyFd, QSocketNotifier::Write, this);
    m_notifyWrite->setEnabled(false);
    connect(m_notifyWrite, &QSocketNotifier::activated, this, &LeUartService::drain);
    reply(message, {QVariant::fromValue(QDBusUnixFileDescriptor(sv[1])), QVariant::fromValue(quint16(m_notifyMtu))});
    ::close(sv[1]); // the reply holds its own copy
    drain();
}

void LeUartService::closeNotify()
{
    delete m_notifyRead;
    m_notifyRead = nullptr;
    delete m_notifyWrite;
    m_notifyWrite = nullptr;
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
    m_notifyFd = -1;
    failQueue(QStringLiteral("the phone stopped listening"));
}

bool LeUartService::hasPeer(const QString& managerId) const
{
    return std::any_of(m_peers.cbegin(), m_peers.cend(), [&](const Peer& p) { return p.managerId == managerId; });
}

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
    if (m_notifyFd < 0 && !m_notifying) {
        promise->set_value({SendStatus::Lost, QStringLiteral("the phone has not subscribed to TX")});
        return;
    }
    const QByteArray bytes = text.toUtf8() + QByteArrayLiteral("\r\n");
    if (m_queuedBytes + bytes.size() > le::MaxQueuedBytes) {
        promise->set_value({SendStatus::Lost, QStringLiteral("the phone does not take notifications")});
        return;
    }
    for (QByteArray& chunk : le::notificationChunks(bytes, chunkBytes()))
        m_queue.push_back({std::move(chunk), nullptr});
    m_queue.back().done = std::move(promise);
    m_queuedBytes += bytes.size();
    drain();
}

void LeUartService::drain()
{
    if (m_notifyWrite)
        m_notifyWrite->setEnabled(false);
    while (!m_queue.empty()) {
        Chunk& c = m_queue.front();
        if (m_notifyFd >= 0) {
            const ssize_t n = ::send(m_notifyFd, c.bytes.constData(), size_t(c.bytes.size()), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                m_notifyWrite->setEnabled(true); // BlueZ is behind: wait for room, drop nothing
                return;
            }
            if (n < 0) {
                closeNotify();
                return;
            }
        } else if (m_notifying) {
            QDBusMessage changed = QDBusMessage::createSignal(
                m_appPath + QStringLiteral("/service0/tx"), bluez::iface::Properties, bluez::signal::PropertiesChanged);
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
