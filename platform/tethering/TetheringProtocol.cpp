/*
 * Builds and parses the tethering link's frames and message payloads. encodeFrame prefixes a
 * payload with magic, version, type and a big-endian length, and FrameDecoder::next cuts one frame
 * at a time from a receive buffer, advancing a cursor the caller owns. Each message has an encoder
 * built on PayloadWriter and a decoder built on PayloadReader. Because the reader's failure
 * sticks, decoders read every field and then hand the result to done(), which also rejects
 * trailing bytes. The pairing helpers compute HMAC-SHA256 proofs, and errorCodeFor and
 * errorCodeMeaning turn decode faults and codes into wire codes and text.
 */
#include "TetheringProtocol.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QtEndian>
#include <cstring>
#include <limits>

namespace tethering {

QByteArray encodeFrame(FrameType type, const QByteArray& payload)
{
    QByteArray out;
    // An empty payload, as in Bye, produces a header-only frame whose length field is 0.
    out.reserve(HeaderSize + payload.size());
    out.append(char(Magic0));
    out.append(char(Magic1));
    out.append(char(ProtocolVersion));
    out.append(char(type));
    char len[4];
    qToBigEndian<quint32>(quint32(payload.size()), len);
    out.append(len, 4);
    out.append(payload);
    return out;
}

// Returns Frame with out filled and pos moved past the frame; NeedMore leaves pos and out
// untouched, so the same call can be repeated once more bytes are appended; Error fills error and
// also leaves pos as it was.
FrameDecoder::Result FrameDecoder::next(const QByteArray& data, qsizetype& pos, Frame& out, DecodeError& error) const
{
    // Each header check below tests only the bytes already present: with 3 bytes available, the
    // magic and version are judged but the type is not yet.
    const qsizetype avail = data.size() - pos;
    const auto* h = reinterpret_cast<const uchar*>(data.constData() + pos);
    // Judge the header as soon as its bytes are there, so a bad stream is
    // refused before we wait for a payload that may never come.
    if ((avail >= 1 && h[0] != Magic0) || (avail >= 2 && h[1] != Magic1)) {
        error = {DecodeFault::BadMagic, QStringLiteral("bad frame magic")};
        return Result::Error;
    }
    if (avail >= 3 && h[2] != ProtocolVersion) {
        error = {DecodeFault::UnsupportedVersion, QStringLiteral("unsupported protocol version %1").arg(h[2])};
        return Result::Error;
    }
    // Type 0 and any value past LastFrameType are refused; frameTypeName also keeps index 0 as
    // "?".
    if (avail >= 4 && (h[3] == 0 || h[3] > LastFrameType)) {
        error = {DecodeFault::UnknownFrameType, QStringLiteral("unknown frame type %1").arg(h[3])};
        return Result::Error;
    }
    if (avail < HeaderSize)
        return Result::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(h + 4);
    // The declared length is checked before waiting for the payload, so an oversized frame fails
    // immediately instead of being buffered.
    if (length > MaxPayload) {
        error = {DecodeFault::FrameTooLarge,
            QStringLiteral("frame of %1 bytes exceeds the limit of %2").arg(length).arg(MaxPayload)};
        return Result::Error;
    }
    if (avail < HeaderSize + qsizetype(length))
        return Result::NeedMore;
    out.type = FrameType(h[3]);
    // The payload is copied out of the buffer, so the frame stays valid when the caller later
    // discards consumed bytes.
    out.payload = data.mid(pos + HeaderSize, length);
    pos += HeaderSize + length;
    return Result::Frame;
}

// Only three faults have codes of their own; every other fault is reported as Malformed. Listing
// each enumerator without a default lets compilers warn when a new DecodeFault is left unhandled.
ErrorCode errorCodeFor(DecodeFault fault)
{
    switch (fault) {
    case DecodeFault::UnsupportedVersion:
        return ErrorCode::UnsupportedVersion;
    case DecodeFault::FrameTooLarge:
        return ErrorCode::FrameTooLarge;
    case DecodeFault::OverCap:
        return ErrorCode::TooLarge;
    case DecodeFault::BadMagic:
    case DecodeFault::UnknownFrameType:
    case DecodeFault::Truncated:
    case DecodeFault::TrailingBytes:
    case DecodeFault::InvalidUtf8:
    case DecodeFault::BadValue:
        break;
    }
    return ErrorCode::Malformed;
}

QString errorCodeMeaning(ErrorCode code)
{
    switch (code) {
    case ErrorCode::Malformed:
        return QStringLiteral("malformed or unexpected frame");
    case ErrorCode::FrameTooLarge:
        return QStringLiteral("frame too large");
    case ErrorCode::UnsupportedVersion:
        return QStringLiteral("unsupported version");
    case ErrorCode::AuthFailed:
        return QStringLiteral("wrong manager password");
    case ErrorCode::NotPaired:
        return QStringLiteral("not paired yet");
    case ErrorCode::GroupMismatch:
        return QStringLiteral("profile groups differ");
    case ErrorCode::UnknownProfile:
        return QStringLiteral("unknown profile");
    case ErrorCode::Timeout:
        return QStringLiteral("timeout");
    case ErrorCode::Flood:
        return QStringLiteral("too many control frames");
    case ErrorCode::TooLarge:
        return QStringLiteral("over a cap");
    case ErrorCode::ShuttingDown:
        return QStringLiteral("shutting down");
    case ErrorCode::NoRoom:
        return QStringLiteral("no room for received data");
    case ErrorCode::TooManyConnections:
        return QStringLiteral("too many connections");
    }
    // Reached for values outside the enum, such as a code a peer sent in an Error frame, which
    // decodeError keeps as received.
    return QStringLiteral("unknown error code %1").arg(quint16(code));
}

// --- PayloadWriter ------------------------------------------------------------

PayloadWriter& PayloadWriter::u8(quint8 v)
{
    m_data.append(char(v));
    return *this;
}
PayloadWriter& PayloadWriter::u16(quint16 v)
{
    char b[2];
    // qToBigEndian writes the most significant byte first, e.g. 0x0102 becomes 01 02.
    qToBigEndian(v, b);
    m_data.append(b, 2);
    return *this;
}
PayloadWriter& PayloadWriter::u32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    m_data.append(b, 4);
    return *this;
}
PayloadWriter& PayloadWriter::u64(quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    m_data.append(b, 8);
    return *this;
}
// Starts the buffer with a complete header holding a zero length, so the payload can follow it
// directly.
PayloadWriter::PayloadWriter(FrameType type)
    : m_framed(true)
{
    m_data.reserve(256);
    m_data.append(char(Magic0));
    m_data.append(char(Magic1));
    m_data.append(char(ProtocolVersion));
    m_data.append(char(type));
    m_data.append(4, '\0'); // length, patched by frame()
}

