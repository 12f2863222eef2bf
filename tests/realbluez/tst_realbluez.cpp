// The window against the kernel's Bluetooth stack and BlueZ's own bluetoothd, in the
// test VM (tools/vm/realbluez-vm.sh; `ctest -L realbluez` boots one VM per group of
// test functions). hci0 is the PC, hci1 the phone, hci2 a second phone; the phone's
// pairing dialog is an agent of the test (phone.py), the phone's tethering client the
// real client library or sarnavel-companion on hci1. Outside the VM every test fails with the reason.
#include "Controls.h"
#include "LinePhone.h"
#include "MessageBoxSpy.h"
#include "RealStack.h"
#include "RemoteClient.h"
#include "SaveDialogAnswer.h"
#include "TAdvSmoothSlider.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TetheringControl.h"
#include "TetheringProtocol.h"
#include "TfmVelkor.h"
#include "wclBluetooth.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTreeWidgetItem>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

using namespace realstack;
using vcl::MessageBoxSpy;

namespace {
// Sub-items of a radio row and of a device row.
enum { ApiCell = 0, ConnectableCell = 1, DiscoverableCell = 2, RadioNameCell = 3 };
enum { ClassCell = 0, NameCell = 1, PairedCell = 2 };

const QString PhoneOnPc = QStringLiteral("/org/bluez/hci0/dev_00_AA_01_01_00_01");
const QString SecondPhoneOnPc = QStringLiteral("/org/bluez/hci0/dev_00_AA_01_02_00_02");
const QString PcOnPhone = QStringLiteral("/org/bluez/hci1/dev_00_AA_01_00_00_00");
// A search lasts 15 x 1.28 s; the VM runs under software emulation.
constexpr int SearchWaitMs = 60000;

std::unique_ptr<TfmVelkor> makeWindow()
{
    auto w = std::make_unique<TfmVelkor>();
    w->wclAPI->Load();
    return w;
}

QString yesNo(bool b)
{
    return b ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString radioCell(TfmVelkor* w, int sub)
{
    return TListView::SubItem(w->lvRadios->Selected(), sub);
}

// The user switches a slider with the keyboard: Home is On, End is Off.
void userSets(TAdvSmoothSlider* slider, TAdvSmoothSliderState state)
{
    QTest::keyClick(slider, state == ssOn ? Qt::Key_Home : Qt::Key_End);
}

// A phone that never paired reaches the PC only while it is discoverable: BlueZ 5.66
// keeps the kernel's "connectable" off and pages in only bonded devices otherwise.
void makeReachable(TfmVelkor* w)
{
    w->EnumBLDevice();
    userSets(w->Slider1, ssOn);
}

bool bonded(const QString& adapter, const QString& address);

bool search(TfmVelkor* w)
{
    QSignalSpy done(w->wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryComplete);
    w->DiscoverBtn2->click();
    return done.wait(SearchWaitMs);
}

QTreeWidgetItem* rowOf(TfmVelkor* w, const QString& caption)
{
    for (int i = 0; i < w->lvDevices2->RowCount(); ++i)
        if (TListView::Caption(w->lvDevices2->Row(i)) == caption)
            return w->lvDevices2->Row(i);
    return nullptr;
}

bool bonded(const QString& adapter, const QString& address)
{
    const auto p = properties(adapter, address);
    return p.value(QStringLiteral("Paired")) == QLatin1String("yes")
        && p.value(QStringLiteral("Bonded")) == QLatin1String("yes");
}

// The library's texts a failed pairing may show.
const QStringList PairingFailures {QStringLiteral("Authentication failed."),
    QStringLiteral("Operation was cancelled by user."), QStringLiteral("Access denied."), QStringLiteral("Timeout."),
    QStringLiteral("Bluetooth operation failed."), QStringLiteral("Connection attempt failed.")};
// A raw RFCOMM link from the local adapter to address (both "AA:BB:..") on channel,
// as a serial terminal app opens it; -1 (and why) when it does not connect in 20 s.
int rfcommConnect(const QString& local, const QString& remote, int channel, QString* why)
{
    struct SockaddrRc {
        sa_family_t family;
        quint8 address[6]; // least significant byte first
        quint8 channel;
    };
    const auto parse = [](const QString& text, quint8* out) {
        const QStringList parts = text.split(QLatin1Char(':'));
        bool ok = parts.size() == 6;
        for (int i = 0; ok && i < 6; ++i)
            out[5 - i] = quint8(parts[i].toUInt(&ok, 16));
        return ok;
    };
    constexpr int AfBluetooth = 31;
    constexpr int BtProtoRfcomm = 3;
    SockaddrRc from {AfBluetooth, {}, 0};
    SockaddrRc to {AfBluetooth, {}, quint8(channel)};
    if (!parse(local, from.address) || !parse(remote, to.address)) {
        *why = QStringLiteral("bad address");
        return -1;
    }
    const int fd = ::socket(AfBluetooth, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, BtProtoRfcomm);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    pollfd p {fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::poll(&p, 1, 20000) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        *why = soError ? QString::fromLocal8Bit(std::strerror(soError)) : QStringLiteral("no answer in 20 s");
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The phone's SDP search for the Serial Port service on the PC: the record's service
// name and RFCOMM channel as sdptool prints them (empty when there is none).
std::pair<QString, int> serialPortRecord(const QString& adapter)
{
    const Result r = run(QStringLiteral("sdptool"),
        {QStringLiteral("-i"), adapter, QStringLiteral("search"), QStringLiteral("--bdaddr"), PcAddress,
            QStringLiteral("SP")},
        40000);
    qInfo().noquote() << "sdptool:" << r.out << r.err;
    QString name;
    int channel = -1;
    for (const QString& line : r.out.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Service Name:")))
            name = t.mid(13).trimmed();
        if (t.startsWith(QLatin1String("Channel:")) && name == QLatin1String("Sarnavel Server"))
            channel = t.mid(8).trimmed().toInt();
    }
    return {name, channel};
}
} // namespace

class TestRealBluez : public QObject {
    Q_OBJECT
private:
    // The radio and device tests share one window, as a user's session would.
    std::unique_ptr<TfmVelkor> m_window;

    TfmVelkor* window()
    {
        if (!m_window)
            m_window = makeWindow();
        return m_window.get();
    }

    // A phone client on hci1, ready (tethering-paired with the empty password).
    // One phone has one RFCOMM link to a server channel (a second gets EBUSY). BlueZ
    // 5.66 may drop the very first RFCOMM connection of a device it has no object for
    // yet ("create_conn() ... device not found": the connection raced the kernel's
    // "device connected" event), so a phone tries again, as a phone app would.
    static std::unique_ptr<RemoteClient> phoneClient(const QString& local = PhoneAddress)
    {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto c = std::make_unique<RemoteClient>(RemoteClient::options(QStringLiteral("TorvaneClient")));
            QString error;
            if (!c->connectRfcomm(PcText, local, &error)) {
                qWarning() << "RFCOMM connect, attempt" << attempt << ":" << error;
                QTest::qWait(1000);
                continue;
            }
            QElapsedTimer t;
            t.start();
            while (!c->isReady() && c->closedReason().isEmpty() && t.elapsed() < 15000)
                QTest::qWait(50);
            if (c->isReady())
                return c;
            qWarning() << "link closed before the server answered, attempt" << attempt << ":" << c->closedReason();
        }
        return nullptr;
    }

    // The phone bonded with the PC, paired from the phone with the desktop's agent
    // confirming, as a user does before the first use. A phone that connects unbonded
    // gets a temporary key that the PC may keep while the phone forgets it; its next
    // connection then fails with EACCES (seen on 5.66 with btvirt).
    static bool bondPhone(const QString& adapter, const QString& address)
    {
        if (bonded(QStringLiteral("hci0"), address) && bonded(adapter, PcAddress))
            return true;
        phone({QStringLiteral("forget"), QStringLiteral("hci0"), address});
        phone({QStringLiteral("forget"), adapter, PcAddress});
        Agent desktop;
        if (!desktop.start(Agent::Answer::Yes, Agent::Role::Default))
            return false;
        const Result r = phone({QStringLiteral("pair"), adapter, PcAddress}, 60000);
        if (r.out != QLatin1String("ok"))
            qWarning() << "pairing" << adapter << "with the PC:" << r.out << r.err;
        return r.out == QLatin1String("ok") && bonded(QStringLiteral("hci0"), address);
    }

    // A window whose tethering server is registered, the PC reachable and the phone
    // on hci1 bonded with it; null when any of that failed (the warning says which).
    static std::unique_ptr<TfmVelkor> serverWindow()
    {
        auto w = makeWindow();
        QElapsedTimer t;
        t.start();
        while (!w->TManager1->isBluetoothReady() && t.elapsed() < 10000)
            QTest::qWait(50);
        if (!w->TManager1->isBluetoothReady()) {
            qWarning() << "the tethering server did not register with BlueZ";
            return nullptr;
        }
        makeReachable(w.get());
        if (!bondPhone(QStringLiteral("hci1"), PhoneAddress))
            return nullptr;
        return w;
    }

    // The links of earlier tests are gone (btvirt's emulator drops a second link to a
    // controller that still has one). A link BlueZ keeps up after a refused or ended
    // connection (its service discovery of a new device) is ended after 5 s.
    static bool phonesDisconnected()
    {
        QElapsedTimer t;
        t.start();
        bool asked = false;
        while (t.elapsed() < 25000) {
            bool any = false;
            for (const QString& address : {PhoneAddress, SecondPhoneAddress}) {
                if (properties(QStringLiteral("hci0"), address).value(QStringLiteral("Connected")) != "yes")
                    continue;
                any = true;
                if (!asked && t.elapsed() > 5000)
                    phone({QStringLiteral("disconnect"), QStringLiteral("hci0"), address});
            }
            if (!any)
                return true;
            asked = asked || t.elapsed() > 5000;
            QTest::qWait(250);
        }
        return false;
    }

    // BlueZ forgets a device it found but did not pair TemporaryTimeout (30 s) after it
    // last saw it, and at once when a refused pairing's link drops. A user who waits
    // longer searches again; so does the test (the emulated VM is slow). Returns the
    // phone's row, selected.
    QTreeWidgetItem* rowOfKnownPhone(TfmVelkor* w)
    {
        if (properties(QStringLiteral("hci0"), PhoneAddress).isEmpty()) {
            qInfo() << "BlueZ forgot the phone; searching again";
            QSignalSpy done(w->wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryComplete);
            w->DiscoverBtn2->click();
            if (!done.wait(SearchWaitMs))
                return nullptr;
        }
        QTreeWidgetItem* row = rowOf(w, PhoneText);
        if (row)
            w->lvDevices2->SetSelected(row);
        return row;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString why = notInVm();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
        QCOMPARE(phone({QStringLiteral("alias"), QStringLiteral("hci1"), PhoneName}).exitCode, 0);
    }
    void cleanupTestCase() { m_window.reset(); }
    // A test that failed half-way may have left bluetoothd stopped or a link up.
    void init()
    {
        if (properties(QStringLiteral("hci0")).isEmpty()
            && QFileInfo::exists(QStringLiteral("/sys/class/bluetooth/hci0")))
            QVERIFY(startBluetoothd());
        QVERIFY(phonesDisconnected());
    }

    // --- Local radio -------------------------------------------------------------

    void radioListShowsTheController()
    {
        TfmVelkor* w = window();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(w->lvRadios->RowCount(), 1); // one radio: the first adapter
        QCOMPARE(TListView::Caption(w->lvRadios->Selected()), PcText);
        const auto hci0 = properties(QStringLiteral("hci0"));
        QCOMPARE(radioCell(w, ApiCell), QStringLiteral("BlueZ"));
        // BlueZ 5.66 has no Adapter1.Connectable: connectable is Powered there
        QVERIFY(!hci0.contains(QStringLiteral("Connectable")));
        QCOMPARE(radioCell(w, ConnectableCell), yesNo(hci0.value(QStringLiteral("Powered")) == "yes"));
        QCOMPARE(radioCell(w, DiscoverableCell), yesNo(hci0.value(QStringLiteral("Discoverable")) == "yes"));
        QCOMPARE(radioCell(w, RadioNameCell), hci0.value(QStringLiteral("Alias")));
        QVERIFY(!radioCell(w, RadioNameCell).isEmpty());
    }

    void switchesChangeTheController()
    {
        TfmVelkor* w = window();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        userSets(w->Slider1, ssOn);
        QVERIFY(currentSettings(0).contains(QStringLiteral("discoverable")));
        QCOMPARE(properties(QStringLiteral("hci0")).value(QStringLiteral("DiscoverableTimeout")), QStringLiteral("0"));
        QCOMPARE(radioCell(w, DiscoverableCell), QStringLiteral("Yes"));
        QTest::qWait(3000); // stays on: no timeout is running
        QVERIFY(currentSettings(0).contains(QStringLiteral("discoverable")));

        userSets(w->Slider1, ssOff);
        QVERIFY(!currentSettings(0).contains(QStringLiteral("discoverable")));
        QCOMPARE(radioCell(w, DiscoverableCell), QStringLiteral("No"));

        // connectable off = powered off on 5.66
        userSets(w->Slider2, ssOff);
        QVERIFY(!currentSettings(0).contains(QStringLiteral("powered")));
        QCOMPARE(properties(QStringLiteral("hci0")).value(QStringLiteral("Powered")), QStringLiteral("no"));
        QCOMPARE(radioCell(w, ConnectableCell), QStringLiteral("No"));
        userSets(w->Slider2, ssOn);
        // Powered again. BlueZ 5.66 does not switch the kernel's "connectable" setting
        // on with it: the controller then takes connections from bonded devices (the
        // kernel's accept list) and, while discoverable, from any device.
        QVERIFY(currentSettings(0).contains(QStringLiteral("powered")));
        QCOMPARE(radioCell(w, ConnectableCell), QStringLiteral("Yes"));
        QCOMPARE(boxes.texts(), QStringList());
    }

    // --- Device search -----------------------------------------------------------

    void searchWithNothingDiscoverable()
    {
        QCOMPARE(phone({QStringLiteral("discoverable"), QStringLiteral("hci1"), QStringLiteral("off")}).exitCode, 0);
        TfmVelkor* w = window();
        MessageBoxSpy boxes;
        QVERIFY(search(w));
        QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Nothing found")});
        QCOMPARE(w->lvDevices2->RowCount(), 0);
    }

    void searchFindsThePhone()
    {
        QCOMPARE(phone({QStringLiteral("discoverable"), QStringLiteral("hci1"), QStringLiteral("on")}).exitCode, 0);
        TfmVelkor* w = window();
        MessageBoxSpy boxes;
        QSignalSpy started(w->wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryStarted);
        QSignalSpy done(w->wclBluetoothDiscovery, &TwclBluetoothDiscovery::OnDiscoveryComplete);
        w->DiscoverBtn2->click();
        QVERIFY(started.wait(10000));
        w->DiscoverBtn2->click(); // a second search while one runs
        QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Discovering operation is active.")});
        QVERIFY(done.wait(SearchWaitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(boxes.count(), 1);

        QTreeWidgetItem* row = rowOf(w, PhoneText);
        QVERIFY2(row, qPrintable(QStringLiteral("rows: %1").arg(w->lvDevices2->RowCount())));
        const auto seen = properties(QStringLiteral("hci0"), PhoneAddress);
        // btvirt's controllers have class 0, which BlueZ leaves out
        QCOMPARE(TListView::SubItem(row, ClassCell), seen.value(QStringLiteral("Class"), QStringLiteral("0")));
        QCOMPARE(TListView::SubItem(row, NameCell), PhoneName);
        QCOMPARE(TListView::SubItem(row, PairedCell), QStringLiteral("NO"));
    }

    // --- Pairing from the window ---------------------------------------------------

    void pairingFromTheWindow()
    {
        TfmVelkor* w = window();
        QVERIFY2(rowOf(w, PhoneText), "searchFindsThePhone runs first");
        QTreeWidgetItem* row = nullptr;

        // the phone's user refuses: the library's text, nothing bonded
        {
            Agent phoneUser;
            QVERIFY(phoneUser.start(Agent::Answer::No, Agent::Role::Default));
            row = rowOfKnownPhone(w);
            QVERIFY(row);
            MessageBoxSpy boxes;
            w->PairBtn->click();
            QCOMPARE(boxes.count(), 1);
            QVERIFY2(PairingFailures.contains(boxes.texts().constFirst()), qPrintable(boxes.texts().constFirst()));
            qInfo() << "phone refused:" << boxes.texts().constFirst() << phoneUser.calls();
            QVERIFY(!bonded(QStringLiteral("hci0"), PhoneAddress));
        }
        // A refused pairing leaves the device a temporary one: BlueZ forgets it as soon as
        // the link drops (the window then truthfully says "Bluetooth device not found.").
        QTRY_VERIFY_WITH_TIMEOUT(
            properties(QStringLiteral("hci0"), PhoneAddress).value(QStringLiteral("Connected")) != "yes", 20000);
        // the phone's user confirms: no prompt of ours, no box, both sides bonded
        {
            Agent phoneUser;
            QVERIFY(phoneUser.start(Agent::Answer::Yes, Agent::Role::Default));
            row = rowOfKnownPhone(w);
            QVERIFY(row);
            MessageBoxSpy boxes;
            QElapsedTimer t;
            t.start();
            w->PairBtn->click();
            qInfo() << "pairing took" << t.elapsed() << "ms";
            QCOMPARE(boxes.texts(), QStringList());
            QVERIFY(bonded(QStringLiteral("hci0"), PhoneAddress));
            QVERIFY(bonded(QStringLiteral("hci1"), PcAddress));
            QVERIFY2(phoneUser.calls().contains(QStringLiteral("RequestConfirmation %1 0").arg(PcOnPhone)),
                qPrintable(phoneUser.calls().join(QLatin1Char('|'))));
            // the list keeps what the search found
            QCOMPARE(TListView::SubItem(row, PairedCell), QStringLiteral("NO"));

            w->PairBtn->click();
            QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Device is already paired.")});
        }
        // unpair removes the bond on the PC
        MessageBoxSpy boxes;
        w->UnPairBtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        QVERIFY(!bonded(QStringLiteral("hci0"), PhoneAddress));
        phone({QStringLiteral("forget"), QStringLiteral("hci1"), PcAddress});
    }

    // --- Pairing started by the phone ----------------------------------------------

    // The window is open; the desktop's agent registered without asking to be the
    // default (the first agent registered then is BlueZ's default). The pairing a
    // phone starts must reach that agent, not be refused by ours. The second phone
    // does it: btvirt keeps stale authentication state between pairings started from
    // opposite sides, so a fresh controller.
    void pairingStartedByThePhone()
    {
        TfmVelkor* w = window();
        Agent desktop;
        QVERIFY(desktop.start(Agent::Answer::Yes, Agent::Role::NotDefault));
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        userSets(w->Slider1, ssOn); // the PC discoverable
        const Result r = phone({QStringLiteral("pair"), QStringLiteral("hci2"), PcAddress}, 60000);
        QCOMPARE(r.out, QStringLiteral("ok"));
        QVERIFY2(desktop.calls().contains(QStringLiteral("RequestConfirmation %1 0").arg(SecondPhoneOnPc)),
            qPrintable(desktop.calls().join(QLatin1Char('|'))));
        // each side stores its key when its own controller reports it: the phone may be
        // done a moment before the PC
        QTRY_VERIFY_WITH_TIMEOUT(bonded(QStringLiteral("hci0"), SecondPhoneAddress), 10000);
        QCOMPARE(boxes.texts(), QStringList());
        userSets(w->Slider1, ssOff);
    }

    // --- Tethering over RFCOMM -----------------------------------------------------

    void textsBothWaysOverRfcomm()
    {
        auto w = serverWindow();
        QVERIFY(w);
        auto client = phoneClient();
        QVERIFY(client);
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 1, 10000);
        client->sendString(QStringLiteral("hello over RFCOMM"));
        client->sendString(QStringLiteral("zweite Zeile äöü 日本語"));
        QTRY_COMPARE_WITH_TIMEOUT(
            w->Memo1->Text(), QStringLiteral("hello over RFCOMM\nzweite Zeile äöü 日本語"), 10000);
        w->Edit1->setText(QStringLiteral("reply from the PC"));
        MessageBoxSpy boxes;
        w->sendtextbtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(client->receivedTexts(), QStringList {QStringLiteral("reply from the PC")}, 10000);
    }

    void streamOverRfcomm()
    {
        auto w = serverWindow();
        QVERIFY(w);
        auto client = phoneClient();
        QVERIFY(client);
        QByteArray bytes(200 * 1024, Qt::Uninitialized);
        QRandomGenerator gen(7);
        for (char& c : bytes)
            c = char(gen.bounded(256));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("stream.bin"));
        vcl::testing::setNextSaveAnswer(file);
        client->sendStream(bytes);
        client->sendString(QStringLiteral("after the stream"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("after the stream"), 30000);
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == bytes);
    }

    // Two phones, one after the other (btvirt's emulator cannot hold two links on one
    // controller: the second is dropped with "connection timeout", bonded or not; two
    // companions at once are covered by the simulated suite).
    void companionsOneAfterAnother()
    {
        auto w = serverWindow();
        QVERIFY(w);
        {
            auto first = phoneClient(PhoneAddress);
            QVERIFY(first);
            first->sendString(QStringLiteral("from the first"));
            QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("from the first"), 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 0, 20000);
        QVERIFY(phonesDisconnected());
        QVERIFY(bondPhone(QStringLiteral("hci2"), SecondPhoneAddress));
        QVERIFY(phonesDisconnected());
        auto second = phoneClient(SecondPhoneAddress);
        QVERIFY(second);
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 1, 10000);
        second->sendString(QStringLiteral("from the second"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("from the first\nfrom the second"), 10000);
        w->Edit1->setText(QStringLiteral("to the second"));
        MessageBoxSpy boxes;
        w->sendtextbtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(second->receivedTexts(), QStringList {QStringLiteral("to the second")}, 10000);
    }

    // The real command-line companion on the phone, killed while it sends: the
    // window keeps what arrived whole, drops the companion, and serves the next one.
    void companionVanishesMidText()
    {
        auto w = serverWindow();
        QVERIFY(w);
        QProcess companion;
        companion.start(QStringLiteral(SARNAVEL_COMPANION),
            {QStringLiteral("--rfcomm"), PcText, QStringLiteral("--local"), PhoneAddress, QStringLiteral("--linger"),
                QStringLiteral("-1")});
        QVERIFY(companion.waitForStarted(5000));
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 1, 20000);
        companion.write("whole line\n");
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("whole line"), 10000);
        const QByteArray big = QByteArray(60000, 'x') + '\n';
        for (int i = 0; i < 20; ++i)
            companion.write(big);
        QTest::qWait(300);
        companion.kill();
        QVERIFY(companion.waitForFinished(5000));
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 0, 20000);
        const QStringList lines = w->Memo1->Text().split(QLatin1Char('\n'));
        QCOMPARE(lines.constFirst(), QStringLiteral("whole line"));
        for (qsizetype i = 1; i < lines.size(); ++i)
            QCOMPARE(lines[i].size(), 60000); // whole texts only
        qInfo() << "texts that arrived before the kill:" << lines.size() - 1;

