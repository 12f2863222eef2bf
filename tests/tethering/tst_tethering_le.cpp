// The text link over Bluetooth LE end to end: the simulated BlueZ plays phones
// that write to RX and subscribe to TX of the UART service the window's
// tethering server registers.
#include "Controls.h"
#include "LeUartService.h"
#include "LinkContract.h"
#include "MessageBoxSpy.h"
#include "RefusalLog.h"
#include "RemoteClient.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TetheringBluez.h"
#include "TetheringLog.h"
#include "TetheringProtocol.h"
#include "TfmVelkor.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <chrono>

using vcl::MessageBoxSpy;

namespace {
// Every adapter path in these tests goes through this name, so the GATT application is expected on
// this adapter's object path.
const QString Hci0 = TetheringBluez::Hci0;
const QByteArray CrLf = QByteArrayLiteral("\r\n");

// Counts the refused-write lines of the LE service, which logs on its own thread.
std::atomic<int> refusalLines {0};
// Kept so the counter can pass each message on to the handler it replaced, and so the scope guard
// in the stranger test can put that handler back.
QtMessageHandler previousHandler = nullptr;
void countRefusalLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Only lines starting with this prefix are counted; any other message still reaches the
    // previous handler unchanged.
    if (text.startsWith(QLatin1String("LE: refused")))
        ++refusalLines;
    if (previousHandler)
        previousHandler(type, context, text);
}

// One entry of the simulated BlueZ's list of GATT applications or advertisements. `properties`
// stays empty for applications because only the advertisement reply carries a property map.
struct Registration {
    QString sender;
    QString adapter;
    QString path;
    QVariantMap properties;
};
} // namespace

