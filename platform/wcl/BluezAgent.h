#pragma once
// Internal: our org.bluez.Agent1. It lives on a thread of its own so that it is
// served while Pair blocks the UI thread waiting for BlueZ.

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

class TwclBluetoothDevice;

namespace bluez {
class Connection;
class Watch;
} // namespace bluez

namespace wcl {

class BluezAgent : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")
public:
    static QString objectPath() { return QStringLiteral("/org/sarnavel/wcl/agent"); }
    static QString capability() { return QStringLiteral("DisplayYesNo"); }

    // The pairing Pair is running, so requests for that device reach the
    // device's handlers. Called on the UI thread around the Pair call.
    static void beginPairing(const QString& devicePath, TwclBluetoothDevice* device);
    static void endPairing();

    // Follows BlueZ on connection (on the agent's thread), for the caller check.
    void watchBluez(const bluez::Connection& connection);

public Q_SLOTS:
    void Release();
    QString RequestPinCode(const QDBusObjectPath& device);
    void DisplayPinCode(const QDBusObjectPath& device, const QString& pincode);
    uint RequestPasskey(const QDBusObjectPath& device);
    void DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort entered);
    void RequestConfirmation(const QDBusObjectPath& device, uint passkey);
    void RequestAuthorization(const QDBusObjectPath& device);
    void AuthorizeService(const QDBusObjectPath& device, const QString& uuid);
    void Cancel();

private:
    // False, and the caller told so (AccessDenied), unless the call comes from
    // the current owner of org.bluez.
    bool fromBluez();
    void reject(const QString& why);
    // The device whose Pair is running when BlueZ asks about it; else nullptr,
    // and BlueZ's request is rejected unless it needs no answer. The pairing's
    // lock must be held.
    TwclBluetoothDevice* ourDevice(const QDBusObjectPath& device, bool answer = true);

    bluez::Watch* m_watch = nullptr;
};

// Our pairing agent registered with BlueZ for the lifetime of this object (one Pair).
class AgentRegistration {
public:
    AgentRegistration();
    ~AgentRegistration();
    AgentRegistration(const AgentRegistration&) = delete;
    AgentRegistration& operator=(const AgentRegistration&) = delete;

private:
    bool m_registered = false;
};

} // namespace wcl
