// Prints the text exchange's figures over the socket-pair transport:
//   texts/s into Memo1 for 100-byte and 1 KiB texts, p50/p99 latency from the
//   client's send to the appended line, byte rate as a ratio to a raw socket
//   pair copying the same messages, memory after 100 000 received lines, and
//   the cost of appending the 100 000th line against the first.
// Usage: bench_tethering [lines=100000] [kib|handler|latency|memory|flood|streams]
//   kib: only the 1 KiB figures; handler: only the 1 KiB rate up to the handler;
//   latency: only the latency (for profiling); memory: bytes of memory per byte
//   of text in Memo1, with and without an undo record per append; flood: one
//   peer floods the default limits (texts, then half-sent streams on 8 links):
//   peak memory, what is taken and refused, Edit1's key latency meanwhile;
//   streams: only the half-sent streams
#include "BenchSupport.h"
#include "MessageBoxSpy.h"
#include "RemoteClient.h"
#include "TetheringRig.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
using bench::nowNs;
using bench::percentile;

long statusKiB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLong();
    }
    return -1;
}
long rssKiB()
{
    return statusKiB("VmRSS:");
}
// Resident memory once freed memory went back to the system, so that figures
// taken one after another do not carry each other's leftovers.
long settledRssKiB()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return rssKiB();
}

// Idle links stay open through the longest run.
TTetheringTimings benchTimings()
{
    TTetheringTimings t;
    t.keepAliveTimeoutMs = 600000;
    return t;
}

struct Rig : TetheringRig {
    explicit Rig(const TTetheringLimits& limits = {})
        : TetheringRig(benchTimings(), limits)
    {
    }

    std::unique_ptr<RemoteClient> client()
    {
        auto c = std::make_unique<RemoteClient>();
        c->open(pairs->connect());
        QElapsedTimer t;
        t.start();
        while (!c->isReady() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return c->isReady() ? std::move(c) : nullptr;
    }
};

// A chat-like text of exactly `size` characters: the index, then words.
QString textOf(int i, int size)
{
    static const QString words
        = QStringLiteral("the quick brown fox jumps over the lazy dog while the companion app keeps talking ");
    QString t = QString::number(i) + QLatin1Char(':');
    while (t.size() < size)
        t.append(words);
    t.truncate(size);
    return t;
}

struct Throughput {
    double textsPerSecond = 0;
    double bytesPerSecond = 0;
};

Throughput run(Rig& rig, int count, int size)
{
    auto c = rig.client();
    if (!c) {
        std::fprintf(stderr, "client did not connect\n");
        std::exit(1);
    }
    // Each text is a copy of one ready-made text with its number written over
    // the start (the raw socket pair gets its message ready-made too); making
    // every text from words would measure the bench, not the link.
    const qint64 start = nowNs();
    c->post([count, size](RemoteClient::Client* client) {
        const QString base = textOf(0, size);
        for (int i = 0; i < count; ++i) {
            QString text = base;
            const QString number = QString::number(i) + QLatin1Char(':');
            text.replace(0, number.size(), number);
            client->sendString(QStringLiteral("Chat String"), text);
        }
    });
    if (!rig.waitFor(count, 300000)) {
        std::fprintf(stderr, "only %lld of %d texts arrived\n", rig.received, count);
        std::exit(1);
    }
    const double seconds = double(rig.doneAtNs.back() - start) / 1e9;
    return {count / seconds, double(count) * size / seconds};
}

// A raw socket pair copying the same messages: one thread writes them, the
// other reads and copies each into a buffer of its own.
double rawBytesPerSecond(int count, int size)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    const QByteArray message(size, 'x');
    const qint64 start = nowNs();
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            qsizetype done = 0;
            while (done < size) {
                const ssize_t n = ::write(sv[0], message.constData() + done, size_t(size - done));
                if (n <= 0)
                    return;
                done += n;
            }
        }
    });
    QByteArray copy(size, Qt::Uninitialized);
    qint64 total = 0;
    char buf[65536];
    while (total < qint64(count) * size) {
        const ssize_t n = ::read(sv[1], buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n; at += size)
            std::memcpy(copy.data(), buf + at, size_t(qMin<ssize_t>(size, n - at)));
        total += n;
    }
    const qint64 end = nowNs();
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return double(total) / (double(end - start) / 1e9);
}
// How late this machine wakes a sleeping thread: a floor under every latency
// figure, since a text wakes two threads on its way to the handler.
void printWakeupBaseline()
{
    std::vector<qint64> late;
    for (int i = 0; i < 5000; ++i) {
        const qint64 t0 = nowNs();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        late.push_back(nowNs() - t0 - 200000);
    }
    std::printf("  machine wake-up lateness (200 us sleeps): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
        percentile(late, 0.5) / 1e6, percentile(late, 0.99) / 1e6, percentile(late, 1.0) / 1e6);
}
// Bytes of memory per byte of text in Memo1: the resident growth after `count`
// texts of `size` characters, all shown, over their characters.
double memoryPerByte(int count, int size, bool undoRecords)
{
    TTetheringLimits roomy;
    roomy.textBytes = qint64(1) << 40;
    Rig rig(roomy);
    rig.memo.document()->setUndoRedoEnabled(undoRecords); // true: as the box was before
    const long before = settledRssKiB();
    run(rig, count, size);
    QCoreApplication::processEvents();
    const long after = settledRssKiB();
    return double(after - before) * 1024 / (double(count) * size);
}

