// A remote device's calls, under BlueZ's first adapter, and the device list.
#include "BluezAgent.h"
#include "BluezBus.h"
#include "wclAddressText.h"
#include "wclBluetooth.h"

#include <QDBusObjectPath>

TwclBluetoothDevice::TwclBluetoothDevice(QObject* parent)
    : QObject(parent)
{
}

TwclBluetoothDevice::~TwclBluetoothDevice() = default;

QString TwclBluetoothDevice::Address() const
{
    return wcl::windowForm(m_address);
}

bool TwclBluetoothDevice::IsValidAddress(const QString& Address)
{
    return wcl::fromWindowForm(Address).has_value();
}

void TwclBluetoothDevice::SetAddress(const QString& Address)
{
    const auto address = wcl::fromWindowForm(Address);
    if (!address)
        throw EwclError(Address + QStringLiteral(" is not valid Bluetooth address."));
    m_address = *address;
}

namespace {

// The device's object path under the first adapter, or a code.
int deviceObject(const TwclBluetoothRadio* radio, const bluez::BluetoothAddress& address, QString& path)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(radio, adapter))
        return code;
    path = address.objectPath(adapter);
    return WCL_E_SUCCESS;
}

int readDevice(
    const TwclBluetoothRadio* radio, const bluez::BluetoothAddress& address, const QString& name, QVariant& v)
{
    QString path;
    if (const int code = deviceObject(radio, address, path))
        return code;
    const int code = wcl::getProperty(path, bluez::iface::Device, name, v);
    return code == wcl::kMissing ? WCL_E_BLUETOOTH_VALUE_NOT_AVAILABLE : code;
}

} // namespace

int TwclBluetoothDevice::GetClassOfDevice(TwclBluetoothRadio* Radio, quint32& Value)
{
    QVariant v;
    const int code = readDevice(Radio, m_address, QStringLiteral("Class"), v);
    if (code == WCL_E_BLUETOOTH_VALUE_NOT_AVAILABLE) {
        // BlueZ leaves Class out exactly when the device's class is 0 ("uncategorized",
        // and what BlueZ holds for a device that never sent one); a phone made by
        // btvirt shows this on the real daemon. It is a value, not a failure.
        Value = 0;
        return WCL_E_SUCCESS;
    }
    if (code)
        return code;
    if (v.metaType().id() != QMetaType::UInt)
        return WCL_E_INTERNAL;
    Value = v.toUInt();
    return WCL_E_SUCCESS;
}

int TwclBluetoothDevice::GetName(TwclBluetoothRadio* Radio, QString& Value)
{
    // Alias is the user's name for the device, else its remote name, else
    // BlueZ's address form: a nameless device still has one.
    QVariant v;
    if (const int code = readDevice(Radio, m_address, QStringLiteral("Alias"), v))
        return code;
    Value = v.toString().left(wcl::kMaxNameChars);
    return WCL_E_SUCCESS;
}

int TwclBluetoothDevice::GetPaired(TwclBluetoothRadio* Radio, bool& Value)
{
    QVariant v;
    if (const int code = readDevice(Radio, m_address, QStringLiteral("Paired"), v))
        return code;
    if (v.metaType().id() != QMetaType::Bool)
        return WCL_E_INTERNAL;
    Value = v.toBool();
    return WCL_E_SUCCESS;
}

int TwclBluetoothDevice::Pair(TwclBluetoothRadio* Radio)
{
    QString path;
    if (const int code = deviceObject(Radio, m_address, path))
        return code;
    QDBusMessage r;
    {
        const wcl::AgentRegistration agent;
        wcl::BluezAgent::beginPairing(path, this);
        // Blocks this thread only; the agent answers BlueZ from its own thread.
        r = wcl::call(path, bluez::iface::Device, bluez::method::Pair, {}, wcl::pairTimeout());
        wcl::BluezAgent::endPairing();
    }
    if (r.type() == QDBusMessage::ReplyMessage)
        return WCL_E_SUCCESS;
    const int code = wcl::codeForReply(r);
    if (wcl::isNoAnswer(r)) {
        // our bound ran out: do not leave BlueZ pairing in the background
        wcl::call(path, bluez::iface::Device, bluez::method::CancelPairing);
    }
    return code;
}

int TwclBluetoothDevice::Unpair(TwclBluetoothRadio* Radio)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(Radio, adapter))
        return code;
    QDBusMessage r = wcl::call(adapter, bluez::iface::Adapter, bluez::method::RemoveDevice,
        {QVariant::fromValue(QDBusObjectPath(m_address.objectPath(adapter)))});
    return wcl::codeForReply(r);
}

TwclBluetoothDevice* TwclBluetoothDevices::Items(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError();
    return m_items[size_t(Index)].get();
}

TwclBluetoothDevice* TwclBluetoothDevices::Add(const QString& Address)
{
    auto d = std::make_unique<TwclBluetoothDevice>();
    d->SetAddress(Address);
    m_items.push_back(std::move(d));
    return m_items.back().get();
}
