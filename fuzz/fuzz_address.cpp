// Address text as it comes back from an edited list caption, from the command
// line or from BlueZ: the address type's parser and the library's window form.
#include "BluetoothAddress.h"
#include "Exception.h"
#include "wclBluetooth.h"

#include <cstdlib>

using bluez::BluetoothAddress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    // BlueZ's form: an accepted text round-trips in upper case, and so does the
    // object path made from it.
    if (const auto address = BluetoothAddress::fromString(text)) {
        if (address->toString().compare(text, Qt::CaseInsensitive) != 0)
            std::abort();
        if (BluetoothAddress::fromObjectPath(address->objectPath(QStringLiteral("/org/bluez/hci0"))) != address)
            std::abort();
    }
    // The object-path form: what it accepts formats back to the same last element.
    if (const auto address = BluetoothAddress::fromObjectPath(text)) {
        if (!text.endsWith(address->objectName(), Qt::CaseInsensitive))
            std::abort();
    }

    // The window's form, "(AA:BB:CC:DD:EE:FF)".
    const bool valid = TwclBluetoothDevice::IsValidAddress(text);
    TwclBluetoothDevice device;
    try {
        device.SetAddress(text);
        if (!valid)
            std::abort(); // accepted what the check refuses
        // An accepted address round-trips in the library's own upper-case form.
        if (device.Address().compare(text, Qt::CaseInsensitive) != 0)
            std::abort();
    } catch (const EwclError&) {
        if (valid)
            std::abort();
    }
    return 0;
}
