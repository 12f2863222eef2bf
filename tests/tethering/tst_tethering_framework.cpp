// The tethering framework over the socket-pair transport, with the companion
// client on its own thread: handshake, pairing, groups, resources, sending,
// and a connection with bad frames next to a good one.
#include "Exception.h"
#include "FdStream.h"
#include "RemoteClient.h"
#include "SocketPairTransport.h"
#include "Tethering.h"
#include "TetheringProtocol.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tethering;

namespace {

// Short enough that the timeout cases end quickly.
TTetheringTimings testTimings()
{
    // The defaults are overridden with short values. A send timeout of 500 ms against a keep-alive
    // timeout of 3000 ms lets a stalled send fail while the link itself is still held up.
    TTetheringTimings t;
    t.adapterStartTimeoutMs = 1000;
    t.sendTimeoutMs = 500;
    t.handshakeTimeoutMs = 1500;
    t.frameTimeoutMs = 300;
    t.keepAliveIntervalMs = 200;
    t.keepAliveTimeoutMs = 3000;
    return t;
}

// One manager with one app profile in group quillmarsh, reachable only through its socket-pair
// transport. It records every received resource for the tests to inspect.
struct Server {
    TTetheringManager manager;
    TTetheringAppProfile profile;
    // Shared with manager.Transports, so a test can keep the transport after the Server is gone,
    // as transportOutlivesItsManager does.
    std::shared_ptr<SocketPairTransport> pairs = std::make_shared<SocketPairTransport>();
    // Text of Data resources only, in the order the handler saw them. Streams never add to it
    // unless a test's onResource does.
    QStringList lines;
    QList<TRemoteResource> resources;
    // Optional per-test hook, run after the resource has been recorded.
    std::function<void(const TRemoteResource&)> onResource;

    explicit Server(const QString& password = {}, const TTetheringTimings& timings = testTimings())
        : manager(timings)
    {
        manager.Text = QStringLiteral("TManager1");
        // Only the socket-pair adapter is allowed; with another adapter list, pairs->connect
        // returns -1, as attachWithoutBluezReturnsAtOnce checks.
        manager.AllowedAdapters = QStringLiteral("SocketPair");
        manager.Transports.append(pairs);
        manager.Password = password;
        profile.Text = QStringLiteral("Quenlith Server");
        profile.Group = QStringLiteral("quillmarsh");
        QObject::connect(
            &profile, &TTetheringAppProfile::OnResourceReceived, &profile, [this](QObject*, const TRemoteResource& r) {
                resources.append(r);
                // Only Data resources add to lines, so a stream received later leaves lines
                // untouched.
                if (r.ResType == TRemoteResourceType::Data)
                    lines.append(r.Value.AsString());
                if (onResource)
                    onResource(r);
            });
        // SetManager attaches the profile to the manager. attachWithoutBluezReturnsAtOnce times
        // this call and then expects the manager to be started.
        profile.SetManager(&manager);
    }

    // Returns null if the transport gives no descriptor or the client cannot open it. The tests
    // that do not check it expect a connection.
    std::unique_ptr<RemoteClient> client(const RemoteClient::Client::Options& o = RemoteClient::defaultOptions())
    {
        auto c = std::make_unique<RemoteClient>(o);
        const int fd = pairs->connect();
        if (fd < 0 || !c->open(fd))
            return nullptr;
        return c;
    }

    // Linear search of the remote profiles by their text; -1 if no profile has that text.
    int profileIndex(const QString& text) const
    {
        for (int i = 0; i < manager.RemoteProfiles().Count(); ++i) {
            if (manager.RemoteProfiles().Items(i).ProfileText == text)
                return i;
        }
        return -1;
    }
};

// Builds a frame header by hand: the "ST" magic, the protocol version byte, a type byte and a
// 32-bit big-endian length. Tests use it to forge headers that encodeFrame would not write, and no
// payload is attached.
QByteArray frameHeader(quint8 type, quint32 length)
{
    QByteArray h("ST");
    h.append(char(ProtocolVersion)).append(char(type));
    // Most significant byte first: a length of 256 becomes the bytes 0, 0, 1, 0.
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return h;
}

} // namespace

class TestTetheringFramework : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pairedClientIsListedUntilItLeaves();
    void textsArriveInOrderFromEveryProfile();
    void dataTypes_data();
    void dataTypes();
    void streamsArriveWhole();
    void password_data();
    void password();
    void otherGroupCannotConnect();
    void sendStringReachesTheClient();
    void sendStringIsBoundedOnAStalledLink();
    void sendStringOnALostLink();
    void badFramesCloseOnlyThatConnection_data();
    void badFramesCloseOnlyThatConnection();
    void badPeersBeforePairing_data();
    void badPeersBeforePairing();
    void floodOfTextsLosesNothing();
    void lastWordsOfAClosedPeerAreReadAfterAFailedWrite();
    void textsOfALeavingCompanionKeepTheirSender();
    void steadyTrickleSplitMidFrameStaysOpen();
    void peerThatDoesNotReadIsHeldBackNotDropped();
    void handlerWithNestedLoopSeesOneResourceAtATime();
    void streamReceiptWaitsForTheHandler();
    void closingTheManagerTellsPeers();
    void attachWithoutBluezReturnsAtOnce();
    void transportOutlivesItsManager();
};

