/*
 * Implements the shared benchmark helpers: a steady-clock timestamp, a median, environment setup
 * done before the application object, whole-buffer socket writes and an event-loop wait.
 */
#include "BenchSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <sys/socket.h>

namespace bench {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void offscreenAndQuiet()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "sarnavel.*=false");
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A short
        // send advances the pointer and loops; a return of 0 counts as failure.
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    // A condition that already holds returns without entering the event loop.
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer t;
    t.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || t.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start(2);
    loop.exec();
    // Checked again after the loop, so a timeout yields false.
    return done();
}

} // namespace bench
