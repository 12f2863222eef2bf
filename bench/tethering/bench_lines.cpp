// Prints the figures of line peers (a phone's serial terminal) over a socket
// pair on this machine:
//   lines/s into Memo1 (100-byte lines, the window's handler, offscreen) and the
//   byte rate as a ratio to a raw socket pair carrying the same bytes (a reader
//   that only finds the line ends); p50/p99 latency from the phone's write to
//   the line in Memo1, paced one line every 2 ms.
// Usage: bench_lines [lines=100000]
#include "Application.h"
#include "Controls.h"
#include "SocketPairTransport.h"
#include "Tethering.h"
#include "TetheringControl.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

// The paced writer thread and the GUI thread's blockCountChanged handler stamp with this one
// clock, so their differences are latencies.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return double(v[size_t(p * double(v.size() - 1))]);
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    // Loops over short sends, and MSG_NOSIGNAL turns a closed peer into a false return instead of
    // SIGPIPE.
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// `count` lines of `size` bytes (the number, then filler), ended by CR LF.
QByteArray linesOf(int count, int size)
{
    QByteArray all;
    all.reserve(qsizetype(count) * (size + 2));
    for (int i = 0; i < count; ++i) {
        QByteArray line = QByteArray::number(i) + ':';
        // Each line is size bytes before CR LF. For i 7 and size 100: "7:" plus 98 'x', then CR
        // LF, 102 bytes in all, which is what the reserve counts per line.
        line.append(QByteArray(size - line.size(), 'x'));
        all.append(line).append("\r\n");
    }
    return all;
}

// The window's tethering side: manager, server profile, Memo1 and the window's handler.
struct Rig {
    TTetheringManager manager;
    std::shared_ptr<SocketPairTransport> pairs = std::make_shared<SocketPairTransport>();
    TTetheringAppProfile profile;
    TMemo memo;
    TEdit edit;
    TSaveDialog dialog;
    TetheringControl control {{&manager, &profile, &memo, &edit, &dialog, &memo}};
    qint64 received = 0;
    // Entry i is the arrival time of line i, as long as lines arrive in order.
    std::vector<qint64> doneAtNs; // per line, when it was in the box

    static TTetheringLimits limits()
    {
        TTetheringLimits l;
        // 2^40 bytes is far above the 100 000 × 102 ≈ 10 MB this bench sends.
        l.textBytes = qint64(1) << 40; // the bench measures rates, not the budget
        return l;
    }
    Rig()
        : manager(TTetheringTimings {}, limits())
    {
        manager.Text = QStringLiteral("TManager1");
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        manager.Transports.append(pairs);
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        memo.resize(248, 157);
        memo.show();
        QObject::connect(
            &profile, &TTetheringAppProfile::OnResourceReceived, &control, [this](QObject*, const TRemoteResource& r) {
                vcl::Application::guard([&] { control.receiveResource(r); });
            });
        QObject::connect(memo.document(), &QTextDocument::blockCountChanged, &memo, [this](int blocks) {
            const qint64 t = nowNs();
            // One rise of the block count may cover several lines. Each line not yet stamped gets
            // this same time, which keeps doneAtNs indexed by line.
            while (received < blocks) {
                doneAtNs.push_back(t);
                ++received;
            }
        });
        profile.SetManager(&manager);
    }

    int phone()
    {
        // The manager takes the peer only through events, so they are pumped for up to 5 s until a
        // remote profile shows up. Returns the peer's end, or -1.
        const int fd = pairs->connectLines();
        QElapsedTimer t;
        t.start();
        while (manager.RemoteProfiles().Count() == 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return manager.RemoteProfiles().Count() > 0 ? fd : -1;
    }

    bool waitFor(qint64 count, int timeoutMs)
    {
        QEventLoop loop;
        QElapsedTimer t;
        t.start();
        QTimer check;
        // Checked every 2 ms while the event loop delivers the incoming lines. On timeout the loop
        // quits and false is returned.
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (received >= count || t.elapsed() >= timeoutMs)
                loop.quit();
        });
        check.start(2);
        // A count that is already reached skips the loop.
        if (received < count)
            loop.exec();
        return received >= count;
    }
};

