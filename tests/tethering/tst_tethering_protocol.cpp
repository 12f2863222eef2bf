// The wire format on its own: frames, messages, caps and the pairing proofs.
#include "TetheringProtocol.h"

#include <QTest>
#include <cmath>

using namespace tethering;

// Needed so ErrorCode can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(tethering::ErrorCode)

namespace {
// Builds a frame header by hand: two magic bytes, version, type, then the payload length as 32
// bits, most significant byte first. This lets tests place values that encodeFrame would never
// write.
QByteArray header(quint8 m0, quint8 m1, quint8 version, quint8 type, quint32 length)
{
    QByteArray h;
    h.append(char(m0)).append(char(m1)).append(char(version)).append(char(type));
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return h;
}
} // namespace

class TestTetheringProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framesSplitAcrossReads();
    void badHeaders_data();
    void badHeaders();
    void resourceValuesRoundTrip_data();
    void resourceValuesRoundTrip();
    void malformedPayloads_data();
    void malformedPayloads();
    void messagesRoundTrip();
    void shortStringCutAtCharacter();
    void pairingProofs();
    void documentedExampleBytes();
};

void TestTetheringProtocol::framesSplitAcrossReads()
{
    // Two frames fed byte by byte come out whole and in order.
    const QByteArray wire = encodeFrame(FrameType::Ping, encodePing(7)) + encodeFrame(FrameType::Pong, encodePong(8));
    FrameDecoder d;
    QByteArray buf;
    // The decoder reads from `buf` starting at `pos` and moves `pos` past each whole frame it
    // returns. The buffer itself only grows.
    qsizetype pos = 0;
    QList<Frame> frames;
    DecodeError error;
    for (char c : wire) {
        buf.append(c);
        Frame f;
        // After each added byte, every frame now complete is taken out. NeedMore ends the inner
        // loop until the next byte arrives.
        while (true) {
            const auto r = d.next(buf, pos, f, error);
            QVERIFY2(r != FrameDecoder::Result::Error, qPrintable(error.text));
            if (r == FrameDecoder::Result::NeedMore)
                break;
            frames.append(f);
        }
    }
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames[0].type, FrameType::Ping);
    // The Ping payload decodes back to the sequence number it was encoded with.
    QCOMPARE(*decodeSeq(frames[0].payload, error), 7u);
    QCOMPARE(frames[1].type, FrameType::Pong);
    // Every byte was taken up by a frame, so no partial frame is left behind.
    QCOMPARE(pos, wire.size());
}

void TestTetheringProtocol::badHeaders_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<ErrorCode>("code");
    // Only two bytes: the magic is checked before a full header has arrived.
    QTest::newRow("bad magic") << QByteArray("XT") << "bad frame magic" << ErrorCode::Malformed;
    QTest::newRow("bad second magic byte") << QByteArray("SX") << "bad frame magic" << ErrorCode::Malformed;
    QTest::newRow("version 2") << header('S', 'T', 2, 1, 0) << "unsupported protocol version 2"
                               << ErrorCode::UnsupportedVersion;
    // Three bytes are enough for the version check, which comes right after the magic.
    QTest::newRow("version 0") << QByteArray("ST\0", 3) << "unsupported protocol version 0"
                               << ErrorCode::UnsupportedVersion;
    QTest::newRow("unknown type") << header('S', 'T', 1, 99, 0) << "unknown frame type 99" << ErrorCode::Malformed;
    QTest::newRow("type zero") << header('S', 'T', 1, 0, 0) << "unknown frame type 0" << ErrorCode::Malformed;
    QTest::newRow("oversized") << header('S', 'T', 1, 7, MaxPayload + 1) << "exceeds the limit"
                               << ErrorCode::FrameTooLarge;
    // The largest 32-bit length is refused the same way as a length one over the limit.
    QTest::newRow("huge length") << header('S', 'T', 1, 7, 0xFFFFFFFFu) << "exceeds the limit"
                                 << ErrorCode::FrameTooLarge;
}

