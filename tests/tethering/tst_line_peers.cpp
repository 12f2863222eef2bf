// Line peers (a phone's Bluetooth serial terminal) end to end: the simulated
// BlueZ hands each connection to the serial port profile, the test writes raw
// bytes as the phone would, and the window shows lines and sends texts.
#include "Controls.h"
#include "Exception.h"
#include "LinePeer.h"
#include "LinePhone.h"
#include "LinkContract.h"
#include "MessageBoxSpy.h"
#include "RemoteClient.h"
#include "SocketPairTransport.h"
#include "TAeroSpeedButton.h"
#include "Tethering.h"
#include "TetheringBluez.h"
#include "TetheringProtocol.h"
#include "TfmVelkor.h"

#include <QTest>
#include <thread>

using vcl::MessageBoxSpy;

namespace {
const QString PhoneAddress = QStringLiteral("00:11:22:33:44:66");
const QString Torvane = QStringLiteral("TorvaneClient");
// U+FFFD is what each undecodable byte of a line becomes in the expected results.
const QString Replacement(QChar(0xFFFD));

// A manager over socket pairs only, with short timeouts.
struct Server {
    TTetheringManager manager;
    TTetheringAppProfile profile;
    std::shared_ptr<SocketPairTransport> pairs = std::make_shared<SocketPairTransport>();
    QStringList lines;

    // sendTimeoutMs bounds how long a send may go unconfirmed before an error;
    // aPeerThatDoesNotReadIsClosedOthersCarryOn waits on exactly that error to learn its phone was
    // given up on.
    static TTetheringTimings timings()
    {
        TTetheringTimings t;
        t.sendTimeoutMs = 500;
        t.keepAliveTimeoutMs = 2000;
        return t;
    }
    explicit Server(const TTetheringLimits& limits = {})
        : manager(timings(), limits)
    {
        manager.Text = QStringLiteral("TManager1");
        // Set before SetManager below, as the transport requires the adapter to be allowed before
        // the profile is attached.
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        manager.Transports.append(pairs);
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        // Every received resource's string value is appended here in arrival order, which is what
        // the line tests compare against.
        QObject::connect(&profile, &TTetheringAppProfile::OnResourceReceived, &profile,
            [this](QObject*, const TRemoteResource& r) { lines.append(r.Value.AsString()); });
        profile.SetManager(&manager);
    }
    std::unique_ptr<LinePhone> phone()
    {
        // A phone counts as connected only once the manager lists one more remote profile. An
        // unopened end (connect returned -1) or no listing within 5 s gives nullptr.
        const int before = manager.RemoteProfiles().Count();
        auto p = std::make_unique<LinePhone>(pairs->connectLines());
        if (!p->isOpen() || !QTest::qWaitFor([&] { return manager.RemoteProfiles().Count() == before + 1; }, 5000))
            return nullptr;
        return p;
    }
};
} // namespace

class TestLinePeers : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TetheringBluez> m_bluez;
    QString m_device;

    // BlueZ hands the phone's RFCOMM connection to the profile of uuid; the test holds the phone's end.
    int handOver(const char* uuid, QString device = {})
    {
        // With no device given, the bonded phone added in initTestCase connects.
        if (device.isEmpty())
            device = m_device;
        // The serial port service follows the tethering one a moment after the window is up.
        if (!QTest::qWaitFor([&] { return registeredProfiles().contains(QString::fromLatin1(uuid)); }, 5000))
            return -1;
        // BlueZ answers with a Unix socket path, where the phone's end of the RFCOMM link is then
        // passed over with SCM_RIGHTS.
        const QString socket = m_bluez->handOver(QString::fromLatin1(uuid), device);
        return socket.isEmpty() ? -1 : LinePhone::receiveFd(socket);
    }

    // A phone whose serial terminal is connected, with the window listing it.
    std::unique_ptr<LinePhone> linePhone(TfmVelkor& w, const QString& device = {})
    {
        const int before = w.TManager1->RemoteProfiles().Count();
        // A -1 from handOver yields a LinePhone that is not open, which the check below turns into
        // nullptr.
        auto phone = std::make_unique<LinePhone>(handOver(contract::LineServiceUuid, device));
        if (!phone->isOpen()
            || !QTest::qWaitFor([&] { return w.TManager1->RemoteProfiles().Count() == before + 1; }, 5000))
            return nullptr;
        return phone;
    }

    std::unique_ptr<RemoteClient> companion(TfmVelkor& w)
    {
        const int before = w.TManager1->RemoteProfiles().Count();
        // The client announces itself as TorvaneClient in group quillmarsh, the name the window's
        // Send looks for.
        auto c = std::make_unique<RemoteClient>(RemoteClient::options(Torvane));
        const int fd = handOver(contract::TetheringServiceUuid);
        // The order matters: open the handed-over socket, wait for the client's handshake to
        // finish, then wait for the window to list it.
        if (fd < 0 || !c->open(fd) || !QTest::qWaitFor([&] { return c->isReady(); }, 5000)
            || !QTest::qWaitFor([&] { return w.TManager1->RemoteProfiles().Count() == before + 1; }, 5000))
            return nullptr;
        return c;
    }

    // Keyed by service UUID, so tests can look up one profile's registration options such as Name,
    // Role and Channel.
    QHash<QString, QVariantMap> registeredProfiles()
    {
        QHash<QString, QVariantMap> out;
        for (const TetheringBluez::RegisteredProfile& p : m_bluez->registeredProfiles())
            out.insert(p.uuid, p.options);
        return out;
    }

    static QString memo(TfmVelkor& w) { return w.Memo1->Text(); }

