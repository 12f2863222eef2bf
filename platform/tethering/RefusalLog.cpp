/*
 * Counts refusals per device and works out how many a log line written now should report. Once
 * MaxDevices devices are tracked, the one reported longest ago is evicted.
 */
#include "RefusalLog.h"

#include <algorithm>

namespace tethering {

int RefusalLog::note(const QString& device, Clock::time_point now)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end()) {
        if (m_devices.size() >= MaxDevices) {
            const auto oldest = std::min_element(m_devices.cbegin(), m_devices.cend(),
                [](const Tally& a, const Tally& b) { return a.reported < b.reported; });
            m_devices.erase(oldest);
        }
        m_devices.insert(device, Tally {now, 0});
        return 1;
    }
    Tally& t = it.value();
    ++t.unreported;
    // For example, refusals at 0 s, 10 s and 35 s return 1, then 0, then 2, and the 35 s call
    // starts a new tally.
    if (now - t.reported < Interval)
        return 0;
    const int n = t.unreported;
    t = Tally {now, 0};
    return n;
}

} // namespace tethering
