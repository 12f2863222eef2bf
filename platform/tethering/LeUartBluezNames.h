#pragma once
// BlueZ's LE names (spelled in BluezNames.h), bounds and D-Bus types shared by the
// LeUartService*.cpp files; private to them.

#include "BluezNames.h"

#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QVariantMap>

namespace tethering {

namespace {

using bluez::error::InvalidValueLength;
using bluez::iface::Advertisement;
using bluez::iface::AdvertisingManager;
using bluez::iface::GattCharacteristic;
using bluez::iface::GattManager;
using bluez::iface::GattService;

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