// The same bytes through a raw socket pair: one thread writes, the other reads
// and finds each line end.
double rawBytesPerSecond(const QByteArray& bytes)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    const qint64 start = nowNs();
    std::thread writer([&] { writeAll(sv[0], bytes.constData(), bytes.size()); });
    qint64 total = 0;
    qint64 ends = 0;
    char buf[65536];
    while (total < bytes.size()) {
        const ssize_t n = ::read(sv[1], buf, sizeof buf);
        if (n <= 0)
            break;
        // Each match moves p one past the '\n', and the search length buf+n-p shrinks with it. The
        // loop ends when memchr finds no more line ends in this chunk.
        for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', size_t(buf + n - p)))); ++p)
            ++ends;
        total += n;
    }
    const qint64 end = nowNs();
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    // Rate is total bytes over the time from before the writer started: 10.2 MB in 0.05 s gives
    // 204 MB/s. It is 0 when no line end was read.
    return ends > 0 ? double(total) / (double(end - start) / 1e9) : 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is built, since the platform plugin is chosen there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "sarnavel.*=false");
    QApplication app(argc, argv);
    // A count under 1000, or junk that atoi reads as 0, becomes 1000.
    const int count = argc > 1 ? std::max(1000, atoi(argv[1])) : 100000;
    std::printf("Line peers (serial terminal) over a socket pair\n");

    // Built once, outside the timing, so the rig run and the raw pair carry identical bytes.
    const QByteArray bytes = linesOf(count, 100);
    {
        Rig rig;
        const int fd = rig.phone();
        if (fd < 0)
            return 1;
        const qint64 start = nowNs();
        // Writing on another thread leaves the GUI thread free to run the event loop that
        // receives. writeAll blocks while the socket buffer is full, so the writer moves at the
        // reader's pace.
        std::thread writer([&] { writeAll(fd, bytes.constData(), bytes.size()); });
        const bool all = rig.waitFor(count, 300000);
        writer.join();
        ::close(fd);
        if (!all) {
            std::fprintf(stderr, "only %lld of %d lines arrived\n", rig.received, count);
            return 1;
        }
        // Seconds run from before the writer started to the last line's stamp. Bytes include every
        // CR LF, as in the raw run.
        const double seconds = double(rig.doneAtNs.back() - start) / 1e9;
        const double ours = double(bytes.size()) / seconds;
        const double raw = rawBytesPerSecond(bytes);
        std::printf("  100-byte lines into Memo1:   %10.0f lines/s  %6.1f MB/s  (%d lines)\n", count / seconds,
            ours / 1e6, count);
        std::printf("  raw socket pair, same bytes: %10.1f MB/s; ratio %.3f\n", raw / 1e6, raw > 0 ? ours / raw : 0);
    }
    {
        // A fresh Rig starts doneAtNs at 0, so paced line i lines up with sentAt[i].
        Rig rig;
        const int fd = rig.phone();
        if (fd < 0)
            return 1;
        constexpr int Paced = 2000;
        std::vector<qint64> sentAt(Paced);
        std::atomic<bool> stop {false};
        std::thread writer([&] {
            // 98 'p' plus CR LF: 100 bytes per line.
            const QByteArray line = QByteArray(98, 'p') + "\r\n";
            // stop ends the writer early when waitFor timed out, so join doesn't wait for the
            // rest.
            for (int i = 0; i < Paced && !stop; ++i) {
                sentAt[size_t(i)] = nowNs();
                writeAll(fd, line.constData(), line.size());
                // The 2 ms gap leaves the receiver idle when a line comes in, so its latency
                // doesn't include waiting behind earlier lines.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const bool all = rig.waitFor(Paced, 60000);
        stop = true;
        writer.join();
        ::close(fd);
        if (!all)
            return 1;
        std::vector<qint64> latency;
        // all being true means received reached Paced, so every index below Paced exists in
        // doneAtNs.
        for (int i = 0; i < Paced; ++i)
            latency.push_back(rig.doneAtNs[size_t(i)] - sentAt[size_t(i)]);
        std::printf("  latency write -> line in Memo1 (100 B, %d paced): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
            Paced, percentile(latency, 0.5) / 1e6, percentile(latency, 0.99) / 1e6, percentile(latency, 1.0) / 1e6);
    }
    return 0;
}