void TestTetheringFramework::pairedClientIsListedUntilItLeaves()
{
    Server s;
    Server other;
    QVERIFY(!s.manager.Identifier().isEmpty());
    QVERIFY(s.manager.Identifier() != other.manager.Identifier()); // a new identity for every manager
    QCOMPARE(s.manager.RemoteProfiles().Count(), 0);
    // Items on an empty list must throw EListError, and its message is checked word for word.
    try {
        s.manager.RemoteProfiles().Items(0);
        QFAIL("no error for an empty list");
    } catch (const EListError& e) {
        QCOMPARE(e.Message(), QStringLiteral("引数が範囲外です"));
    }

    auto c = s.client();
    QVERIFY(c);
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    // The server's list is updated through events, so QTRY polls until the entry appears.
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    const TTetheringProfileInfo info = s.manager.RemoteProfiles().Items(0);
    QCOMPARE(info.ProfileText, QStringLiteral("TorvaneClient"));
    QCOMPARE(info.ProfileGroup, QStringLiteral("quillmarsh"));
    QCOMPARE(info.ProfileType, QStringLiteral("App"));
    // The server lists the client under the same profile identifier the client reports for itself.
    QCOMPARE(info.ProfileIdentifier, c->profileId());
    QVERIFY(!info.ManagerIdentifier.isEmpty());
    QCOMPARE(info.AllowedConnections, QStringList {QStringLiteral("SocketPair")});
    // With one entry, both index 1 and index -1 are out of range.
    QVERIFY_THROWS_EXCEPTION(EListError, s.manager.RemoteProfiles().Items(1));
    QVERIFY_THROWS_EXCEPTION(EListError, s.manager.RemoteProfiles().Items(-1));

    c->close();
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 0);
}

void TestTetheringFramework::textsArriveInOrderFromEveryProfile()
{
    Server s;
    auto a = s.client(RemoteClient::options(QStringLiteral("TorvaneClient")));
    auto b = s.client(RemoteClient::options(QStringLiteral("SomeoneElse")));
    QTRY_VERIFY_WITH_TIMEOUT(a->isReady() && b->isReady(), 5000);
    QStringList expected;
    // 300 texts from a, all on one connection, so they must arrive in the order sent.
    for (int i = 0; i < 300; ++i) {
        a->sendString(QStringLiteral("a%1").arg(i));
        expected.append(QStringLiteral("a%1").arg(i));
    }
    // All of a's texts are in before b sends, so b's text lands at index 300.
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), 300, 5000);
    b->sendString(QStringLiteral("from b"), QStringLiteral("Other description"));
    QTRY_COMPARE(b->accepted(), 1); // two connections have no order between them
    // An empty text still arrives as one entry, an empty string.
    a->sendString(QString());
    // The newline travels inside one framed value; it does not split the text.
    a->sendString(QStringLiteral("multi\nline"));
    expected << QStringLiteral("from b") << QString() << QStringLiteral("multi\nline");
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), 303, 5000);
    QCOMPARE(s.lines, expected);
    // a sent this text with no description, and it arrives with the hint "Chat String".
    QCOMPARE(s.resources.last().Hint, QStringLiteral("Chat String"));
    QCOMPARE(s.resources.at(300).Hint, QStringLiteral("Other description"));
    QCOMPARE(s.resources.at(300).Profile.ProfileText, QStringLiteral("SomeoneElse"));
    // a sent 302 texts in all (300 + 2), and each one gets a receipt.
    QTRY_COMPARE(a->accepted(), 302);
}

void TestTetheringFramework::dataTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("value");
    // The type is stored as an int so it fits a plain QTest column, and it is cast back in
    // dataTypes.
    QTest::newRow("Integer") << int(DataType::Integer) << QVariant(qint32(-7));
    QTest::newRow("Single") << int(DataType::Single) << QVariant(2.5f);
    QTest::newRow("Double") << int(DataType::Double) << QVariant(3.25);
    // 2 to the power of 40 needs more than 32 bits, so a value cut to 32 bits would fail the
    // comparison.
    QTest::newRow("Int64") << int(DataType::Int64) << QVariant(qint64(1) << 40);
    QTest::newRow("Boolean") << int(DataType::Boolean) << QVariant(true);
    QTest::newRow("String") << int(DataType::String) << QVariant(QStringLiteral("text"));
}

