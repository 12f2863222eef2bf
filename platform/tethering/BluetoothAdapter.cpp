#include "BluetoothAdapter.h"

#include "BluezClient.h"
#include "BluezNames.h"
#include "LinkContract.h"
#include "TetheringLog.h"
#include "TetheringProtocol.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QTimer>
#include <QUuid>
#include <fcntl.h>

namespace tethering {

namespace {

// org.bluez.Profile1, as BlueZ calls it on our object.
class Profile1Adaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Profile1")
public:
    Profile1Adaptor(QObject* object, BluetoothAdapter* adapter)
        : QDBusAbstractAdaptor(object)
        , m_adapter(adapter)
    {
    }

public Q_SLOTS:
    void Release(const QDBusMessage& message)
    {
        if (m_adapter->fromBluez(message))
            m_adapter->released();
    }
    void NewConnection(const QDBusObjectPath& device, const QDBusUnixFileDescriptor& fd, const QVariantMap&,
        const QDBusMessage& message)
    {
        if (!m_adapter->fromBluez(message) || !fd.isValid())
            return;
        // Not one byte of a device the user has not bonded with reaches the engine:
        // BlueZ closes the link when we refuse.
        QString why;
        if (!m_adapter->admits(device.path(), &why)) {
            m_adapter->refuse(message, bluez::error::Rejected, why);
            return;
        }
        // The descriptor belongs to the message; keep our own copy.
        const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
        if (own >= 0)
            m_adapter->newConnection(device.path(), own);
    }
    void RequestDisconnection(const QDBusObjectPath& device, const QDBusMessage& message)
    {
        if (m_adapter->fromBluez(message))
            m_adapter->requestDisconnection(device.path());
    }

private:
    BluetoothAdapter* m_adapter;
};
} // namespace

BluetoothAdapter::BluetoothAdapter(std::shared_ptr<bluez::Client> bluez, QObject* parent)
    : BluetoothAdapter(std::move(bluez),
        {QString::fromLatin1(contract::TetheringServiceUuid), QString::fromLatin1(contract::TetheringServiceName),
            contract::TetheringRfcommChannel},
        parent)
{
}

BluetoothAdapter::BluetoothAdapter(std::shared_ptr<bluez::Client> bluez, ServiceRecord service, QObject* parent)
    : QObject(parent)
    , m_bluez(std::move(bluez))
    , m_service(std::move(service))
    , m_path(QStringLiteral("/org/sarnavel/tethering/") + QUuid::createUuid().toString(QUuid::Id128))
    , m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (!m_registered && m_objectExported)
            registerProfile(2000);
    });
}

BluetoothAdapter::~BluetoothAdapter()
{
    stop();
}

bool BluetoothAdapter::start(int timeoutMs)
{
    const bluez::Connection& connection = m_bluez->connection();
    if (!connection.isConnected()) {
        qCWarning(lcTethering) << "no system bus; Bluetooth adapter not started";
        return false;
    }
    if (!m_objectExported) {
        m_profileObject = new QObject(this);
        new Profile1Adaptor(m_profileObject, this);
        QDBusConnection bus = connection.bus();
        m_objectExported = bus.registerObject(m_path, m_profileObject, QDBusConnection::ExportAdaptors);
        if (!m_objectExported) {
            qCWarning(lcTethering) << "cannot export the profile object" << bus.lastError().message();
            return false;
        }
    }
    if (m_entry == 0) {
        m_entry = m_bluez->registrations().add({QStringLiteral("RFCOMM profile ") + m_service.name,
            [this] {
                m_retryMs = 0;
                m_retry->stop();
                registerProfile(2000);
            },
            [this] {
                m_retryMs = 0;
                m_retry->stop();
                setRegistered(false);
            }});
    }
    return registerProfile(timeoutMs);
}