QByteArray PayloadWriter::frame()
{
    // The length is derived from the current size at call time; calling frame() on a writer built
    // without a FrameType returns the bare payload.
    if (m_framed && m_data.size() >= HeaderSize)
        qToBigEndian<quint32>(quint32(m_data.size() - HeaderSize), m_data.data() + 4);
    return m_data;
}

// Converts straight into the payload: no temporary UTF-8 copy per field.
void PayloadWriter::utf8(const QString& s, qsizetype maxBytes, int lengthBytes)
{
    const qsizetype at = m_data.size();
    // Worst case is 3 bytes per UTF-16 unit (a surrogate pair is 2 units and 4 bytes), so the
    // encoder never writes past the reserved space.
    m_data.resize(at + lengthBytes + s.size() * 3);
    char* begin = m_data.data() + at + lengthBytes;
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    char* end = encoder.appendToBuffer(begin, s);
    qsizetype n = end - begin;
    if (n > maxBytes) {
        // Cut at a character boundary, never inside a UTF-8 sequence.
        n = maxBytes;
        // Steps back over continuation bytes (10xxxxxx) so the cut lands on the first byte of a
        // character. For example, "abé" with a limit of 3 becomes "ab".
        while (n > 0 && (uchar(begin[n]) & 0xC0) == 0x80)
            --n;
    }
    if (lengthBytes == 2)
        qToBigEndian<quint16>(quint16(n), m_data.data() + at);
    else
        qToBigEndian<quint32>(quint32(n), m_data.data() + at);
    // Drops the unused part of the worst-case reservation, along with any bytes beyond the cut.
    m_data.resize(at + lengthBytes + n);
}

