#pragma once
// Payloads of the tethering link's frames: one struct per message, its
// encoder and its decoder.

#include "TetheringErrors.h"
#include "TetheringFrames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

namespace tethering {

// Data types of a resource value, numbered as the framework numbers them.
enum class DataType : quint8 { Integer = 0, Single = 1, Double = 2, Int64 = 3, Boolean = 4, String = 5 };
constexpr quint8 LastDataType = 5;

// --- Messages ---------------------------------------------------------------

struct HelloMsg {
    quint8 maxVersion = ProtocolVersion;
    QString managerId;
    QString managerText;
    QByteArray nonce; // NonceBytes
};
struct PairRequestMsg {
    QByteArray nonce; // client nonce
    QByteArray proof;
};
struct PairAcceptMsg {
    QByteArray proof;
};
struct ProfileMsg {
    QString id;
    QString text;
    QString group;
    QString type;
    bool visible = true;
};
struct ConnectMsg {
    QString fromProfile; // the sender's profile
    QString toProfile; // the receiver's profile
};
struct ResourceMsg {
    quint32 seq = 0;
    QString fromProfile;
    QString toProfile;
    QString description;
    DataType dataType = DataType::String;
    QVariant value; // qint32, float, double, qint64, bool or QString
};
struct StreamBeginMsg {
    quint32 seq = 0;
    QString fromProfile;
    QString toProfile;
    QString description;
    quint64 size = 0;
};
struct StreamChunkMsg {
    quint32 seq = 0;
    QByteArray data;
};
struct AckMsg {
    quint32 seq = 0;
    bool accepted = true;
    QString reason;
};
struct ErrorMsg {
    ErrorCode code = ErrorCode::Malformed;
    bool fatal = true;
    QString text;
};

QByteArray encode(const HelloMsg& m);
QByteArray encode(const PairRequestMsg& m);
QByteArray encode(const PairAcceptMsg& m);
QByteArray encode(const QList<ProfileMsg>& profiles);
QByteArray encodeConnect(const ConnectMsg& m);
QByteArray encodeConnected(const ConnectMsg& m);
QByteArray encode(const ResourceMsg& m);
// The whole Resource frame in one buffer (the same bytes as encodeFrame(Resource, encode(m))).
QByteArray encodeFrame(const ResourceMsg& m);
QByteArray encode(const StreamBeginMsg& m);
QByteArray encode(const StreamChunkMsg& m);
QByteArray encodeStreamEnd(quint32 seq);
QByteArray encode(const AckMsg& m);
QByteArray encodePing(quint32 token);
QByteArray encodePong(quint32 token);
QByteArray encode(const ErrorMsg& m);
QByteArray encodeBye();

// Decoders: nullopt and the fault when the payload is malformed.
std::optional<HelloMsg> decodeHello(QByteArrayView p, DecodeError& error);
std::optional<PairRequestMsg> decodePairRequest(QByteArrayView p, DecodeError& error);
std::optional<PairAcceptMsg> decodePairAccept(QByteArrayView p, DecodeError& error);
std::optional<QList<ProfileMsg>> decodeProfiles(QByteArrayView p, DecodeError& error);
std::optional<ConnectMsg> decodeConnect(QByteArrayView p, DecodeError& error);
std::optional<ResourceMsg> decodeResource(QByteArrayView p, DecodeError& error);
std::optional<StreamBeginMsg> decodeStreamBegin(QByteArrayView p, DecodeError& error);
std::optional<StreamChunkMsg> decodeStreamChunk(QByteArrayView p, DecodeError& error);
std::optional<quint32> decodeSeq(QByteArrayView p, DecodeError& error); // StreamEnd, Ping, Pong
std::optional<AckMsg> decodeAck(QByteArrayView p, DecodeError& error);
std::optional<ErrorMsg> decodeError(QByteArrayView p, DecodeError& error);

} // namespace tethering