bool BluetoothAdapter::registerProfile(int timeoutMs)
{
    QVariantMap options;
    options.insert(QStringLiteral("Name"), m_service.name);
    options.insert(QStringLiteral("Role"), QStringLiteral("server"));
    options.insert(QStringLiteral("Channel"), QVariant::fromValue<quint16>(m_service.channel));
    // An encrypted link with the device's key; that the key is a bond is checked in
    // NewConnection (BlueZ would also take a temporary "just works" key here).
    options.insert(QStringLiteral("RequireAuthentication"), true);
    options.insert(QStringLiteral("RequireAuthorization"), false);
    options.insert(QStringLiteral("AutoConnect"), false);
    QDBusMessage call = QDBusMessage::createMethodCall(
        bluez::Service, bluez::RootPath, bluez::iface::ProfileManager, bluez::method::RegisterProfile);
    call << QVariant::fromValue(QDBusObjectPath(m_path)) << m_service.uuid << options;
    const QDBusMessage reply = m_bluez->connection().call(call, timeoutMs);
    // BlueZ says AlreadyExists only for the same caller and path, and the path is ours
    // alone: an earlier call of ours was taken, its answer came too late (seen on the
    // real daemon just after it restarted).
    const bool taken = reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == bluez::error::AlreadyExists;
    if (reply.type() == QDBusMessage::ErrorMessage && !taken) {
        qCWarning(lcTethering) << "RegisterProfile failed:" << reply.errorName() << reply.errorMessage();
        setRegistered(false);
        // BlueZ is there but not ready (still starting): try again, less and less often.
        // Without BlueZ (its bus activation failing: Spawn.*) the watcher tells us when
        // it comes.
        const QString name = reply.errorName();
        if (name != bluez::error::DBusServiceUnknown && name != bluez::error::DBusNameHasNoOwner
            && !name.startsWith(bluez::error::DBusSpawnPrefix)) {
            m_retryMs = m_retryMs == 0 ? 250 : qMin(m_retryMs * 2, 8000);
            m_retry->start(m_retryMs);
        }
        return false;
    }
    m_retryMs = 0;
    m_retry->stop();
    setRegistered(true);
    qCInfo(lcTethering) << "profile" << m_service.name << "registered with BlueZ at" << m_path;
    return true;
}

void BluetoothAdapter::stop()
{
    m_retry->stop();
    if (m_entry != 0) {
        m_bluez->registrations().remove(m_entry);
        m_entry = 0;
    }
    if (m_registered) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            bluez::Service, bluez::RootPath, bluez::iface::ProfileManager, bluez::method::UnregisterProfile);
        call << QVariant::fromValue(QDBusObjectPath(m_path));
        m_bluez->connection().call(call, 500);
        setRegistered(false);
    }
    if (m_objectExported) {
        m_bluez->connection().bus().unregisterObject(m_path);
        m_objectExported = false;
    }
    delete m_profileObject;
    m_profileObject = nullptr;
}

void BluetoothAdapter::setRegistered(bool registered)
{
    if (m_entry != 0)
        m_bluez->registrations().setMade(m_entry, registered);
    if (registered == m_registered)
        return;
    m_registered = registered;
    Q_EMIT registeredChanged(registered);
}

bool BluetoothAdapter::fromBluez(const QDBusMessage& call) const
{
    return m_bluez->watch().admit(call);
}

void BluetoothAdapter::refuse(const QDBusMessage& call, const QString& error, const QString& why) const
{
    m_bluez->connection().refuse(call, error, why);
}

bool BluetoothAdapter::admits(const QString& device, QString* why)
{
    // BlueZ 5.66, seen on the real daemon: a stranger's connection brings a temporary
    // pairing, so at this point the device is Paired but not Bonded. Only a bond (made
    // by the window's pairing button or the desktop's pairing dialog) lets it in.
    QDBusMessage get
        = QDBusMessage::createMethodCall(bluez::Service, device, bluez::iface::Properties, bluez::method::Get);
    get << bluez::iface::Device << QStringLiteral("Bonded");
    const QDBusMessage reply = m_bluez->connection().call(get, kAdmitTimeoutMs);
    const QVariant bonded = reply.type() == QDBusMessage::ReplyMessage
        ? reply.arguments().value(0).value<QDBusVariant>().variant()
        : QVariant();
    if (bonded.metaType().id() == QMetaType::Bool && bonded.toBool())
        return true;
    *why = reply.type() == QDBusMessage::ReplyMessage ? QStringLiteral("not bonded with this PC")
                                                      : QStringLiteral("bond not known: %1").arg(reply.errorName());
    qCInfo(lcTethering) << "refused a connection from" << device << ":" << *why;
    return false;
}

void BluetoothAdapter::newConnection(const QString& device, int fd)
{
    Q_EMIT connectionArrived(fd, device);
}

void BluetoothAdapter::requestDisconnection(const QString& device)
{
    Q_EMIT disconnectRequested(device);
}

void BluetoothAdapter::released()
{
    setRegistered(false);
}

} // namespace tethering

#include "BluetoothAdapter.moc"