PayloadWriter& PayloadWriter::str(const QString& s)
{
    // A string longer than 65535 UTF-8 bytes is cut to fit, not rejected.
    utf8(s, 0xFFFF, 2);
    return *this;
}
PayloadWriter& PayloadWriter::longStr(const QString& s)
{
    utf8(s, std::numeric_limits<quint32>::max(), 4);
    return *this;
}
// No length is written, so the reader must already know the size, as with NonceBytes and
// ProofBytes.
PayloadWriter& PayloadWriter::raw(const QByteArray& b)
{
    m_data.append(b);
    return *this;
}
PayloadWriter& PayloadWriter::blob(const QByteArray& b)
{
    u32(quint32(b.size()));
    m_data.append(b);
    return *this;
}

// --- PayloadReader ------------------------------------------------------------

void PayloadReader::fail(DecodeFault fault, const QString& why)
{
    // The first fault wins; later zero-returning reads cannot replace it.
    if (m_failed)
        return;
    m_failed = true;
    m_fault = fault;
    m_error = why;
}

bool PayloadReader::need(qsizetype n, const char* what)
{
    if (!ok())
        return false;
    // The test is written as a subtraction from the remaining size, so a large n cannot overflow;
    // a negative n counts as truncated.
    if (n < 0 || m_data.size() - m_pos < n) {
        fail(DecodeFault::Truncated, QStringLiteral("truncated %1").arg(QLatin1String(what)));
        return false;
    }
    return true;
}

bool PayloadReader::withinCap(quint64 n, quint64 cap, const char* what)
{
    // If the reader has already failed, the result is false without recording a new fault.
    if (ok() && n > cap)
        fail(DecodeFault::OverCap,
            QStringLiteral("%1 of %2 bytes exceeds the limit of %3").arg(QLatin1String(what)).arg(n).arg(cap));
    return ok();
}

quint8 PayloadReader::u8()
{
    // On failure the value is 0 and the cursor stays put, so later reads fail too.
    if (!need(1, "field"))
        return 0;
    return quint8(m_data[m_pos++]);
}
quint16 PayloadReader::u16()
{
    if (!need(2, "field"))
        return 0;
    const auto v = qFromBigEndian<quint16>(m_data.data() + m_pos);
    m_pos += 2;
    return v;
}
quint32 PayloadReader::u32()
{
    if (!need(4, "field"))
        return 0;
    const auto v = qFromBigEndian<quint32>(m_data.data() + m_pos);
    m_pos += 4;
    return v;
}
quint64 PayloadReader::u64()
{
    if (!need(8, "field"))
        return 0;
    const auto v = qFromBigEndian<quint64>(m_data.data() + m_pos);
    m_pos += 8;
    return v;
}

QString PayloadReader::decodeUtf8(const char* p, qsizetype n, const char* what)
{
    // Each field is decoded on its own with a fresh decoder; any invalid sequence fails the whole
    // read.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString s = decoder.decode(QByteArrayView(p, n));
    if (decoder.hasError()) {
        fail(DecodeFault::InvalidUtf8, QStringLiteral("invalid UTF-8 in %1").arg(QLatin1String(what)));
        return {};
    }
    return s;
}

QString PayloadReader::str(int maxBytes, const char* what)
{
    const quint16 n = u16();
    // Checking the cap before the length means a declared 100 bytes against a cap of 64 reports
    // OverCap even if the bytes are also missing.
    if (!withinCap(n, quint64(maxBytes), what) || !need(n, what))
        return {};
    const char* p = m_data.data() + m_pos;
    m_pos += n;
    return decodeUtf8(p, n, what);
}

QString PayloadReader::longStr(int maxBytes, const char* what)
{
    const quint32 n = u32();
    if (!withinCap(n, quint64(maxBytes), what) || !need(qsizetype(n), what))
        return {};
    const char* p = m_data.data() + m_pos;
    m_pos += n;
    return decodeUtf8(p, n, what);
}

QByteArray PayloadReader::raw(int n, const char* what)
{
    if (!need(n, what))
        return {};
    // Copies out of the view, so the result outlives the source buffer.
    QByteArray b = m_data.sliced(m_pos, n).toByteArray();
    m_pos += n;
    return b;
}

QByteArray PayloadReader::blob(int maxBytes, const char* what)
{
    const quint32 n = u32();
    // Because the cap is an int, a length that passes it also fits the int cast handed to raw.
    if (!withinCap(n, quint64(maxBytes), what))
        return {};
    return raw(int(n), what);
}

bool PayloadReader::finish()
{
    // Any byte left after the last field fails the decode, so a payload must match its message's
    // layout exactly.
    if (ok() && m_pos != m_data.size())
        fail(DecodeFault::TrailingBytes, QStringLiteral("%1 unexpected trailing bytes").arg(m_data.size() - m_pos));
    return ok();
}

