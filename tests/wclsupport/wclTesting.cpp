/*
 * Test hooks into the Bluetooth library: the call and pairing bounds sit in the process-wide
 * record that limits() returns and are clamped on each set, and a discovery object's private
 * inquiry unit is reached through the befriended Access struct.
 */
#include "wclTesting.h"

#include "BluezBus.h"
#include "wclBluetooth.h"

// Befriended by TwclBluetoothDiscovery.
struct wcl::testing::Access {
    static int& inquiryUnitMs(TwclBluetoothDiscovery& d) { return d.m_inquiryUnitMs; }
};

void wcl::testing::setCallTimeoutMs(int ms)
{
    // For example, 5 becomes 10 and 90000 becomes 60000.
    limits().callTimeoutMs = qBound(10, ms, 60000);
}

int wcl::testing::callTimeoutMs()
{
    return limits().callTimeoutMs;
}

void wcl::testing::setPairTimeoutMs(int ms)
{
    limits().pairTimeoutMs = qBound(10, ms, 600000);
}

int wcl::testing::pairTimeoutMs()
{
    return limits().pairTimeoutMs;
}

quint64 wcl::testing::roundTrips()
{
    return limits().roundTrips;
}

void wcl::testing::setInquiryUnitMs(TwclBluetoothDiscovery& discovery, int ms)
{
    Access::inquiryUnitMs(discovery) = qBound(1, ms, 1280);
}

int wcl::testing::inquiryUnitMs(const TwclBluetoothDiscovery& discovery)
{
    return Access::inquiryUnitMs(const_cast<TwclBluetoothDiscovery&>(discovery));
}