void TestTetheringProtocol::badHeaders()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(ErrorCode, code);
    FrameDecoder d;
    qsizetype pos = 0;
    Frame f;
    DecodeError error;
    // Refused from the header alone, without waiting for a payload.
    QCOMPARE(d.next(bytes, pos, f, error), FrameDecoder::Result::Error);
    QVERIFY2(error.text.contains(reason), qPrintable(error.text));
    QCOMPARE(errorCodeFor(error.fault), code);
    // An error leaves the read position where it was.
    QCOMPARE(pos, 0);
}

void TestTetheringProtocol::resourceValuesRoundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("Integer") << int(DataType::Integer) << QVariant(qint32(-123456));
    QTest::newRow("Single") << int(DataType::Single) << QVariant(1.5f);
    QTest::newRow("Double") << int(DataType::Double) << QVariant(-2.25e100);
    QTest::newRow("Int64") << int(DataType::Int64) << QVariant(qint64(-9000000000000LL));
    QTest::newRow("Boolean") << int(DataType::Boolean) << QVariant(true);
    QTest::newRow("String") << int(DataType::String) << QVariant(QStringLiteral("こんにちは, 😀 \n tab\t"));
    QTest::newRow("empty String") << int(DataType::String) << QVariant(QString());
    QTest::newRow("64 KiB String") << int(DataType::String) << QVariant(QString(16 * 1024, QChar(0x3042)));
}

void TestTetheringProtocol::resourceValuesRoundTrip()
{
    QFETCH(int, type);
    QFETCH(QVariant, value);
    ResourceMsg m;
    m.seq = 42;
    m.fromProfile = QStringLiteral("A");
    m.toProfile = QStringLiteral("B");
    m.description = QStringLiteral("Chat String");
    m.dataType = DataType(type);
    m.value = value;
    DecodeError error;
    // The frame built in one buffer is byte for byte the header plus the payload.
    QCOMPARE(encodeFrame(m), encodeFrame(FrameType::Resource, encode(m)));
    const auto back = decodeResource(encode(m), error);
    QVERIFY2(back, qPrintable(error.text));
    QCOMPARE(back->seq, 42u);
    QCOMPARE(back->description, m.description);
    QCOMPARE(back->dataType, m.dataType);
    if (m.dataType == DataType::String)
        QCOMPARE(back->value.toString(), value.toString());
    else
        QCOMPARE(back->value, value);
}

void TestTetheringProtocol::malformedPayloads_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<ErrorCode>("code");

    ResourceMsg good;
    good.seq = 1;
    good.fromProfile = QStringLiteral("A");
    good.toProfile = QStringLiteral("B");
    good.value = QStringLiteral("hello");
    const QByteArray ok = encode(good);

    // Two bytes are cut from the end of the string value, so its length field promises more than
    // is there.
    QTest::newRow("truncated value") << ok.left(ok.size() - 2) << "truncated" << ErrorCode::Malformed;
    QTest::newRow("trailing bytes") << ok + "xx"
                                    << "trailing" << ErrorCode::Malformed;
    QByteArray badType = ok;
    // seq takes 4 bytes, each one-character string 3 (2-byte length plus the character) and the
    // empty description 2, so the data type byte is at offset 12.
    badType[4 + 3 + 3 + 2] = char(9); // data type byte after seq and three short strings
    QTest::newRow("unknown data type") << badType << "unknown data type 9" << ErrorCode::Malformed;

    // Written field by field with PayloadWriter, so bytes the encoder would never produce can be
    // placed in the value.
    PayloadWriter invalidUtf8;
    invalidUtf8.u32(1)
        .str(QStringLiteral("A"))
        .str(QStringLiteral("B"))
        .str(QString())
        .u8(5)
        .u32(3)
        .raw(QByteArray("\xC3\x28\xFF", 3));
    QTest::newRow("invalid UTF-8") << invalidUtf8.data() << "invalid UTF-8" << ErrorCode::Malformed;

    PayloadWriter longId;
    // One byte over the identifier cap, so the decoder refuses it as too large, not as malformed.
    longId.u32(1).str(QString(MaxIdentifierBytes + 1, QLatin1Char('x')));
    QTest::newRow("identifier over cap") << longId.data() << "exceeds the limit" << ErrorCode::TooLarge;

    PayloadWriter hugeString;
    hugeString.u32(1)
        .str(QStringLiteral("A"))
        .str(QStringLiteral("B"))
        .str(QString())
        .u8(5)
        .u32(MaxStringValueBytes + 1);
    QTest::newRow("string length over cap") << hugeString.data() << "exceeds the limit" << ErrorCode::TooLarge;

    PayloadWriter lyingLength;
    // The length field claims 1000 bytes, but only 3 follow.
    lyingLength.u32(1).str(QStringLiteral("A")).str(QStringLiteral("B")).str(QString()).u8(5).u32(1000).raw("abc");
    QTest::newRow("length beyond payload") << lyingLength.data() << "truncated" << ErrorCode::Malformed;

    PayloadWriter badBool;
    // The boolean byte is 2, which is neither false (0) nor true (1).
    badBool.u32(1).str(QStringLiteral("A")).str(QStringLiteral("B")).str(QString()).u8(4).u8(2);
    QTest::newRow("boolean not 0/1") << badBool.data() << "bad boolean" << ErrorCode::Malformed;
}

