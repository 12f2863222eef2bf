/*
 * Turns a refused frame's fault into the error code the peer is told, and gives each code a short
 * wording for people. Only three faults keep a code of their own, and every other fault ends as
 * Malformed.
 */
#include "TetheringErrors.h"

namespace tethering {

// OverCap is a field, list or stream over its cap, and it becomes TooLarge. FrameTooLarge is kept
// for a header length over MaxPayload.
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
        // These faults leave the switch and share the Malformed return below. A fault value
        // outside the enum would end there too.
        break;
    }
    return ErrorCode::Malformed;
}

// A value not in the enum reaches the fallback. For example, a code 99 kept by decodeError from a
// peer's Error frame reads "unknown error code 99".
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
    return QStringLiteral("unknown error code %1").arg(quint16(code));
}

} // namespace tethering
