// Figures on the real stack: the window's Bluetooth operations against the kernel's
// stack and bluetoothd in the test VM, each next to the same operation done by
// BlueZ's own bluetoothctl (or a bare client) in the same run, and tethering
// throughput over real RFCOMM as a ratio to a raw RFCOMM socket pair.
//
//   tools/vm/realbluez-vm.sh -- build/bench/realbluez/bench_realbluez [rounds]
//
// Software emulation (qemu TCG) makes every figure slower than on hardware; the
// ratios are what carries over.
#include "BenchSupport.h"
#include "Controls.h"
#include "MessageBoxSpy.h"
#include "RawRfcomm.h"
#include "RealStack.h"
#include "RemoteClient.h"
#include "TAdvSmoothSlider.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidgetItem>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace realstack;

namespace {

using bench::median;

// One table line: our time, the peer's time and ours divided by theirs, e.g. 12 ms against 8 ms
// gives 1.50; the ratio prints as 0 when the peer took no time.
void row(const char* what, double ours, const char* peerName, double peer)
{
    std::printf(
        "%-34s %9.1f ms   %-26s %9.1f ms   ratio %.2f\n", what, ours, peerName, peer, peer > 0 ? ours / peer : 0.0);
}

double timeMs(const std::function<void()>& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// Times the whole bluetoothctl run, its process start included.
double bluetoothctl(const QStringList& args)
{
    return timeMs([&] { run(QStringLiteral("bluetoothctl"), args, 30000); });
}

// Moves the slider through the keyboard as a user would: Home for on, End for anything else.
void userSets(TAdvSmoothSlider* slider, TAdvSmoothSliderState state)
{
    QTest::keyClick(slider, state == ssOn ? Qt::Key_Home : Qt::Key_End);
}

// Reads the device's Paired property, compared as the text "yes".
bool bonded(const QString& adapter, const QString& address)
{
    const auto p = properties(adapter, address);
    return p.value(QStringLiteral("Paired")) == QLatin1String("yes");
}

// --- Raw RFCOMM: the same bytes through a bare socket pair over the same link -------

// Sends count messages of size bytes from the phone to a raw server on the PC; MB/s.
double rawRfcomm(int count, int size)
{
    // The listening socket exists before the sender thread starts, so its connect has something to
    // reach; a failed listen gives 0, which the caller treats as no figure.
    const int server = bench::rfcommListen(PcAddress, bench::RawChannel);
    if (server < 0)
        return 0;
    double mbps = 0;
    std::thread sender([&] {
        const int fd = bench::rfcommConnect(PhoneAddress, PcAddress, bench::RawChannel);
        if (fd < 0)
            return;
        const QByteArray message(size, 'x');
        for (int i = 0; i < count; ++i) {
            if (!bench::writeAll(fd, message.constData(), message.size()))
                break;
        }
        char ack = 0;
        ::recv(fd, &ack, 1, 0); // the receiver has everything
        ::close(fd);
    });
    pollfd p {server, POLLIN, 0};
    // If no connection comes within 20 s the rate stays 0 and join waits for the sender's own
    // connect to give up.
    if (::poll(&p, 1, 20000) == 1) {
        const int conn = ::accept(server, nullptr, nullptr);
        QElapsedTimer t;
        // The clock starts after accept, so connection setup is outside the figure: 2000 × 1024 =
        // 2,048,000 bytes in 1.6 s gives 1.28 MB/s.
        t.start();
        qint64 total = 0;
        std::vector<char> buffer(65536);
        // Stops once every byte arrived or when the peer closed or recv failed.
        while (total < qint64(count) * size) {
            const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            total += n;
        }
        // The one-byte reply releases the sender thread, which waits for it before closing.
        mbps = double(total) / 1e6 / (double(t.nsecsElapsed()) / 1e9);
        const char ack = 1;
        ::send(conn, &ack, 1, 0);
        ::close(conn);
    }
    sender.join();
    ::close(server);
    return mbps;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // At least three rounds, nine by default; an argument that is not a number reads as 0 and so
    // gives three.
    const int rounds = argc > 1 ? std::max(3, QString::fromLocal8Bit(argv[1]).toInt()) : 9;
    if (const QString why = notInVm(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_realbluez: %s\n", qPrintable(why));
        return 1;
    }
    vcl::MessageBoxSpy boxes; // no box may stop the bench
    phone({QStringLiteral("alias"), QStringLiteral("hci1"), PhoneName});
    auto w = std::make_unique<TfmVelkor>();
    w->wclAPI->Load();
    std::printf("Real stack in the test VM (qemu TCG), median of %d rounds\n\n", rounds);

    // Radio list fill vs bluetoothctl show
    std::vector<double> ours, peer;
    // Our fill and bluetoothctl alternate within each round, so both see the same conditions, and
    // the median damps single slow rounds.
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(timeMs([&] { w->EnumBLDevice(); }));
        peer.push_back(bluetoothctl({QStringLiteral("show"), PcAddress}));
    }
    row("radio list fill", median(ours), "bluetoothctl show", median(peer));

    // One slider change (discoverable on/off) vs bluetoothctl discoverable on/off
    ours.clear();
    peer.clear();
    for (int i = 0; i < rounds; ++i) {
        // Starts with on and alternates, so every round changes the discoverable state.
        const bool on = i % 2 == 0;
        ours.push_back(timeMs([&] { userSets(w->Slider1, on ? ssOn : ssOff); }));
        peer.push_back(
            bluetoothctl({QStringLiteral("discoverable"), on ? QStringLiteral("on") : QStringLiteral("off")}));
    }
    row("discoverable switch + row", median(ours), "bluetoothctl discoverable", median(peer));

    // Device search and list fill with both phones discoverable
    for (const char* hci : {"hci1", "hci2"})
        phone({QStringLiteral("discoverable"), QLatin1String(hci), QStringLiteral("on")});
    double fill = 0;
    // The spy exists before the click, so a completion that arrives quickly is not missed.
    QSignalSpy done(w->wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryComplete);
    const double search = timeMs([&] {
        w->DiscoverBtn2->click();
        done.wait(60000);
    });
    // the fill alone: the completion handler, again, over the same devices
    {
        // Rebuilds the list from the rows the search produced and calls the completion handler
        // directly, so the fill is timed without the search around it.
        TwclBluetoothDevices devices;
        for (int i = 0; i < w->lvDevices2->RowCount(); ++i)
            devices.Add(TListView::Caption(w->lvDevices2->Row(i)));
        fill = timeMs([&] { w->wclBluetoothDiscoveryDiscoveryComplete(nullptr, nullptr, &devices); });
    }
    const int found = w->lvDevices2->RowCount();
    const double peerInfo = timeMs([&] {
        for (int i = 0; i < found; ++i) {
            const QString caption = TListView::Caption(w->lvDevices2->Row(i));
            // The 17 characters after the caption's first are passed as the address, the length of
            // a colon-separated Bluetooth address.
            run(QStringLiteral("bluetoothctl"), {QStringLiteral("info"), caption.mid(1, 17)}, 30000);
        }
    });
    std::printf("device search (15 x 1.28 s)        %9.1f ms   found %d device(s)\n", search, found);
    row("device list fill", fill, "bluetoothctl info each", peerInfo);

    // Pairing from the window vs the same Device1.Pair from a bare client (phone.py)
    ours.clear();
    peer.clear();
    QTreeWidgetItem* phoneRow = nullptr;
    for (int i = 0; i < w->lvDevices2->RowCount(); ++i)
        if (TListView::Caption(w->lvDevices2->Row(i)) == PhoneText)
            phoneRow = w->lvDevices2->Row(i);
    if (phoneRow) {
        Agent phoneUser;
        phoneUser.start(Agent::Answer::Yes, Agent::Role::Default);
        const QStringList find {QStringLiteral("find"), QStringLiteral("hci0"), PhoneAddress};
        // Pairing is slow, so at most five rounds.
        const int pairRounds = std::min(rounds, 5);
        std::vector<double> start;
        // Each round pairs from the window, unpairs, clears the phone's side, pairs again from the
        // bare client, then clears both sides, so the next round again starts unbonded.
        for (int i = 0; i < pairRounds; ++i) {
            // both on a device BlueZ knows and neither side is bonded
            phone(find, 60000);
            w->lvDevices2->SetSelected(phoneRow);
            ours.push_back(timeMs([&] { w->PairBtn->click(); }));
            if (!bonded(QStringLiteral("hci0"), PhoneAddress))
                std::printf("  window pairing round %d did not bond\n", i + 1);
            w->UnPairBtn->click();
            phone({QStringLiteral("forget"), QStringLiteral("hci1"), PcAddress});
            phone(find, 60000);
            peer.push_back(timeMs([&] {
                phone({QStringLiteral("pair"), QStringLiteral("hci0"), PhoneAddress}, 60000);
            }));
            // A bare props call of the same client, timed to estimate its own start-up cost within
            // the pairing figure.
            start.push_back(timeMs([&] { phone({QStringLiteral("props"), QStringLiteral("hci0")}); }));
            phone({QStringLiteral("forget"), QStringLiteral("hci0"), PhoneAddress});
            phone({QStringLiteral("forget"), QStringLiteral("hci1"), PcAddress});
        }
        row("pairing (window, no prompt)", median(ours), "Device1.Pair, bare client", median(peer));
        // For example a bare pairing of 900 ms with a 300 ms start leaves 600 ms; our 480 ms then
        // gives ratio 0.80.
        std::printf("  (the bare client's figure includes its own start, %.1f ms: a python3-dbus call;\n"
                    "   without it %.1f ms, ratio %.2f)\n",
            median(start), median(peer) - median(start),
            median(peer) > median(start) ? median(ours) / (median(peer) - median(start)) : 0.0);
    }

    // Tethering over RFCOMM: 1 KiB texts to the handler vs a raw RFCOMM socket pair
    for (const char* hci : {"hci1", "hci2"})
        phone({QStringLiteral("discoverable"), QLatin1String(hci), QStringLiteral("off")});
    // Both sides forget the earlier bond; then, with the window discoverable through its slider
    // and the desktop agent confirming, the phone pairs with the PC once for all tethering rounds.
    phone({QStringLiteral("forget"), QStringLiteral("hci1"), PcAddress});
    phone({QStringLiteral("forget"), QStringLiteral("hci0"), PhoneAddress});
    {
        Agent desktop;
        desktop.start(Agent::Answer::Yes, Agent::Role::Default);
        userSets(w->Slider1, ssOn);
        phone({QStringLiteral("pair"), QStringLiteral("hci1"), PcAddress}, 60000);
    }
    const int count = 2000;
    const int size = 1024;
    std::vector<double> ratios;
    double lastOurs = 0, lastRaw = 0;
    // Three rounds, each with a fresh client and an empty Memo1, so the line count starts from
    // zero.
    for (int round = 0; round < 3; ++round) {
        w->Memo1->clear();
        RemoteClient client(RemoteClient::options(QStringLiteral("TorvaneClient")));
        bool ready = false;
        // Up to three connection attempts, each waiting up to 15 s for the client to be ready or
        // to report why it closed.
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            if (client.connectRfcomm(PcText, PhoneAddress)) {
                QElapsedTimer t;
                t.start();
                while (!client.isReady() && client.closedReason().isEmpty() && t.elapsed() < 15000)
                    QTest::qWait(20);
                ready = client.isReady();
            }
        }
        if (!ready) {
            std::printf("tethering: the phone could not connect\n");
            break;
        }
        const QString text(size, QLatin1Char('t'));
        QElapsedTimer t;
        t.start();
        client.sendMany(count, [&](int) { return text; });
        // One text per line, so the run is done when Memo1 holds count blocks; 2000 × 1024 bytes
        // in 4 s gives 0.51 MB/s.
        while (w->Memo1->document()->blockCount() < count && t.elapsed() < 120000)
            QTest::qWait(5);
        const double rate = double(count) * size / 1e6 / (double(t.nsecsElapsed()) / 1e9);
        client.close();
        QTest::qWait(500);
        const double raw = rawRfcomm(count, size);
        lastOurs = rate;
        lastRaw = raw;
        // A round whose raw transfer gave no figure adds no ratio.
        if (raw > 0)
            ratios.push_back(rate / raw);
        std::printf(
            "tethering round %d: %d x 1 KiB into Memo1 %.2f MB/s, raw RFCOMM %.2f MB/s\n", round + 1, count, rate, raw);
    }
    // The rates shown are the last round's, while the ratio is the median over the rounds that had
    // a raw figure.
    if (!ratios.empty())
        std::printf("%-34s %9.2f MB/s %-26s %9.2f MB/s ratio %.2f (median of %zu)\n", "tethering 1 KiB texts", lastOurs,
            "raw RFCOMM socket pair", lastRaw, median(ratios), ratios.size());
    // The spy kept every box from blocking; their count and texts show what the window reported
    // during the run.
    std::printf("\nmessage boxes during the bench: %d\n", boxes.count());
    for (const QString& text : boxes.texts())
        std::printf("  box: %s\n", qPrintable(text));
    return 0;
}