void TestTetheringFramework::dataTypes()
{
    QFETCH(int, type);
    QFETCH(QVariant, value);
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    c->sendValue(DataType(type), value);
    QTRY_COMPARE(s.resources.size(), 1);
    const TRemoteResource& r = s.resources.first();
    QCOMPARE(r.ResType, TRemoteResourceType::Data);
    QCOMPARE(int(r.Value.DataType()), type);
    // A Data resource carries no stream.
    QVERIFY(!r.Value.AsStream());
    switch (TResourceType(type)) {
    case TResourceType::Integer:
        QCOMPARE(r.Value.AsInteger(), value.toInt());
        break;
    case TResourceType::Single:
        QCOMPARE(r.Value.AsSingle(), value.toFloat());
        break;
    case TResourceType::Double:
        QCOMPARE(r.Value.AsDouble(), value.toDouble());
        break;
    case TResourceType::Int64:
        QCOMPARE(r.Value.AsInt64(), value.toLongLong());
        break;
    case TResourceType::Boolean:
        // The only Boolean row sends true.
        QCOMPARE(r.Value.AsBoolean(), true);
        break;
    case TResourceType::String:
        break;
    }
    // Only a String carries text.
    QCOMPARE(r.Value.AsString(), TResourceType(type) == TResourceType::String ? value.toString() : QString());
}

void TestTetheringFramework::streamsArriveWhole()
{
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    // Random bytes, so any byte lost, doubled or moved within the 307217-byte stream changes the
    // comparison.
    QByteArray big(300 * 1024 + 17, Qt::Uninitialized);
    for (char& b : big)
        b = char(QRandomGenerator::global()->bounded(256));
    c->sendStream(big);
    // An empty stream is still delivered as its own resource.
    c->sendStream(QByteArray());
    // Sent last; it is the only entry in lines because streams do not add to it.
    c->sendString(QStringLiteral("after"));
    QTRY_COMPARE_WITH_TIMEOUT(s.resources.size(), 3, 5000);
    QCOMPARE(s.resources[0].ResType, TRemoteResourceType::Stream);
    QVERIFY(s.resources[0].Value.AsStream());
    QCOMPARE(s.resources[0].Value.AsStream()->readAll(), big);
    QCOMPARE(s.resources[0].Value.AsString(), QString());
    QCOMPARE(s.resources[1].ResType, TRemoteResourceType::Stream);
    QCOMPARE(s.resources[1].Value.AsStream()->readAll(), QByteArray());
    QCOMPARE(s.lines, QStringList {QStringLiteral("after")});
    QTRY_COMPARE_WITH_TIMEOUT(c->accepted(), 3, 5000); // both streams acknowledged once handled
}

void TestTetheringFramework::password_data()
{
    QTest::addColumn<QString>("serverPassword");
    QTest::addColumn<QString>("clientPassword");
    QTest::addColumn<bool>("paired");
    QTest::newRow("empty, empty") << QString() << QString() << true;
    // An empty server password still refuses a client that gives one: the two must match exactly.
    QTest::newRow("empty, wrong") << QString() << QStringLiteral("guess") << false;
    QTest::newRow("set, empty") << QStringLiteral("s3cret") << QString() << false;
    QTest::newRow("set, same") << QStringLiteral("s3cret") << QStringLiteral("s3cret") << true;
    // The comparison is case-sensitive.
    QTest::newRow("set, case differs") << QStringLiteral("s3cret") << QStringLiteral("S3cret") << false;
}

void TestTetheringFramework::password()
{
    QFETCH(QString, serverPassword);
    QFETCH(QString, clientPassword);
    QFETCH(bool, paired);
    Server s(serverPassword);
    auto c = s.client(
        RemoteClient::options(QStringLiteral("TorvaneClient"), QStringLiteral("quillmarsh"), clientPassword));
    if (paired) {
        QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
        QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
        return;
    }
    // A refused client ends in the Closed state, its last error names the wrong password, and the
    // server lists nothing.
    QTRY_VERIFY_WITH_TIMEOUT(c->state() == RemoteClient::Client::State::Closed, 5000);
    QVERIFY2(c->lastError().contains(QLatin1String("wrong manager password")), qPrintable(c->lastError()));
    QCOMPARE(s.manager.RemoteProfiles().Count(), 0);
}