private Q_SLOTS:
    void initTestCase()
    {
        // One simulated BlueZ and bonded phone serve every test; each test builds and destroys its
        // own window.
        m_bluez = std::make_unique<TetheringBluez>();
        QVERIFY2(m_bluez->startTethering(), qPrintable(m_bluez->lastError()));
        m_device = m_bluez->addPhone(PhoneAddress);
        QVERIFY(!m_device.isEmpty());
    }

    void cleanupTestCase() { m_bluez.reset(); }

    void serialPortServiceLivesWithTheServer()
    {
        {
            auto w = std::make_unique<TfmVelkor>();
            // Two registrations are expected, the tethering service and the serial port service.
            // QTRY is used because the latter follows a moment later.
            QTRY_COMPARE(registeredProfiles().size(), 2);
            const QVariantMap line = registeredProfiles().value(QString::fromLatin1(contract::LineServiceUuid));
            QCOMPARE(line.value(QStringLiteral("Name")).toString(), QStringLiteral("Sarnavel Server"));
            QCOMPARE(line.value(QStringLiteral("Role")).toString(), QStringLiteral("server"));
            QCOMPARE(line.value(QStringLiteral("Channel")).toUInt(), 12u);
            QCOMPARE(line.value(QStringLiteral("RequireAuthentication")).toBool(), true);
            QVERIFY(registeredProfiles().contains(QString::fromLatin1(contract::TetheringServiceUuid)));
            auto phone = linePhone(*w);
            QVERIFY(phone);
            QVERIFY(phone->write("served\n"));
            QTRY_COMPARE(memo(*w), QStringLiteral("served"));
        }
        QCOMPARE(registeredProfiles().size(), 0); // withdrawn with the window
    }

    void linesAppearInTheBox_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes"); // the phone's writes, a moment apart
        QTest::addColumn<bool>("drop"); // the phone drops the link after them
        QTest::addColumn<QStringList>("lines");

        // Each of these 8 characters is 3 bytes in UTF-8, so left(7) ends after the first byte of
        // the third character and splits it across writes.
        const QByteArray ja = QStringLiteral("こんにちは、世界").toUtf8();
        QTest::newRow("CR LF, LF, CR") << QList<QByteArray> {"crlf\r\nlf\ncr\r"} << false
                                       << QStringList {"crlf", "lf", "cr"};
        QTest::newRow("CR LF split between writes")
            << QList<QByteArray> {"first\r", "\nsecond\r\n"} << false << QStringList {"first", "second"};
        QTest::newRow("character split between writes") << QList<QByteArray> {ja.left(7), ja.mid(7) + "\r\n"} << false
                                                        << QStringList {QStringLiteral("こんにちは、世界")};
        // Traced: "a\n" gives "a"; "\n", "\r\n" and "\r" each end an empty line; "b\n" gives "b".
        // That makes five lines.
        QTest::newRow("empty lines") << QList<QByteArray> {"a\n\n\r\n\rb\n"} << false
                                     << QStringList {"a", "", "", "", "b"};
        // "\xff" and "\xfe" each become one U+FFFD after "ok"; the truncated pair "\xe3\x81"
        // becomes two.
        QTest::newRow("invalid UTF-8") << QList<QByteArray> {"ok\xff\xfe\n\xe3\x81\n"} << false
                                       << QStringList {"ok" + Replacement + Replacement, Replacement + Replacement};
        // 65546 x's before the newline: one full 65536-character piece, then the remaining 10 as a
        // line of their own.
        QTest::newRow("over the cap: pieces")
            << QList<QByteArray> {QByteArray(65536 + 10, 'x') + "\n"} << false
            << QStringList {QString(65536, QLatin1Char('x')), QString(10, QLatin1Char('x'))};
        // The unterminated tail "part of a line" is still shown once the phone drops the link.
        QTest::newRow("drop mid-line") << QList<QByteArray> {"whole\npart of a li", "ne"} << true
                                       << QStringList {"whole", "part of a line"};
        QTest::newRow("drop after a line end") << QList<QByteArray> {"only\r\n"} << true << QStringList {"only"};
    }

    void linesAppearInTheBox()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, drop);
        QFETCH(QStringList, lines);
        auto w = std::make_unique<TfmVelkor>();
        auto phone = linePhone(*w);
        QVERIFY(phone);
        // A line peer is listed with the same profile text and group as a companion, which is what
        // lets Send's rule pick it.
        const TTetheringProfileInfo listed = w->TManager1->RemoteProfiles().Items(0);
        QCOMPARE(listed.ProfileText, Torvane);
        QCOMPARE(listed.ProfileGroup, QStringLiteral("quillmarsh"));
        for (const QByteArray& bytes : writes) {
            QVERIFY(phone->write(bytes));
            QTest::qWait(50); // separate reads on the server
        }
        if (drop)
            phone->close();
        QTRY_COMPARE_WITH_TIMEOUT(memo(*w), lines.join(QLatin1Char('\n')), 5000);
        // The block count equals the number of lines, so the memo holds no extra trailing or empty
        // block.
        QCOMPARE(w->Memo1->document()->blockCount(), lines.size());
        // A dropped link removes the listing; an open one stays listed.
        if (drop)
            QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 0);
        else
            QCOMPARE(w->TManager1->RemoteProfiles().Count(), 1);
    }

    void onlyBondedPhonesGetIn_data()
    {
        QTest::addColumn<QVariantMap>("device");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("bonded") << QVariantMap {{QStringLiteral("Paired"), true}} << true;
        QTest::newRow("stranger") << QVariantMap {} << false;
        // Paired without being bonded is refused, the same as a device with no pairing at all.
        QTest::newRow("paired for this link only")
            << QVariantMap {{QStringLiteral("Paired"), true}, {QStringLiteral("Bonded"), false}} << false;
    }
    void onlyBondedPhonesGetIn()
    {
        QFETCH(QVariantMap, device);
        QFETCH(bool, admitted);
        static int next = 0x10;
        // Each data row gets a fresh device: 0x10 formats as "10", giving 00:11:22:33:66:10; hex
        // letters are uppercased by toUpper.
        const QString address = QStringLiteral("00:11:22:33:66:%1").arg(next++, 2, 16, QLatin1Char('0'));
        const QString path = m_bluez->addDevice(TetheringBluez::Hci0, address.toUpper(), device);
        auto w = std::make_unique<TfmVelkor>();
        LinePhone phone(handOver(contract::LineServiceUuid, path));
        QVERIFY(phone.isOpen());
        // The write's result is ignored, since a refused phone may already have been closed.
        phone.write("let me in\n");
        if (admitted) {
            QTRY_COMPARE_WITH_TIMEOUT(memo(*w), QStringLiteral("let me in"), 5000);
            return;
        }
        // A refused phone sees its link closed. The 200 ms pause gives any stray line time to
        // appear before the memo and the listing are checked empty.
        QVERIFY(phone.waitClosed(5000));
        QTest::qWait(200);
        QCOMPARE(memo(*w), QString());
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 0);
    }

    // Send's rule (the last "TorvaneClient") picks the newest companion, whichever way it came.
    void sendReachesTheNewestCompanion_data()
    {
        QTest::addColumn<QString>("order"); // L: a line peer, C: a companion, in connection order
        QTest::addColumn<int>("receiver");
        // receiver indexes peers in connection order: "CLC" gives 2, the second companion, which
        // connected last.
        QTest::newRow("a line peer alone") << "L" << 0;
        QTest::newRow("line peer after a companion") << "CL" << 1;
        QTest::newRow("companion after a line peer") << "LC" << 1;
        QTest::newRow("two line peers: the newer") << "LL" << 1;
        QTest::newRow("line peer between companions") << "CLC" << 2;
    }
    void sendReachesTheNewestCompanion()
    {
        QFETCH(QString, order);
        QFETCH(int, receiver);
        auto w = std::make_unique<TfmVelkor>();
        std::vector<std::unique_ptr<LinePhone>> phones;
        std::vector<std::unique_ptr<RemoteClient>> clients;
        // Each connection's kind and its index in phones or clients, in connection order, so
        // receiver can be matched against position i.
        std::vector<std::pair<QChar, size_t>> peers;
        for (QChar kind : order) {
            if (kind == QLatin1Char('L')) {
                phones.push_back(linePhone(*w));
                QVERIFY(phones.back());
                peers.emplace_back(kind, phones.size() - 1);
            } else {
                clients.push_back(companion(*w));
                QVERIFY(clients.back());
                peers.emplace_back(kind, clients.size() - 1);
            }
        }
        const QString text = QStringLiteral("reply 返信");
        w->Edit1->setText(text);
        MessageBoxSpy spy;
        w->sendtextbtn->click();
        QCOMPARE(spy.count(), 0);
        for (size_t i = 0; i < peers.size(); ++i) {
            const auto [kind, at] = peers[i];
            const bool chosen = int(i) == receiver;
            if (kind == QLatin1Char('L')) {
                // The chosen line peer must receive the text as UTF-8 followed by CRLF within 5 s.
                // The others get a 100 ms read that must come back empty.
                const QByteArray got = phones[at]->readUntil("\r\n", chosen ? 5000 : 100);
                QCOMPARE(got, chosen ? text.toUtf8() + "\r\n" : QByteArray());
            } else if (chosen) {
                QTRY_COMPARE(clients[at]->receivedTexts(), QStringList {text});
            } else {
                QCOMPARE(clients[at]->receivedTexts(), QStringList {});
            }
        }
        QCOMPARE(memo(*w), QString()); // the sent text is not added
    }

    // Sending to a peer that has gone: a line peer fails as a companion does.
    void goneLinePeerFailsAsAGoneCompanion()
    {
        auto w = std::make_unique<TfmVelkor>();
        auto phone = linePhone(*w);
        auto client = companion(*w);
        QVERIFY(phone && client);
        // Items(0) is the line peer and Items(1) the companion, listed in connection order.
        const TTetheringProfileInfo line = w->TManager1->RemoteProfiles().Items(0);
        const TTetheringProfileInfo comp = w->TManager1->RemoteProfiles().Items(1);
        phone->close();
        // Destroying the RemoteClient deletes its client, which ends the companion's link.
        client.reset();
        QTRY_COMPARE(w->TManager1->RemoteProfiles().Count(), 0);
        QStringList errors;
        // Sending to a gone profile either throws or is recorded as "no error"; the two results
        // must be equal and mention "not connected".
        for (const TTetheringProfileInfo& gone : {line, comp}) {
            try {
                w->TAppProfile1->SendString(gone, QStringLiteral("Chat String"), QStringLiteral("late"));
                errors.append(QStringLiteral("no error"));
            } catch (const Exception& e) {
                errors.append(e.Message());
            }
        }
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0], errors[1]);
        QVERIFY2(errors[0].contains(QLatin1String("not connected")), qPrintable(errors[0]));
    }

    void bothKindsAtOnce()
    {
        auto w = std::make_unique<TfmVelkor>();
        auto phone = linePhone(*w);
        auto client = companion(*w);
        QVERIFY(phone && client);
        QStringList fromPhone;
        QStringList fromClient;
        for (int i = 0; i < 300; ++i) {
            fromPhone.append(QStringLiteral("phone %1").arg(i));
            fromClient.append(QStringLiteral("companion %1").arg(i));
            // Odd lines end in CRLF and even lines in LF, interleaved with the companion's
            // strings.
            QVERIFY(phone->write(fromPhone.last().toUtf8() + (i % 2 ? "\r\n" : "\n")));
            client->sendString(fromClient.last());
        }
        // 600 is 300 lines from the phone plus 300 strings from the companion.
        QTRY_COMPARE_WITH_TIMEOUT(w->Memo1->document()->blockCount(), 600, 10000);
        const QStringList shown = memo(*w).split(QLatin1Char('\n'));
        QStringList phoneShown;
        QStringList clientShown;
        // The two sources interleave freely in the memo. Splitting by prefix checks that each one
        // keeps its own order.
        for (const QString& l : shown)
            (l.startsWith(QLatin1String("phone")) ? phoneShown : clientShown).append(l);
        QCOMPARE(phoneShown, fromPhone); // each in its own order
        QCOMPARE(clientShown, fromClient);
        // Both listed; a text reaches each when chosen.
        QCOMPARE(w->TManager1->RemoteProfiles().Count(), 2);
        // The companion connected after the phone is the newest TorvaneClient, so it receives the
        // text.
        w->Edit1->setText(QStringLiteral("to the companion"));
        w->sendtextbtn->click();
        QTRY_COMPARE(client->receivedTexts(), QStringList {QStringLiteral("to the companion")});
    }

    // More than the window keeps up with: the phone is held back, nothing is lost or reordered.
    void aFloodIsHeldBackNotDropped()
    {
        Server server;
        auto phone = server.phone();
        QVERIFY(phone);
        // 20000 lines of about 1000 bytes each is far more than the socket buffers hold, so the
        // writer thread is held back while the server catches up.
        constexpr int Count = 20000;
        const QByteArray filler(1000, 'f');
        std::thread writer([&] {
            for (int i = 0; i < Count; ++i)
                phone->write(QByteArray::number(i) + ' ' + filler + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r"));
        });
        // Joining only after every line has arrived keeps the test thread's event loop running, so
        // the server keeps reading while the writer may be blocked.
        QTRY_COMPARE_WITH_TIMEOUT(server.lines.size(), Count, 60000);
        writer.join();
        // Every line must arrive intact and in order: nothing dropped, split or reordered.
        for (int i = 0; i < Count; ++i)
            QCOMPARE(server.lines[i], QString::number(i) + QLatin1Char(' ') + QString::fromLatin1(filler));
    }

    // The received-text budget holds for line peers too: the phone that goes over it is closed.
    void aPeerOverTheTextBudgetIsClosed()
    {
        TTetheringLimits limits;
        limits.textBytes = 3000; // a line of 100 characters counts 264 bytes
        Server server(limits);
        auto phone = server.phone();
        QVERIFY(phone);
        QStringList sent;
        for (int i = 0; i < 30; ++i) {
            // Each line is 100 characters, e.g. i = 7 gives 99 dots followed by "7".
            sent.append(QString::number(i).rightJustified(100, QLatin1Char('.')));
            phone->write(sent.last().toUtf8() + "\n");
        }
        // Going over the 3000-byte budget makes the server close the phone's link.
        QVERIFY(phone->waitClosed(5000));
        QTRY_COMPARE(server.manager.RemoteProfiles().Count(), 0);
        // 3000 / 264 is 11 in integer division, so exactly the first eleven lines are expected.
        QCOMPARE(server.lines, sent.mid(0, 3000 / 264)); // what was taken is shown, in order
    }

    // A phone that reads nothing of what is sent to it is closed; another phone carries on.
    void aPeerThatDoesNotReadIsClosedOthersCarryOn()
    {
        Server server;
        // deaf never reads; other must keep working after deaf is closed.
        auto deaf = server.phone();
        auto other = server.phone();
        QVERIFY(deaf && other);
        // Items(0) is deaf because it connected first.
        const TTetheringProfileInfo deafProfile = server.manager.RemoteProfiles().Items(0);
        // 60000 characters sent up to 40 times fills the deaf phone's socket, so a send eventually
        // goes unconfirmed.
        const QString big(60000, QLatin1Char('b'));
        bool timedOut = false;
        // The loop stops at the first "timed out" error; any other exception is ignored and
        // sending carries on.
        for (int i = 0; i < 40 && !timedOut; ++i) {
            try {
                server.profile.SendString(deafProfile, QStringLiteral("Chat String"), big);
            } catch (const Exception& e) {
                timedOut = e.Message().contains(QLatin1String("timed out"));
            }
        }
        QVERIFY(timedOut); // its socket is full: the send is not confirmed
        // Only the deaf phone is closed, which leaves one listed profile.
        QTRY_COMPARE_WITH_TIMEOUT(server.manager.RemoteProfiles().Count(), 1, 5000);
        QVERIFY(other->write("still here\n"));
        QTRY_COMPARE(server.lines, QStringList {QStringLiteral("still here")});
        // After deaf has gone, Items(0) is the other phone, which gets the text followed by CRLF.
        server.profile.SendString(server.manager.RemoteProfiles().Items(0), QStringLiteral("Chat String"), "ok");
        QCOMPARE(other->readUntil("\r\n", 5000), QByteArray("ok\r\n"));
    }
};

// QTEST_MAIN rather than the GUI-less variant, since the tests build the window.
QTEST_MAIN(TestLinePeers)
#include "tst_line_peers.moc"
