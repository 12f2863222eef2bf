/*
 * Holds, as inline constants, the D-Bus service, path, interface, method, signal and error names
 * used by the BlueZ code, so the whole program shares one object for each.
 */
#pragma once
// BlueZ's and D-Bus's names as both BlueZ access layers use them (the Bluetooth
// library and the tethering adapter): one spelling of each, checked by the compiler.
// Q_CLASSINFO needs literals, so the exported interfaces (Agent1, Profile1) repeat
// theirs where they are declared.

#include <QString>

namespace bluez {

// The well-known name BlueZ owns: the watch follows its owner, and every call to BlueZ is
// addressed to it.
inline const QString Service = QStringLiteral("org.bluez");
// RegisterProfile and UnregisterProfile are sent to this path on the ProfileManager interface.
inline const QString RootPath = QStringLiteral("/org/bluez");

namespace iface {
// Interface names as they appear in method calls, in signal matches and as the InterfacesAdded map
// keys that interfaceNames returns.
inline const QString Adapter = QStringLiteral("org.bluez.Adapter1");
// The adapter reads the Bonded property on this interface before it admits a connection.
inline const QString Device = QStringLiteral("org.bluez.Device1");
inline const QString AgentManager = QStringLiteral("org.bluez.AgentManager1");
inline const QString ProfileManager = QStringLiteral("org.bluez.ProfileManager1");
// Used both for Get calls and for matching PropertiesChanged from any BlueZ object.
inline const QString Properties = QStringLiteral("org.freedesktop.DBus.Properties");
// The watch subscribes to this interface's add and remove signals on the root path "/".
inline const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString Introspectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
inline const QString GattManager = QStringLiteral("org.bluez.GattManager1");
inline const QString AdvertisingManager = QStringLiteral("org.bluez.LEAdvertisingManager1");
inline const QString GattService = QStringLiteral("org.bluez.GattService1");
inline const QString GattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
inline const QString Advertisement = QStringLiteral("org.bluez.LEAdvertisement1");
} // namespace iface

namespace method {
// Member names of outgoing calls; Get takes an interface name and a property name, as in the
// Bonded query.
inline const QString Get = QStringLiteral("Get");
inline const QString Set = QStringLiteral("Set");
inline const QString Introspect = QStringLiteral("Introspect");
inline const QString GetManagedObjects = QStringLiteral("GetManagedObjects");
inline const QString RegisterAgent = QStringLiteral("RegisterAgent");
inline const QString UnregisterAgent = QStringLiteral("UnregisterAgent");
inline const QString RegisterProfile = QStringLiteral("RegisterProfile");
inline const QString UnregisterProfile = QStringLiteral("UnregisterProfile");
inline const QString StartDiscovery = QStringLiteral("StartDiscovery");
inline const QString StopDiscovery = QStringLiteral("StopDiscovery");
inline const QString RemoveDevice = QStringLiteral("RemoveDevice");
inline const QString Pair = QStringLiteral("Pair");
inline const QString CancelPairing = QStringLiteral("CancelPairing");
} // namespace method

namespace signal {
// Signal member names matched by the watch, each with its own handler that unpacks its arguments.
inline const QString InterfacesAdded = QStringLiteral("InterfacesAdded");
inline const QString InterfacesRemoved = QStringLiteral("InterfacesRemoved");
inline const QString PropertiesChanged = QStringLiteral("PropertiesChanged");
} // namespace signal

// Error names BlueZ and the bus answer with. What each means to the Bluetooth
// library is in its one error table (platform/wcl/wclErrors.cpp).
namespace error {
// When RegisterProfile answers AlreadyExists, the adapter treats the profile as registered rather
// than failed.
inline const QString AlreadyExists = QStringLiteral("org.bluez.Error.AlreadyExists");
inline const QString AuthenticationFailed = QStringLiteral("org.bluez.Error.AuthenticationFailed");
inline const QString AuthenticationCanceled = QStringLiteral("org.bluez.Error.AuthenticationCanceled");
inline const QString Canceled = QStringLiteral("org.bluez.Error.Canceled");
inline const QString AuthenticationRejected = QStringLiteral("org.bluez.Error.AuthenticationRejected");
// The adapter refuses NewConnection from a device that is not bonded with this error.
inline const QString Rejected = QStringLiteral("org.bluez.Error.Rejected");
inline const QString NotAuthorized = QStringLiteral("org.bluez.Error.NotAuthorized");
inline const QString NotPermitted = QStringLiteral("org.bluez.Error.NotPermitted");
inline const QString AuthenticationTimeout = QStringLiteral("org.bluez.Error.AuthenticationTimeout");
inline const QString ConnectionAttemptFailed = QStringLiteral("org.bluez.Error.ConnectionAttemptFailed");
inline const QString NotConnected = QStringLiteral("org.bluez.Error.NotConnected");
inline const QString InProgress = QStringLiteral("org.bluez.Error.InProgress");
// Like any error other than the three bus-absence ones, NotReady from RegisterProfile schedules a
// retry after 250 ms, then 500, 1000 and so on, capped at 8000.
inline const QString NotReady = QStringLiteral("org.bluez.Error.NotReady");
inline const QString Failed = QStringLiteral("org.bluez.Error.Failed");
inline const QString NotSupported = QStringLiteral("org.bluez.Error.NotSupported");
inline const QString NotAvailable = QStringLiteral("org.bluez.Error.NotAvailable");
inline const QString InvalidArguments = QStringLiteral("org.bluez.Error.InvalidArguments");
inline const QString InvalidLength = QStringLiteral("org.bluez.Error.InvalidLength");
inline const QString DoesNotExist = QStringLiteral("org.bluez.Error.DoesNotExist");
inline const QString InvalidValueLength = QStringLiteral("org.bluez.Error.InvalidValueLength");

// Names in the bus's own error namespace rather than BlueZ's.
inline const QString DBusInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
inline const QString DBusPropertyReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
inline const QString DBusNotSupported = QStringLiteral("org.freedesktop.DBus.Error.NotSupported");
inline const QString DBusUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
inline const QString DBusUnknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
inline const QString DBusUnknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
inline const QString DBusUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
// admit answers every caller other than BlueZ's owner with this error.
inline const QString DBusAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
inline const QString DBusNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
inline const QString DBusTimeout = QStringLiteral("org.freedesktop.DBus.Error.Timeout");
inline const QString DBusTimedOut = QStringLiteral("org.freedesktop.DBus.Error.TimedOut");
// This error and DBusNameHasNoOwner start no retry timer in the adapter: BlueZ is absent, and the
// watch's appeared signal later restarts registration through Registrations.
inline const QString DBusServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
inline const QString DBusNameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
inline const QString DBusDisconnected = QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
inline const QString DBusNoServer = QStringLiteral("org.freedesktop.DBus.Error.NoServer");
inline const QString DBusNoMemory = QStringLiteral("org.freedesktop.DBus.Error.NoMemory");

// Bus activation of a service that failed: Spawn.ChildExited, Spawn.ServiceNotFound, ...
inline const QString DBusSpawnPrefix = QStringLiteral("org.freedesktop.DBus.Error.Spawn.");
// dbusmock and some services answer "<interface>.UnknownProperty".
inline const QString UnknownPropertySuffix = QStringLiteral(".UnknownProperty");
} // namespace error

} // namespace bluez
