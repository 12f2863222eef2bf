// Line peers on the real stack, in the test VM: a serial terminal on the phone
// (hci1, bonded) sends lines over RFCOMM to the window; the same bytes then go
// through a raw RFCOMM socket pair over the same link, as the yardstick.
//
//   tools/vm/realbluez-vm.sh -- build/bench/realbluez/bench_realbluez_lines [lines]
//
// Prints lines/s into Memo1 and the byte rate against raw RFCOMM (ratio), and
// p50/p99 latency from the phone's write to the line in Memo1 against the raw
// pair's write-to-read latency. Software emulation (qemu TCG) makes every figure
// slower than on hardware; the ratios are what carries over.
#include "BenchSupport.h"
#include "BenchWindow.h"
#include "Controls.h"
#include "MessageBoxSpy.h"
#include "RawRfcomm.h"
#include "RealStack.h"
#include "TAdvSmoothSlider.h"
#include "Tethering.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace realstack;

namespace {
using bench::nowNs;
using bench::percentileMs;
using bench::writeAll;

constexpr int LineChannel = 12;
constexpr int LineBytes = 100; // with CR LF

QByteArray line(int i)
{
    QByteArray l = QByteArray::number(i) + ':';
    l.append(QByteArray(LineBytes - 2 - l.size(), 'x'));
    return l + "\r\n";
}

// The raw yardstick: a bare RFCOMM server on the PC reading what the phone writes.
// Bulk: MB/s for count lines. Paced: per line, the time from write to read.
struct Raw {
    double mbps = 0;
    std::vector<qint64> latency;
};

Raw rawRfcomm(int count, int paced)
{
    Raw r;
    const int server = bench::rfcommListen(PcAddress, bench::RawChannel);
    if (server < 0)
        return r;
    std::vector<qint64> sentAt(size_t(paced), 0);
    std::thread phone([&] {
        const int fd = bench::rfcommConnect(PhoneAddress, PcAddress, bench::RawChannel);
        if (fd < 0)
            return;
        // line by line, as the terminal does (one large send stalls on btvirt's link)
        for (int i = 0; i < count; ++i) {
            const QByteArray l = line(i);
            writeAll(fd, l.constData(), l.size());
        }
        for (int i = 0; i < paced; ++i) {
            const QByteArray l = line(i);
            sentAt[size_t(i)] = nowNs();
            writeAll(fd, l.constData(), l.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        char ack = 0;
        ::recv(fd, &ack, 1, 0);
        ::close(fd);
    });
    pollfd p {server, POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) {
        const int conn = ::accept(server, nullptr, nullptr);
        const qint64 bulk = qint64(count) * LineBytes;
        qint64 total = 0;
        qint64 start = 0;
        std::vector<char> buffer(65536);
        while (total < bulk + qint64(paced) * LineBytes) {
            const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            const qint64 t = nowNs();
            if (start == 0)
                start = t;
            for (ssize_t i = 0; i < n; ++i) {
                ++total;
                if (total == bulk)
                    r.mbps = double(bulk) / 1e6 / (double(t - start) / 1e9);
                if (total > bulk && (total - bulk) % LineBytes == 0)
                    r.latency.push_back(t - sentAt[size_t((total - bulk) / LineBytes - 1)]);
            }
        }
        const char ack = 1;
        ::send(conn, &ack, 1, 0);
        ::close(conn);
    }
    phone.join();
    ::close(server);
    return r;
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::max(100, QString::fromLocal8Bit(argv[1]).toInt()) : 2000;
    constexpr int Paced = 200;
    if (const QString why = notInVm(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_realbluez_lines: %s\n", qPrintable(why));
        return 1;
    }
    vcl::MessageBoxSpy boxes; // no box may stop the bench
    auto w = readyWindow();
    {
        Agent desktop;
        desktop.start(Agent::Answer::Yes, Agent::Role::Default);
        w->EnumBLDevice();
        QTest::keyClick(w->Slider1, Qt::Key_Home);
        phone({QStringLiteral("pair"), QStringLiteral("hci1"), PcAddress}, 60000);
    }
    std::vector<qint64> doneAt;
    QObject::connect(w->Memo1->document(), &QTextDocument::blockCountChanged, w.get(), [&](int blocks) {
        // the first line makes the empty box's single block its own
        const qint64 t = nowNs();
        while (qsizetype(doneAt.size()) < blocks)
            doneAt.push_back(t);
    });
    const int fd = bench::rfcommConnect(PhoneAddress, PcAddress, LineChannel);
    QElapsedTimer wait;
    wait.start();
    while (fd >= 0 && w->TManager1->RemoteProfiles().Count() == 0 && wait.elapsed() < 15000)
        QTest::qWait(20);
    if (fd < 0 || w->TManager1->RemoteProfiles().Count() == 0) {
        std::printf("the phone's serial terminal could not connect\n");
        return 1;
    }
    std::printf("Line peers on the real stack (qemu TCG), %d-byte lines\n", LineBytes);
    std::vector<qint64> sentAt(size_t(Paced), 0);
    const qint64 start = nowNs();
    std::atomic<int> written {0};
    std::thread terminal([&] { // line by line: one large send stalls on btvirt's link
        for (int i = 0; i < count; ++i) {
            const QByteArray l = line(i);
            if (!writeAll(fd, l.constData(), l.size()))
                break;
            ++written;
        }
    });
    wait.restart();
    qint64 reported = 0;
    while (qsizetype(doneAt.size()) < count && wait.elapsed() < 300000) {
        QTest::qWait(5);
        if (wait.elapsed() - reported >= 5000) {
            reported = wait.elapsed();
            std::fprintf(stderr, "  after %lld s: %d lines written, %zu in Memo1\n",
                static_cast<long long>(reported / 1000), written.load(), doneAt.size());
        }
    }
    terminal.join();
    const qsizetype bulkLines = qsizetype(doneAt.size());
    if (bulkLines < count) {
        std::printf("only %lld of %d lines arrived\n", static_cast<long long>(bulkLines), count);
        return 1;
    }
    const double seconds = double(doneAt.back() - start) / 1e9;
    const double ours = double(bulkLines) * LineBytes / 1e6 / seconds;
    std::thread paced([&] {
        for (int i = 0; i < Paced; ++i) {
            const QByteArray l = line(i);
            sentAt[size_t(i)] = nowNs();
            writeAll(fd, l.constData(), l.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    wait.restart();
    while (qsizetype(doneAt.size()) < bulkLines + Paced && wait.elapsed() < 60000)
        QTest::qWait(1);
    paced.join();
    std::vector<qint64> latency;
    for (int i = 0; i < Paced && bulkLines + i < qsizetype(doneAt.size()); ++i)
        latency.push_back(doneAt[size_t(bulkLines + i)] - sentAt[size_t(i)]);
    ::close(fd);
    QTest::qWait(1000);

    const Raw raw = rawRfcomm(count, Paced);
    std::printf("  %lld lines into Memo1: %.0f lines/s, %.3f MB/s; raw RFCOMM %.3f MB/s; ratio %.2f\n",
        static_cast<long long>(bulkLines), double(bulkLines) / seconds, ours, raw.mbps,
        raw.mbps > 0 ? ours / raw.mbps : 0.0);
    std::printf("  latency write -> line in Memo1 (%d paced): p50 %.2f ms, p99 %.2f ms\n", Paced,
        percentileMs(latency, 0.5), percentileMs(latency, 0.99));
    std::printf("  raw RFCOMM write -> read (%zu paced):     p50 %.2f ms, p99 %.2f ms; p50 ratio %.2f\n",
        raw.latency.size(), percentileMs(raw.latency, 0.5), percentileMs(raw.latency, 0.99),
        percentileMs(raw.latency, 0.5) > 0 ? percentileMs(latency, 0.5) / percentileMs(raw.latency, 0.5) : 0.0);
    std::printf("  message boxes during the bench: %d\n", int(boxes.count()));
    return 0;
}
