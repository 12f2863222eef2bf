/*
 * Answers BlueZ's D-Bus calls to the exported GATT application (a service with rx and tx
 * characteristics) and to the advertisement. handleMessage admits BlueZ's messages only. It
 * answers Properties, Introspect and GetManagedObjects itself from properties() and
 * introspection(), and passes the rest to handleCall, which routes rx writes and tx subscription
 * calls to the line handlers. properties() builds each map from the current notification state, so
 * Get, GetAll and GetManagedObjects all report the same values. reply and refuse send nothing when
 * the caller asked for no reply.
 */
#include "LeUartService.h"

#include "BluezClient.h"
#include "BluezNames.h"
#include "LeUartBluezNames.h"
#include "LinkContract.h"
#include "TetheringLog.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace tethering {

// --- Exported objects ---------------------------------------------------------------

bool LeUartService::handleMessage(const QDBusMessage& message)
{
    // Only BlueZ talks to these objects; others were answered AccessDenied.
    if (!m_bluez->watch().admit(message))
        return true;
    // Every path returns true, so each message that reaches here counts as handled, refused ones
    // included.
    const QString iface = message.interface();
    const QString member = message.member();
    const QString path = message.path();
    // Properties calls are served for any path; an unknown path yields an empty map.
    if (iface == bluez::iface::Properties)
        return handleProperties(message);
    if (iface == bluez::iface::Introspectable && member == bluez::method::Introspect) {
        reply(message, {introspection(path)});
        return true;
    }
    // Lists the service and its two characteristics; the advertisement is not among the managed
    // objects.
    if (path == m_appPath && iface == bluez::iface::ObjectManager && member == bluez::method::GetManagedObjects) {
        ObjectMap objects;
        for (const QString& p : {m_appPath + QStringLiteral("/service0"), m_appPath + QStringLiteral("/service0/rx"),
                 m_appPath + QStringLiteral("/service0/tx")}) {
            InterfaceMap ifaces;
            // A path ending in service0 is the service; the rx and tx paths are characteristics.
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
        // One flag for all phones: StartNotify from any phone turns on signal notifications, and
        // StopNotify from any phone turns them off.
        m_notifying = true;
        reply(message);
    } else if (iface == GattCharacteristic && path == tx && member == QLatin1String("StopNotify")) {
        m_notifying = false;
        reply(message);
    } else if (iface == GattCharacteristic && (path == tx || path == rx)) {
        refuse(message, bluez::error::NotPermitted, QStringLiteral("Not permitted"));
    } else if (iface == Advertisement && path == m_advPath && member == QLatin1String("Release")) {
        qCInfo(lcTethering) << "LE: BlueZ ended the advertisement";
        setAdvertising(false);
        reply(message);
    } else {
        refuse(message, bluez::error::DBusUnknownMethod, QStringLiteral("Unknown method"));
    }
}

// Returns an empty map for any pair of path and interface not listed, which makes Get answer
// UnknownProperty and GetAll answer an empty map.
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
        // True in either notification mode: an acquired socket or StartNotify.
        p.insert(QStringLiteral("Notifying"), m_notifyFd >= 0 || m_notifying);
    } else if (path == m_advPath && iface == Advertisement) {
        p.insert(QStringLiteral("Type"), QStringLiteral("peripheral"));
        p.insert(QStringLiteral("ServiceUUIDs"), QStringList {QString::fromLatin1(contract::LeServiceUuid)});
        // BlueZ moves the name to the scan response, shortened, when the advertisement is full.
        p.insert(QStringLiteral("LocalName"), QString::fromLatin1(contract::ServerName));
    }
    return p;
}

// Describes child nodes only: the root has the service and advertisement, the service has rx and
// tx, and any other path is an empty node.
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
    // The first argument names the interface whose properties are asked for.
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
        // Set and any other member are refused, since every property here is read-only.
        refuse(message, bluez::error::DBusPropertyReadOnly, QStringLiteral("Read only"));
    }
    return true;
}

void LeUartService::reply(const QDBusMessage& message, const QVariantList& args)
{
    // A message flagged as needing no reply gets nothing, so a refusal to it is silent too.
    if (message.isReplyRequired())
        m_bus.send(message.createReply(args));
}

void LeUartService::refuse(const QDBusMessage& message, const QString& error, const QString& text)
{
    if (message.isReplyRequired())
        m_bus.send(message.createErrorReply(error, text));
}

} // namespace tethering
