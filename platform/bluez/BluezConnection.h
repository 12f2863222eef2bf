#pragma once
// The program's one connection to BlueZ: a connection of our own to the system bus,
// shared by every part that talks to BlueZ (the Bluetooth library, the tethering
// server's RFCOMM profiles, its LE service). Every call made through it is bounded.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QString>
#include <QVariantList>

Q_DECLARE_LOGGING_CATEGORY(lcBluez)

namespace bluez {

class Connection {
public:
    // Joins the shared connection, opening it when nobody holds it (or when the one
    // held lost its bus). Not Qt's shared systemBus(): that one holds back incoming
    // calls (an agent's, a profile's) until the UI event loop first runs.
    Connection();
    // The last holder closes it.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isConnected() const { return m_bus.isConnected(); }
    QDBusConnection bus() const { return m_bus; }
    // The connection's unique name on the bus.
    QString uniqueName() const { return m_bus.baseService(); }

    // A call, blocking for at most timeoutMs (which must be > 0).
    QDBusMessage call(const QDBusMessage& message, int timeoutMs) const;
    // The same without blocking; the answer (or a timeout error) comes within timeoutMs.
    QDBusPendingCall asyncCall(const QDBusMessage& message, int timeoutMs) const;
    // A call to the bus daemon itself (NameHasOwner, GetNameOwner, ...), bounded.
    QDBusMessage callBus(const QString& method, const QVariantList& args, int timeoutMs) const;
    // Answers an incoming call with an error.
    void refuse(const QDBusMessage& call, const QString& error, const QString& text) const;

private:
    QString m_name;
    QDBusConnection m_bus;
};

} // namespace bluez
