/*
 * Gives every Connection in the process one named private system-bus connection, counted per name
 * in a process-wide table under a mutex. Construction joins the current name, opening a fresh
 * uniquely named connection when there is none or the current one has lost its bus. Destruction
 * decrements the count, and the last holder of a name closes it. The call helpers give every
 * blocking or asynchronous call a timeout of at least one millisecond.
 */
#include "BluezConnection.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

// Debug output only on request (QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(lcBluez, "sarnavel.bluez", QtInfoMsg)

namespace bluez {
namespace {

// Holders per connection name. A new name when the bus was lost: the holders of the
// dead connection keep it until they go.
struct Shared {
    QMutex lock;
    QString current;
    QHash<QString, int> holders;
};
Shared& shared()
{
    static Shared s;
    return s;
}

QString join()
{
    Shared& s = shared();
    QMutexLocker l(&s.lock);
    // A disconnected current name is abandoned, not reopened: its holders keep counting against it
    // while new joiners get a new name.
    if (s.current.isEmpty() || !QDBusConnection(s.current).isConnected()) {
        s.current = QStringLiteral("sarnavel-bluez-") + QUuid::createUuid().toString(QUuid::Id128);
        const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, s.current);
        if (!bus.isConnected())
            qCWarning(lcBluez) << "no system bus:" << bus.lastError().message();
    }
    // This counts even when connecting failed, so the destructor's decrement always has a matching
    // increment.
    ++s.holders[s.current];
    return s.current;
}

} // namespace

Connection::Connection()
    : m_name(join())
    , m_bus(m_name)
{
}

Connection::~Connection()
{
    Shared& s = shared();
    QMutexLocker l(&s.lock);
    if (--s.holders[m_name] > 0)
        return;
    s.holders.remove(m_name);
    // Clear current only if it still is this name; a name already replaced must not wipe out its
    // successor.
    if (s.current == m_name)
        s.current.clear();
    QDBusConnection::disconnectFromBus(m_name);
}

QDBusMessage Connection::call(const QDBusMessage& message, int timeoutMs) const
{
    Q_ASSERT(timeoutMs > 0);
    // qMax keeps builds where the assert is compiled out at a positive timeout.
    return m_bus.call(message, QDBus::Block, qMax(1, timeoutMs));
}

QDBusPendingCall Connection::asyncCall(const QDBusMessage& message, int timeoutMs) const
{
    Q_ASSERT(timeoutMs > 0);
    return m_bus.asyncCall(message, qMax(1, timeoutMs));
}

QDBusMessage Connection::callBus(const QString& method, const QVariantList& args, int timeoutMs) const
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return call(m, timeoutMs);
}

void Connection::refuse(const QDBusMessage& call, const QString& error, const QString& text) const
{
    // Marking the reply delayed stops Qt from sending its own automatic reply once the slot
    // returns, so the error is the only answer.
    call.setDelayedReply(true);
    m_bus.send(call.createErrorReply(error, text));
}

} // namespace bluez
