/*
 * Turns a BluetoothAddress into "(AA:BB:CC:DD:EE:FF)" and back; text of the wrong length or
 * without the brackets fails before the inner 17 characters are parsed.
 */
#include "wclAddressText.h"

QString wcl::windowForm(const bluez::BluetoothAddress& address)
{
    return QLatin1Char('(') + address.toString() + QLatin1Char(')');
}

std::optional<bluez::BluetoothAddress> wcl::fromWindowForm(QStringView text)
{
    if (text.size() != 19 || text.front() != QLatin1Char('(') || text.back() != QLatin1Char(')'))
        return std::nullopt;
    return bluez::BluetoothAddress::fromString(text.mid(1, 17));
}
