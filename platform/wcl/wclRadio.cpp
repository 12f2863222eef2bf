// The local radio's calls: BlueZ's first adapter, read and written afresh.
#include "BluezBus.h"
#include "wclAddressText.h"
#include "wclBluetooth.h"

namespace {

// Flag is left unchanged on any failure. An absent property (kMissing) becomes
// FEATURE_NOT_SUPPORTED, other non-zero codes pass through, and a value that is not a bool becomes
// WCL_E_INTERNAL.
int readFlag(const QString& adapter, const QString& name, bool& flag)
{
    QVariant v;
    const int code = wcl::getProperty(adapter, bluez::iface::Adapter, name, v);
    if (code == wcl::kMissing)
        return WCL_E_FEATURE_NOT_SUPPORTED;
    if (code)
        return code;
    if (v.metaType().id() != QMetaType::Bool)
        return WCL_E_INTERNAL;
    flag = v.toBool();
    return WCL_E_SUCCESS;
}

// Applies the same kMissing translation as readFlag, so an absent property reads as unsupported
// for writes too.
int writeFlag(const QString& adapter, const QString& name, bool flag)
{
    const int code = wcl::setProperty(adapter, bluez::iface::Adapter, name, flag);
    return code == wcl::kMissing ? WCL_E_FEATURE_NOT_SUPPORTED : code;
}

} // namespace

// The adapter is resolved again on every call, and the Address text is parsed before it is
// converted to windowForm.
int TwclBluetoothRadio::GetAddress(QString& Address)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    QVariant v;
    const int code = wcl::getProperty(adapter, bluez::iface::Adapter, QStringLiteral("Address"), v);
    if (code == wcl::kMissing)
        return WCL_E_FEATURE_NOT_SUPPORTED;
    if (code)
        return code;
    const auto address = bluez::BluetoothAddress::fromString(v.toString());
    // Address text that BluetoothAddress cannot parse is reported as WCL_E_INTERNAL, and Address
    // is left untouched.
    if (!address)
        return WCL_E_INTERNAL;
    Address = wcl::windowForm(*address);
    return WCL_E_SUCCESS;
}

// Connectable is Adapter1.Connectable where BlueZ has it (5.79 on), else Powered.
int TwclBluetoothRadio::GetConnectable(bool& Flag)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    QVariant v;
    const int code = wcl::getProperty(adapter, bluez::iface::Adapter, QStringLiteral("Connectable"), v);
    // Only an absent Connectable property falls back to Powered; any other error is returned
    // unchanged.
    if (code == wcl::kMissing)
        return readFlag(adapter, QStringLiteral("Powered"), Flag);
    if (code)
        return code;
    if (v.metaType().id() != QMetaType::Bool)
        return WCL_E_INTERNAL;
    Flag = v.toBool();
    return WCL_E_SUCCESS;
}

int TwclBluetoothRadio::SetConnectable(bool Flag)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    const int code = wcl::setProperty(adapter, bluez::iface::Adapter, QStringLiteral("Connectable"), Flag);
    // Without Connectable, this writes Powered instead. SetConnectable(false) therefore powers the
    // adapter off.
    if (code == wcl::kMissing)
        return writeFlag(adapter, QStringLiteral("Powered"), Flag);
    return code;
}

int TwclBluetoothRadio::GetDiscoverable(bool& Flag)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    return readFlag(adapter, QStringLiteral("Discoverable"), Flag);
}

int TwclBluetoothRadio::SetDiscoverable(bool Flag)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    // Only switching on clears the timeout. Switching off leaves DiscoverableTimeout at 0, as any
    // earlier call set it.
    if (Flag) {
        // BlueZ ends discoverable by itself after DiscoverableTimeout (180 s by
        // default); switched on here it stays on until switched off.
        const int t = wcl::setProperty(adapter, bluez::iface::Adapter, QStringLiteral("DiscoverableTimeout"), 0u);
        // A failure here is only logged, and Discoverable is still written below.
        if (t)
            qCInfo(lcWcl) << "cannot clear DiscoverableTimeout:" << t;
    }
    return writeFlag(adapter, QStringLiteral("Discoverable"), Flag);
}

int TwclBluetoothRadio::GetName(QString& Name)
{
    QString adapter;
    if (const int code = wcl::radioAdapter(this, adapter))
        return code;
    QVariant v;
    // Reads Alias rather than Name.
    const int code = wcl::getProperty(adapter, bluez::iface::Adapter, QStringLiteral("Alias"), v);
    if (code == wcl::kMissing)
        return WCL_E_FEATURE_NOT_SUPPORTED;
    if (code)
        return code;
    // The alias is cut to kMaxNameChars QString characters; shorter names pass through as they
    // are.
    Name = v.toString().left(wcl::kMaxNameChars);
    return WCL_E_SUCCESS;
}

TwclBluetoothRadio* TwclBluetoothRadios::Items(int Index) const
{
    // An out-of-range index throws instead of returning null. The returned pointer stays owned by
    // m_items.
    if (Index < 0 || Index >= Count())
        throw EListError();
    return m_items[size_t(Index)].get();
}
