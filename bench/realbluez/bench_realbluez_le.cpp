// The text link over Bluetooth LE on the real stack, in the test VM: a phone
// (hci1, le_phone.py) bonds with the PC and writes lines to the UART service's RX;
// the window sends lines back as notifications on TX. The same phone then moves
// the same bytes through a bare GATT service on the PC (raw_gatt.py) over the
// same link, as the yardstick.
//
//   tools/vm/realbluez-vm.sh -- build/bench/realbluez/bench_realbluez_le [lines]
//
// Prints lines/s each way against the bare service (ratio), and p50/p99 latency:
// phone write -> line in Memo1, and window send -> whole line at the phone.
// Software emulation (qemu TCG) makes every figure slower than on hardware; the
// ratios are what carries over.
#include "BenchSupport.h"
#include "BenchWindow.h"
#include "Controls.h"
#include "MessageBoxSpy.h"
#include "RealStack.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace realstack;

namespace {
constexpr int LineBytes = 100; // with CR LF
constexpr int Paced = 50;
constexpr int PaceMs = 50;
// The paced lines start on a drained link: a backlog of fast lines would be
// measured as their latency.
constexpr int DrainSeconds = 3;

using bench::nowNs;
using bench::percentileMs;

// Line i as the phone scripts make it, without its CR LF.
QString lineText(int i)
{
    QString l = QString::number(i) + QLatin1Char(':');
    return l + QString(LineBytes - 2 - l.size(), QLatin1Char('x'));
}

// A script of the VM's side (le_phone.py, raw_gatt.py) running beside the window,
// its output read as it comes.
class Script {
public:
    void start(const QString& name, const QStringList& args)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
            QStringList {sourceDir() + QStringLiteral("/tests/realbluez/") + name} + args);
    }
    void tell(const QByteArray& command) { m_process.write(command + '\n'); }
    // Waits while the window runs until the output has its nth line starting
    // with word (from 1); false when the script ended or time ran out first.
    bool waitFor(const QString& word, int nth, int timeoutMs)
    {
        return QTest::qWaitFor(
                   [&] {
                       read();
                       return count(word) >= nth || m_process.state() == QProcess::NotRunning;
                   },
                   timeoutMs)
            && count(word) >= nth;
    }
    // The times on the nth line starting with word.
    std::vector<qint64> times(const QString& word, int nth) const
    {
        std::vector<qint64> out;
        int seen = 0;
        for (const QString& l : m_lines) {
            if (!l.startsWith(word + QLatin1Char(' ')) || ++seen != nth)
                continue;
            for (const QString& t : l.mid(word.size() + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
                out.push_back(t.toLongLong());
        }
        return out;
    }
    QString output() const { return m_lines.join(QLatin1Char('|')).left(400); }
    void stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    void read()
    {
        while (m_process.canReadLine())
            m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
    }
    int count(const QString& word) const
    {
        return int(std::count_if(m_lines.cbegin(), m_lines.cend(),
            [&](const QString& l) { return l == word || l.startsWith(word + QLatin1Char(' ')); }));
    }

    QProcess m_process;
    QStringList m_lines;
};

struct Way {
    double linesPerSecond = 0;
    std::vector<qint64> latency;
};

// From when each line left to when it was whole at the other end: the first
// count lines as fast as they go, then Paced lines one by one.
Way way(const std::vector<qint64>& sent, const std::vector<qint64>& arrived, int count)
{
    Way w;
    if (sent.empty() || qsizetype(arrived.size()) < count)
        return w;
    w.linesPerSecond = double(count) / (double(arrived[size_t(count - 1)] - sent.front()) / 1e9);
    for (size_t i = size_t(count); i < sent.size() && i < arrived.size(); ++i)
        w.latency.push_back(arrived[i] - sent[i]);
    return w;
}

void report(const char* what, const Way& ours, const Way& raw)
{
    std::printf("  %s: %.0f lines/s; bare GATT %.0f lines/s; ratio %.2f\n", what, ours.linesPerSecond,
        raw.linesPerSecond, raw.linesPerSecond > 0 ? ours.linesPerSecond / raw.linesPerSecond : 0.0);
    const double p50 = percentileMs(ours.latency, 0.5);
    const double rawP50 = percentileMs(raw.latency, 0.5);
    std::printf("    latency (%zu paced): p50 %.2f ms, p99 %.2f ms; bare GATT p50 %.2f ms, p99 %.2f ms; "
                "p50 ratio %.2f\n",
        ours.latency.size(), p50, percentileMs(ours.latency, 0.99), rawP50, percentileMs(raw.latency, 0.99),
        rawP50 > 0 ? p50 / rawP50 : 0.0);
}

// The phone's part for one service: lines as fast as they go, a pause for the
// link to drain, the paced lines; then it takes the PC's lines, first the fast
// ones whole, then all.
QStringList steps(int count)
{
    return QStringLiteral("lines:%1:%2:0 sleep:%6 lines:%3:%2:%4 receive:%1:300 receive:%5:300")
        .arg(count)
        .arg(LineBytes)
        .arg(Paced)
        .arg(PaceMs)
        .arg(count + Paced)
        .arg(DrainSeconds)
        .split(QLatin1Char(' '));
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::max(50, QString::fromLocal8Bit(argv[1]).toInt()) : 300;
    if (const QString why = notInVm(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_realbluez_le: %s\n", qPrintable(why));
        return 1;
    }
    vcl::MessageBoxSpy boxes; // no box may stop the bench
    auto w = readyWindow();
    Agent desktop; // the desktop's pairing dialog confirms the code
    desktop.start(Agent::Answer::Yes, Agent::Role::Default);
    Script bare;
    bare.start(QStringLiteral("raw_gatt.py"), {QStringLiteral("hci0")});
    if (!bare.waitFor(QStringLiteral("registered"), 1, 30000)) {
        std::printf("the bare GATT service did not register: %s\n", qPrintable(bare.output()));
        return 1;
    }
    std::vector<qint64> inMemo;
    QObject::connect(w->Memo1->document(), &QTextDocument::blockCountChanged, w.get(), [&](int blocks) {
        // the first line makes the empty box's single block its own
        const qint64 t = nowNs();
        while (qsizetype(inMemo.size()) < blocks)
            inMemo.push_back(t);
    });
    Script phone;
    phone.start(QStringLiteral("le_phone.py"),
        QStringList {QStringLiteral("hci1"), PcAddress, QStringLiteral("find"), QStringLiteral("connect"),
            QStringLiteral("pair"), QStringLiteral("subscribe")}
            + steps(count) + QStringList {QStringLiteral("raw"), QStringLiteral("subscribe")} + steps(count)
            + QStringList {QStringLiteral("disconnect")});
    std::printf("The text link over LE on the real stack (qemu TCG), %d-byte lines, %d + %d paced each way\n",
        LineBytes, count, Paced);

    // Phone -> Memo1, then Memo1's lines are all there before the window sends.
    const int Minutes = 60000;
    if (!phone.waitFor(QStringLiteral("sent"), 2, 10 * Minutes)
        || !QTest::qWaitFor([&] { return qsizetype(inMemo.size()) >= count + Paced; }, Minutes)) {
        std::printf("the phone's lines did not arrive: %s; %zu in Memo1\n", qPrintable(phone.output()), inMemo.size());
        return 1;
    }
    std::vector<qint64> sentIn = phone.times(QStringLiteral("sent"), 1);
    for (const qint64 t : phone.times(QStringLiteral("sent"), 2))
        sentIn.push_back(t);
    const Way oursIn = way(sentIn, inMemo, count);

    // Window -> phone: a click sends Edit1 and returns once BlueZ took the text.
    std::vector<qint64> clicked;
    auto send = [&](int i) {
        w->Edit1->setText(lineText(i));
        clicked.push_back(nowNs());
        w->sendtextbtn->click();
    };
    for (int i = 0; i < count; ++i)
        send(i);
    bool arrived = phone.waitFor(QStringLiteral("received"), 1, 10 * Minutes);
    for (int i = count; arrived && i < count + Paced; ++i) {
        send(i);
        QTest::qWait(PaceMs);
    }
    if (!arrived || !phone.waitFor(QStringLiteral("received"), 2, 10 * Minutes)) {
        std::printf("the window's lines did not arrive: %s\n", qPrintable(phone.output()));
        return 1;
    }
    const Way oursOut = way(clicked, phone.times(QStringLiteral("received"), 2), count);

    // The same bytes through the bare service.
    if (!phone.waitFor(QStringLiteral("sent"), 4, 10 * Minutes)) {
        std::printf("the phone's lines to the bare service did not go: %s\n", qPrintable(phone.output()));
        return 1;
    }
    bare.tell(QStringLiteral("notify:%1:%2:0").arg(count).arg(LineBytes).toLatin1());
    arrived = phone.waitFor(QStringLiteral("received"), 3, 10 * Minutes);
    if (arrived)
        bare.tell(QStringLiteral("notify:%1:%2:%3").arg(Paced).arg(LineBytes).arg(PaceMs).toLatin1());
    if (!arrived || !phone.waitFor(QStringLiteral("received"), 4, 10 * Minutes)) {
        std::printf("the bare service's lines did not arrive: %s\n", qPrintable(phone.output()));
        return 1;
    }
    bare.tell("report");
    if (!bare.waitFor(QStringLiteral("tx"), 1, Minutes)) {
        std::printf("the bare service did not report: %s\n", qPrintable(bare.output()));
        return 1;
    }
    std::vector<qint64> sentRaw = phone.times(QStringLiteral("sent"), 3);
    for (const qint64 t : phone.times(QStringLiteral("sent"), 4))
        sentRaw.push_back(t);
    const Way rawIn = way(sentRaw, bare.times(QStringLiteral("rx"), 1), count);
    const Way rawOut = way(bare.times(QStringLiteral("tx"), 1), phone.times(QStringLiteral("received"), 4), count);
    phone.waitFor(QStringLiteral("disconnect"), 1, Minutes);
    phone.stop();
    bare.tell("quit");
    bare.stop();

    report("phone writes -> lines in Memo1", oursIn, rawIn);
    report("window sends -> lines at the phone", oursOut, rawOut);
    std::printf("  message boxes during the bench: %d\n", int(boxes.count()));
    return 0;
}
