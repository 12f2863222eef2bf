#pragma once
// Hooks into the Bluetooth library for tests, soaks and benchmarks (library
// sarnavel_wcltesting). The program itself neither links nor calls these.

#include <QtGlobal>

class TwclBluetoothDiscovery;

namespace wcl::testing {

// Bound of every ordinary D-Bus call (default 3000 ms), process-wide.
void setCallTimeoutMs(int ms);
int callTimeoutMs();
// Bound of a whole pairing (default 30000 ms), process-wide.
void setPairTimeoutMs(int ms);
int pairTimeoutMs();
// D-Bus calls the library has made so far (round trips; signals not counted).
quint64 roundTrips();

// Length of one inquiry unit of this discovery object's searches (default
// 1280 ms; 1 to 1280), so a test's search of Timeout units ends sooner.
void setInquiryUnitMs(TwclBluetoothDiscovery& discovery, int ms);
int inquiryUnitMs(const TwclBluetoothDiscovery& discovery);

} // namespace wcl::testing