void TestTetheringFramework::otherGroupCannotConnect()
{
    Server s;
    // The client asks for group "elsewhere", while the server's profile is in "quillmarsh".
    auto c = s.client(RemoteClient::options(QStringLiteral("TorvaneClient"), QStringLiteral("elsewhere")));
    QTRY_VERIFY_WITH_TIMEOUT(!c->errors().isEmpty(), 5000);
    // errors() holds (code, text) pairs; the first code must be GroupMismatch.
    QCOMPARE(c->errors().first().first, int(ErrorCode::GroupMismatch));
    QVERIFY(!c->isReady());
    // sendString returns an unsigned count of what went out, and with no connected profile it
    // sends nothing.
    QCOMPARE(c->sendString(QStringLiteral("x")), 0u); // the client has nowhere to send
    // Even sent by hand, a resource of the unconnected profile is refused.
    ResourceMsg m;
    m.seq = 77;
    m.fromProfile = c->profileId();
    m.toProfile = s.profile.Identifier();
    m.value = QStringLiteral("sneaked");
    c->sendRaw(encodeFrame(FrameType::Resource, encode(m)));
    // Nothing is meant to arrive, so the test waits a fixed time instead of polling for a change.
    QTest::qWait(300);
    QVERIFY(s.lines.isEmpty());
    QCOMPARE(c->state(), RemoteClient::Client::State::Paired); // the connection itself stays
    // And the server cannot send to it.
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    try {
        s.profile.SendString(s.manager.RemoteProfiles().Items(0), QStringLiteral("Chat String"), QStringLiteral("x"));
        QFAIL("sent to a profile of another group");
    } catch (const Exception& e) {
        QVERIFY2(e.Message().contains(QLatin1String("not connected")), qPrintable(e.Message()));
    }
}

void TestTetheringFramework::sendStringReachesTheClient()
{
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    const TTetheringProfileInfo info = s.manager.RemoteProfiles().Items(0);
    // SendString returns true once delivery is confirmed.
    QVERIFY(s.profile.SendString(info, QStringLiteral("Chat String"), QStringLiteral("こんにちは")));
    QVERIFY(s.profile.SendString(info, QStringLiteral("Chat String"), QString()));
    // received() holds (description, text) pairs in arrival order.
    QTRY_COMPARE(c->received().size(), 2);
    QCOMPARE(c->received()[0], std::make_pair(QStringLiteral("Chat String"), QStringLiteral("こんにちは")));
    QCOMPARE(c->received()[1].second, QString());
    // A text over the cap is refused before it goes out.
    QVERIFY_THROWS_EXCEPTION(Exception,
        s.profile.SendString(info, QStringLiteral("Chat String"), QString(MaxStringValueBytes + 1, QLatin1Char('x'))));
    QVERIFY(c->isReady());
}

void TestTetheringFramework::sendStringIsBoundedOnAStalledLink()
{
    // Each manager keeps its own bound: a more patient one lives beside this one.
    TTetheringTimings longer = testTimings();
    // The patient manager waits 2500 ms instead of 500 ms.
    longer.sendTimeoutMs = 2500;
    longer.keepAliveTimeoutMs = 10000; // the link stays up while the send waits
    Server patient({}, longer);
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    const TTetheringProfileInfo info = s.manager.RemoteProfiles().Items(0);
    // The client stops reading, so no receipt comes back and SendString must give up on its own
    // bound.
    c->setReceivePaused(true);
    QElapsedTimer t;
    t.start();
    try {
        s.profile.SendString(info, QStringLiteral("Chat String"), QStringLiteral("stuck"));
        QFAIL("SendString returned on a stalled link");
    } catch (const Exception& e) {
        QVERIFY2(e.Message().contains(QLatin1String("timed out")), qPrintable(e.Message()));
        // The timeout message names the peer's profile text.
        QVERIFY(e.Message().contains(QLatin1String("TorvaneClient")));
    }
    // The bound here is 500 ms. Staying under 2000 ms shows that the patient manager's 2500 ms did
    // not apply.
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    // The link recovers; the late text still arrives and the next one is confirmed.
    c->setReceivePaused(false);
    QVERIFY(s.profile.SendString(info, QStringLiteral("Chat String"), QStringLiteral("again")));
    QTRY_COMPARE(c->receivedTexts(), (QStringList {QStringLiteral("stuck"), QStringLiteral("again")}));

    auto late = patient.client();
    QTRY_VERIFY_WITH_TIMEOUT(late->isReady(), 5000);
    QTRY_COMPARE(patient.manager.RemoteProfiles().Count(), 1);
    late->setReceivePaused(true);
    t.restart();
    QVERIFY_THROWS_EXCEPTION(Exception,
        patient.profile.SendString(
            patient.manager.RemoteProfiles().Items(0), QStringLiteral("Chat String"), QStringLiteral("stuck")));
    // The patient manager keeps its own 2500 ms bound even though s runs beside it with 500 ms.
    QVERIFY2(t.elapsed() >= 2500 && t.elapsed() < 4500, qPrintable(QString::number(t.elapsed())));
}

