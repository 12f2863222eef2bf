#pragma once
// BlueZ names, bounds and D-Bus types shared by the LeUartService*.cpp files;
// private to them.

#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QVariantMap>

namespace tethering {

namespace {

const QString GattManager = QStringLiteral("org.bluez.GattManager1");
const QString AdvertisingManager = QStringLiteral("org.bluez.LEAdvertisingManager1");
const QString GattService = QStringLiteral("org.bluez.GattService1");
const QString GattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
const QString Advertisement = QStringLiteral("org.bluez.LEAdvertisement1");
const QString InvalidValueLength = QStringLiteral("org.bluez.Error.InvalidValueLength");

// Every call that waits on BlueZ is bounded. Registering the application takes
// BlueZ a look at our objects first, so it gets longer.
constexpr int LookupTimeoutMs = 2000;
constexpr int RegisterTimeoutMs = 5000;
constexpr int WithdrawTimeoutMs = 500;
constexpr int BondTimeoutMs = 1000;

using InterfaceMap = QMap<QString, QVariantMap>;
using ObjectMap = QMap<QDBusObjectPath, InterfaceMap>;

} // namespace

} // namespace tethering
