/*
 * Client side of a framed tethering protocol carried over a file descriptor. start wraps the
 * descriptor in an FdStream, starts a keep-alive ping timer and sends Hello. Incoming bytes go
 * through process, which decodes whole frames and hands each to handle for a per-type handler. The
 * handshake runs Hello, then PairRequest with a password proof, then PairAccept, whose server
 * proof is checked before the state becomes Paired and our profile is sent; Profiles triggers a
 * Connect, and Connected sets the target profile and the state Ready. sendValue and sendStream
 * work only in Ready and keep each sequence number pending until an Ack arrives; fail sends an
 * Error frame and closes, and the stream's closed signal sets Closed, which stops processing and
 * every wait helper.
 */
#include "TetheringClient.h"

#include "FdStream.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <QUuid>
#include <unistd.h>

// Debug output only on request (QT_LOGGING_RULES): the client reports through its signals.
Q_LOGGING_CATEGORY(lcCompanion, "sarnavel.companion", QtInfoMsg)

namespace tethering {

// Both ids are fresh uppercase UUIDs without braces, so each client instance has its own manager
// and profile identity.
TetheringClient::TetheringClient(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_managerId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    , m_profileId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
}

TetheringClient::~TetheringClient() = default;

// Takes ownership of fd: when refused (already started, or a negative fd) a valid fd is closed
// here, and on success the FdStream holds it, so a second call always returns false.
bool TetheringClient::start(int fd)
{
    if (m_stream || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_stream = new FdStream(fd, this);
    // Buffered input is capped at room for two frames of the largest size, header plus payload.
    m_stream->setReadCap(qsizetype(2) * (HeaderSize + MaxPayload));
    connect(m_stream, &FdStream::readyRead, this, &TetheringClient::process);
    // The first reason recorded wins: a reason already set by fail or by a Bye stays in
    // m_lastError, and the stream's own reason is used only when none was set.
    connect(m_stream, &FdStream::closed, this, [this](const QString& why) {
        m_state = State::Closed;
        if (m_lastError.isEmpty())
            m_lastError = why;
        Q_EMIT closed(why);
    });
    m_keepAlive = new QTimer(this);
    // Every keepAliveMs a Ping with token 1 goes out; the Pong that answers it is only checked for
    // being decodable.
    connect(m_keepAlive, &QTimer::timeout, this, [this] { sendFrame(FrameType::Ping, encodePing(1)); });
    m_keepAlive->start(m_options.keepAliveMs);
    m_state = State::Handshake;
    // The nonce is kept: both proofs are computed from it together with the server's nonce and
    // both manager ids.
    m_nonce = randomNonce();
    HelloMsg hello;
    hello.managerId = m_managerId;
    hello.managerText = m_options.managerText;
    hello.nonce = m_nonce;
    sendFrame(FrameType::Hello, encode(hello));
    return true;
}

// Frames are dropped without notice once the stream is missing or no longer open.
void TetheringClient::sendFrame(FrameType type, const QByteArray& payload)
{
    if (m_stream && m_stream->isOpen())
        m_stream->write(encodeFrame(type, payload));
}

void TetheringClient::sendRaw(const QByteArray& bytes)
{
    if (m_stream && m_stream->isOpen())
        m_stream->write(bytes);
}

// Overwrites any earlier m_lastError; the Error frame is marked fatal, and the short flush gives
// it a chance to leave before the close.
void TetheringClient::fail(ErrorCode code, const QString& reason)
{
    m_lastError = reason;
    qCWarning(lcCompanion) << reason;
    if (!m_stream)
        return;
    // As the protocol asks of every receiver: say why, then close.
    if (m_stream->isOpen()) {
        sendFrame(FrameType::Error, encode(ErrorMsg {code, true, reason}));
        m_stream->flush(50);
    }
    m_stream->close(reason);
}

void TetheringClient::failDecode(const Frame& f, const DecodeError& error)
{
    fail(
        errorCodeFor(error.fault), QStringLiteral("bad %1 from the server: %2").arg(frameTypeName(f.type), error.text));
}

QString TetheringClient::describeError(int code, const QString& text)
{
    return QStringLiteral("error %1 (%2): %3").arg(code).arg(errorCodeMeaning(ErrorCode(code)), text);
}

// Decoding restarts at offset 0 of the stream buffer on every call: pos moves past each complete
// frame, and only after the loop are those bytes consumed, so a partial frame waits for the next
// readyRead.
void TetheringClient::process()
{
    QByteArray& buf = m_stream->buffer();
    qsizetype pos = 0;
    FrameDecoder decoder;
    while (m_state != State::Closed) {
        Frame frame;
        DecodeError error;
        const auto r = decoder.next(buf, pos, frame, error);
        if (r == FrameDecoder::Result::NeedMore)
            break;
        if (r == FrameDecoder::Result::Error) {
            fail(errorCodeFor(error.fault), QStringLiteral("bad frame from the server: ") + error.text);
            return;
        }
        handle(frame);
    }
    // Consuming is skipped when the state became Closed during the loop.
    if (m_state != State::Closed && pos > 0)
        m_stream->consume(pos);
}

void TetheringClient::handle(const Frame& f)
{
    // Every frame type has a case; types the server must never send end the session through fail
    // with Malformed.
    switch (f.type) {
    case FrameType::Hello:
        return onHello(f);
    case FrameType::PairAccept:
        return onPairAccept(f);
    case FrameType::Profiles:
        return onProfiles(f);
    case FrameType::Connected:
        return onConnected(f);
    case FrameType::Resource:
        return onResource(f);
    case FrameType::StreamBegin:
    case FrameType::StreamChunk:
    case FrameType::StreamEnd:
        // The server does not send streams.
        return fail(ErrorCode::Malformed, QStringLiteral("unexpected stream from the server"));
    case FrameType::Ack:
        return onAck(f);
    case FrameType::Ping:
        return onPing(f);
    case FrameType::Pong: {
        DecodeError error;
        if (!decodeSeq(f.payload, error))
            return failDecode(f, error);
        return;
    }
    case FrameType::Error:
        return onError(f);
    case FrameType::Bye:
        // Unlike fail, a Bye closes without sending an Error frame back.
        m_lastError = QStringLiteral("the server said goodbye");
        m_stream->close(m_lastError);
        return;
    case FrameType::PairRequest:
    case FrameType::Connect:
        return fail(ErrorCode::Malformed, QStringLiteral("unexpected %1 from the server").arg(frameTypeName(f.type)));
    }
}

void TetheringClient::onHello(const Frame& f)
{
    DecodeError error;
    auto m = decodeHello(f.payload, error);
    if (!m)
        return failDecode(f, error);
    m_serverId = m->managerId;
    m_serverText = m->managerText;
    m_serverNonce = m->nonce;
    PairRequestMsg req;
    req.nonce = m_nonce;
    // The proof takes the password, the server's nonce, our nonce, the server's id and our id, in
    // that order; serverProof below gets the same arguments.
    req.proof = clientProof(m_options.password, m_serverNonce, m_nonce, m_serverId, m_managerId);
    sendFrame(FrameType::PairRequest, encode(req));
}

void TetheringClient::onPairAccept(const Frame& f)
{
    DecodeError error;
    auto m = decodePairAccept(f.payload, error);
    if (!m)
        return failDecode(f, error);
    const QByteArray expected = serverProof(m_options.password, m_serverNonce, m_nonce, m_serverId, m_managerId);
    // The check runs in constant time; on a mismatch the session fails with AuthFailed and the
    // state never reaches Paired.
    if (!constantTimeEquals(expected, m->proof))
        return fail(ErrorCode::AuthFailed, QStringLiteral("the server could not prove the password"));
    m_state = State::Paired;
    // We offer exactly one profile of our own, of type App, with the configured text and group.
    sendFrame(FrameType::Profiles,
        encode(QList<ProfileMsg> {{m_profileId, m_options.profileText, m_options.group, QStringLiteral("App"), true}}));
}

// The server's profiles: connects to the one we want, once.
void TetheringClient::onProfiles(const Frame& f)
{
    DecodeError error;
    auto m = decodeProfiles(f.payload, error);
    if (!m)
        return failDecode(f, error);
    m_serverProfiles = *m;
    // After Connected has set m_target, later profile lists are only stored.
    if (!m_target.isEmpty())
        return;
    for (const ProfileMsg& p : m_serverProfiles) {
        // With no serverProfileText configured, the first profile in our group is chosen;
        // otherwise the first whose text matches exactly, e.g. text empty and group A picks the
        // first profile with group A.
        const bool wanted = m_options.serverProfileText.isEmpty() ? p.group == m_options.group
                                                                  : p.text == m_options.serverProfileText;
        if (wanted) {
            sendFrame(FrameType::Connect, encodeConnect({m_profileId, p.id}));
            return;
        }
    }
    // No match is not a failure: the session stays open and no signal fires, so waitReady runs
    // until its timeout.
    m_lastError = QStringLiteral("the server offers no matching profile");
}

void TetheringClient::onConnected(const Frame& f)
{
    DecodeError error;
    auto m = decodeConnect(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // The target is the profile that the Connected message names as its sender.
    m_target = m->fromProfile;
    m_state = State::Ready;
    Q_EMIT ready();
}

// A value for us is taken and acknowledged; one for another profile is refused.
void TetheringClient::onResource(const Frame& f)
{
    DecodeError error;
    auto m = decodeResource(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // A value counts as ours only in Ready, addressed to our profile and sent from the connected
    // one; every Resource is acknowledged either way, with a reason text only when refused.
    const bool ours = m_state == State::Ready && m->toProfile == m_profileId && m->fromProfile == m_target;
    sendFrame(
        FrameType::Ack, encode(AckMsg {m->seq, ours, ours ? QString() : QStringLiteral("profile not connected")}));
    if (!ours)
        return;
    // A string emits both signals, stringReceived first.
    if (m->dataType == DataType::String)
        Q_EMIT stringReceived(m->description, m->value.toString());
    Q_EMIT valueReceived(m->description, m->dataType, m->value);
}

void TetheringClient::onAck(const Frame& f)
{
    DecodeError error;
    auto m = decodeAck(f.payload, error);
    if (!m)
        return failDecode(f, error);
    // remove tells whether the seq was pending, so an Ack for an unknown or already acknowledged
    // seq emits nothing.
    if (m_unacked.remove(m->seq))
        Q_EMIT acknowledged(m->seq, m->accepted);
}

void TetheringClient::onPing(const Frame& f)
{
    DecodeError error;
    auto token = decodeSeq(f.payload, error);
    if (!token)
        return failDecode(f, error);
    sendFrame(FrameType::Pong, encodePong(*token));
}

void TetheringClient::onError(const Frame& f)
{
    DecodeError error;
    auto m = decodeError(f.payload, error);
    if (!m)
        return failDecode(f, error);
    m_lastError = describeError(int(m->code), m->text);
    qCInfo(lcCompanion).noquote() << "the server reported" << m_lastError;
    Q_EMIT errorReceived(int(m->code), m->text, m->fatal);
    // A non-fatal error is only recorded and signalled; a fatal one closes without sending an
    // Error back.
    if (m->fatal)
        m_stream->close(m_lastError);
}

quint32 TetheringClient::sendString(const QString& description, const QString& text)
{
    return sendValue(description, DataType::String, text);
}

quint32 TetheringClient::sendValue(const QString& description, DataType type, const QVariant& value)
{
    // Returns 0 and sends nothing unless Ready.
    if (m_state != State::Ready)
        return 0;
    ResourceMsg m;
    m.seq = m_nextSeq++;
    m.fromProfile = m_profileId;
    m.toProfile = m_target;
    m.description = description;
    m.dataType = type;
    m.value = value;
    // The seq is marked pending before the write; waitAcknowledged waits until the pending set is
    // empty.
    m_unacked.insert(m.seq);
    sendRaw(encodeFrame(m));
    return m.seq;
}

quint32 TetheringClient::sendStream(const QString& description, const QByteArray& bytes)
{
    if (m_state != State::Ready)
        return 0;
    const quint32 seq = m_nextSeq++;
    StreamBeginMsg begin {seq, m_profileId, m_target, description, quint64(bytes.size())};
    m_unacked.insert(seq);
    sendFrame(FrameType::StreamBegin, encode(begin));
    // The bytes go in chunks of at most MaxStreamChunk each, the last one shorter; an empty array
    // sends only Begin and End. The whole stream shares one seq and one pending entry.
    for (qsizetype at = 0; at < bytes.size(); at += MaxStreamChunk)
        sendFrame(FrameType::StreamChunk, encode(StreamChunkMsg {seq, bytes.mid(at, MaxStreamChunk)}));
    sendFrame(FrameType::StreamEnd, encodeStreamEnd(seq));
    return seq;
}

// Polls done every 10 ms by running a short event loop, so signals and timers keep being handled
// meanwhile. done is tested before the deadline, so a condition that already holds returns true
// even with a zero timeout.
bool TetheringClient::waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool TetheringClient::waitReady(int timeoutMs)
{
    // Waiting stops early on Closed, but only Ready counts as success.
    return waitFor([this] { return m_state == State::Ready || m_state == State::Closed; }, timeoutMs)
        && m_state == State::Ready;
}

bool TetheringClient::waitAcknowledged(int timeoutMs)
{
    // Likewise stops on Closed, returning true only when every pending seq has been acknowledged.
    return waitFor([this] { return m_unacked.isEmpty() || m_state == State::Closed; }, timeoutMs)
        && m_unacked.isEmpty();
}

bool TetheringClient::waitClosed(int timeoutMs)
{
    return waitFor([this] { return m_state == State::Closed; }, timeoutMs);
}

void TetheringClient::setReceivePaused(bool paused)
{
    // Before start there is no stream, and the call does nothing.
    if (m_stream)
        m_stream->setReadPaused(paused);
}

void TetheringClient::bye()
{
    // Only while open: the Bye gets up to 1000 ms to flush before the close with reason goodbye.
    if (m_stream && m_stream->isOpen()) {
        sendFrame(FrameType::Bye, encodeBye());
        m_stream->flush(1000);
        m_stream->close(QStringLiteral("goodbye"));
    }
}

void TetheringClient::close(const QString& reason)
{
    if (m_stream)
        m_stream->close(reason);
}

} // namespace tethering
