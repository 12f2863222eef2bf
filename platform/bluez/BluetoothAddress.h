#pragma once
// A Bluetooth device address (BD_ADDR) as a value: parsed once with a checked
// result, formatted in BlueZ's forms.

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace bluez {

class BluetoothAddress {
public:
    // Most significant byte first, as the address is written.
    using Bytes = std::array<quint8, 6>;

    BluetoothAddress() = default; // 00:00:00:00:00:00
    explicit BluetoothAddress(const Bytes& bytes)
        : m_bytes(bytes)
    {
    }

    // "AA:BB:CC:DD:EE:FF", hex digits of either case, nothing around it.
    static std::optional<BluetoothAddress> fromString(QStringView text);
    // BlueZ's object path of a device ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"),
    // or its last element alone ("dev_AA_BB_CC_DD_EE_FF").
    static std::optional<BluetoothAddress> fromObjectPath(QStringView path);

    // "AA:BB:CC:DD:EE:FF" (upper case), BlueZ's Address property form.
    QString toString() const;
    // "dev_AA_BB_CC_DD_EE_FF", the device's element of BlueZ's object path.
    QString objectName() const;
    // The device's object path under an adapter ("/org/bluez/hci0").
    QString objectPath(const QString& adapterPath) const;

    const Bytes& bytes() const { return m_bytes; }

    friend bool operator==(const BluetoothAddress&, const BluetoothAddress&) = default;

private:
    static std::optional<BluetoothAddress> parse(QStringView text, QChar separator);
    QString format(QChar separator) const;

    Bytes m_bytes {};
};

} // namespace bluez
