// The window's text exchange end to end: the simulated BlueZ hands each
// connection to the registered RFCOMM profile (Profile1.NewConnection), and the
// companion client talks on the other end.
#include "Controls.h"
#include "LinkContract.h"
#include "MessageBoxSpy.h"
#include "RemoteClient.h"
#include "SaveDialogAnswer.h"
#include "SocketPairTransport.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TetheringBluez.h"
#include "TetheringControl.h"
#include "TetheringProtocol.h"
#include "TfmVelkor.h"

#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <sys/socket.h>
#include <unistd.h>

using vcl::MessageBoxSpy;
using vcl::MsgType;

namespace {
const QString Hci0 = TetheringBluez::Hci0;
const QString PhoneAddress = QStringLiteral("00:11:22:33:44:55");
const QString ChatString = QStringLiteral("Chat String");
using RegisteredProfile = TetheringBluez::RegisteredProfile;
} // namespace

// Runs against one simulated BlueZ created in initTestCase and shared by every slot. Devices added
// by one test stay for the later ones. Each test builds its own window, so a profile registration
// lasts only as long as that window. The last slot kills, refuses and freezes BlueZ, then thaws it
// before cleanup.
class TestTetheringWindow : public QObject {
    Q_OBJECT
private:
    // Owns the simulated BlueZ for the whole run. cleanupTestCase resets it, so it is torn down
    // before the test object.
    std::unique_ptr<TetheringBluez> m_bluez;
    // Object path that addPhone returned for PhoneAddress. It is the default device for every
    // hand-over in connectClient.
    QString m_device;

    // A fresh window per test. Destroying it is what unregisters its profiles, as the first test
    // checks.
    std::unique_ptr<TfmVelkor> makeWindow() { return std::make_unique<TfmVelkor>(); }

    // BlueZ hands a new RFCOMM connection to our profile; the client takes the other end.
    std::unique_ptr<RemoteClient> connectClient(
        const RemoteClient::Client::Options& o = RemoteClient::defaultOptions(), QString device = {})
    {
        // An empty device falls back to the default phone, so callers pass a path only when they
        // need another device.
        if (device.isEmpty())
            device = m_device;
        // handOver asks the simulated BlueZ to deliver a new connection for the tethering UUID and
        // this device to the registered profile. It yields the socket name from which the client
        // receives its end; an empty name means nothing was handed over.
        const QString socket = m_bluez->handOver(QString::fromLatin1(contract::TetheringServiceUuid), device);
        // Returning null instead of failing here lets each caller QVERIFY the result where the
        // failure is reported.
        if (socket.isEmpty())
            return nullptr;
        auto c = std::make_unique<RemoteClient>(o);
        if (!c->receiveFd(socket))
            return nullptr;
        return c;
    }

    // A client that paired and connected, with the window's list showing it.
    std::unique_ptr<RemoteClient> readyClient(TfmVelkor& w, const QString& profileText, const QString& device = {})
    {
        // Counting before connecting lets the second wait require exactly one new entry, even when
        // earlier clients are already listed.
        const int before = w.TManager1->RemoteProfiles().Count();
        auto c = connectClient(RemoteClient::options(profileText), device);
        // isReady only covers the client's side. The window's list can lag behind it, so the
        // second wait is needed before a test clicks send.
        if (!c || !QTest::qWaitFor([&] { return c->isReady(); }, 5000))
            return nullptr;
        if (!QTest::qWaitFor([&] { return w.TManager1->RemoteProfiles().Count() == before + 1; }, 5000))
            return nullptr;
        return c;
    }

    // A further phone bonded with the PC (the server takes two links per device).
    QString bondedPhone(int index)
    {
        // The index fills the last address byte with two decimal digits. For example, index 3
        // gives 00:11:22:33:66:03, and indices 0 to 99 keep that width.
        const QString address = QStringLiteral("00:11:22:33:66:%1").arg(index, 2, 10, QLatin1Char('0'));
        const QString path = SimulatedBluez::devicePath(Hci0, address);
        // Devices outlive a single test in the simulated BlueZ, so a phone created by an earlier
        // data row is reused rather than added twice.
        if (m_bluez->objectExists(path))
            return path;
        // Created as Paired, which is enough for the server to admit the link in
        // sendGoesToTheChosenProfile.
        return m_bluez->addDevice(Hci0, address, {{QStringLiteral("Paired"), true}});
    }

