#pragma once
// What every benchmark needs: a clock, percentiles, whole writes to a socket,
// and a wait that lets the event loop run.

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: the same clock as the VM's Python scripts.
qint64 nowNs();

// The value at fraction p (0..1) of the sorted values.
template <typename T> double percentile(std::vector<T> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return double(v[size_t(p * double(v.size() - 1))]);
}

// The same for times in nanoseconds, in milliseconds.
inline double percentileMs(const std::vector<qint64>& ns, double p)
{
    return percentile(ns, p) / 1e6;
}

// The upper middle of the sorted values.
double median(std::vector<double> v);

// Before the application object: no screen needed unless one is asked for, and
// the program's own log lines out of the figures.
void offscreenAndQuiet();

// Sends all of data; false when the socket failed or closed first.
bool writeAll(int fd, const char* data, qsizetype size);

// Runs the event loop until done() holds or timeoutMs ran out; done() is checked
// every 2 ms. The loop sleeps between events: processEvents(flags, ms) would spin
// and steal a core from the threads being measured.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace bench
