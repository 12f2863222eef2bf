#pragma once
// Internal: the address text the program shows and takes back,
// "(AA:BB:CC:DD:EE:FF)": BlueZ's form in parentheses.

#include "BluetoothAddress.h"

#include <QString>
#include <QStringView>
#include <optional>

namespace wcl {

QString windowForm(const bluez::BluetoothAddress& address);
// Exactly 19 characters: "(", BlueZ's form (hex digits of either case), ")".
std::optional<bluez::BluetoothAddress> fromWindowForm(QStringView text);

} // namespace wcl