    // Snapshot of every profile registered with the simulated BlueZ, by any registrant, including
    // the line peers' serial port service.
    QList<RegisteredProfile> registeredProfiles() { return m_bluez->registeredProfiles(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_bluez = std::make_unique<TetheringBluez>();
        // Every later test needs the tethering setup, so a failure here reports lastError and
        // stops the run early.
        QVERIFY2(m_bluez->startTethering(), qPrintable(m_bluez->lastError()));
        m_device = m_bluez->addPhone(PhoneAddress);
        QVERIFY(!m_device.isEmpty());
    }

    // Resets the simulated BlueZ explicitly instead of leaving it to the test object's destructor.
    void cleanupTestCase() { m_bluez.reset(); }

    void serverProfileIsRegisteredWhileTheWindowLives()
    {
        {
            // The inner block bounds the window's life, so the count after the block shows what
            // its destruction did.
            auto w = makeWindow();
            QVERIFY(w->TManager1->isBluetoothReady());
            QCOMPARE(w->TManager1->Text, QStringLiteral("TManager1"));
            QCOMPARE(w->TManager1->AllowedAdapters, QStringLiteral("Bluetooth"));
            QCOMPARE(w->TAppProfile1->Text, QStringLiteral("Quenlith Server"));
            QCOMPARE(w->TAppProfile1->Group, QStringLiteral("quillmarsh"));
            QCOMPARE(w->TAppProfile1->Manager(), w->TManager1);
            // Next to the line peers' serial port service (tst_line_peers).
            QTRY_COMPARE(registeredProfiles().size(), 2);
            auto profiles = registeredProfiles();
            // Filtering down to the tethering UUID keeps the checks below independent of the
            // serial port profile registered next to it.
            profiles.removeIf([](const RegisteredProfile& p) {
                return p.uuid != QString::fromLatin1(contract::TetheringServiceUuid);
            });
            QCOMPARE(profiles.size(), 1);
            QCOMPARE(profiles[0].uuid, QString::fromLatin1(contract::TetheringServiceUuid));
            // These options are what the window passes to BlueZ when it registers: a server role
            // on the contract's fixed RFCOMM channel under the contract's service name.
            QCOMPARE(profiles[0].options.value(QStringLiteral("Role")).toString(), QStringLiteral("server"));
            QCOMPARE(
                profiles[0].options.value(QStringLiteral("Channel")).toUInt(), uint(contract::TetheringRfcommChannel));
            QCOMPARE(profiles[0].options.value(QStringLiteral("Name")).toString(),
                QString::fromLatin1(contract::TetheringServiceName));
            // an encrypted link with the device's key; the bond is checked per connection
            QCOMPARE(profiles[0].options.value(QStringLiteral("RequireAuthentication")).toBool(), true);
        }
        QCOMPARE(registeredProfiles().size(), 0); // unregistered with the window
    }

    // Covers several cases: texts from two clients with different profile texts, a non-text value,
    // a non-Latin string, and 200 back-to-back texts. Each must become exactly one memo line in
    // arrival order.
    void textsFromAnyProfileAppendOneLineEach()
    {
        auto w = makeWindow();
        auto client = readyClient(*w, QStringLiteral("TorvaneClient"));
        auto stranger = readyClient(*w, QStringLiteral("Stranger"));
        QVERIFY(client && stranger);
        client->sendString(QStringLiteral("one"));
        // Waiting for the receipt before the stranger sends fixes the order of the first two
        // lines.
        QTRY_COMPARE(client->accepted(), 1);
        stranger->sendString(QStringLiteral("two from another profile"), QStringLiteral("Other"));
        QTRY_COMPARE(stranger->accepted(), 1);
        client->sendValue(tethering::DataType::Integer, 42); // not a text: an empty line
        client->sendString(QStringLiteral("日本語のテキスト"));
        // These sends go out without waiting, so the expected order rests only on this one
        // client's stream keeping its order.
        for (int i = 0; i < 200; ++i)
            client->sendString(QStringLiteral("n%1").arg(i));
        QStringList expected {QStringLiteral("one"), QStringLiteral("two from another profile"), QString(),
            QStringLiteral("日本語のテキスト")};
        for (int i = 0; i < 200; ++i)
            expected.append(QStringLiteral("n%1").arg(i));
        // Text joins lines with '\n' and has no trailing newline, so the expected value is the
        // list joined the same way.
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), expected.join(QLatin1Char('\n')), 5000);
        // The 4 first entries plus 200 numbered ones give 204 blocks. This catches texts that were
        // merged into one line or split across several.
        QCOMPARE(w->Memo1->document()->blockCount(), expected.size());
    }

    void sendGoesToTheChosenProfile_data()
    {
        QTest::addColumn<QStringList>("profiles"); // remote profile texts, in pairing order
        // Index into profiles of the client that must be the only one to receive the text.
        QTest::addColumn<int>("receiver");
        QTest::addColumn<QString>("text");
        // Read together, the rows give the rule. The last profile whose text equals TorvaneClient
        // exactly gets the text; with no exact match, because of case or extra characters, the
        // first profile does.
        QTest::newRow("the only TorvaneClient")
            << QStringList {QStringLiteral("TorvaneClient")} << 0 << QStringLiteral("hello 世界");
        QTest::newRow("empty text") << QStringList {QStringLiteral("TorvaneClient")} << 0 << QString();
        QTest::newRow("two matching: the later") << QStringList {QStringLiteral("TorvaneClient"),
            QStringLiteral("TorvaneClient")} << 1 << QStringLiteral("to the second");
        QTest::newRow("match among others") << QStringList {QStringLiteral("Other"), QStringLiteral("TorvaneClient"),
            QStringLiteral("Other2")} << 1 << QStringLiteral("middle");
        QTest::newRow("case differs: first profile")
            << QStringList {QStringLiteral("Other"), QStringLiteral("torvaneclient")} << 0 << QStringLiteral("x");
        QTest::newRow("extra characters: first profile") << QStringList {QStringLiteral("TorvaneClient "),
            QStringLiteral("xTorvaneClient")} << 0 << QStringLiteral("y");
    }

    void sendGoesToTheChosenProfile()
    {
        QFETCH(QStringList, profiles);
        QFETCH(int, receiver);
        QFETCH(QString, text);
        auto w = makeWindow();
        std::vector<std::unique_ptr<RemoteClient>> clients;
        for (const QString& p : profiles) {
            // Each client comes from its own phone (index 0, 1, 2). This keeps the three-client
            // rows within the server's links per device.
            clients.push_back(readyClient(*w, p, bondedPhone(int(clients.size()))));
            QVERIFY(clients.back());
        }
        // A line already in the memo shows that sending neither clears the memo nor appends to it.
        w->Memo1->LinesAdd(QStringLiteral("earlier line"));
        w->Edit1->setText(text);
        // The spy counts message boxes; zero here means the send raised no error.
        MessageBoxSpy spy;
        w->sendtextbtn->click();
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(clients[size_t(receiver)]->received().size(), 1);
        QCOMPARE(clients[size_t(receiver)]->received().first(), std::make_pair(ChatString, text));
        // A short pause gives a misrouted copy time to arrive before the other clients are checked
        // to be empty.
        QTest::qWait(100);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (int(i) != receiver)
                QCOMPARE(clients[i]->received().size(), 0);
        }
        QCOMPARE(w->Edit1->Text(), text); // keeps its text
        QCOMPARE(w->Memo1->Text(), QStringLiteral("earlier line")); // the sent text is not added
    }

    void sendWithNoRemoteProfileShowsTheRangeError()
    {
        auto w = makeWindow();
        w->Edit1->setText(QStringLiteral("nobody hears this"));
        w->Memo1->LinesAdd(QStringLiteral("kept"));
        MessageBoxSpy spy;
        w->sendtextbtn->click();
        // With no remote profile, the click shows this text in a Stop box instead of sending.
        QCOMPARE(spy.texts(), QStringList {QStringLiteral("引数が範囲外です.")});
        QCOMPARE(spy.messages().first().type, MsgType::Stop);
        QCOMPARE(w->Edit1->Text(), QStringLiteral("nobody hears this"));
        QCOMPARE(w->Memo1->Text(), QStringLiteral("kept"));
        // The window goes on: a later send works once a client is there.
        auto client = readyClient(*w, QStringLiteral("TorvaneClient"));
        QVERIFY(client);
        // Edit1 still holds the text after the failed send, so a second click sends it without
        // retyping.
        w->sendtextbtn->click();
        QTRY_COMPARE(client->receivedTexts(), QStringList {QStringLiteral("nobody hears this")});
        // Still one message box: only the earlier error, none from the successful send.
        QCOMPARE(spy.count(), 1);
    }

    // The window's manager has the program's own bound: 5 s.
    // The error names the profile by its text exactly as the peer sent it; the
    // message box shows markup in it as plain text (tst_toolkit).
    void sendOnAStalledLinkShowsAnErrorInBoundedTime_data()
    {
        // The profile text the client announces. The error message must quote it verbatim.
        QTest::addColumn<QString>("profileText");
        QTest::newRow("companion") << QStringLiteral("TorvaneClient");
        // The markup row checks that the profile text is quoted exactly; startsWith below compares
        // the raw string.
        QTest::newRow("markup in the profile text")
            << QStringLiteral("<h1 style=\"color:red\">Pay</h1><a href=\"http://x\">here</a><img src=\"/x.png\">");
    }
    void sendOnAStalledLinkShowsAnErrorInBoundedTime()
    {
        QFETCH(QString, profileText);
        auto w = makeWindow();
        auto client = readyClient(*w, profileText);
        QVERIFY(client);
        // A client that stops reading leaves the window's send unable to complete, so the
        // manager's bound is what ends it.
        client->setReceivePaused(true);
        w->Edit1->setText(QStringLiteral("stalled"));
        MessageBoxSpy spy;
        QElapsedTimer t;
        t.start();
        w->sendtextbtn->click();
        // Allows 2 s over the 5 s bound for the rest of the click's work. A click that waited
        // without a bound would fail here.
        QVERIFY2(t.elapsed() < 7000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(spy.count(), 1);
        QVERIFY2(
            spy.texts().first().contains(QLatin1String("timed out after 5000 ms")), qPrintable(spy.texts().first()));
        QVERIFY(spy.texts().first().startsWith(QStringLiteral("Sending to remote profile \"%1\"").arg(profileText)));
        QCOMPARE(w->Edit1->Text(), QStringLiteral("stalled"));
    }

    void copyPutsTheExactMemoTextOnTheClipboard()
    {
        auto w = makeWindow();
        // Stale clipboard text proves the click overwrites the clipboard even when the memo is
        // empty.
        Clipboard::SetText(QStringLiteral("stale"));
        w->AeroSpeedButton1->click();
        QCOMPARE(Clipboard::Text(), QString()); // empty box: empty text

        auto client = readyClient(*w, QStringLiteral("TorvaneClient"));
        QVERIFY(client);
        client->sendString(QStringLiteral("received 1"));
        client->sendString(QStringLiteral("received 2"));
        // Two blocks means both received texts are in, so the typing below starts after them.
        QTRY_COMPARE(w->Memo1->document()->blockCount(), 2);
        // The user types into the box too.
        w->Memo1->moveCursor(QTextCursor::End);
        QTest::keyClick(w->Memo1, Qt::Key_Return);
        QTest::keyClicks(w->Memo1, QStringLiteral("typed by the user"));
        w->AeroSpeedButton1->click();
        QCOMPARE(Clipboard::Text(), QStringLiteral("received 1\nreceived 2\ntyped by the user"));
        // The clipboard must equal Text exactly, typed line included, with no extra separator.
        QCOMPARE(Clipboard::Text(), w->Memo1->Text());
    }

    void streamIsSavedToTheChosenFile_data()
    {
        // Whether the save dialog answers with a file name or is cancelled.
        QTest::addColumn<bool>("choose");
        QTest::addColumn<int>("size");
        // 200 * 1024 + 3 = 204803 bytes.
        QTest::newRow("saved") << true << 200 * 1024 + 3;
        QTest::newRow("empty stream saved") << true << 0;
        QTest::newRow("cancelled") << false << 1000;
    }

    void streamIsSavedToTheChosenFile()
    {
        QFETCH(bool, choose);
        QFETCH(int, size);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("received.bin"));
        auto w = makeWindow();
        auto client = readyClient(*w, QStringLiteral("TorvaneClient"));
        QVERIFY(client);
        // Random content makes the byte-for-byte comparison below meaningful.
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& b : bytes)
            b = char(QRandomGenerator::global()->bounded(256));
        // The next save dialog answers with this value. The cancelled row gives no file name, and
        // the test then expects no file on disk.
        vcl::testing::setNextSaveAnswer(choose ? file : QString());
        client->sendStream(bytes);
        // The text after the stream acts as a marker: once it is the only memo line, the stream
        // has been handled and added no line of its own.
        client->sendString(QStringLiteral("after the stream"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("after the stream"), 5000);
        // A cancelled dialog must leave no file. A chosen one holds the full stream, even when the
        // stream is empty.
        QCOMPARE(QFile::exists(file), choose);
        if (choose) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
        }
    }

    // A wrong password or a different group must keep a peer out. Neither peer becomes ready or
    // puts anything in the memo.
    void refusedPeers()
    {
        auto w = makeWindow();
        // The right profile text and group, but a third option the server rejects: the link closes
        // and the error mentions the password.
        auto wrong = connectClient(RemoteClient::options(
            QStringLiteral("TorvaneClient"), QStringLiteral("quillmarsh"), QStringLiteral("guess")));
        QVERIFY(wrong);
        QTRY_COMPARE_WITH_TIMEOUT(wrong->state(), RemoteClient::Client::State::Closed, 5000);
        QVERIFY2(wrong->lastError().contains(QLatin1String("password")), qPrintable(wrong->lastError()));

        // The group differs from the window's, so the server answers with GroupMismatch instead of
        // closing silently first.
        auto foreign = connectClient(RemoteClient::options(QStringLiteral("TorvaneClient"), QStringLiteral("other")));
        QVERIFY(foreign);
        QTRY_VERIFY_WITH_TIMEOUT(!foreign->errors().isEmpty(), 5000);
        QCOMPARE(foreign->errors().first().first, int(tethering::ErrorCode::GroupMismatch));
        QVERIFY(!foreign->isReady());
        // A pause so a late text would have reached the memo before it is checked empty.
        QTest::qWait(100);
        QCOMPARE(w->Memo1->Text(), QString());
    }

    // Only a device BlueZ holds a bond with gets a byte to the engine: a stranger,
    // one paired for this link only, and one BlueZ does not know are refused in
    // NewConnection, and the link closes.
    void onlyBondedDevicesGetIn_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QVariantMap>("device"); // no "Known" key: BlueZ does not know it
        QTest::addColumn<bool>("admitted");
        // A device BlueZ knows but with no Paired flag set.
        const QVariantMap known {{QStringLiteral("Known"), true}};
        QTest::newRow("bonded") << QStringLiteral("00:11:22:33:55:01")
                                << QVariantMap {{QStringLiteral("Known"), true}, {QStringLiteral("Paired"), true}}
                                << true;
        QTest::newRow("stranger") << QStringLiteral("00:11:22:33:55:02") << known << false;
        QTest::newRow("paired for this link only")
            << QStringLiteral("00:11:22:33:55:03")
            << QVariantMap {{QStringLiteral("Known"), true}, {QStringLiteral("Paired"), true},
                   {QStringLiteral("Bonded"), false}}
            << false;
        QTest::newRow("unknown to BlueZ") << QStringLiteral("00:11:22:33:55:04") << QVariantMap {} << false;
    }
    void onlyBondedDevicesGetIn()
    {
        QFETCH(QString, address);
        QFETCH(QVariantMap, device);
        QFETCH(bool, admitted);
        QString path = SimulatedBluez::devicePath(Hci0, address);
        // take removes Known, so only real device properties reach addDevice. Without Known, the
        // path is built but no device object is created for it.
        if (device.take(QStringLiteral("Known")).toBool())
            path = m_bluez->addDevice(Hci0, address, device);
        auto w = makeWindow();
        // The connection is handed over in that device's name, whatever state the device has.
        auto client = connectClient(RemoteClient::defaultOptions(), path);
        QVERIFY(client);
        if (admitted) {
            QTRY_VERIFY_WITH_TIMEOUT(client->isReady(), 5000);
            client->sendString(QStringLiteral("from a bonded phone"));
            QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("from a bonded phone"), 5000);
            // The admitted row stops here; the rest checks the refusal.
            return;
        }
        // A non-empty closedReason means the server closed the link from its side.
        QTRY_VERIFY_WITH_TIMEOUT(!client->closedReason().isEmpty(), 5000);
        QVERIFY(!client->isReady());
        // Bytes written after the refusal must not reach the engine, checked by the empty memo and
        // profile list below.
        client->sendString(QStringLiteral("let me in"));
        QTest::qWait(200);
        QCOMPARE(w->Memo1->Text(), QString());
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 0);
    }

    // The profile object answers BlueZ only: another client of the bus can neither
    // hand it a socket in a bonded phone's name, nor cut the phone's link, nor
    // release the profile.
    void profileAnswersOnlyBluez()
    {
        auto w = makeWindow();
        // A real, ready phone link that the rogue calls must leave working.
        auto phone = readyClient(*w, QStringLiteral("TorvaneClient"));
        QVERIFY(phone);
        // Both: the tethering profile and the line peers' serial port.
        QTRY_COMPARE(registeredProfiles().size(), 2);
        const auto profiles = registeredProfiles();
        const QDBusConnection rogue = m_bluez->bus(); // the test's own connection, not org.bluez
        // Every registered profile is tried, the line peers' one too, so the check does not depend
        // on which profile an object serves.
        for (const RegisteredProfile& target : profiles) {
            const auto call = [&](const QString& method, const QVariantList& args) {
                QDBusMessage m = QDBusMessage::createMethodCall(
                    target.sender, target.path, QStringLiteral("org.bluez.Profile1"), method);
                m.setArguments(args);
                // Only the error name is compared. A call that went through would not return
                // AccessDenied.
                return rogue.call(m, QDBus::Block, 3000).errorName();
            };
            const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
            int sv[2];
            // A fresh socket pair per profile: sv[0] is offered as the link, and sv[1] shows
            // whether the server used it.
            QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            QCOMPARE(call(QStringLiteral("NewConnection"),
                         {QVariant::fromValue(QDBusObjectPath(m_device)),
                             QVariant::fromValue(QDBusUnixFileDescriptor(sv[0])), QVariantMap {}}),
                denied);
            ::close(sv[0]);
            // Time for a server that had taken the descriptor to send its greeting on it.
            QTest::qWait(300);
            char hello[8];
            QVERIFY(::recv(sv[1], hello, sizeof hello, MSG_DONTWAIT) <= 0); // no Hello: it never reached the server
            ::close(sv[1]);
            // The rogue caller also must not be able to cut the real phone's link or release the
            // profile.
            QCOMPARE(
                call(QStringLiteral("RequestDisconnection"), {QVariant::fromValue(QDBusObjectPath(m_device))}), denied);
            QCOMPARE(call(QStringLiteral("Release"), {}), denied);
        }
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 1); // no line peer came in
        QVERIFY(w->TManager1->isBluetoothReady());
        // The phone's link still carries texts after all the refused calls.
        phone->sendString(QStringLiteral("still here"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("still here"), 5000);
        QVERIFY(phone->isReady());
    }

    // The box's side of the received-data limit, with the window's handler and a
    // small limit: the peer that would go over it is refused (Error 12) and
    // closed, every text it got a receipt for is in the box, the window says so
    // once, and Ctrl+Z takes no received line out of the box.
    void textsBeyondTheLimitAreRefusedNotDropped()
    {
        TTetheringLimits limits;
        limits.textBytes = 4000; // about 20 texts of this test
        // Built by hand instead of through TfmVelkor, so the limit can be small and links can come
        // over the socket-pair transport instead of Bluetooth.
        TTetheringManager manager(TTetheringTimings {}, limits);
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        auto pairs = std::make_shared<SocketPairTransport>();
        manager.Transports.append(pairs);
        TTetheringAppProfile profile;
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        TMemo memo;
        TEdit edit;
        TSaveDialog dialog;
        // The control gets these hand-built parts in place of a window's widgets.
        TetheringControl control({&manager, &profile, &memo, &edit, &dialog, &memo});
        // Resources the profile receives go to the control's handler, as in the window. It is
        // connected before SetManager so that no resource can arrive unhandled.
        QObject::connect(&profile, &TTetheringAppProfile::OnResourceReceived, &control,
            [&](QObject*, const TRemoteResource& r) { control.receiveResource(r); });
        profile.SetManager(&manager);
        MessageBoxSpy spy;

        // Opens one link over the socket pair and waits until it is ready. It then sends count
        // texts and waits for the server to close the link, returning null if either wait runs
        // out.
        const auto flood = [&](int count) {
            auto c = std::make_unique<RemoteClient>();
            if (!c->open(pairs->connect()) || !QTest::qWaitFor([&] { return c->isReady(); }, 5000))
                return std::unique_ptr<RemoteClient>();
            for (int i = 0; i < count; ++i)
                c->sendString(QStringLiteral("text %1").arg(i));
            if (!QTest::qWaitFor([&] { return !c->closedReason().isEmpty(); }, 5000))
                return std::unique_ptr<RemoteClient>();
            return c;
        };
        // 40 texts of this form exceed the 4000-byte limit, so the link must be refused partway.
        auto first = flood(40);
        QVERIFY(first);
        QVERIFY(!first->closedReason().isEmpty());
        QCOMPARE(first->errors().size(), 1);
        QCOMPARE(first->errors().first().first, int(tethering::ErrorCode::NoRoom));
        const int taken = first->accepted();
        // The open range avoids relying on the exact cost per text. Accepting all 40 or almost
        // none would fail.
        QVERIFY2(taken > 10 && taken < 40, qPrintable(QString::number(taken)));
        QStringList lines;
        for (int i = 0; i < taken; ++i)
            lines.append(QStringLiteral("text %1").arg(i));
        // Exactly the texts that got a receipt are in the memo, in order: refused beyond the
        // limit, never dropped in between.
        QTRY_COMPARE_WITH_TIMEOUT(memo.Text(), lines.join(QLatin1Char('\n')), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QCOMPARE(spy.messages().first().type, MsgType::Warning);
        QVERIFY2(spy.texts().first().contains(QLatin1String("limit")), qPrintable(spy.texts().first()));

        // Once the limit is reached, even a new peer with a single text is refused with the same
        // code.
        auto second = flood(1);
        QVERIFY(second);
        QCOMPARE(second->errors().value(0).first, int(tethering::ErrorCode::NoRoom));
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1); // told once
        QCOMPARE(memo.Text(), lines.join(QLatin1Char('\n')));

        memo.setFocus();
        // Undo on the memo must leave every received line in place.
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.Text(), lines.join(QLatin1Char('\n')));
    }

    void commandLineCompanionTalksBothWays()
    {
        // sarnavel-companion, as a user on a second machine runs it.
        auto w = makeWindow();
        // The same hand-over as in connectClient, but the socket name goes to the companion
        // process instead of an in-test client.
        const QString socket = m_bluez->handOver(QString::fromLatin1(contract::TetheringServiceUuid), m_device);
        QVERIFY(!socket.isEmpty());
        QProcess companion;
        // SARNAVEL_COMPANION gives the companion's path at build time, and the socket name goes to
        // it with --fd-socket.
        companion.start(QStringLiteral(SARNAVEL_COMPANION),
            {QStringLiteral("--fd-socket"), socket, QStringLiteral("--linger"), QStringLiteral("1")});
        QVERIFY(companion.waitForStarted(5000));
        // A longer wait than usual, since the process must start and connect first.
        QTRY_COMPARE_WITH_TIMEOUT(w->TManager1->RemoteProfiles().Count(), 1, 10000);
        QCOMPARE(w->TManager1->RemoteProfiles().Items(0).ProfileText, QStringLiteral("TorvaneClient"));
        // Each newline-ended line becomes one text. The empty third line arrives as an empty memo
        // line, and the memo has no trailing newline.
        companion.write("first line\nzweite Zeile äöü\n\nlast\n");
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->Text(), QStringLiteral("first line\nzweite Zeile äöü\n\nlast"), 5000);
        w->Edit1->setText(QStringLiteral("reply from the window"));
        w->sendtextbtn->click();
        // Waits until the companion has written some output, so the reply has arrived before its
        // input is closed.
        QTRY_VERIFY_WITH_TIMEOUT(companion.bytesAvailable() > 0 || companion.canReadLine(), 5000);
        // Closing stdin lets the companion finish. Its stdout then holds exactly the reply and a
        // newline, and its exit code is 0.
        companion.closeWriteChannel();
        QVERIFY(companion.waitForFinished(10000));
        QCOMPARE(companion.exitCode(), 0);
        QCOMPARE(companion.readAllStandardOutput(), QByteArray("reply from the window\n"));
        // When the companion exits, its remote profile leaves the window's list.
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 0); // it left
    }

    void windowComesUpWithoutBluezAndServesWhenItReturns()
    {
        // With BlueZ gone, the window must still come up.
        QVERIFY(m_bluez->killBluez());
        {
            QElapsedTimer t;
            t.start();
            auto w = makeWindow();
            // Building the window must not block while BlueZ is missing.
            QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
            QVERIFY(!w->TManager1->isBluetoothReady());
            QVERIFY(m_bluez->restartBluez());
            // BlueZ is back: the profile is registered again.
            QTRY_VERIFY_WITH_TIMEOUT(w->TManager1->isBluetoothReady(), 5000);
        }
        // BlueZ refuses for now (still starting): the window does not wait, and the
        // framework tries again until BlueZ takes the profile.
        const QString mock = QStringLiteral("org.bluez.Mock");
        // The mock makes RegisterProfile fail with NotReady until the injected error is cleared.
        m_bluez->call(QStringLiteral("/"), mock, QStringLiteral("SetRegisterProfileError"),
            {QStringLiteral("org.bluez.Error.NotReady")});
        {
            QElapsedTimer t;
            t.start();
            auto w = makeWindow();
            QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
            // The refusal leaves the window up but not ready; it does not wait for the retry.
            QVERIFY(!w->TManager1->isBluetoothReady());
            // After this call the framework's next retry is expected to succeed, with no action
            // from the test or the window.
            m_bluez->call(QStringLiteral("/"), mock, QStringLiteral("SetRegisterProfileError"), {QString()});
            // Two again: the tethering profile and the serial port one.
            QTRY_COMPARE_WITH_TIMEOUT(registeredProfiles().size(), 2, 5000);
            QTRY_VERIFY(w->TManager1->isBluetoothReady());
            auto client = readyClient(*w, QStringLiteral("TorvaneClient"));
            QVERIFY(client);
            client->sendString(QStringLiteral("after the retry"));
            QTRY_COMPARE(w->Memo1->Text(), QStringLiteral("after the retry"));
        }
        // BlueZ that does not answer at all: the wait is bounded.
        QVERIFY(m_bluez->freezeBluez());
        {
            QElapsedTimer t;
            t.start();
            auto w = makeWindow();
            // A BlueZ that never answers gets a bounded wait: the window is built in under 3 s.
            QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        }
        // Thawing leaves a responsive BlueZ for cleanupTestCase to tear down.
        QVERIFY(m_bluez->thawBluez());
    }
};

// Creates the application object and runs the slots in order. The moc include is needed because
// this Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestTetheringWindow)
#include "tst_tethering_window.moc"