void TestTetheringProtocol::malformedPayloads()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    QFETCH(ErrorCode, code);
    DecodeError error;
    QVERIFY(!decodeResource(payload, error));
    QVERIFY2(error.text.contains(reason), qPrintable(error.text));
    QCOMPARE(errorCodeFor(error.fault), code);
}

void TestTetheringProtocol::messagesRoundTrip()
{
    DecodeError error;
    // Fields in order: version, manager id, manager text, nonce.
    HelloMsg hello {1, QStringLiteral("ID-1"), QStringLiteral("TManager1"), randomNonce()};
    auto h = decodeHello(encode(hello), error);
    QVERIFY2(h, qPrintable(error.text));
    QCOMPARE(h->managerId, hello.managerId);
    QCOMPARE(h->managerText, hello.managerText);
    QCOMPARE(h->nonce, hello.nonce);
    // A Hello with an empty manager id is refused.
    QVERIFY(!decodeHello(encode(HelloMsg {1, QString(), QStringLiteral("x"), randomNonce()}), error));
    // A Hello may name newer versions (we speak ours), but not none at all.
    QVERIFY(decodeHello(encode(HelloMsg {9, QStringLiteral("I"), {}, randomNonce()}), error));
    QVERIFY(!decodeHello(encode(HelloMsg {0, QStringLiteral("I"), {}, randomNonce()}), error));
    // The reason left by the version-0 Hello maps to UnsupportedVersion.
    QCOMPARE(errorCodeFor(error.fault), ErrorCode::UnsupportedVersion);

    QList<ProfileMsg> profiles {{QStringLiteral("P1"), QStringLiteral("Quenlith Server"), QStringLiteral("quillmarsh"),
                                    QStringLiteral("App"), true},
        {QStringLiteral("P2"), QStringLiteral("Hidden"), QStringLiteral("g"), QStringLiteral("App"), false}};
    auto p = decodeProfiles(encode(profiles), error);
    QVERIFY2(p, qPrintable(error.text));
    QCOMPARE(p->size(), 2);
    QCOMPARE(p->at(0).text, QStringLiteral("Quenlith Server"));
    QCOMPARE(p->at(1).visible, false);

    // One profile over MaxProfilesPerManager, so the whole list is refused as too large.
    QList<ProfileMsg> tooMany(MaxProfilesPerManager + 1, profiles[0]);
    QVERIFY(!decodeProfiles(encode(tooMany), error));
    QVERIFY(error.text.contains(QLatin1String("exceed")));
    QCOMPARE(errorCodeFor(error.fault), ErrorCode::TooLarge);

    // The announced stream size is one byte over MaxStreamBytes, so the StreamBegin is refused.
    StreamBeginMsg sb {3, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("file"), MaxStreamBytes + 1};
    QVERIFY(!decodeStreamBegin(encode(sb), error));
    QVERIFY(error.text.contains(QLatin1String("exceeds")));

    auto ack = decodeAck(encode(AckMsg {9, false, QStringLiteral("no")}), error);
    QVERIFY(ack);
    QCOMPARE(ack->seq, 9u);
    QCOMPARE(ack->accepted, false);

    auto e = decodeError(encode(ErrorMsg {ErrorCode::GroupMismatch, false, QStringLiteral("group")}), error);
    QVERIFY(e);
    QCOMPARE(e->code, ErrorCode::GroupMismatch);
    QCOMPARE(e->fatal, false);
}