        auto next = phoneClient();
        QVERIFY(next);
        next->sendString(QStringLiteral("the next one"));
        QTRY_VERIFY_WITH_TIMEOUT(w->Memo1->Text().endsWith(QStringLiteral("\nthe next one")), 10000);
    }

    // --- Trust ----------------------------------------------------------------------

    // Only a bonded phone gets a byte to the server: a stranger is refused; after the
    // window paired it, it connects; a bonded phone sending garbage is closed by the
    // engine; after unpairing it is refused again.
    void onlyBondedPhonesGetIn()
    {
        TfmVelkor* w = window();
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 10000);
        makeReachable(w);
        auto refused = [&](const char* when) {
            RemoteClient c(RemoteClient::options(QStringLiteral("TorvaneClient")));
            QString error;
            if (c.connectRfcomm(PcText, SecondPhoneAddress, &error)) {
                QElapsedTimer t;
                t.start();
                while (!c.isReady() && c.closedReason().isEmpty() && t.elapsed() < 10000)
                    QTest::qWait(50);
                c.sendString(QStringLiteral("let me in"));
                QTest::qWait(500);
                error = c.closedReason();
            }
            qInfo() << when << "the phone got:" << error;
            const bool out = !c.isReady() && w->Memo1->Text().isEmpty() && w->TManager1->RemoteProfiles().Count() == 0;
            c.close();
            return out;
        };
        QVERIFY(refused("never paired:"));
        const auto stranger = properties(QStringLiteral("hci0"), SecondPhoneAddress);
        qInfo() << "after the stranger's attempt the PC holds: Paired" << stranger.value(QStringLiteral("Paired"))
                << "Bonded" << stranger.value(QStringLiteral("Bonded"));

        // the user pairs the phone from the window
        {
            Agent phoneUser;
            QVERIFY(phoneUser.start(Agent::Answer::Yes, Agent::Role::Default));
            QCOMPARE(phone({QStringLiteral("discoverable"), QStringLiteral("hci2"), QStringLiteral("on")}).exitCode, 0);
            MessageBoxSpy boxes;
            QVERIFY(search(w));
            QTreeWidgetItem* row = rowOf(w, SecondPhoneText);
            QVERIFY(row);
            w->lvDevices2->SetSelected(row);
            w->PairBtn->click();
            QCOMPARE(boxes.texts(), QStringList());
            QVERIFY(bonded(QStringLiteral("hci0"), SecondPhoneAddress));
            phone({QStringLiteral("discoverable"), QStringLiteral("hci2"), QStringLiteral("off")});
        }
        {
            auto client = phoneClient(SecondPhoneAddress);
            QVERIFY(client);
            client->sendString(QStringLiteral("bonded and welcome"));
            QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("bonded and welcome"), 10000);
            // garbage from a bonded phone: the engine closes that link
            client->sendRaw(QByteArray("this is not a frame at all, just bytes"));
            QTRY_VERIFY_WITH_TIMEOUT(!client->closedReason().isEmpty(), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 0, 10000);
        }

        // unpaired on the PC: refused again
        MessageBoxSpy boxes;
        w->UnPairBtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        w->Memo1->clear();
        QVERIFY(refused("after unpairing:"));
    }

    // --- Limits over RFCOMM ------------------------------------------------------------

    // A bonded phone floods a server whose text limit is small (the window's
    // handler, box and warning, without the rest of the window): it is refused with
    // Error 12 and closed, every text it got a receipt for is a line of the box, and
    // the warning shows once. The idle-slot case needs several links to the PC at
    // once, which btvirt's emulator does not hold (companionsOneAfterAnother); it is
    // covered by the simulated suite (tst_tethering_session).
    void floodBeyondTheLimitOverRfcomm()
    {
        {
            auto w = serverWindow(); // the PC reachable, the phone bonded
            QVERIFY(w);
        }
        QVERIFY(phonesDisconnected());
        TTetheringLimits limits;
        limits.textBytes = 256 * 1024;
        TTetheringManager manager(TTetheringTimings {}, limits);
        manager.Text = QStringLiteral("TManager1");
        manager.AllowedAdapters = QStringLiteral("Bluetooth");
        TTetheringAppProfile profile;
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        TMemo memo;
        TEdit edit;
        TSaveDialog dialog;
        TetheringControl control({&manager, &profile, &memo, &edit, &dialog, &memo});
        connect(&profile, &TTetheringAppProfile::OnResourceReceived, &control,
            [&](QObject*, const TRemoteResource& r) { control.receiveResource(r); });
        profile.SetManager(&manager);
        QTRY_VERIFY_WITH_TIMEOUT(manager.isBluetoothReady(), 10000);
        MessageBoxSpy boxes;
        auto client = phoneClient();
        QVERIFY(client);
        // As a phone app does, it waits for the receipts of each burst: a peer still
        // writing when the server closes may see its write fail before it reads the Error.
        const QString text(1000, QLatin1Char('f'));
        for (int sent = 0; sent < 400 && client->closedReason().isEmpty();) {
            for (int i = 0; i < 10; ++i, ++sent)
                client->sendString(text);
            QElapsedTimer t;
            t.start();
            while (client->accepted() < sent && client->closedReason().isEmpty() && t.elapsed() < 10000)
                QTest::qWait(10);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client->closedReason().isEmpty(), 120000);
        QCOMPARE(client->errors().value(0).first, int(tethering::ErrorCode::NoRoom));
        const int taken = client->accepted();
        qInfo() << "texts taken before the refusal:" << taken << "; the phone got:" << client->errors().value(0).second;
        QVERIFY(taken > 100 && taken < 400);
        QTRY_COMPARE_WITH_TIMEOUT(memo.document()->blockCount(), taken, 20000);
        QVERIFY(memo.Text().split(QLatin1Char('\n')).count(text) == taken);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 10000);
        QCOMPARE(boxes.messages().first().type, vcl::MsgType::Warning);
    }

    // --- Line peers: a phone's Bluetooth serial terminal ----------------------------

    // What a serial terminal app does: find "Serial Port" over SDP, connect over
    // RFCOMM, send lines; BlueZ 5.66 may drop a device's very first RFCOMM link, so
    // it tries again. Returns the phone's end once the window lists the line peer.
    static std::unique_ptr<LinePhone> serialTerminal(TfmVelkor* w, const QString& local, int channel)
    {
        const int before = w->TManager1->RemoteProfiles().Count();
        for (int attempt = 1; attempt <= 3; ++attempt) {
            QString why;
            auto p = std::make_unique<LinePhone>(rfcommConnect(local, PcAddress, channel, &why));
            if (!p->isOpen()) {
                qWarning() << "RFCOMM connect, attempt" << attempt << ":" << why;
                QTest::qWait(1000);
                continue;
            }
            if (QTest::qWaitFor([&] { return w->TManager1->RemoteProfiles().Count() == before + 1; }, 10000))
                return p;
            qWarning() << "line peer not listed, attempt" << attempt;
        }
        return nullptr;
    }

    void linePeerOverSerialPort()
    {
        TfmVelkor* w = window();
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 10000);
        makeReachable(w);

        // A never-paired phone on hci2: refused, its text never reaches the box.
        {
            QString why;
            LinePhone stranger(rfcommConnect(SecondPhoneAddress, PcAddress, 12, &why));
            QByteArray left;
            if (stranger.isOpen()) {
                stranger.write("let me in\r\n");
                QVERIFY(stranger.waitClosed(15000, &left));
            }
            qInfo() << "never paired: connected" << stranger.isOpen() << why << left;
            QTest::qWait(500);
            QCOMPARE(w->Memo1->Text(), QString());
            QCOMPARE(w->TManager1->RemoteProfiles().Count(), 0);
        }
        QVERIFY(phonesDisconnected());

        // The phone on hci1 bonded by the window's Pair button.
        {
            Agent phoneUser;
            QVERIFY(phoneUser.start(Agent::Answer::Yes, Agent::Role::Default));
            QCOMPARE(phone({QStringLiteral("discoverable"), QStringLiteral("hci1"), QStringLiteral("on")}).exitCode, 0);
            MessageBoxSpy boxes;
            QVERIFY(search(w));
            QTreeWidgetItem* row = rowOf(w, PhoneText);
            QVERIFY(row);
            w->lvDevices2->SetSelected(row);
            w->PairBtn->click();
            QCOMPARE(boxes.texts(), QStringList());
            QVERIFY(bonded(QStringLiteral("hci0"), PhoneAddress));
            QTRY_VERIFY_WITH_TIMEOUT(bonded(QStringLiteral("hci1"), PcAddress), 10000);
            phone({QStringLiteral("discoverable"), QStringLiteral("hci1"), QStringLiteral("off")});
        }
        QVERIFY(phonesDisconnected());

        const auto [name, channel] = serialPortRecord(QStringLiteral("hci1"));
        QCOMPARE(name, QStringLiteral("Sarnavel Server"));
        QCOMPARE(channel, 12);
        QVERIFY(phonesDisconnected());
        auto terminal = serialTerminal(w, PhoneAddress, channel);
        QVERIFY(terminal);
        QCOMPARE(w->TManager1->RemoteProfiles().Items(0).ProfileText, QStringLiteral("TorvaneClient"));

        const QByteArray split = QStringLiteral("分割された行").toUtf8(); // 3 bytes a character
        QVERIFY(terminal->write("ended by CR LF\r\n"));
        QVERIFY(terminal->write(QStringLiteral("日本語の行、LFで終わる").toUtf8() + "\n"));
        QVERIFY(terminal->write("ended by CR\r"));
        QVERIFY(terminal->write(split.left(4))); // the second character cut after its first byte
        QTest::qWait(500);
        QVERIFY(terminal->write(split.mid(4) + "\r\n"));
        const QStringList lines {QStringLiteral("ended by CR LF"), QStringLiteral("日本語の行、LFで終わる"),
            QStringLiteral("ended by CR"), QStringLiteral("分割された行")};
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), lines.join(QLatin1Char('\n')), 10000);

        // A line typed in the window reaches the phone ended by CR LF.
        w->Edit1->setText(QStringLiteral("reply from the PC 返信"));
        MessageBoxSpy boxes;
        w->sendtextbtn->click();
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(terminal->readUntil("\r\n", 10000), QStringLiteral("reply from the PC 返信\r\n").toUtf8());

        // The link dropped mid-line: the part that came is shown.
        QVERIFY(terminal->write("half a li"));
        QTest::qWait(500);
        terminal->close();
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 0, 20000);
        QCOMPARE(w->Memo1->Text(), (lines + QStringList {QStringLiteral("half a li")}).join(QLatin1Char('\n')));

        // BlueZ restarted: the record is back.
        QVERIFY(phonesDisconnected());
        QVERIFY(stopBluetoothd());
        QVERIFY(startBluetoothd());
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(serialPortRecord(QStringLiteral("hci1")).second, 12, 60000);
    }

    // --- Faults --------------------------------------------------------------------

    void windowComesUpWithoutBluetoothd()
    {
        // The same window with bluetoothd, as the yardstick of this (emulated, shared) machine.
        QElapsedTimer t;
        t.start();
        makeWindow();
        const qint64 withBluez = t.elapsed();
        QVERIFY(stopBluetoothd());
        {
            t.start();
            auto w = makeWindow();
            qInfo() << "window without bluetoothd in" << t.elapsed() << "ms, with it in" << withBluez << "ms";
            // Without BlueZ its bus activation is tried and fails: bounded by the library's
            // 3 s and the tethering server's 2 s, never the bus's 25 s default.
            QVERIFY2(t.elapsed() < withBluez + 3000 + 2000 + 2000, qPrintable(QString::number(t.elapsed())));
            QVERIFY(!w->TManager1->isBluetoothReady());
            MessageBoxSpy boxes;
            w->EnumBLDevice();
            QCOMPARE(w->lvRadios->RowCount(), 0);
            QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Specified transport is not available.")});
            // bluetoothd comes: the tethering server registers its profile then. (The
            // library of this window stays unloaded; the desktop makes the PC
            // discoverable.)
            QVERIFY(startBluetoothd());
            QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 20000);
            QCOMPARE(phone({QStringLiteral("discoverable"), QStringLiteral("hci0"), QStringLiteral("on")}).exitCode, 0);
            QVERIFY(bondPhone(QStringLiteral("hci1"), PhoneAddress));
            auto client = phoneClient();
            QVERIFY(client);
            client->sendString(QStringLiteral("served after all"));
            QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("served after all"), 10000);
        }
    }

    void bluetoothdRestartedWhileOpen()
    {
        auto w = makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 10000);
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        QCOMPARE(TListView::Caption(w->lvRadios->Selected()), PcText);
        QVERIFY(stopBluetoothd());
        QVERIFY(startBluetoothd());
        // the next operation works: the list, the switches and the server
        boxes.clear();
        w->EnumBLDevice();
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(TListView::Caption(w->lvRadios->Selected()), PcText);
        userSets(w->Slider1, ssOn);
        QVERIFY(currentSettings(0).contains(QStringLiteral("discoverable")));
        QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 20000);
        QVERIFY(bondPhone(QStringLiteral("hci1"), PhoneAddress)); // bonds outlive the restart
        auto client = phoneClient();
        QVERIFY(client);
        client->sendString(QStringLiteral("after the restart"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("after the restart"), 10000);
        QCOMPARE(boxes.texts(), QStringList());
    }

    // Both controllers vanish (btvirt ends, as a dongle pulled out): errors, no crash.
    void controllersRemoved()
    {
        auto w = makeWindow();
        MessageBoxSpy boxes;
        w->EnumBLDevice();
        QCOMPARE(TListView::Caption(w->lvRadios->Selected()), PcText);
        QVERIFY(removeControllers());
        QTest::qWait(1000);
        boxes.clear();
        w->EnumBLDevice();
        QCOMPARE(w->lvRadios->RowCount(), 0);
        qInfo() << "radio list without controllers:" << boxes.texts();
        boxes.clear();
        w->DiscoverBtn2->click();
        QVERIFY(boxes.texts().contains(QStringLiteral("No Bluetooth API was found.")));
        boxes.clear();
        userSets(w->Slider1, ssOff); // still enabled from the fill: the working radio is asked for
        QVERIFY(boxes.texts().contains(QStringLiteral("No Bluetooth API was found.")));
    }
};

QTEST_MAIN(TestRealBluez)
#include "tst_realbluez.moc"
