// Loading and unloading the stack, and the pairing agent's lifetime.
#include "BluezAgent.h"
#include "BluezBus.h"
#include "DiscoveryRun.h"
#include "wclBluetooth.h"

#include <QDBusObjectPath>
#include <QThread>

namespace wcl {

// Our agent is registered with BlueZ only while our own Pair runs. BlueZ 5.66 makes
// the first agent registered its default agent when no other asked to be it (seen on
// the real daemon), and the default agent answers pairings the other side starts and
// authorizes services for every paired device. Registered all the time, we would take
// those away from the desktop's agent and refuse them.
AgentRegistration::AgentRegistration()
{
    Stack& s = stack();
    if (!s.agent)
        return;
    QDBusMessage r = call(bluez::RootPath, bluez::iface::AgentManager, bluez::method::RegisterAgent,
        {QVariant::fromValue(QDBusObjectPath(BluezAgent::objectPath())), BluezAgent::capability()});
    // AlreadyExists: still registered from a pairing whose UnregisterAgent was lost
    m_registered = r.type() == QDBusMessage::ReplyMessage || r.errorName() == bluez::error::AlreadyExists;
    if (!m_registered)
        qCWarning(lcWcl) << "RegisterAgent failed:" << r.errorName() << r.errorMessage();
}

AgentRegistration::~AgentRegistration()
{
    if (m_registered)
        call(bluez::RootPath, bluez::iface::AgentManager, bluez::method::UnregisterAgent,
            {QVariant::fromValue(QDBusObjectPath(BluezAgent::objectPath()))});
}

namespace {

void startAgent()
{
    Stack& s = stack();
    if (s.agent)
        return;
    s.agentThread = new QThread;
    s.agentThread->setObjectName(QStringLiteral("wcl-agent"));
    s.agent = new BluezAgent;
    s.agent->moveToThread(s.agentThread);
    s.agentThread->start();
    // Exported from its own thread: Qt then delivers BlueZ's calls there even
    // while the UI thread is blocked in Pair (exported from the UI thread, they
    // would wait for the UI thread).
    bool exported = false;
    QDBusConnection conn = connection();
    QMetaObject::invokeMethod(
        s.agent,
        [&exported, conn, agent = s.agent]() mutable {
            exported = conn.registerObject(BluezAgent::objectPath(), agent, QDBusConnection::ExportAllSlots);
        },
        Qt::BlockingQueuedConnection);
    if (!exported)
        qCWarning(lcWcl) << "cannot export the pairing agent";
}

void stopAgent()
{
    Stack& s = stack();
    if (!s.agent)
        return;
    QDBusConnection conn = connection();
    QMetaObject::invokeMethod(
        s.agent, [conn]() mutable { conn.unregisterObject(BluezAgent::objectPath()); }, Qt::BlockingQueuedConnection);
    s.agentThread->quit();
    if (s.agentThread->wait(3000)) {
        delete s.agent;
        delete s.agentThread;
    } else {
        // still inside a handler: leave both alive rather than free them under it
        qCWarning(lcWcl) << "agent thread did not end";
    }
    s.agent = nullptr;
    s.agentThread = nullptr;
}

} // namespace
} // namespace wcl

TwclAPI::TwclAPI(QObject* parent)
    : QObject(parent)
{
}

TwclAPI::~TwclAPI()
{
    if (wcl::stack().loadedBy == this)
        Unload();
}

int TwclAPI::Load()
{
    using namespace wcl;
    Stack& s = stack();
    if (s.loaded)
        return WCL_E_SUCCESS;
    // A connection of our own to the system bus: Qt's shared systemBus() holds
    // back incoming calls (our agent's) until the UI event loop first runs.
    s.conn = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kConnectionName);
    bool present = false;
    if (s.conn->isConnected()) {
        QDBusMessage has = busCall(*s.conn, QStringLiteral("NameHasOwner"), {bluez::Service});
        present = has.type() == QDBusMessage::ReplyMessage && has.arguments().value(0).toBool();
        if (!present) {
            // bluetoothd may be bus-activated; give it one bounded chance
            QDBusMessage names = busCall(*s.conn, QStringLiteral("ListActivatableNames"), {});
            if (names.type() == QDBusMessage::ReplyMessage
                && names.arguments().value(0).toStringList().contains(bluez::Service))
                present = busCall(*s.conn, QStringLiteral("StartServiceByName"), {bluez::Service, 0u}).type()
                    == QDBusMessage::ReplyMessage;
        }
    }
    if (!present) {
        qCInfo(lcWcl) << "no BlueZ on the bus: no Bluetooth stack loaded";
        s.conn.reset();
        QDBusConnection::disconnectFromBus(kConnectionName);
        return WCL_E_TRANSPORT_NOT_AVAILABLE;
    }
    s.loaded = true;
    s.loadedBy = this;
    startAgent();
    return WCL_E_SUCCESS;
}

int TwclAPI::Unload()
{
    using namespace wcl;
    Stack& s = stack();
    // A search still running ends now, reported as failed.
    DiscoveryRun::endAll();
    if (!s.loaded)
        return WCL_E_SUCCESS;
    stopAgent();
    s.loaded = false;
    s.loadedBy = nullptr;
    s.conn.reset();
    QDBusConnection::disconnectFromBus(kConnectionName);
    return WCL_E_SUCCESS;
}
