// Radio enumeration and the device search's entry point.
#include "BluezBus.h"
#include "DiscoveryRun.h"
#include "wclBluetooth.h"

TwclBluetoothDiscovery::TwclBluetoothDiscovery(QObject* parent)
    : QObject(parent)
{
}

TwclBluetoothDiscovery::~TwclBluetoothDiscovery() = default;

int TwclBluetoothDiscovery::EnumRadios(TwclBluetoothRadios* Radios)
{
    if (!Radios)
        return WCL_E_INVALID_ARGUMENT;
    Radios->Clear();
    if (!wcl::isLoaded())
        return WCL_E_TRANSPORT_NOT_AVAILABLE;
    QString adapter;
    const int code = wcl::firstAdapter(adapter);
    // BlueZ answering without an adapter: a loaded stack with no radio
    if (code == WCL_E_BLUETOOTH_RADIO_UNAVAILABLE)
        return WCL_E_SUCCESS;
    if (code)
        return code;
    auto radio = std::make_unique<TwclBluetoothRadio>();
    radio->FAPI = baBlueZ;
    Radios->m_items.push_back(std::move(radio));
    return WCL_E_SUCCESS;
}

int TwclBluetoothDiscovery::Discovery(TwclBluetoothRadio* Radio, quint8 Timeout, bool Fast)
{
    // One search per process: BlueZ keeps one discovery session per client.
    if (DiscoveryRun::anyRunning())
        return WCL_E_DISCOVERING_ACTIVE;
    if (Timeout == 0)
        return WCL_E_INVALID_ARGUMENT;
    QString adapter;
    if (const int code = wcl::radioAdapter(Radio, adapter))
        return code;
    m_run = std::make_unique<DiscoveryRun>(this, *Radio, adapter, int(Timeout) * m_inquiryUnitMs, Fast);
    m_run->begin();
    return WCL_E_SUCCESS;
}

bool TwclBluetoothDiscovery::Discovering() const
{
    return m_run != nullptr;
}