void TestTetheringFramework::sendStringOnALostLink()
{
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    const TTetheringProfileInfo info = s.manager.RemoteProfiles().Items(0);
    c->close();
    // Waits until the server has dropped the profile; info still describes it.
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 0);
    QElapsedTimer t;
    t.start();
    try {
        // The stale info is refused as "not connected", and this is checked to happen within 1000
        // ms.
        s.profile.SendString(info, QStringLiteral("Chat String"), QStringLiteral("x"));
        QFAIL("sent on a closed link");
    } catch (const Exception& e) {
        QVERIFY2(e.Message().contains(QLatin1String("not connected")), qPrintable(e.Message()));
    }
    QVERIFY(t.elapsed() < 1000);
}

void TestTetheringFramework::badFramesCloseOnlyThatConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    // One valid Resource payload, reused for the truncated and trailing-bytes rows.
    ResourceMsg m;
    m.seq = 1000;
    m.fromProfile = QStringLiteral("X");
    m.toProfile = QStringLiteral("Y");
    m.value = QStringLiteral("hello");
    const QByteArray payload = encode(m);

    // The frame length matches the shortened payload, so the frame is whole but the message inside
    // it is cut short.
    QTest::newRow("truncated payload") << encodeFrame(FrameType::Resource, payload.left(payload.size() - 3))
                                       << "truncated";
    // The header alone claims one byte more than MaxPayload. Only 64 bytes follow, yet the claimed
    // length is rejected.
    QTest::newRow("oversized frame") << frameHeader(7, MaxPayload + 1) + QByteArray(64, 'x') << "exceeds the limit";
    QTest::newRow("unknown frame type") << frameHeader(77, 0) << "unknown frame type 77";
    QTest::newRow("bad magic") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << "bad frame magic";
    // The magic is right but the version byte is 9, which the server rejects. The explicit length
    // of 8 keeps the four zero length bytes.
    QTest::newRow("bad version") << QByteArray("ST\x09\x07\0\0\0\0", 8) << "unsupported protocol version";
    // Two extra bytes after a complete message inside the frame.
    QTest::newRow("trailing bytes") << encodeFrame(FrameType::Resource, payload + "zz") << "trailing";
    PayloadWriter lying;
    // A payload whose length field announces 5000 bytes while only "abc" follows.
    lying.u32(1).str(QStringLiteral("X")).str(QStringLiteral("Y")).str(QString()).u8(5).u32(5000).raw("abc");
    QTest::newRow("length beyond payload") << encodeFrame(FrameType::Resource, lying.data()) << "truncated";
    PayloadWriter utf8;
    // The value announces two bytes, and those two bytes are not valid UTF-8.
    utf8.u32(1).str(QStringLiteral("X")).str(QStringLiteral("Y")).str(QString()).u8(5).u32(2).raw("\xC0\xAF");
    QTest::newRow("invalid UTF-8") << encodeFrame(FrameType::Resource, utf8.data()) << "invalid UTF-8";
    // The header promises 100 bytes, but only 10 come and then nothing more. The server gives up
    // after its frame timeout.
    QTest::newRow("stops mid-frame") << frameHeader(7, 100) + QByteArray(10, 'x') << "incomplete frame";
    QByteArray flood;
    for (int i = 0; i < 1000; ++i)
        flood += encodeFrame(FrameType::Ping, encodePing(quint32(i)));
    QTest::newRow("flood of control frames") << flood << "too many control frames";
    QTest::newRow("chunk of unknown stream")
        << encodeFrame(FrameType::StreamChunk, encode(StreamChunkMsg {5, QByteArray("abc")})) << "unknown stream";
    // A Hello on a connection that has already paired.
    QTest::newRow("second hello") << encodeFrame(
        FrameType::Hello, encode(HelloMsg {1, QStringLiteral("I"), QStringLiteral("T"), randomNonce()}))
                                  << "unexpected Hello";
}

void TestTetheringFramework::badFramesCloseOnlyThatConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    Server s;
    auto good = s.client();
    auto badOptions = RemoteClient::options(QStringLiteral("Rogue"));
    badOptions.keepAliveMs = 60000; // nothing of ours may complete its frame
    auto bad = s.client(badOptions);
    QTRY_VERIFY_WITH_TIMEOUT(good->isReady() && bad->isReady(), 5000);

    // Both clients have one text accepted before the bad bytes go out, so the bad peer's earlier
    // text must survive its later error.
    good->sendString(QStringLiteral("before"));
    QTRY_COMPARE(good->accepted(), 1);
    bad->sendString(QStringLiteral("accepted from the bad peer"));
    QTRY_COMPARE(bad->accepted(), 1);
    bad->sendRaw(bytes);
    // The bad connection closes with a reason that names the fault.
    QTRY_COMPARE_WITH_TIMEOUT(bad->state(), RemoteClient::Client::State::Closed, 5000);
    QVERIFY2(bad->lastError().contains(reason), qPrintable(bad->lastError()));

    good->sendString(QStringLiteral("after"));
    QTRY_COMPARE(good->accepted(), 2);
    // The bad peer's text from before its error stays, in order between good's two texts.
    QTRY_COMPARE(s.lines,
        (QStringList {
            QStringLiteral("before"), QStringLiteral("accepted from the bad peer"), QStringLiteral("after")}));
    QVERIFY(good->isReady());
    // Only the good client is still listed afterwards.
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    QCOMPARE(s.manager.RemoteProfiles().Items(0).ProfileText, QStringLiteral("TorvaneClient"));
}