// --- Messages -----------------------------------------------------------------

QByteArray encode(const HelloMsg& m)
{
    // The nonce is written with no length; decodeHello reads exactly NonceBytes back.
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
    // The count is a u16; the decoder rejects counts above MaxProfilesPerManager.
    w.u16(quint16(profiles.size()));
    for (const ProfileMsg& p : profiles)
        w.str(p.id).str(p.text).str(p.group).str(p.type).u8(p.visible ? 1 : 0);
    return w.data();
}
QByteArray encodeConnect(const ConnectMsg& m)
{
    return PayloadWriter().str(m.fromProfile).str(m.toProfile).data();
}
QByteArray encodeConnected(const ConnectMsg& m)
{
    // Connected carries the same two profile strings as Connect, so one decoder serves both.
    return encodeConnect(m);
}

// The value is converted through QVariant to the declared type, then written in the wire size for
// that type. Floating values travel as their bit patterns.
static void writeResource(PayloadWriter& w, const ResourceMsg& m)
{
    w.u32(m.seq).str(m.fromProfile).str(m.toProfile).str(m.description).u8(quint8(m.dataType));
    switch (m.dataType) {
    case DataType::Integer:
        // A negative int keeps its two's-complement bits, e.g. -1 is sent as FFFFFFFF and read
        // back as -1 through decodeResource's qint32 cast.
        w.u32(quint32(m.value.toInt()));
        break;
    case DataType::Single: {
        const float f = m.value.toFloat();
        quint32 bits;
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

// Writes the fields directly after the header, giving the same bytes as encodeFrame(Resource,
// encode(m)) without copying the payload again.
QByteArray encodeFrame(const ResourceMsg& m)
{
    PayloadWriter w(FrameType::Resource);
    writeResource(w, m);
    return w.frame();
}

QByteArray encode(const StreamBeginMsg& m)
{
    return PayloadWriter().u32(m.seq).str(m.fromProfile).str(m.toProfile).str(m.description).u64(m.size).data();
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
    // The status byte is 0 for accepted and 1 for refused, the reverse of the visible and fatal
    // flags.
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
QByteArray encodeBye()
{
    // Bye carries nothing, so its payload is empty.
    return {};
}

namespace {
// The value is returned only if the reader never failed and consumed every byte; otherwise the
// reader's fault and text are copied into error.
template <typename T> std::optional<T> done(PayloadReader& r, T value, DecodeError& error)
{
    if (!r.finish()) {
        error = {r.fault(), r.error()};
        return std::nullopt;
    }
    return value;
}
} // namespace

std::optional<HelloMsg> decodeHello(QByteArrayView p, DecodeError& error)
{
    // Fields are read in wire order without checks in between: after a failure, later reads return
    // empty values and done() reports the first cause.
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
    // The count is checked before the loop, so an oversized list fails without reading any
    // profile.
    if (r.ok() && count > MaxProfilesPerManager)
        r.fail(DecodeFault::OverCap,
            QStringLiteral("%1 profiles exceed the limit of %2").arg(count).arg(MaxProfilesPerManager));
    QList<ProfileMsg> list;
    // The loop stops at the first failure, and done() discards the partly filled list.
    for (int i = 0; r.ok() && i < count; ++i) {
        ProfileMsg m;
        m.id = r.str(MaxIdentifierBytes, "profile identifier");
        m.text = r.str(MaxTextBytes, "profile text");
        m.group = r.str(MaxTextBytes, "profile group");
        m.type = r.str(MaxTypeBytes, "profile type");
        const quint8 visible = r.u8();
        // Only 0 and 1 are valid flags; other values fail rather than being treated as true.
        if (r.ok() && visible > 1)
            r.fail(DecodeFault::BadValue, QStringLiteral("bad visible flag %1").arg(visible));
        m.visible = visible != 0;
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
    m.seq = r.u32();
    m.fromProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.toProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.description = r.str(MaxTextBytes, "description");
    const quint8 type = r.u8();
    // The type byte is checked before the cast, so m.dataType never holds a value outside the
    // enum.
    if (r.ok() && type > LastDataType)
        r.fail(DecodeFault::BadValue, QStringLiteral("unknown data type %1").arg(type));
    if (r.ok()) {
        m.dataType = DataType(type);
        switch (m.dataType) {
        case DataType::Integer:
            // The cast restores the sign, e.g. FFFFFFFF becomes -1.
            m.value = qint32(r.u32());
            break;
        case DataType::Single: {
            const quint32 bits = r.u32();
            float f;
            // The bits are copied back into a float, the reverse of writeResource.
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
        case DataType::Boolean: {
            const quint8 b = r.u8();
            if (r.ok() && b > 1)
                r.fail(DecodeFault::BadValue, QStringLiteral("bad boolean %1").arg(b));
            m.value = b != 0;
            break;
        }
        case DataType::String:
            // String values use a u32 length, capped at MaxStringValueBytes.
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
    m.seq = r.u32();
    m.fromProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.toProfile = r.str(MaxIdentifierBytes, "profile identifier");
    m.description = r.str(MaxTextBytes, "description");
    m.size = r.u64();
    // Only the size announced for the stream is capped here; each chunk is capped separately in
    // decodeStreamChunk.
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
    // The chunk length is checked against MaxStreamChunk before any bytes are copied.
    m.data = r.blob(MaxStreamChunk, "stream chunk");
    return done(r, m, error);
}

std::optional<quint32> decodeSeq(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    // StreamEnd, Ping and Pong payloads are a single u32, so one decoder reads all three.
    const quint32 v = r.u32();
    return done(r, v, error);
}

std::optional<AckMsg> decodeAck(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    AckMsg m;
    m.seq = r.u32();
    const quint8 status = r.u8();
    if (r.ok() && status > 1)
        r.fail(DecodeFault::BadValue, QStringLiteral("bad Ack status %1").arg(status));
    // Only status 0 means accepted, matching encode(AckMsg).
    m.accepted = status == 0;
    m.reason = r.str(MaxErrorTextBytes, "reason");
    return done(r, m, error);
}

std::optional<ErrorMsg> decodeError(QByteArrayView p, DecodeError& error)
{
    PayloadReader r(p);
    ErrorMsg m;
    m.code = ErrorCode(r.u16()); // a code we do not know is still reported as it came
    const quint8 fatal = r.u8();
    if (r.ok() && fatal > 1)
        r.fail(DecodeFault::BadValue, QStringLiteral("bad fatal flag %1").arg(fatal));
    // Like the Ack status, only 0 and 1 are valid; anything else has already failed the read
    // above.
    m.fatal = fatal != 0;
    m.text = r.str(MaxErrorTextBytes, "error text");
    return done(r, m, error);
}

// --- Pairing --------------------------------------------------------------------

QByteArray randomNonce()
{
    QByteArray n(NonceBytes, Qt::Uninitialized);
    // Writes NonceBytes / 4 random 32-bit words into the byte array.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(n.data()), NonceBytes / 4);
    return n;
}

namespace {
QByteArray proof(const char* label, const QString& password, const QByteArray& first, const QByteArray& second,
    const QString& id1, const QString& id2)
{
    // The password is the HMAC key; only the resulting MAC is sent.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password.toUtf8());
    PayloadWriter w;
    // The label and nonces are added without lengths, and the identifiers with u16 lengths.
    w.raw(QByteArray(label)).raw(first).raw(second).str(id1).str(id2);
    mac.addData(w.data());
    return mac.result();
}
} // namespace

QByteArray clientProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId)
{
    return proof("STP1 client", password, serverNonce, clientNonce, serverId, clientId);
}

QByteArray serverProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId)
{
    // A distinct label and swapped nonce and identifier order make the server's proof differ from
    // the client's for the same inputs.
    return proof("STP1 server", password, clientNonce, serverNonce, clientId, serverId);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // A size mismatch returns at once; equal-sized inputs are scanned completely whatever their
    // content.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= uchar(a[i]) ^ uchar(b[i]);
    return diff == 0;
}

QString frameTypeName(FrameType type)
{
    // The names are indexed by the frame type's number, with "?" at 0 for the type no frame uses.
    static const char* const names[] = {"?", "Hello", "PairRequest", "PairAccept", "Profiles", "Connect", "Connected",
        "Resource", "StreamBegin", "StreamChunk", "StreamEnd", "Ack", "Ping", "Pong", "Error", "Bye"};
    const auto i = quint8(type);
    // Any number past LastFrameType also yields "?".
    return QLatin1String(i <= LastFrameType ? names[i] : "?");
}

} // namespace tethering