void TestTetheringProtocol::shortStringCutAtCharacter()
{
    // A short-string field holds at most 65 535 bytes; a longer text is cut
    // before the character that does not fit, so the payload stays valid UTF-8.
    for (const QString& text : {QString(30000, QChar(0x3042)), // 3-byte characters
             QString(70000, QLatin1Char('a')), // ASCII
             QString(QStringLiteral("😀")).repeated(20000)}) { // 4-byte characters
        // Written through str(), which cuts the text at a character boundary; read back with the
        // 0xFFFF limit of a short string.
        const QByteArray payload = PayloadWriter().str(text).data();
        PayloadReader reader(payload);
        const QString back = reader.str(0xFFFF, "text");
        // finish() is what confirms that nothing is left after the field.
        QVERIFY2(reader.finish(), qPrintable(reader.error()));
        QVERIFY(text.startsWith(back));
        QVERIFY(back.toUtf8().size() <= 0xFFFF);
        // The cut drops at most one character of under 4 bytes. 3-byte characters fill 65 535
        // exactly, as 21 845 × 3; ASCII fills it exactly too; 4-byte characters stop at 16 383 × 4
        // = 65 532.
        QVERIFY(back.toUtf8().size() > 0xFFFF - 4);
    }
}

void TestTetheringProtocol::pairingProofs()
{
    const QByteArray sn = randomNonce();
    const QByteArray cn = randomNonce();
    QCOMPARE(sn.size(), NonceBytes);
    QVERIFY(sn != cn);
    const QString sid = QStringLiteral("S"), cid = QStringLiteral("C");
    // Made with an empty password, so one fixed set of inputs serves as the reference.
    const QByteArray proof = clientProof(QString(), sn, cn, sid, cid);
    QCOMPARE(proof.size(), ProofBytes);
    QVERIFY(constantTimeEquals(proof, clientProof(QString(), sn, cn, sid, cid)));
    // Any change of password, nonce or identity changes the proof.
    QVERIFY(!constantTimeEquals(proof, clientProof(QStringLiteral("x"), sn, cn, sid, cid)));
    // The nonces are swapped, and the ids on the next line, so the proof depends on which side
    // each value belongs to.
    QVERIFY(!constantTimeEquals(proof, clientProof(QString(), cn, sn, sid, cid)));
    QVERIFY(!constantTimeEquals(proof, clientProof(QString(), sn, cn, cid, sid)));
    // The two directions never produce each other's proof (no reflection).
    QVERIFY(!constantTimeEquals(proof, serverProof(QString(), sn, cn, sid, cid)));
    // The password itself is not in what travels.
    const QString password = QStringLiteral("secret-password");
    const QByteArray wire = encode(PairRequestMsg {cn, clientProof(password, sn, cn, sid, cid)});
    // Only the client nonce and the proof are encoded, and the password's UTF-8 bytes appear
    // nowhere in them.
    QVERIFY(!wire.contains(password.toUtf8()));
}

void TestTetheringProtocol::documentedExampleBytes()
{
    // The examples of docs/tethering-protocol.md, byte for byte.
    QCOMPARE(encodeFrame(FrameType::Ping, encodePing(1)).toHex(' '), QByteArray("53 54 01 0c 00 00 00 04 00 00 00 01"));
    ResourceMsg m;
    m.seq = 1;
    m.fromProfile = QStringLiteral("C");
    m.toProfile = QStringLiteral("S");
    m.description = QStringLiteral("Chat String");
    m.value = QStringLiteral("hi");
    // A whole Resource frame is checked against the fixed hex, so any change in field order, field
    // width or the header's length field shows up here.
    QCOMPARE(encodeFrame(FrameType::Resource, encode(m)).toHex(' '),
        QByteArray("53 54 01 07 00 00 00 1e 00 00 00 01 00 01 43 00 01 53 00 0b 43 68 61 74 20 53 74 72 69 6e "
                   "67 05 00 00 00 02 68 69"));
}

QTEST_GUILESS_MAIN(TestTetheringProtocol)
#include "tst_tethering_protocol.moc"