void TestTetheringFramework::badPeersBeforePairing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // Everything but the value is left at its default.
    ResourceMsg m;
    m.value = QStringLiteral("early");
    QTest::newRow("resource before hello") << encodeFrame(FrameType::Resource, encode(m)) << "before pairing";
    // A Hello from a raw peer with a random nonce, before any pairing.
    const QByteArray hello = encodeFrame(
        FrameType::Hello, encode(HelloMsg {1, QStringLiteral("RAW"), QStringLiteral("raw"), randomNonce()}));
    QTest::newRow("resource after hello") << hello + encodeFrame(FrameType::Resource, encode(m)) << "before pairing";
    // A PairRequest built from random nonces, which cannot carry the right proof, so the server
    // reports a wrong password.
    QTest::newRow("bad proof") << hello
            + encodeFrame(FrameType::PairRequest, encode(PairRequestMsg {randomNonce(), randomNonce()}))
                               << "wrong manager password";
    // Nothing is sent; the server ends the connection once its handshake timeout of 1500 ms runs
    // out.
    QTest::newRow("silence") << QByteArray() << "pairing did not complete";
    QTest::newRow("garbage") << QByteArray(64, '\0') << "bad frame magic";
}

void TestTetheringFramework::badPeersBeforePairing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    Server s;
    auto good = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(good->isReady(), 5000);

    // A raw descriptor from the transport: the server sees a new connection that no RemoteClient
    // drives.
    const int fd = s.pairs->connect();
    QVERIFY(fd >= 0);
    // The silence row writes nothing at all.
    if (!bytes.isEmpty())
        QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    // Read what the server says until it closes.
    QByteArray said;
    QElapsedTimer t;
    t.start();
    // The loop polls in 50 ms steps and stops at end of file or after 5 s. It calls processEvents
    // each time so that the server, which lives on this thread, can run and answer.
    while (t.elapsed() < 5000) {
        char buf[4096];
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            said.append(buf, n);
        }
        QCoreApplication::processEvents();
    }
    ::close(fd);
    // If the loop ran the full 5 s, the server never closed the connection.
    QVERIFY2(t.elapsed() < 5000, "the server kept the bad connection open");
    // The server's error frame carries the reason as text, so it shows up in the raw bytes.
    QVERIFY2(said.contains(reason.toUtf8()), said.constData());
    QVERIFY(said.startsWith("ST")); // the server's Hello came first

    good->sendString(QStringLiteral("still here"));
    QTRY_COMPARE(s.lines, QStringList {QStringLiteral("still here")});
    QCOMPARE(s.manager.RemoteProfiles().Count(), 1);
}

// A peer that answered (an error frame, say) and closed: our next write fails,
// yet what it sent before it closed is still read before the stream closes.
void TestTetheringFramework::lastWordsOfAClosedPeerAreReadAfterAFailedWrite()
{
    int sv[2];
    // A connected Unix stream pair: sv[0] is wrapped in an FdStream, and sv[1] plays the peer.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FdStream stream(sv[0]);
    QByteArray got;
    QString closedWhy;
    // Each readyRead drains the buffer into got, so got gathers everything read.
    QObject::connect(&stream, &FdStream::readyRead, &stream, [&] {
        got += stream.buffer();
        stream.buffer().clear();
    });
    QObject::connect(&stream, &FdStream::closed, &stream, [&](const QString& why) { closedWhy = why; });
    // The peer writes its last 10 bytes and then closes its end.
    QCOMPARE(::write(sv[1], "last words", 10), ssize_t(10));
    ::close(sv[1]);
    // The peer has closed, so both the write and the flush fail.
    QVERIFY(!stream.write(QByteArray("hello")));
    QVERIFY(!stream.flush(100));
    QTRY_VERIFY_WITH_TIMEOUT(!closedWhy.isEmpty(), 3000);
    // After the failed write, the bytes the peer sent before closing are still delivered before
    // closed is emitted.
    QCOMPARE(got, QByteArray("last words"));
    QVERIFY(!stream.isOpen());
}

