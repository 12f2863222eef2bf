#pragma once
// Follows BlueZ on the bus for the parts that live on one thread: who owns org.bluez
// (the sender of every call BlueZ makes on our objects, and the sign that BlueZ
// went or came back) and, on request, the objects BlueZ adds and removes.

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusArgument;
class QDBusMessage;
class QDBusServiceWatcher;

namespace bluez {

class Connection;

// The interface names of one object's interfaces-and-properties map (a{sa{sv}}, as
// InterfacesAdded and GetManagedObjects carry it); empty when it is not one.
QStringList interfaceNames(const QDBusArgument& interfacesAndProperties);

class Watch : public QObject {
    Q_OBJECT
public:
    // Follows the owner from now on (NameOwnerChanged), then asks for it once.
    explicit Watch(const Connection& connection, QObject* parent = nullptr);

    // BlueZ's unique name; empty while BlueZ is away. Any thread.
    QString owner() const;
    // True when the call came from BlueZ. Any other caller (any client of the bus
    // could hand us a socket, answer a pairing or cut a link) is answered
    // AccessDenied and logged. Any thread.
    bool admit(const QDBusMessage& call) const;

    // Subscribes to BlueZ's InterfacesAdded/InterfacesRemoved and its objects'
    // PropertiesChanged (the signals below).
    void watchObjects();

Q_SIGNALS:
    // BlueZ came (back): a new bluetoothd knows nothing of the old one's registrations.
    void appeared(const QString& owner);
    void vanished();
    void objectAdded(const QString& path, const QStringList& interfaces);
    void objectRemoved(const QString& path, const QStringList& interfaces);
    void propertiesChanged(
        const QString& path, const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    Q_SLOT void onInterfacesAdded(const QDBusMessage& message);
    Q_SLOT void onInterfacesRemoved(const QDBusMessage& message);
    Q_SLOT void onPropertiesChanged(const QDBusMessage& message);
    void setOwner(const QString& owner);

    const Connection& m_connection;
    QDBusServiceWatcher* m_watcher = nullptr;
    mutable QMutex m_lock;
    QString m_owner;
    bool m_watchingObjects = false;
};

} // namespace bluez
