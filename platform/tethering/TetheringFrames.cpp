/*
 * Builds frames as an eight-byte header followed by the payload. The header holds two magic bytes,
 * the version, the type and a big-endian payload length. It also cuts a receive buffer back into
 * frames, one per call. The decoder keeps no state of its own: the caller owns the buffer and the
 * read position, and calls next() again after each Frame until it answers NeedMore or Error.
 */
#include "TetheringFrames.h"

#include <QtEndian>

namespace tethering {

// A 100-byte Ping payload gives the bytes 'S', 'T', 1, 12, 0, 0, 0, 100 and then the payload, 108
// bytes in all.
QByteArray encodeFrame(FrameType type, const QByteArray& payload)
{
    QByteArray out;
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

// pos moves only on Frame. On NeedMore the caller appends bytes and calls again with the same pos.
// On Error, pos stays at the refused header.
FrameDecoder::Result FrameDecoder::next(const QByteArray& data, qsizetype& pos, Frame& out, DecodeError& error) const
{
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
    if (avail >= 4 && (h[3] == 0 || h[3] > LastFrameType)) {
        error = {DecodeFault::UnknownFrameType, QStringLiteral("unknown frame type %1").arg(h[3])};
        return Result::Error;
    }
    // With fewer than eight bytes, each byte that is present has already passed its check above,
    // so waiting is all that is left.
    if (avail < HeaderSize)
        return Result::NeedMore;
    // Bytes four to seven of the header hold the length.
    const quint32 length = qFromBigEndian<quint32>(h + 4);
    if (length > MaxPayload) {
        error = {DecodeFault::FrameTooLarge,
            QStringLiteral("frame of %1 bytes exceeds the limit of %2").arg(length).arg(MaxPayload)};
        return Result::Error;
    }
    // With MaxPayload at 131072, a header claiming 200000 was refused above. A header claiming
    // 1000 with only 500 bytes after it waits here.
    if (avail < HeaderSize + qsizetype(length))
        return Result::NeedMore;
    out.type = FrameType(h[3]);
    out.payload = data.mid(pos + HeaderSize, length);
    pos += HeaderSize + length;
    return Result::Frame;
}

QString frameTypeName(FrameType type)
{
    // names is indexed by the type's number, so its order must follow FrameType. Index 0 is no
    // type and reads "?".
    static const char* const names[] = {"?", "Hello", "PairRequest", "PairAccept", "Profiles", "Connect", "Connected",
        "Resource", "StreamBegin", "StreamChunk", "StreamEnd", "Ack", "Ping", "Pong", "Error", "Bye"};
    const auto i = quint8(type);
    return QLatin1String(i <= LastFrameType ? names[i] : "?");
}

} // namespace tethering