void TestTetheringFramework::floodOfTextsLosesNothing()
{
    // Far more than the window takes at once: the framework stops reading until
    // the window catches up, and nothing is dropped or reordered.
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    // Each text is about 1 KB: the number followed by 1000 dots.
    const QString pad(1000, QLatin1Char('.'));
    const int count = 12000; // ~12 MB, above the pending-bytes high-water mark
    for (int i = 0; i < count; ++i)
        c->sendString(QString::number(i) + pad);
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), count, 120000);
    for (int i = 0; i < count; ++i) {
        if (!s.lines[i].startsWith(QString::number(i) + QLatin1Char('.')))
            QFAIL(qPrintable(QStringLiteral("line %1 out of order").arg(i)));
    }
    // Every one of the 12000 texts also gets a receipt, and the link stays ready afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(c->accepted(), count, 60000);
    QVERIFY(c->isReady());
}

void TestTetheringFramework::textsOfALeavingCompanionKeepTheirSender()
{
    // A companion that sends a burst and leaves at once: the window handles the
    // burst over several slices, and every text still names its sender; the
    // companion drops from RemoteProfiles only after its last text.
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 1);
    QStringList senders;
    QList<int> listed;
    // Records the sender and the remote profile count seen at each handler call.
    s.onResource = [&](const TRemoteResource& r) {
        senders.append(r.Profile.ProfileText);
        listed.append(s.manager.RemoteProfiles().Count());
        QThread::usleep(200); // a slow handler: the burst takes many slices
    };
    const int count = 300;
    for (int i = 0; i < count; ++i)
        c->sendString(QString::number(i));
    // The client closes only after every text is accepted, yet lines is still waited for, so the
    // handler may be working through the burst when the link goes.
    QTRY_COMPARE_WITH_TIMEOUT(c->accepted(), count, 10000);
    c->close();
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), count, 10000);
    QTRY_COMPARE(s.manager.RemoteProfiles().Count(), 0);
    // Every text names its sender, and the profile was still listed at each call; the count drops
    // to 0 only after the last one.
    QCOMPARE(senders, QStringList(count, QStringLiteral("TorvaneClient")));
    QCOMPARE(listed, QList<int>(count, 1));
}

void TestTetheringFramework::steadyTrickleSplitMidFrameStaysOpen()
{
    // Frames that keep completing, each read ending inside the next frame, for
    // longer than the frame timeout: a live link, not a stalled frame.
    Server s;
    auto options = RemoteClient::defaultOptions();
    options.keepAliveMs = 60000; // its pings would land inside our pieces
    auto c = s.client(options);
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    QByteArray wire;
    int count = 0;
    // Whole Resource frames are added until the wire holds at least 2400 bytes, the 60 pieces of
    // 40 bytes sent below.
    for (; wire.size() < 40 * 60; ++count) {
        ResourceMsg m;
        m.seq = quint32(1000 + count);
        m.fromProfile = c->profileId();
        m.toProfile = s.profile.Identifier();
        m.description = QStringLiteral("Chat String");
        m.value = QStringLiteral("t%1").arg(count);
        wire += encodeFrame(FrameType::Resource, encode(m));
    }
    for (qsizetype at = 0; at < wire.size(); at += 40) {
        // Most of the 40-byte pieces end partway into a frame.
        c->sendRaw(wire.mid(at, 40));
        QTest::qWait(20); // 60 pieces: about 1.2 s, four times the frame timeout
    }
    // Every frame arrives in full, and the last one is last.
    QTRY_COMPARE(s.lines.size(), count);
    QCOMPARE(s.lines.last(), QStringLiteral("t%1").arg(count - 1));
    QVERIFY(c->isReady());
}

void TestTetheringFramework::peerThatDoesNotReadIsHeldBackNotDropped()
{
    // A client that sends without reading our receipts: the server stops
    // reading from it instead of buffering receipts without end.
    Server s;
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    // The client stops reading the server's receipts but keeps sending.
    c->setReceivePaused(true);
    // The client stops reading the server's receipts but keeps sending.
    const int count = 60000; // receipts of ~1 MB, far above the server's high-water mark
    c->sendMany(count, [](int i) { return QString::number(i); });
    // After 500 ms, fewer than all 60000 texts have been handled: the server stopped reading
    // instead of queueing receipts.
    QTest::qWait(500);
    QVERIFY2(s.lines.size() < count, "the server buffered every receipt");
    c->setReceivePaused(false);
    // Once the client reads again, everything arrives, in order and exactly once.
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), count, 120000);
    for (int i = 0; i < count; ++i) {
        if (s.lines[i] != QString::number(i))
            QFAIL(qPrintable(QStringLiteral("line %1 is %2").arg(i).arg(s.lines[i])));
    }
    QTRY_COMPARE_WITH_TIMEOUT(c->accepted(), count, 60000);
    QVERIFY(c->isReady());
}

