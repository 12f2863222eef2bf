/*
 * Tracks the unique name owning org.bluez and relays BlueZ's object signals as Qt signals. The
 * constructor subscribes to owner changes, then asks the bus once and stores the answer without
 * emitting appeared. setOwner emits vanished or appeared only on a real change. admit checks each
 * incoming call's sender against the cached owner and asks the bus again before refusing.
 * watchObjects subscribes once to three object signals, whose handlers unpack message arguments
 * into plain Qt types.
 */
#include "BluezWatch.h"

#include "BluezConnection.h"
#include "BluezNames.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QMutexLocker>

namespace bluez {
namespace {

// The owner asked of the bus: at start, and when a caller is not the one we know
// (its NameOwnerChanged may still be on its way to this thread).
constexpr int kOwnerTimeoutMs = 1000;

QString askOwner(const Connection& connection)
{
    const QDBusMessage r = connection.callBus(QStringLiteral("GetNameOwner"), {Service}, kOwnerTimeoutMs);
    // Any error answer, including a timeout or no owner, yields an empty name, which reads as
    // BlueZ being away.
    return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).toString() : QString();
}

} // namespace

QStringList interfaceNames(const QDBusArgument& interfacesAndProperties)
{
    QStringList names;
    const QDBusArgument& arg = interfacesAndProperties;
    // A non-map argument returns an empty list without being read.
    if (arg.currentType() != QDBusArgument::MapType)
        return names;
    arg.beginMap();
    while (!arg.atEnd()) {
        QString name;
        QVariantMap properties;
        arg.beginMapEntry();
        // Properties are read only to step past each entry; only the interface name is kept.
        arg >> name >> properties;
        arg.endMapEntry();
        names.append(name);
    }
    arg.endMap();
    return names;
}

Watch::Watch(const Connection& connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    // Without a bus no watcher is created and the owner stays empty, so admit refuses every
    // caller.
    if (!connection.isConnected())
        return;
    m_watcher = new QDBusServiceWatcher(Service, connection.bus(), QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& owner) { setOwner(owner); });
    const QString owner = askOwner(connection);
    // m_owner is guarded because owner() and admit may run on other threads.
    QMutexLocker l(&m_lock);
    m_owner = owner;
}

QString Watch::owner() const
{
    QMutexLocker l(&m_lock);
    return m_owner;
}

void Watch::setOwner(const QString& owner)
{
    {
        QMutexLocker l(&m_lock);
        // Repeated reports of the same owner emit nothing. A switch from one non-empty owner
        // straight to another emits appeared without vanished, which Registrations handles by
        // forgetting first.
        if (owner == m_owner)
            return;
        m_owner = owner;
    }
    // Signals go out after the lock is released, so receivers may call owner() without
    // deadlocking.
    if (owner.isEmpty()) {
        qCInfo(lcBluez) << "BlueZ went away";
        Q_EMIT vanished();
    } else {
        qCInfo(lcBluez) << "BlueZ is on the bus as" << owner;
        Q_EMIT appeared(owner);
    }
}

bool Watch::admit(const QDBusMessage& call) const
{
    const QString caller = call.service();
    // An empty sender is refused outright. The second query covers a new owner whose change signal
    // has not yet reached this thread, at the cost of a blocking bus call of up to one second.
    if (!caller.isEmpty() && (caller == owner() || caller == askOwner(m_connection)))
        return true;
    qCWarning(lcBluez) << "refused" << call.interface() << call.member() << "from" << caller << ": not BlueZ";
    m_connection.refuse(call, error::DBusAccessDenied, QStringLiteral("only BlueZ may call this"));
    return false;
}

void Watch::watchObjects()
{
    // The flag turns repeat calls into no-ops, so each signal is connected only once.
    if (m_watchingObjects || !m_connection.isConnected())
        return;
    m_watchingObjects = true;
    QDBusConnection bus = m_connection.bus();
    bus.connect(Service, QStringLiteral("/"), iface::ObjectManager, signal::InterfacesAdded, this,
        SLOT(onInterfacesAdded(QDBusMessage)));
    bus.connect(Service, QStringLiteral("/"), iface::ObjectManager, signal::InterfacesRemoved, this,
        SLOT(onInterfacesRemoved(QDBusMessage)));
    // An empty path matches PropertiesChanged from any BlueZ object, not only the root.
    bus.connect(Service, QString(), iface::Properties, signal::PropertiesChanged, this,
        SLOT(onPropertiesChanged(QDBusMessage)));
}

void Watch::onInterfacesAdded(const QDBusMessage& message)
{
    // Only the interface names are passed on.
    Q_EMIT objectAdded(message.arguments().value(0).value<QDBusObjectPath>().path(),
        interfaceNames(message.arguments().value(1).value<QDBusArgument>()));
}

void Watch::onInterfacesRemoved(const QDBusMessage& message)
{
    Q_EMIT objectRemoved(
        message.arguments().value(0).value<QDBusObjectPath>().path(), message.arguments().value(1).toStringList());
}

void Watch::onPropertiesChanged(const QDBusMessage& message)
{
    QVariantMap changed;
    // A changed-properties argument that is not a map leaves changed empty instead of failing the
    // extraction.
    const QDBusArgument arg = message.arguments().value(1).value<QDBusArgument>();
    if (arg.currentType() == QDBusArgument::MapType)
        arg >> changed;
    Q_EMIT propertiesChanged(
        message.path(), message.arguments().value(0).toString(), changed, message.arguments().value(2).toStringList());
}

} // namespace bluez
