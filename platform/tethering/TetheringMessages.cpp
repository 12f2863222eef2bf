/*
 * Encodes and decodes the payload of each frame type through PayloadWriter and PayloadReader. Each
 * decoder reads its fields in the order the matching encoder writes them. Caps on strings, lists
 * and streams are passed to the reader as each field is read. Range checks are added only while
 * the reader is still ok, so they never replace an earlier fault. done() then turns whatever the
 * reader reports at the end into a DecodeError or an empty result.
 */
#include "TetheringMessages.h"

#include "TetheringPayload.h"

#include <cstring>

namespace tethering {

QByteArray encode(const HelloMsg& m)
{
    // The field order is version, manager identifier, manager text and the raw nonce, as
    // decodeHello reads it.
    return PayloadWriter().u8(m.maxVersion).str(m.managerId).str(m.managerText).raw(m.nonce).data();
}
QByteArray encode(const PairRequestMsg& m)
{
    return PayloadWriter().raw(m.nonce).raw(m.proof).data();
}
QByteArray encode(const PairAcceptMsg& m)
{
    return PayloadWriter().raw(m.proof).data();
}
QByteArray encode(const QList<ProfileMsg>& profiles)
{
    PayloadWriter w;
    w.u16(quint16(profiles.size()));
    for (const ProfileMsg& p : profiles)
        w.str(p.id).str(p.text).str(p.group).str(p.type).u8(p.visible ? 1 : 0);
    return w.data();
}
QByteArray encodeConnect(const ConnectMsg& m)
{
    return PayloadWriter().str(m.fromProfile).str(m.toProfile).data();
}
// Connected carries the same two identifiers as Connect, so it shares the encoder and
// decodeConnect reads both.
QByteArray encodeConnected(const ConnectMsg& m)
{
    return encodeConnect(m);
}

// The fields a resource and a stream's first frame begin with.
template <typename M> static PayloadWriter& writeHead(PayloadWriter& w, const M& m)
{
    // Shared by Resource and StreamBegin, in the order readHead reads: seq, from, to, description.
    return w.u32(m.seq).str(m.fromProfile).str(m.toProfile).str(m.description);
}

// The value follows the type byte. Integer takes 32 bits, Single and Double their raw bit
// patterns, Int64 64 bits, Boolean one byte, and String goes through longStr. An Integer of -1 is
// written as 0xFFFFFFFF and read back as -1 through the qint32 cast in decodeResource.
static void writeResource(PayloadWriter& w, const ResourceMsg& m)
{
    writeHead(w, m).u8(quint8(m.dataType));
    switch (m.dataType) {
    case DataType::Integer:
        w.u32(quint32(m.value.toInt()));
        break;
    case DataType::Single: {
        const float f = m.value.toFloat();
        quint32 bits;
        // memcpy moves the float's bits into an integer without a pointer cast.
        std::memcpy(&bits, &f, 4);
        w.u32(bits);
        break;
    }
    case DataType::Double: {
        const double d = m.value.toDouble();
        quint64 bits;
        std::memcpy(&bits, &d, 8);
        w.u64(bits);
        break;
    }
    case DataType::Int64:
        w.u64(quint64(m.value.toLongLong()));
        break;
    case DataType::Boolean:
        w.u8(m.value.toBool() ? 1 : 0);
        break;
    case DataType::String:
        w.longStr(m.value.toString());
        break;
    }
}

QByteArray encode(const ResourceMsg& m)
{
    PayloadWriter w;
    writeResource(w, m);
    return w.data();
}

// Writes the same fields as encode(const ResourceMsg&), but through a writer given
// FrameType::Resource, whose frame() is returned.
QByteArray encodeFrame(const ResourceMsg& m)
{
    PayloadWriter w(FrameType::Resource);
    writeResource(w, m);
    return w.frame();
}

QByteArray encode(const StreamBeginMsg& m)
{
    PayloadWriter w;
    return writeHead(w, m).u64(m.size).data();
}
QByteArray encode(const StreamChunkMsg& m)
{
    return PayloadWriter().u32(m.seq).blob(m.data).data();
}
QByteArray encodeStreamEnd(quint32 seq)
{
    return PayloadWriter().u32(seq).data();
}
QByteArray encode(const AckMsg& m)
{
    // The status is inverted on the wire: 0 means accepted and 1 refused, as decodeAck expects.
    return PayloadWriter().u32(m.seq).u8(m.accepted ? 0 : 1).str(m.reason).data();
}
QByteArray encodePing(quint32 token)
{
    return PayloadWriter().u32(token).data();
}
QByteArray encodePong(quint32 token)
{
    return PayloadWriter().u32(token).data();
}
QByteArray encode(const ErrorMsg& m)
{
    return PayloadWriter().u16(quint16(m.code)).u8(m.fatal ? 1 : 0).str(m.text).data();
}
// Bye has no payload.
QByteArray encodeBye()
{
    return {};
}

namespace {
// Returns the value only when finish() succeeds. Otherwise the reader's fault and text go to
// error.
template <typename T> std::optional<T> done(PayloadReader& r, T value, DecodeError& error)
{
    if (!r.finish()) {
        error = {r.fault(), r.error()};
        return std::nullopt;
    }
    return value;
}

// A one-byte flag, 0 or 1; any other byte is a bad value (badText names it, %1 the byte).
bool readFlag(PayloadReader& r, const char* badText)
{
    const quint8 b = r.u8();
    // Checked only after a read that worked, so a failed read keeps its own fault. A byte 2 for a
    // visible flag gives "bad visible flag 2".
    if (r.ok() && b > 1)
        r.fail(DecodeFault::BadValue, QString::fromLatin1(badText).arg(b));
    return b != 0;
}

// Mirrors writeHead field for field.
template <typename M> void readHead(PayloadReader& r, M& m)
{
    m.seq = r.u32();
    m.fromProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.toProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.description = r.str(MaxTextBytes, "description");
}
} // namespace

std::optional<HelloMsg> decodeHello(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    HelloMsg m;
    m.maxVersion = r.u8();
    m.managerId = r.str(MaxIdentifierBytes, "manager identifier");
    m.managerText = r.str(MaxTextBytes, "manager text");
    m.nonce = r.raw(NonceBytes, "nonce");
    // A peer may speak newer versions too (the link then speaks ours); one
    // that speaks none has no version in common with us.
    if (r.ok() && m.maxVersion < 1)
        r.fail(DecodeFault::UnsupportedVersion, QStringLiteral("unsupported protocol version %1").arg(m.maxVersion));
    // An empty identifier is a BadValue even though its length is within the cap.
    if (r.ok() && m.managerId.isEmpty())
        r.fail(DecodeFault::BadValue, QStringLiteral("empty manager identifier"));
    return done(r, m, error);
}

std::optional<PairRequestMsg> decodePairRequest(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    PairRequestMsg m;
    m.nonce = r.raw(NonceBytes, "nonce");
    m.proof = r.raw(ProofBytes, "proof");
    return done(r, m, error);
}

std::optional<PairAcceptMsg> decodePairAccept(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    PairAcceptMsg m;
    m.proof = r.raw(ProofBytes, "proof");
    return done(r, m, error);
}

std::optional<QList<ProfileMsg>> decodeProfiles(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    const quint16 count = r.u16();
    // A count of 33 fails as OverCap before any profile is read.
    if (r.ok() && count > MaxProfilesPerManager)
        r.fail(DecodeFault::OverCap,
            QStringLiteral("%1 profiles exceed the limit of %2").arg(count).arg(MaxProfilesPerManager));
    QList<ProfileMsg> list;
    // The loop stops at the first fault. The list may then end with a partial entry, but done()
    // returns nothing.
    for (int i = 0; r.ok() && i < count; ++i) {
        ProfileMsg m;
        m.id = r.str(MaxIdentifierBytes, "profile identifier");
        m.text = r.str(MaxTextBytes, "profile text");
        m.group = r.str(MaxTextBytes, "profile group");
        m.type = r.str(MaxTypeBytes, "profile type");
        m.visible = readFlag(r, "bad visible flag %1");
        if (r.ok() && m.id.isEmpty())
            r.fail(DecodeFault::BadValue, QStringLiteral("empty profile identifier"));
        list.append(m);
    }
    return done(r, list, error);
}

std::optional<ConnectMsg> decodeConnect(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    ConnectMsg m;
    m.fromProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.toProfile = r.str(MaxIdentifierBytes, "profile identifier");
    return done(r, m, error);
}

std::optional<ResourceMsg> decodeResource(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    ResourceMsg m;
    readHead(r, m);
    const quint8 type = r.u8();
    // Types above LastDataType are refused before the cast, so the switch sees only known types.
    if (r.ok() && type > LastDataType)
        r.fail(DecodeFault::BadValue, QStringLiteral("unknown data type %1").arg(type));
    if (r.ok()) {
        m.dataType = DataType(type);
        switch (m.dataType) {
        case DataType::Integer:
            m.value = qint32(r.u32());
            break;
        case DataType::Single: {
            const quint32 bits = r.u32();
            float f;
            std::memcpy(&f, &bits, 4);
            m.value = f;
            break;
        }
        case DataType::Double: {
            const quint64 bits = r.u64();
            double d;
            std::memcpy(&d, &bits, 8);
            m.value = d;
            break;
        }
        case DataType::Int64:
            m.value = qint64(r.u64());
            break;
        case DataType::Boolean:
            m.value = readFlag(r, "bad boolean %1");
            break;
        case DataType::String:
            m.value = r.longStr(MaxStringValueBytes, "string value");
            break;
        }
    }
    return done(r, m, error);
}

std::optional<StreamBeginMsg> decodeStreamBegin(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    StreamBeginMsg m;
    readHead(r, m);
    m.size = r.u64();
    // With MaxStreamBytes at 16777216, a declared size of 20000000 fails as OverCap before any
    // chunk arrives.
    if (r.ok() && m.size > MaxStreamBytes)
        r.fail(DecodeFault::OverCap,
            QStringLiteral("stream of %1 bytes exceeds the limit of %2").arg(m.size).arg(MaxStreamBytes));
    return done(r, m, error);
}

std::optional<StreamChunkMsg> decodeStreamChunk(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    StreamChunkMsg m;
    m.seq = r.u32();
    // A chunk's data is capped at MaxStreamChunk, 32768 bytes, which fits inside one frame.
    m.data = r.blob(MaxStreamChunk, "stream chunk");
    return done(r, m, error);
}

// Reads a payload that is only a u32, such as those written by encodeStreamEnd, encodePing and
// encodePong.
std::optional<quint32> decodeSeq(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    const quint32 v = r.u32();
    return done(r, v, error);
}

std::optional<AckMsg> decodeAck(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    AckMsg m;
    m.seq = r.u32();
    m.accepted = !readFlag(r, "bad Ack status %1"); // 0 = accepted
    m.reason = r.str(MaxErrorTextBytes, "reason");
    return done(r, m, error);
}

// Any 16-bit code is kept as received, so errorCodeMeaning's fallback can name codes outside the
// enum.
std::optional<ErrorMsg> decodeError(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    ErrorMsg m;
    m.code = ErrorCode(r.u16()); // a code we do not know is still reported as it came
    m.fatal = readFlag(r, "bad fatal flag %1");
    m.text = r.str(MaxErrorTextBytes, "error text");
    return done(r, m, error);
}

} // namespace tethering
