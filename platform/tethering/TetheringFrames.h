#pragma once
// Framing of the tethering link: header, caps, frame types, the encoder and
// the splitter that cuts a byte stream into frames.

#include "TetheringErrors.h"

#include <QByteArray>
#include <QString>

namespace tethering {

constexpr quint8 Magic0 = 'S';
constexpr quint8 Magic1 = 'T';
constexpr quint8 ProtocolVersion = 1;
constexpr int HeaderSize = 8;

// Caps on everything a peer sends.
constexpr quint32 MaxPayload = 128 * 1024;
constexpr int MaxIdentifierBytes = 64;
constexpr int MaxTextBytes = 256; // manager/profile text, group, description
constexpr int MaxTypeBytes = 32;
constexpr int MaxErrorTextBytes = 512;
constexpr int MaxStringValueBytes = 64 * 1024;
constexpr int MaxProfilesPerManager = 32;
constexpr int MaxStreamChunk = 32 * 1024;
constexpr quint64 MaxStreamBytes = quint64(16) * 1024 * 1024;
constexpr int NonceBytes = 32;
constexpr int ProofBytes = 32;

enum class FrameType : quint8 {
    Hello = 1,
    PairRequest = 2,
    PairAccept = 3,
    Profiles = 4,
    Connect = 5,
    Connected = 6,
    Resource = 7,
    StreamBegin = 8,
    StreamChunk = 9,
    StreamEnd = 10,
    Ack = 11,
    Ping = 12,
    Pong = 13,
    Error = 14,
    Bye = 15,
};
constexpr quint8 LastFrameType = 15;

struct Frame {
    FrameType type = FrameType::Ping;
    QByteArray payload;
};

// Encodes one frame: header + payload.
QByteArray encodeFrame(FrameType type, const QByteArray& payload);

// Splits a byte stream into frames. Feed it the receive buffer; it reports the
// first malformed header it meets and the stream is unusable after that.
class FrameDecoder {
public:
    enum class Result { NeedMore, Frame, Error };
    // Looks at data[pos..]; on Frame, advances pos past the frame.
    Result next(const QByteArray& data, qsizetype& pos, Frame& out, DecodeError& error) const;
};

QString frameTypeName(FrameType type);

} // namespace tethering
