#pragma once
// Error codes of the tethering link and the one table that maps a refused
// frame or payload to the code the peer is told.

#include <QString>
#include <QtGlobal>

namespace tethering {

enum class ErrorCode : quint16 {
    Malformed = 1,
    FrameTooLarge = 2,
    UnsupportedVersion = 3,
    AuthFailed = 4,
    NotPaired = 5,
    GroupMismatch = 6,
    UnknownProfile = 7,
    Timeout = 8,
    Flood = 9,
    TooLarge = 10,
    ShuttingDown = 11,
    NoRoom = 12,
    TooManyConnections = 13,
};

// The meaning of a code, as docs/tethering-protocol.md words it ("unsupported version").
QString errorCodeMeaning(ErrorCode code);
constexpr quint16 LastErrorCode = 13;

// Why a frame or a payload was refused. errorCodeFor() is the one place that
// turns a fault into the code the peer is told.
enum class DecodeFault : quint8 {
    BadMagic, // header
    UnsupportedVersion, // header version, or a Hello whose highest version is 0
    UnknownFrameType, // header
    FrameTooLarge, // header length over MaxPayload
    Truncated, // a field reaches past the payload
    TrailingBytes, // bytes after the last field
    InvalidUtf8,
    OverCap, // a field, list or stream over its cap
    BadValue, // a value outside its range (data type, boolean, status, empty identifier)
};
struct DecodeError {
    DecodeFault fault = DecodeFault::Truncated;
    QString text; // for people: "frame of 200000 bytes exceeds the limit of 131072"
};
ErrorCode errorCodeFor(DecodeFault fault);

} // namespace tethering
