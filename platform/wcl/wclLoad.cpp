// Loading and unloading the stack, and the pairing agent's lifetime (its
// registration with BlueZ for one pairing is in BluezAgent.cpp).
#include "BluezAgent.h"
#include "BluezBus.h"
#include "DiscoveryRun.h"
#include "wclBluetooth.h"

#include <QDBusObjectPath>
#include <QThread>

namespace wcl {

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
    // Its watch on BlueZ (for the caller check) lives there too, so that it follows
    // a restarted BlueZ while the UI thread waits.
    bool exported = false;
    QMetaObject::invokeMethod(
        s.agent,
        [&exported, &conn = *s.conn, agent = s.agent] {
            agent->watchBluez(conn);
            QDBusConnection bus = conn.bus();
            exported = bus.registerObject(BluezAgent::objectPath(), agent, QDBusConnection::ExportAllSlots);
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
    s.conn = std::make_unique<bluez::Connection>();
    const auto busCall = [&s](const QString& method, const QVariantList& args) {
        countRoundTrip();
        return s.conn->callBus(method, args, callTimeout());
    };
    bool present = false;
    if (s.conn->isConnected()) {
        QDBusMessage has = busCall(QStringLiteral("NameHasOwner"), {bluez::Service});
        present = has.type() == QDBusMessage::ReplyMessage && has.arguments().value(0).toBool();
        if (!present) {
            // bluetoothd may be bus-activated; give it one bounded chance
            QDBusMessage names = busCall(QStringLiteral("ListActivatableNames"), {});
            if (names.type() == QDBusMessage::ReplyMessage
                && names.arguments().value(0).toStringList().contains(bluez::Service))
                present = busCall(QStringLiteral("StartServiceByName"), {bluez::Service, 0u}).type()
                    == QDBusMessage::ReplyMessage;
        }
    }
    if (!present) {
        qCInfo(lcWcl) << "no BlueZ on the bus: no Bluetooth stack loaded";
        s.conn.reset();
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
    return WCL_E_SUCCESS;
}