class TestTetheringLe : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TetheringBluez> m_bluez;
    // Counts every phone made in the whole run, so each phone gets a new address even after
    // earlier tests have torn their windows down.
    int m_nextPhone = 0;

    QDBusMessage mock(const QString& method, const QVariantList& args = {}) { return m_bluez->mock(method, args); }

    // A phone BlueZ knows; bonded or not, its LE link authenticated (a person
    // confirmed the code) or not.
    QString phone(bool bonded, bool authenticated = true, int mtu = 23)
    {
        // The counter is written as two hex digits, so the 3rd phone is 20:00:00:00:00:03 and the
        // 10th is 20:00:00:00:00:0a.
        const QString address = QStringLiteral("20:00:00:00:00:%1").arg(++m_nextPhone, 2, 16, QLatin1Char('0'));
        const QString path = m_bluez->addDevice(Hci0, address,
            {{QStringLiteral("Name"), QStringLiteral("Phone %1").arg(m_nextPhone)}, {QStringLiteral("Paired"), bonded},
                {QStringLiteral("Bonded"), bonded}, {QStringLiteral("Connected"), true}});
        // Sets the LE link after the device exists, since the link state is given by device path;
        // the MTU is sent as a 16-bit value.
        mock(QStringLiteral("SetLeLink"),
            {QVariant::fromValue(QDBusObjectPath(path)), authenticated, QVariant::fromValue(quint16(mtu))});
        return path;
    }

    QString write(const QString& device, const QByteArray& value, const QString& kind = QStringLiteral("command"))
    {
        const QDBusMessage r
            = mock(QStringLiteral("LeWrite"), {QVariant::fromValue(QDBusObjectPath(device)), value, kind});
        // The tests compare the result with an empty string for an accepted write and with a BlueZ
        // error name for a refused one, so one string covers both outcomes.
        return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).toString() : r.errorName();
    }

    // Writes bytes in pieces of n, as a phone with a small MTU does.
    bool writeInPieces(const QString& device, const QByteArray& bytes, int n)
    {
        // The last piece may be shorter than n. The loop stops at the first refused piece, so
        // later bytes are never sent after a failure.
        for (qsizetype at = 0; at < bytes.size(); at += n) {
            const QString error = write(device, bytes.mid(at, n));
            if (!error.isEmpty()) {
                qWarning() << "write failed:" << error;
                return false;
            }
        }
        return true;
    }

    QString subscribe(const QString& device)
    {
        const QDBusMessage r = mock(QStringLiteral("LeSubscribe"), {QVariant::fromValue(QDBusObjectPath(device))});
        return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).toString() : r.errorName();
    }

    QList<QByteArray> notifications(const QString& device)
    {
        // The tests add the results of repeated calls together (`got +=`), so each call is
        // expected to return only the notifications not fetched before.
        const QDBusMessage r = mock(QStringLiteral("LeNotifications"), {QVariant::fromValue(QDBusObjectPath(device))});
        QList<QByteArray> out;
        // On an error reply the list stays empty, and the polling callers simply try again.
        if (r.type() == QDBusMessage::ReplyMessage)
            r.arguments().value(0).value<QDBusArgument>() >> out;
        return out;
    }

    QList<Registration> registrations(const QString& method)
    {
        QList<Registration> out;
        const QDBusMessage r = mock(method);
        if (r.type() != QDBusMessage::ReplyMessage)
            return out;
        // Each entry is a struct of sender, adapter path and object path. An advertisement entry
        // also carries a property map, read only for GetAdvertisements.
        const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            Registration reg;
            QDBusObjectPath path;
            arg.beginStructure();
            arg >> reg.sender >> reg.adapter >> path;
            if (method == QLatin1String("GetAdvertisements"))
                arg >> reg.properties;
            arg.endStructure();
            reg.path = path.path();
            out.append(reg);
        }
        arg.endArray();
        return out;
    }
    QList<Registration> applications() { return registrations(QStringLiteral("GetGattApplications")); }
    QList<Registration> advertisements() { return registrations(QStringLiteral("GetAdvertisements")); }
    // The UUIDs of the RFCOMM profiles registered with BlueZ, sorted.
    QStringList profiles()
    {
        QStringList out;
        for (const SimulatedBluez::Profile& p : m_bluez->profiles())
            out.append(p.uuid);
        // Sorted so the comparison with bothProfiles() does not depend on the order of
        // registration.
        out.sort();
        return out;
    }
    static QStringList bothProfiles()
    {
        // Lower-cased so they match the UUIDs as the simulated BlueZ reports them.
        QStringList uuids {QString::fromLatin1(contract::TetheringServiceUuid).toLower(),
            QString::fromLatin1(contract::LineServiceUuid).toLower()};
        uuids.sort();
        return uuids;
    }

    // A window whose UART service BlueZ took.
    std::unique_ptr<TfmVelkor> leWindow()
    {
        auto w = std::make_unique<TfmVelkor>();
        // The window is built first and then polled for up to 5 s. On timeout the null result
        // makes the caller's QVERIFY fail, and the window is destroyed here, which withdraws
        // whatever it had registered.
        if (!QTest::qWaitFor([&] { return applications().size() == 1 && advertisements().size() == 1; }, 5000))
            return nullptr;
        return w;
    }

    static QString memo(TfmVelkor& w) { return w.Memo1->Text(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_bluez = std::make_unique<TetheringBluez>();
        // Every test shares this one simulated BlueZ. Test functions run in declaration order, so
        // the state one test leaves, such as whether hci0 has LE, is what the next one finds.
        QVERIFY2(m_bluez->startTethering(true), qPrintable(m_bluez->lastError()));
    }

    void cleanupTestCase() { m_bluez.reset(); }

    // Runs first, while hci0 has no LE.
    void anAdapterWithoutLeCostsOnlyTheLeWay()
    {
        auto w = std::make_unique<TfmVelkor>();
        QVERIFY(w->TManager1->isBluetoothReady()); // the RFCOMM profile is there
        // Gives a late GATT registration time to show up before the lists are checked as empty.
        QTest::qWait(300);
        QVERIFY(applications().isEmpty());
        QVERIFY(advertisements().isEmpty());
        // No phone has connected yet, so the window has no remote profile.
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 0);

        // The adapter gains LE while the server runs: the service follows.
        QCOMPARE(m_bluez->callMock(QStringLiteral("EnableLe"), {Hci0}).type(), QDBusMessage::ReplyMessage);
        // QTRY_COMPARE polls until the value matches or its default timeout runs out, so this
        // waits for the server to notice the adapter change and register.
        QTRY_COMPARE(applications().size(), 1);
        QTRY_COMPARE(advertisements().size(), 1);
    }

    void serviceAndAdvertisementLiveWithTheServer()
    {
        {
            auto w = leWindow();
            QVERIFY(w);
            // Only one window exists, so the single application is this window's own.
            const Registration app = applications().constFirst();
            QCOMPARE(app.adapter, SimulatedBluez::adapterPath(Hci0));
            const Registration adv = advertisements().constFirst();
            QCOMPARE(adv.properties.value(QStringLiteral("Type")).toString(), QStringLiteral("peripheral"));
            QCOMPARE(adv.properties.value(QStringLiteral("ServiceUUIDs")).toStringList(),
                QStringList {QString::fromLatin1(contract::LeServiceUuid)});
            QCOMPARE(adv.properties.value(QStringLiteral("LocalName")).toString(), QStringLiteral("Sarnavel Server"));

            // Nobody but BlueZ gets an answer from the exported objects.
            for (const auto& [path, iface, method] :
                {std::tuple {app.path, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                     QStringLiteral("GetManagedObjects")},
                    std::tuple {app.path + QStringLiteral("/service0/rx"),
                        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll")},
                    std::tuple {adv.path, QStringLiteral("org.bluez.LEAdvertisement1"), QStringLiteral("Release")}}) {
                // The call is sent from the test's own bus connection to the window's unique name,
                // so it comes from a sender that is not BlueZ.
                QDBusMessage call = QDBusMessage::createMethodCall(app.sender, path, iface, method);
                // Properties.GetAll needs the interface name as its argument, unlike the other two
                // calls.
                if (method == QLatin1String("GetAll"))
                    call << QStringLiteral("org.bluez.GattCharacteristic1");
                // Blocks for up to 2 s, so a method that never answered would show up as a timeout
                // error instead of AccessDenied.
                const QDBusMessage r = m_bluez->bus().call(call, QDBus::Block, 2000);
                QCOMPARE(r.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
            }
        }
        // Withdrawn at shutdown.
        QVERIFY(applications().isEmpty());
        // The window was destroyed when the inner block closed, so both lists must already be
        // empty, without any polling.
        QVERIFY(advertisements().isEmpty());
    }

    // Every registration comes back with BlueZ: both RFCOMM profiles, the GATT
    // application and the advertisement; the new BlueZ's calls are answered.
    void backAfterBluezRestarts()
    {
        auto w = leWindow();
        QVERIFY(w);
        // Waits for the two RFCOMM profiles too, so the restart below begins with every
        // registration in place.
        QTRY_COMPARE(profiles(), bothProfiles());
        QVERIFY(m_bluez->killBluez());
        QTest::qWait(300); // away for a while, as a crashed daemon is
        QVERIFY(m_bluez->restartBluez());
        // A longer timeout, since the server has to see the new daemon and register everything
        // again.
        QTRY_COMPARE_WITH_TIMEOUT(applications().size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(advertisements().size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(profiles(), bothProfiles(), 5000);
        QTRY_VERIFY(w->TManager1->isBluetoothReady());
        // A new phone, added to the restarted daemon, checks that writes reach the window again
        // end to end.
        const QString p = phone(true);
        QCOMPARE(write(p, QByteArrayLiteral("after the restart\n")), QString());
        QTRY_COMPARE(memo(*w), QStringLiteral("after the restart"));
    }

    void refusedAdvertisingLeavesTheService()
    {
        // Every advertisement registration is refused from here on, so the window starts with the
        // GATT application alone.
        mock(QStringLiteral("SetAdvertisingError"), {QStringLiteral("org.bluez.Error.NotPermitted")});
        auto w = std::make_unique<TfmVelkor>();
        QTRY_COMPARE(applications().size(), 1);
        // Gives a refused advertisement time to appear, or to stay away, before the empty list is
        // checked.
        QTest::qWait(200);
        QVERIFY(advertisements().isEmpty());
        // Cleared again so that later tests, which wait for one advertisement, can register it.
        mock(QStringLiteral("SetAdvertisingError"), {QString()});
        QVERIFY(w->TManager1->isBluetoothReady());
        const QString p = phone(true);
        QCOMPARE(write(p, QByteArrayLiteral("still works\n")), QString());
        QTRY_COMPARE(memo(*w), QStringLiteral("still works"));
    }

    void writesBecomeLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<bool>("drop"); // the phone goes after the last write
        QTest::addColumn<QStringList>("lines");
        // Five characters of three UTF-8 bytes each, 15 bytes in all. left(4) ends one byte into
        // the second character.
        const QByteArray nihongo = QStringLiteral("日本語の行").toUtf8();
        QTest::newRow("LF, CR LF and CR") << QList<QByteArray> {"one\n", "two\r\n",
            "three\r"} << false << QStringList {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        QTest::newRow("CR LF split across writes is one end")
            << QList<QByteArray> {"a\r", "\nb\n"} << false << QStringList {QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("empty lines count")
            << QList<QByteArray> {"\n\r\n\r"} << false << QStringList {QString(), QString(), QString()};
        QTest::newRow("a character split across writes") << QList<QByteArray> {nihongo.left(4), nihongo.mid(4) + "\n"}
                                                         << false << QStringList {QStringLiteral("日本語の行")};
        QTest::newRow("invalid UTF-8 is shown, not dropped")
            << QList<QByteArray> {"bad \xff byte\n"} << false << QStringList {QStringLiteral("bad \uFFFD byte")};
        QTest::newRow("the phone goes mid-line: the part shown") << QList<QByteArray> {
            "whole\npart"} << true << QStringList {QStringLiteral("whole"), QStringLiteral("part")};
        QTest::newRow("nothing after the last end: no extra line")
            << QList<QByteArray> {"x\r\n"} << true << QStringList {QStringLiteral("x")};
    }

    void writesBecomeLines()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, drop);
        QFETCH(QStringList, lines);
        auto w = leWindow();
        QVERIFY(w);
        const QString p = phone(true);
        for (const QByteArray& b : writes)
            QCOMPARE(write(p, b), QString());
        if (drop)
            QVERIFY(
                m_bluez->updateProperty(p, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connected"), false));
        // An empty QTextDocument still has one block, hence the lower bound of 1. Three empty
        // lines joined by '\n' give "\n\n", which is three blocks.
        QTRY_COMPARE(w->Memo1->document()->blockCount(), qMax(1, int(lines.size())));
        // Lines from the phone appear in the memo joined by '\n'. The rows with drop set check
        // that text left after the last line end is shown once the phone disconnects.
        QTRY_COMPARE(memo(*w), lines.join(QLatin1Char('\n')));
    }

    void longLinesInSmallWrites()
    {
        auto w = leWindow();
        QVERIFY(w);
        const QString p = phone(true, true, 517);
        // 2 KiB of mixed-width text in 20-byte writes: characters fall across writes.
        QString two;
        // Each repetition is 12 bytes (3 ASCII plus three 3-byte characters). 170 repetitions make
        // 2040 bytes, so the loop stops at 171, which is 2052 bytes.
        while (two.toUtf8().size() < 2048)
            two += QStringLiteral("abc日本語");
        // 20 is not a multiple of 12, so the pieces cut through characters at changing offsets.
        QVERIFY(writeInPieces(p, two.toUtf8() + "\n", 20));
        // Over the cap: pieces of at most 64 KiB, cut between characters, nothing lost.
        const QString longLine = QString(30000, QChar(0x3042)); // 90 000 bytes
        QVERIFY(writeInPieces(p, longLine.toUtf8() + "\r\n", 512));
        // Three blocks: the 2 KiB line, and the long line shown as two pieces because it is over
        // the cap.
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->document()->blockCount(), 3, 10000);
        const QStringList got = memo(*w).split(QLatin1Char('\n'));
        QCOMPARE(got.value(0), two);
        // The first piece stops at the last whole 3-byte character that fits, so it is one byte
        // short of the cap. That holds when the cap is one more than a multiple of three.
        QCOMPARE(got.value(1).toUtf8().size(), tethering::LineSplitter::DefaultMaxLineBytes - 1);
        // The two pieces together give back the whole line, so the cut drops no byte.
        QCOMPARE(got.value(1) + got.value(2), longLine);
    }

    void onlyBondedPhonesWithAConfirmedKeyGetIn_data()
    {
        QTest::addColumn<bool>("bonded");
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<QString>("error");
        QTest::newRow("bonded, code confirmed") << true << true << QString();
        QTest::newRow("stranger with a confirmed code")
            << false << true << QStringLiteral("org.bluez.Error.NotAuthorized");
        QTest::newRow("just works, even bonded") << true << false << QStringLiteral("org.bluez.Error.NotAuthorized");
        QTest::newRow("stranger, just works") << false << false << QStringLiteral("org.bluez.Error.NotAuthorized");
    }

    void onlyBondedPhonesWithAConfirmedKeyGetIn()
    {
        QFETCH(bool, bonded);
        QFETCH(bool, authenticated);
        QFETCH(QString, error);
        auto w = leWindow();
        QVERIFY(w);
        const QString p = phone(bonded, authenticated);
        // Both write kinds are tried, "request" here and the default "command" on the next line. A
        // refused phone must get the same error from each.
        QCOMPARE(write(p, QByteArrayLiteral("hello\n"), QStringLiteral("request")), error);
        QCOMPARE(write(p, QByteArrayLiteral("again\n")), error);
        const QString sub = subscribe(p);
        if (error.isEmpty()) {
            // The reply name the simulated BlueZ gives an accepted subscription, as also expected
            // in textsAreNotifiedCutToTheMtu.
            QCOMPARE(sub, QStringLiteral("acquire"));
            QTRY_COMPARE(memo(*w), QStringLiteral("hello\nagain"));
            // The accepted phone counts as one remote profile of the window.
            QCOMPARE(w->TManager1->RemoteProfiles().Count(), 1);
            return;
        }
        // Refused by BlueZ (no confirmed key) or by the server (no bond).
        QVERIFY2(
            sub == QLatin1String("org.bluez.Error.NotAuthorized") || sub == QLatin1String("org.bluez.Error.Failed"),
            qPrintable(sub));
        // Gives a wrongly accepted write time to reach the memo before the memo is checked as
        // empty.
        QTest::qWait(200);
        QCOMPARE(memo(*w), QString());
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 0);
    }

    void aStrangerWritingOnIsLoggedOnce()
    {
        // The refusal lines are info messages, so with info logging off the count would be zero
        // and the test could not tell.
        QVERIFY(lcTethering().isInfoEnabled());
        auto w = leWindow();
        QVERIFY(w);
        const QString stranger = phone(false);
        // Reset before the handler is installed, because the service logs on its own thread and
        // the counter is shared.
        refusalLines = 0;
        previousHandler = qInstallMessageHandler(countRefusalLines);
        // Puts the earlier handler back on every exit, including the early return of a failing
        // QCOMPARE.
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previousHandler); });
        for (int i = 0; i < 100; ++i)
            QCOMPARE(
                write(stranger, QByteArrayLiteral("let me in\n")), QStringLiteral("org.bluez.Error.NotAuthorized"));
        // A second stranger still gets its own first line.
        QCOMPARE(write(phone(false), QByteArrayLiteral("me too\n")), QStringLiteral("org.bluez.Error.NotAuthorized"));
        // 101 refusals from two devices, but only the first refusal of each device is logged in
        // full.
        QCOMPARE(refusalLines.load(), 2);
        QCOMPARE(memo(*w), QString());
    }

    // Refusals of devices "a", "b", ... at the given seconds; what each asks to report.
    void refusalsAreSummarised_data()
    {
        QTest::addColumn<QString>("devices");
        QTest::addColumn<QList<int>>("seconds");
        QTest::addColumn<QList<int>>("reports");
        // The interval's tick count, used below as whole seconds from the start.
        const int i = int(tethering::RefusalLog::Interval.count());
        QTest::newRow("first, then quiet") << "aaa" << QList<int> {0, 1, i - 1} << QList<int> {1, 0, 0};
        QTest::newRow("a count once the interval is over")
            << "aaaaa" << QList<int> {0, 1, 2, i, i + 1} << QList<int> {1, 0, 0, 3, 0};
        QTest::newRow("next summary an interval after the last")
            << "aaaa" << QList<int> {0, i, i + 1, 2 * i} << QList<int> {1, 1, 0, 2};
        QTest::newRow("each device on its own") << "abab" << QList<int> {0, 0, 1, i} << QList<int> {1, 1, 0, 1};
    }

    void refusalsAreSummarised()
    {
        QFETCH(QString, devices);
        QFETCH(QList<int>, seconds);
        QFETCH(QList<int>, reports);
        tethering::RefusalLog log;
        const auto start = tethering::RefusalLog::Clock::now();
        for (qsizetype k = 0; k < devices.size(); ++k)
            QCOMPARE(log.note(QString(devices.at(k)), start + std::chrono::seconds(seconds.at(k))), reports.at(k));
    }

    void refusalLogForgetsTheLongestQuietDevice()
    {
        tethering::RefusalLog log;
        const auto start = tethering::RefusalLog::Clock::now();
        for (int k = 0; k < tethering::RefusalLog::MaxDevices; ++k)
            QCOMPARE(log.note(QString::number(k), start + std::chrono::milliseconds(k)), 1);
        QCOMPARE(log.note(QStringLiteral("new"), start + std::chrono::seconds(1)), 1);
        // Refusing "1" again marks it as recently heard, so the next eviction passes it over.
        QCOMPARE(log.note(QStringLiteral("1"), start + std::chrono::seconds(1)), 0); // still known
        QCOMPARE(log.note(QStringLiteral("0"), start + std::chrono::seconds(1)), 1); // forgotten: a first again
    }

    void textsAreNotifiedCutToTheMtu_data()
    {
        QTest::addColumn<int>("mtu");
        QTest::addColumn<QString>("text");
        // 46 characters plus CR LF make 48 bytes. At MTU 23 a notification carries at most 20
        // bytes, so at least three are needed.
        QTest::newRow("23, ASCII") << 23 << QStringLiteral("a line that needs three notifications at least");
        QTest::newRow("23, Japanese") << 23 << QStringLiteral("日本語のテキストを送ります。届きましたか");
        QTest::newRow("185") << 185 << QString(600, QLatin1Char('x'));
        QTest::newRow("517, just over one") << 517 << QString(511, QLatin1Char('y'));
        QTest::newRow("empty text: only the line end") << 23 << QString();
    }

    void textsAreNotifiedCutToTheMtu()
    {
        QFETCH(int, mtu);
        QFETCH(QString, text);
        auto w = leWindow();
        QVERIFY(w);
        const QString p = phone(true, true, mtu);
        // Subscribes before the first write, so no notification can be lost before the
        // subscription is in place.
        QCOMPARE(subscribe(p), QStringLiteral("acquire"));
        // A write is what makes the phone one of the window's remote profiles. The button sends
        // only to a remote profile.
        QCOMPARE(write(p, QByteArrayLiteral("hi\n")), QString());
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 1);
        QCOMPARE(w->TManager1->RemoteProfiles()[0].ProfileText, QStringLiteral("TorvaneClient"));
        w->Edit1->setText(text);
        // Any message box opened by the send would be counted here; none means the send went
        // through without complaint.
        MessageBoxSpy spy;
        w->sendtextbtn->click();
        QCOMPARE(spy.count(), 0);
        QByteArray joined;
        QList<QByteArray> got;
        // Each poll adds the new notifications, joins them all, and stops once the joined length
        // reaches the UTF-8 text plus the two bytes of CR LF.
        QTRY_VERIFY((got += notifications(p), joined = got.join(), joined.size() >= text.toUtf8().size() + 2));
        QCOMPARE(joined, text.toUtf8() + CrLf);
        for (const QByteArray& n : std::as_const(got)) {
            // Three bytes of each ATT packet go to the notification header, so at MTU 23 the value
            // holds at most 20 bytes.
            QVERIFY(n.size() <= mtu - 3);
            // A character cut in two decodes as U+FFFD, which encodes differently, so the round
            // trip would not give back the same bytes.
            QCOMPARE(QString::fromUtf8(n).toUtf8(), n); // no character cut in two
        }
    }

    void severalPhonesAndSendsChoice()
    {
        auto w = leWindow();
        QVERIFY(w);
        // A companion over RFCOMM first, then two phones over LE.
        const QString companionDevice = phone(true);
        // The simulated BlueZ opens an RFCOMM connection to the window's tethering profile. The
        // reply's first argument is handed to the companion client below.
        const QDBusMessage r = mock(QStringLiteral("NewProfileConnection"),
            {QString::fromLatin1(contract::TetheringServiceUuid),
                QVariant::fromValue(QDBusObjectPath(companionDevice))});
        QCOMPARE(r.type(), QDBusMessage::ReplyMessage);
        RemoteClient companion(RemoteClient::options(QStringLiteral("TorvaneClient")));
        QVERIFY(companion.receiveFd(r.arguments().value(0).toString()));
        QTRY_VERIFY(companion.isReady());
        // Only the companion is connected so far, so it is the single remote profile.
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 1);

        const QString a = phone(true, true, 23);
        const QString b = phone(true, true, 100);
        QCOMPARE(write(a, QByteArrayLiteral("from a, ")), QString());
        QCOMPARE(write(b, QByteArrayLiteral("from b\n")), QString());
        QCOMPARE(write(a, QByteArrayLiteral("whole\n")), QString());
        // The phones keep separate partial lines. b's line ends first, and a's two writes join
        // into one line instead of mixing with b's.
        QTRY_COMPARE(memo(*w), QStringLiteral("from b\nfrom a, whole"));
        // The companion plus phones a and b.
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 3);
        QCOMPARE(subscribe(a), QStringLiteral("acquire"));
        QCOMPARE(subscribe(b), QStringLiteral("acquire"));

        // The newest "TorvaneClient" is phone b.
        w->Edit1->setText(QStringLiteral("to the newest"));
        w->sendtextbtn->click();
        QByteArray atB;
        // The send goes to the most recently added "TorvaneClient". The polled notifications are
        // added together until the whole line with its CR LF has arrived.
        QTRY_COMPARE((atB += notifications(b).join(), atB), QByteArrayLiteral("to the newest\r\n"));
        QCOMPARE(companion.received().size(), 0);

        // b goes: a is the newest; when a goes too, the companion.
        QVERIFY(m_bluez->updateProperty(b, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connected"), false));
        // Both the disconnect and the unsubscribe are done, so b can neither take notifications
        // nor count as a remote profile.
        mock(QStringLiteral("LeUnsubscribe"), {QVariant::fromValue(QDBusObjectPath(b))});
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 2);
        // Throws away anything already queued for a, so the comparison below sees only the new
        // text.
        notifications(a);
        w->Edit1->setText(QStringLiteral("to a"));
        w->sendtextbtn->click();
        QByteArray atA;
        QTRY_COMPARE((atA += notifications(a).join(), atA), QByteArrayLiteral("to a\r\n"));

        QVERIFY(m_bluez->updateProperty(a, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connected"), false));
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 1);
        w->Edit1->setText(QStringLiteral("to the companion"));
        w->sendtextbtn->click();
        // With both phones gone, the companion over RFCOMM is the only "TorvaneClient" left, so
        // the send goes there.
        QTRY_COMPARE(companion.received().size(), 1);
        QCOMPARE(companion.received().constFirst().second, QStringLiteral("to the companion"));
    }

    // Last: the adapter it re-adds would be added twice by a later BlueZ restart.
    // The adapter goes (a dongle pulled out) and comes back: BlueZ forgets the GATT
    // application and the advertisement with it, and the service registers both again.
    void backWhenTheAdapterReturns()
    {
        auto w = leWindow();
        QVERIFY(w);
        const QString p = phone(true);
        QCOMPARE(write(p, QByteArrayLiteral("before it went\n")), QString());
        QTRY_COMPARE(memo(*w), QStringLiteral("before it went"));
        // The devices go with the adapter, so phone p no longer exists afterwards.
        QCOMPARE(mock(QStringLiteral("RemoveAdapterWithDevices"), {Hci0}).type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY(applications().isEmpty());
        QVERIFY(advertisements().isEmpty());
        // The adapter stays away a while before coming back.
        QTest::qWait(200);
        QVERIFY(!m_bluez->addAdapter(Hci0).isEmpty());
        // A newly added adapter starts without LE, as hci0 did in the first test, so LE is
        // switched on again for the service to register.
        QCOMPARE(mock(QStringLiteral("EnableLe"), {Hci0}).type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(applications().size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(advertisements().size(), 1, 5000);
        QCOMPARE(applications().constFirst().adapter, QStringLiteral("/org/bluez/hci0"));
        QCOMPARE(profiles(), bothProfiles()); // BlueZ keeps profiles across adapters
        // A new phone is added, because the one added before went with the removed adapter.
        const QString again = phone(true);
        QCOMPARE(write(again, QByteArrayLiteral("after it came back\n")), QString());
        // The memo still holds the line written before the adapter left, so the window kept its
        // state throughout.
        QTRY_COMPARE(memo(*w), QStringLiteral("before it went\nafter it came back"));
    }
};

QTEST_MAIN(TestTetheringLe)
#include "tst_tethering_le.moc"