void TestTetheringFramework::handlerWithNestedLoopSeesOneResourceAtATime()
{
    // The first resource's handler runs a nested event loop (as a modal save
    // dialog does); the next resources wait for it and keep their order.
    Server s;
    // depth counts handler calls that are running at the same time; maxDepth keeps the highest
    // value seen.
    int depth = 0, maxDepth = 0;
    s.onResource = [&](const TRemoteResource& r) {
        ++depth;
        maxDepth = qMax(maxDepth, depth);
        if (r.ResType == TRemoteResourceType::Stream) {
            // A 300 ms nested event loop, during which the framework must not start the next
            // resource's handler.
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
            // Stream resources do not add to lines, so the hook adds a marker instead.
            s.lines.append(QStringLiteral("[stream]"));
        }
        --depth;
    };
    auto c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    c->sendStream(QByteArray("file"));
    for (int i = 0; i < 20; ++i)
        c->sendString(QString::number(i));
    QTRY_COMPARE_WITH_TIMEOUT(s.lines.size(), 21, 5000);
    // The handler was never re-entered, not even from inside the nested loop.
    QCOMPARE(maxDepth, 1);
    QCOMPARE(s.lines.first(), QStringLiteral("[stream]"));
    for (int i = 0; i < 20; ++i)
        QCOMPARE(s.lines[i + 1], QString::number(i));
}

void TestTetheringFramework::streamReceiptWaitsForTheHandler()
{
    // The save dialog (a nested loop) is open: the companion has no receipt yet.
    Server s;
    // Declared before the handler, which reads c->accepted(); it is assigned once the handler is
    // in place.
    std::unique_ptr<RemoteClient> c;
    int acceptedDuringDialog = -1;
    s.onResource = [&](const TRemoteResource& r) {
        if (r.ResType != TRemoteResourceType::Stream)
            return;
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
        acceptedDuringDialog = c->accepted();
    };
    c = s.client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    c->sendStream(QByteArray("file"));
    QTRY_VERIFY_WITH_TIMEOUT(acceptedDuringDialog >= 0, 5000);
    // While the handler's nested loop was running, the client had no receipt for the stream.
    QCOMPARE(acceptedDuringDialog, 0);
    // The receipt comes once the handler returns, and it is an acceptance, not a refusal.
    QTRY_COMPARE_WITH_TIMEOUT(c->accepted(), 1, 5000);
    QCOMPARE(c->refused(), 0);
}

void TestTetheringFramework::closingTheManagerTellsPeers()
{
    // The window closes: every connected companion hears code 11 before the link goes.
    auto s = std::make_unique<Server>();
    auto c = s->client();
    QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    // Destroying the server ends its manager while the client is still connected.
    s.reset();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), RemoteClient::Client::State::Closed, 5000);
    // Exactly one error reaches the client, with code ShuttingDown, before the link closes.
    QCOMPARE(c->errors().size(), 1);
    QCOMPARE(c->errors().first().first, int(ErrorCode::ShuttingDown));
    QVERIFY2(c->lastError().startsWith(QLatin1String("error 11 (shutting down): ")), qPrintable(c->lastError()));
}

void TestTetheringFramework::attachWithoutBluezReturnsAtOnce()
{
    // A system bus without BlueZ (or none at all): the attach must not hang.
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Points the system bus at a socket path that does not exist.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sarnavel-no-bus");
    {
        TTetheringManager manager(testTimings());
        // Only Bluetooth is allowed, so the socket-pair transport added below is present but not
        // usable.
        manager.AllowedAdapters = QStringLiteral("Bluetooth");
        auto pairs = std::make_shared<SocketPairTransport>();
        manager.Transports.append(pairs);
        TTetheringAppProfile profile;
        profile.Text = QStringLiteral("Quenlith Server");
        QElapsedTimer t;
        t.start();
        profile.SetManager(&manager);
        // With the bus unreachable, SetManager returns within 1000 ms.
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        // The manager counts as started even though Bluetooth never became ready.
        QVERIFY(manager.isStarted());
        QVERIFY(!manager.isBluetoothReady());
        QCOMPARE(pairs->connect(), -1); // not allowed here
    }
    // isNull tells an unset variable apart from one set to an empty value, so the original state
    // is restored exactly.
    if (saved.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
}

// A transport the test still holds after its manager is gone was told so: it hands
// nothing to the ended engine.
void TestTetheringFramework::transportOutlivesItsManager()
{
    // Declared outside the block so the transport outlives the Server built inside it.
    std::shared_ptr<SocketPairTransport> pairs;
    {
        Server s;
        // This copy of the shared_ptr keeps the transport alive after s is destroyed.
        pairs = s.pairs;
        auto c = s.client();
        QVERIFY(c);
        QTRY_VERIFY_WITH_TIMEOUT(c->isReady(), 5000);
    }
    // Once its manager is gone, the transport no longer hands out connections.
    QCOMPARE(pairs->connect(), -1);
}

// Builds a QCoreApplication without a GUI, which gives the event loop that the server and the QTRY
// macros depend on.
QTEST_GUILESS_MAIN(TestTetheringFramework)
#include "tst_tethering_framework.moc"
