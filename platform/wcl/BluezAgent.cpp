#include "BluezAgent.h"

#include "BluezBus.h"
#include "BluezWatch.h"
#include "wclBluetooth.h"

#include <QMutex>
#include <QMutexLocker>

namespace wcl {
namespace {

// The pairing in progress. The lock is held while a device handler runs, so
// Pair cannot return (and the device be freed) in the middle of it.
struct Pairing {
    QMutex lock;
    QString path;
    TwclBluetoothDevice* device = nullptr;
};
Pairing& pairing()
{
    static Pairing p;
    return p;
}

// Default PIN for legacy devices when no OnPINRequest handler is bound.
const QString kDefaultPin = QStringLiteral("0000");

} // namespace

void BluezAgent::beginPairing(const QString& devicePath, TwclBluetoothDevice* device)
{
    QMutexLocker l(&pairing().lock);
    pairing().path = devicePath;
    pairing().device = device;
}

void BluezAgent::endPairing()
{
    QMutexLocker l(&pairing().lock);
    pairing().path.clear();
    pairing().device = nullptr;
}

void BluezAgent::watchBluez(const bluez::Connection& connection)
{
    delete m_watch;
    m_watch = new bluez::Watch(connection, this);
}

bool BluezAgent::fromBluez()
{
    if (!calledFromDBus())
        return true; // a direct call of ours
    // No other client of the bus may answer or cancel a pairing.
    if (m_watch)
        return m_watch->admit(message());
    sendErrorReply(bluez::error::DBusAccessDenied, QStringLiteral("only BlueZ may call this"));
    return false;
}

void BluezAgent::reject(const QString& why)
{
    qCInfo(lcWcl) << "agent rejects:" << why;
    if (calledFromDBus())
        sendErrorReply(bluez::error::Rejected, why);
}

TwclBluetoothDevice* BluezAgent::ourDevice(const QDBusObjectPath& device, bool answer)
{
    if (pairing().device && pairing().path == device.path())
        return pairing().device;
    if (answer)
        reject(QStringLiteral("no pairing of ours"));
    return nullptr;
}

void BluezAgent::Release()
{
    fromBluez(); // nothing to do for BlueZ, but others are told no
}

QString BluezAgent::RequestPinCode(const QDBusObjectPath& device)
{
    if (!fromBluez())
        return {};
    QMutexLocker l(&pairing().lock);
    TwclBluetoothDevice* const ours = ourDevice(device);
    if (!ours)
        return {};
    QString pin = kDefaultPin;
    if (ours->OnPINRequest) {
        try {
            ours->OnPINRequest(ours, pin);
        } catch (...) {
            reject(QStringLiteral("PIN handler failed"));
            return {};
        }
    }
    // BlueZ takes 1 to 16 characters
    if (pin.isEmpty() || pin.toUtf8().size() > 16) {
        reject(QStringLiteral("no usable PIN"));
        return {};
    }
    return pin;
}

void BluezAgent::DisplayPinCode(const QDBusObjectPath& device, const QString& pincode)
{
    if (!fromBluez())
        return;
    QMutexLocker l(&pairing().lock);
    TwclBluetoothDevice* const ours = ourDevice(device);
    if (!ours)
        return;
    if (ours->OnPasskeyNotification) {
        bool ok = false;
        const uint value = pincode.toUInt(&ok);
        if (ok) {
            try {
                ours->OnPasskeyNotification(ours, value);
            } catch (...) {
            }
        }
    }
}

uint BluezAgent::RequestPasskey(const QDBusObjectPath& device)
{
    if (!fromBluez())
        return 0;
    QMutexLocker l(&pairing().lock);
    TwclBluetoothDevice* const ours = ourDevice(device);
    if (!ours)
        return 0;
    // The remote shows a number we would have to type; without a handler we
    // cannot know it, so the pairing is refused rather than guessed.
    if (!ours->OnPasskey) {
        reject(QStringLiteral("passkey entry without a handler"));
        return 0;
    }
    quint32 passkey = 0;
    try {
        ours->OnPasskey(ours, passkey);
    } catch (...) {
        reject(QStringLiteral("passkey handler failed"));
        return 0;
    }
    if (passkey > 999999) {
        reject(QStringLiteral("passkey out of range"));
        return 0;
    }
    return passkey;
}

void BluezAgent::DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort entered)
{
    if (!fromBluez())
        return;
    Q_UNUSED(entered);
    QMutexLocker l(&pairing().lock);
    TwclBluetoothDevice* const ours = ourDevice(device, false); // a notification needs no answer
    if (!ours)
        return;
    if (ours->OnPasskeyNotification) {
        try {
            ours->OnPasskeyNotification(ours, passkey);
        } catch (...) {
        }
    }
}

void BluezAgent::RequestConfirmation(const QDBusObjectPath& device, uint passkey)
{
    if (!fromBluez())
        return;
    QMutexLocker l(&pairing().lock);
    TwclBluetoothDevice* const ours = ourDevice(device);
    if (!ours)
        return;
    // Refused unless a handler leaves the flag set.
    bool confirm = false;
    if (ours->OnNumericComparison) {
        try {
            ours->OnNumericComparison(ours, passkey, confirm);
        } catch (...) {
            confirm = false;
        }
    }
    if (!confirm)
        reject(QStringLiteral("numeric comparison not confirmed"));
}

void BluezAgent::RequestAuthorization(const QDBusObjectPath& device)
{
    if (!fromBluez())
        return;
    // "Just works" pairing: fine for the pairing we started, nothing else.
    QMutexLocker l(&pairing().lock);
    ourDevice(device);
}

void BluezAgent::AuthorizeService(const QDBusObjectPath& device, const QString& uuid)
{
    if (!fromBluez())
        return;
    // Only the device we are pairing with: while our Pair runs we may be BlueZ's
    // default agent, and a connection of some other device is not ours to allow.
    Q_UNUSED(uuid);
    QMutexLocker l(&pairing().lock);
    ourDevice(device);
}

void BluezAgent::Cancel()
{
    fromBluez();
}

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

} // namespace wcl
