#pragma once
// Keeps refused writes from flooding the log: a device's first refusal gets a
// line, later ones at most one line per interval, carrying how many there were.

#include <QHash>
#include <QString>
#include <chrono>

namespace tethering {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Interval {30};
    // Devices remembered at once; the one reported longest ago makes room.
    static constexpr qsizetype MaxDevices = 64;

    // Counts a refusal of device at now. Returns how many refusals a line
    // written now should report: 0 to stay silent, 1 for the device's first,
    // more for all since the device's last line.
    int note(const QString& device, Clock::time_point now = Clock::now());

private:
    struct Tally {
        Clock::time_point reported;
        int unreported = 0;
    };
    QHash<QString, Tally> m_devices;
};

} // namespace tethering