void printMemory(int lines)
{
    for (const int size : {100, 1024}) {
        const int count = size == 100 ? lines : std::max(1000, lines / 10);
        const double with = memoryPerByte(count, size, true);
        const double without = memoryPerByte(count, size, false);
        std::printf("  Memo1, %4d-byte texts x %d: %.2f B per byte with an undo record per append, %.2f B without\n",
            size, count, with, without);
    }
}

// Edit1's answer to a key while the window handles a flood: a key press is
// posted every 20 ms, and timed until Edit1's text has it.
struct KeyProbe {
    TEdit& edit;
    QTimer timer;
    qint64 postedAt = 0;
    std::vector<qint64> latency;
    explicit KeyProbe(TEdit& e)
        : edit(e)
    {
        edit.show();
        QObject::connect(&edit, &QLineEdit::textChanged, &edit, [this] {
            if (postedAt == 0)
                return;
            latency.push_back(nowNs() - std::exchange(postedAt, 0));
            edit.clear(); // a line that grew for minutes would measure its own painting
        });
        QObject::connect(&timer, &QTimer::timeout, &edit, [this] {
            if (postedAt != 0)
                return;
            postedAt = nowNs();
            QCoreApplication::postEvent(
                &edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
        });
        timer.start(20);
    }
    void print(const char* what)
    {
        timer.stop();
        std::printf(
            "  Edit1 key latency during %s (%zu keys): p50 %.1f ms, p99 %.1f ms, max %.1f ms  (target < 100 ms)\n",
            what, latency.size(), percentile(latency, 0.5) / 1e6, percentile(latency, 0.99) / 1e6,
            percentile(latency, 1.0) / 1e6);
    }
};

// One peer sends texts as fast as it can until the server refuses it; the box
// and everything on the way stay under the default limits.
void floodTexts(int size)
{
    const long before = settledRssKiB();
    Rig rig;
    rig.edit.resize(200, 20);
    auto c = rig.client();
    if (!c)
        std::exit(1);
    KeyProbe keys(rig.edit);
    const qint64 start = nowNs();
    const int attempts = 1000000;
    c->post([size](RemoteClient::Client* client) {
        const QString base = textOf(0, size);
        for (int i = 0; i < attempts && client->state() != RemoteClient::Client::State::Closed; ++i) {
            client->sendString(QStringLiteral("Chat String"), base);
            // At most a few thousand texts on their way: the server, not this
            // client's own queue, is what is measured.
            while (client->unacknowledged() > 4000 && client->state() != RemoteClient::Client::State::Closed)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    });
    QElapsedTimer t;
    t.start();
    while (c->closedReason().isEmpty() && t.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const int taken = c->accepted();
    rig.waitFor(taken, 60000);
    const double seconds = double(nowNs() - start) / 1e9;
    keys.print("the flood");
    std::printf("  flood of %d-byte texts: %d taken in %.1f s, then %s; Memo1 %d lines, %.1f MB of text\n", size, taken,
        seconds,
        c->errors().isEmpty() ? "not refused" : qPrintable(QStringLiteral("Error %1").arg(c->errors().first().first)),
        rig.memo.document()->blockCount(), double(rig.memo.document()->characterCount()) / 1e6);
    std::printf("  memory: RSS %ld -> %ld KiB (+%.1f MB), peak %ld KiB\n", before, rssKiB(),
        double(rssKiB() - before) / 1024, statusKiB("VmHWM:"));
}

// Eight links each open two streams of 16 MiB and send half of each, then close.
void floodHalfSentStreams(Rig& rig)
{
    const long before = settledRssKiB();
    std::vector<std::unique_ptr<RemoteClient>> links;
    int refused = 0;
    const QString to = rig.profile.Identifier();
    const quint64 size = quint64(16) * 1024 * 1024;
    for (int link = 0; link < 8; ++link) {
        auto c = rig.client();
        if (!c)
            std::exit(1);
        const QString from = c->profileId();
        QByteArray begins;
        for (quint32 seq = 1; seq <= 2; ++seq)
            begins += tethering::encodeFrame(tethering::FrameType::StreamBegin,
                tethering::encode(tethering::StreamBeginMsg {seq, from, to, QStringLiteral("Stream"), size}));
        c->sendRaw(begins);
        // Half of each stream, once the server took their beginnings (a refused link
        // is closed by then; its bytes would only sit in this client's queue).
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (c->closedReason().isEmpty()) {
            const QByteArray part(32768, 's');
            for (quint32 seq = 1; seq <= 2; ++seq) {
                for (quint64 sent = 0; sent < size / 2; sent += quint64(part.size()))
                    c->sendRaw(tethering::encodeFrame(
                        tethering::FrameType::StreamChunk, tethering::encode(tethering::StreamChunkMsg {seq, part})));
            }
        }
        links.push_back(std::move(c));
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long during = rssKiB();
    for (auto& c : links)
        refused += c->errors().isEmpty() ? 0 : 1;
    links.clear();
    t.restart();
    while (t.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("  8 links x 2 half-sent 16 MiB streams: %d links refused (Error 12); RSS %ld -> %ld KiB while open "
                "(+%.1f MB), %ld KiB after they closed\n",
        refused, before, during, double(during - before) / 1024, settledRssKiB());
}
} // namespace

int main(int argc, char** argv)
{
    bench::offscreenAndQuiet();
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::max(1000, atoi(argv[1])) : 100000;
    const bool handlerOnly = argc > 2 && qstrcmp(argv[2], "handler") == 0;
    const bool kibOnly = handlerOnly || (argc > 2 && qstrcmp(argv[2], "kib") == 0);
    const bool latencyOnly = argc > 2 && qstrcmp(argv[2], "latency") == 0;

    std::printf("Tethering text exchange over the socket-pair transport\n");
    if (argc > 2 && qstrcmp(argv[2], "memory") == 0) {
        printMemory(lines);
        return 0;
    }
    if (argc > 2 && qstrcmp(argv[2], "streams") == 0) {
        vcl::MessageBoxSpy boxes;
        Rig rig;
        floodHalfSentStreams(rig);
        return 0;
    }
    if (argc > 2 && qstrcmp(argv[2], "flood") == 0) {
        vcl::MessageBoxSpy boxes; // the limit's warning is counted, not shown
        const TTetheringLimits limits;
        std::printf("  limits: texts %lld MiB over the run, streams %lld MiB at once\n", limits.textBytes >> 20,
            limits.streamBytes >> 20);
        floodTexts(100);
        floodTexts(1024);
        Rig rig;
        floodHalfSentStreams(rig);
        std::printf(
            "  warnings shown: %d (%s)\n", boxes.count(), qPrintable(boxes.texts().join(QStringLiteral(" / "))));
        return 0;
    }

    // 100-byte texts into Memo1, 100 000 lines: rate, memory, append cost.
    const long rssBefore = rssKiB();
    Throughput small;
    if (!kibOnly && !latencyOnly) {
        Rig rig;
        small = run(rig, lines, 100);
        const long rssAfter = rssKiB();
        std::printf("  100-byte texts into Memo1:   %10.0f texts/s  (%d texts; target >= 20000)\n",
            small.textsPerSecond, lines);
        std::printf("  memory after %d lines:   RSS %ld KiB (+%ld KiB over start; Memo1 holds %d lines)\n", lines,
            rssAfter, rssAfter - rssBefore, rig.memo.document()->blockCount());
        // Appending one more line to the box as it now stands, against the same
        // on an empty box (mean of 200 appends each, the box shown).
        auto appendCost = [](TMemo& memo) {
            const QString line = textOf(0, 100);
            qint64 total = 0;
            for (int i = 0; i < 200; ++i) {
                const qint64 t0 = nowNs();
                memo.LinesAdd(line);
                total += nowNs() - t0;
                QCoreApplication::processEvents();
            }
            return double(total) / 200 / 1e3;
        };
        const double atEnd = appendCost(rig.memo);
        TMemo fresh;
        fresh.resize(248, 157);
        fresh.show();
        QCoreApplication::processEvents();
        const double atStart = appendCost(fresh);
        std::printf("  one Lines.Add on an empty box / after %d lines: %.1f / %.1f us  (ratio %.2f)\n", lines, atStart,
            atEnd, atEnd / atStart);
    }

    // 1 KiB texts: rate into Memo1 and byte rate against a raw socket pair. On a
    // shared machine single runs swing widely (the raw pair alone by 3x), so each
    // round measures the three back to back and the ratios are taken per round:
    // a slow spell slows both sides of a ratio alike. Median and range of 7 rounds.
    const int kibTexts = std::min(lines, 20000);
    const int rounds = latencyOnly ? 0 : 7;
    std::vector<double> memoRate, handlerRate, rawRate, memoRatio, handlerRatio;
    for (int round = 0; round < rounds; ++round) {
        double memo = 0;
        if (!handlerOnly) {
            Rig rig;
            memo = run(rig, kibTexts, 1024).bytesPerSecond;
        }
        double handler = 0;
        {
            Rig rig;
            rig.intoMemo = false; // the framework alone, up to the handler
            handler = run(rig, kibTexts, 1024).bytesPerSecond;
        }
        const double raw = rawBytesPerSecond(kibTexts, 1024);
        memoRate.push_back(memo);
        handlerRate.push_back(handler);
        rawRate.push_back(raw);
        memoRatio.push_back(memo / raw);
        handlerRatio.push_back(handler / raw);
    }
    if (rounds > 0) {
        auto mb = [](const std::vector<double>& v, double p) { return percentile(v, p) / 1e6; };
        std::printf("  1 KiB texts into Memo1:      %10.0f texts/s  %8.1f MB/s  (median of %d rounds)\n",
            percentile(memoRate, 0.5) / 1024, mb(memoRate, 0.5), rounds);
        std::printf("  1 KiB texts to the handler:  %10.0f texts/s  %8.1f MB/s  (no Memo1)\n",
            percentile(handlerRate, 0.5) / 1024, mb(handlerRate, 0.5));
        std::printf("  raw socket pair, 1 KiB messages:                  %8.1f MB/s  (range %.1f-%.1f)\n",
            mb(rawRate, 0.5), mb(rawRate, 0), mb(rawRate, 1));
        std::printf("  byte-rate ratio to raw, into Memo1: median %.3f (range %.3f-%.3f)\n", percentile(memoRatio, 0.5),
            percentile(memoRatio, 0), percentile(memoRatio, 1));
        std::printf("  byte-rate ratio to raw, to the handler: median %.3f (range %.3f-%.3f)  (target >= 0.5)\n",
            percentile(handlerRatio, 0.5), percentile(handlerRatio, 0), percentile(handlerRatio, 1));
    }

    // Latency: paced sends (one every 200 us), client send -> line appended;
    // then the same up to the handler, which leaves out the box's own cost
    // (text layout and painting of a shown window).
    for (const bool intoMemo : {true, false}) {
        if (kibOnly)
            break;
        Rig rig;
        rig.intoMemo = intoMemo;
        auto c = rig.client();
        const int n = 5000;
        auto sentAt = std::make_shared<std::vector<qint64>>(size_t(n));
        c->post([n, sentAt](RemoteClient::Client* client) {
            for (int i = 0; i < n; ++i) {
                (*sentAt)[size_t(i)] = nowNs();
                client->sendString(QStringLiteral("Chat String"), textOf(i, 100));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (i % 256 == 0)
                    QCoreApplication::processEvents(); // read receipts now and then
            }
        });
        rig.waitFor(n, 60000);
        std::vector<qint64> latency;
        for (int i = 0; i < n && i < int(rig.doneAtNs.size()); ++i)
            latency.push_back(rig.doneAtNs[size_t(i)] - (*sentAt)[size_t(i)]);
        std::printf("  latency send -> %s (100 B, %d paced): p50 %.3f ms, p99 %.3f ms, max %.3f ms%s\n",
            intoMemo ? "appended" : "handler ", n, percentile(latency, 0.5) / 1e6, percentile(latency, 0.99) / 1e6,
            percentile(latency, 1.0) / 1e6, intoMemo ? "  (target p99 < 2 ms)" : "");
    }
    if (!kibOnly)
        printWakeupBaseline();
    return 0;
}
