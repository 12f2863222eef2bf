/*
 * Runs one server-side tethering connection. The constructor wraps the socket in an FdStream and
 * sends Hello with a fresh nonce. Each readyRead calls process(), which decodes whole frames from
 * the stream's buffer and hands each to dispatch(). dispatch() looks up the frame type's rule,
 * enforces the control-frame rate and the required state, then calls the handler through a member
 * pointer. Reading pauses while the engine reports the window backlogged or while unsent output
 * exceeds the high-water mark; resume() and the drained signal each lift one pause, and reading
 * restarts only when neither remains. tick() applies the handshake, frame and keep-alive timeouts;
 * closed() settles pending sends and releases held stream budget.
 */
#include "TetheringSession.h"

#include "FdStream.h"
#include "TetheringLog.h"

namespace tethering {

namespace {
// A peer that does not read what we send: we stop reading from it above the
// high-water mark (it is then what waits) and give up on it at the hard cap.
constexpr qsizetype OutgoingHighWater = qsizetype(256) * 1024;
// Output beyond 4 MiB (4194304 bytes) closes the connection in sendEncoded(), while 256 KiB
// (262144 bytes) only pauses reading.
constexpr qsizetype MaxOutgoingBacklog = qsizetype(4) * 1024 * 1024;
// Counted by controlFrame() per one-second window: the 201st control frame inside one window is
// fatal.
constexpr int MaxControlFramesPerSecond = 200;
} // namespace

// The session's rules, one line per frame type (indexed by the type's number).
const Session::Rule* Session::ruleFor(FrameType type)
{
    // Type numbers above LastFrameType fall back to row 0, whose Never makes dispatch() fail
    // before the null handler could be reached. Row 5 (Connect) needs Paired and counts as
    // control; Resource and the stream frames do not count, so bulk data never trips the rate
    // limit.
    static const Rule rules[LastFrameType + 1] = {
        {Needs::Never, false, nullptr}, // 0: refused by the frame decoder
        {Needs::ClientHello, true, &Session::onHello}, // Hello
        {Needs::PairRequest, true, &Session::onPairRequest}, // PairRequest
        {Needs::Never, false, nullptr}, // PairAccept
        {Needs::Paired, true, &Session::onProfiles}, // Profiles
        {Needs::Paired, true, &Session::onConnect}, // Connect
        {Needs::Never, false, nullptr}, // Connected
        {Needs::Paired, false, &Session::onResource}, // Resource
        {Needs::Paired, false, &Session::onStreamBegin}, // StreamBegin
        {Needs::Paired, false, &Session::onStreamChunk}, // StreamChunk
        {Needs::Paired, false, &Session::onStreamEnd}, // StreamEnd
        {Needs::Paired, false, &Session::onAck}, // Ack
        {Needs::Anytime, true, &Session::onPing}, // Ping
        {Needs::Anytime, true, &Session::onPong}, // Pong
        {Needs::Anytime, true, &Session::onError}, // Error
        {Needs::Anytime, false, &Session::onBye}, // Bye
    };
    const auto i = quint8(type);
    return i <= LastFrameType ? &rules[i] : &rules[0];
}

Session::Session(Engine* engine, int fd, QString via, QString peer, quint64 id)
    : QObject(engine)
    , m_engine(engine)
    , m_id(id)
    , m_via(std::move(via))
    , m_peer(std::move(peer))
{
    m_stream = new FdStream(fd, this);
    // The read cap is two maximal frames, each a header plus the largest payload.
    m_stream->setReadCap(qsizetype(2) * (HeaderSize + MaxPayload));
    connect(m_stream, &FdStream::readyRead, this, &Session::process);
    // Output drained: lift the peer pause, keep reading paused if the window is still behind, and
    // process bytes that were already buffered while paused.
    connect(m_stream, &FdStream::drained, this, [this] {
        if (m_waitingForPeer) {
            m_waitingForPeer = false;
            m_stream->setReadPaused(m_waitingForUi);
            process();
        }
    });
    connect(m_stream, &FdStream::closed, this, [this](const QString& why) { closed(why); });
    // All clocks start here, so the handshake deadline in tick() counts from construction.
    m_started.start();
    m_lastReceived.start();
    m_lastActive.start();
    m_lastSent.start();
    m_floodWindow.start();
    // Our nonce is kept because onPairRequest() mixes it into both proofs.
    m_nonce = randomNonce();
    HelloMsg hello;
    hello.managerId = engine->managerId();
    hello.managerText = engine->managerText();
    hello.nonce = m_nonce;
    sendFrame(FrameType::Hello, encode(hello));
}

void Session::resume()
{
    // Does nothing unless reading was paused for the window; reading stays paused if the peer-side
    // pause is also set.
    if (!m_waitingForUi || m_state == State::Closed)
        return;
    m_waitingForUi = false;
    m_stream->setReadPaused(m_waitingForPeer);
    process();
}

void Session::send(const QString& fromProfile, const QString& toProfile, const QString& description,
    const QString& text, quint64 ticket, SendPromise promise)
{
    ResourceMsg m;
    // The sequence number keys the pending promise, so the peer's Ack with the same seq settles it
    // in onAck().
    m.seq = m_nextSeq++;
    m.fromProfile = fromProfile;
    m.toProfile = toProfile;
    m.description = description;
    m.dataType = DataType::String;
    m.value = text;
    m_pendingSends.insert(m.seq, {ticket, std::move(promise)});
    sendEncoded(encodeFrame(m));
}

void Session::cancelSend(quint64 ticket)
{
    // Linear search, since pending sends are keyed by seq rather than ticket; once removed, a
    // later Ack for that seq finds nothing in onAck() and is ignored.
    for (auto it = m_pendingSends.begin(); it != m_pendingSends.end(); ++it) {
        if (it->first == ticket) {
            m_pendingSends.erase(it);
            return;
        }
    }
}

void Session::streamHandled(quint32 seq)
{
    if (m_state != State::Closed)
        sendFrame(FrameType::Ack, encode(AckMsg {seq, true, {}}));
}

// Writes the fatal Error frame directly, bypassing sendEncoded() and its backlog check. It waits
// briefly in flush(50) so the frame can leave before the stream closes; after Closed, calls do
// nothing.
void Session::fail(ErrorCode code, const QString& reason)
{
    if (m_state == State::Closed)
        return;
    qCWarning(lcTethering) << "closing connection" << m_via << m_peer << ":" << reason;
    ErrorMsg e;
    e.code = code;
    e.fatal = true;
    e.text = reason;
    m_stream->write(encodeFrame(FrameType::Error, encode(e)));
    m_stream->flush(50);
    m_stream->close(reason);
}

void Session::failDecode(const Frame& f, const DecodeError& error)
{
    fail(errorCodeFor(error.fault), QStringLiteral("bad %1: %2").arg(frameTypeName(f.type), error.text));
}

void Session::sendError(ErrorCode code, const QString& text)
{
    sendFrame(FrameType::Error, encode(ErrorMsg {code, false, text}));
}

// Checks run in priority order and each fatal one returns. The handshake deadline applies even
// while paused, but the frame and keep-alive timeouts do not, since nothing is read while waiting.
void Session::tick()
{
    if (m_state == State::Closed)
        return;
    const TTetheringTimings& t = m_engine->timings();
    if (m_state != State::Paired && m_started.elapsed() > t.handshakeTimeoutMs) {
        fail(ErrorCode::Timeout, QStringLiteral("pairing did not complete in time"));
        return;
    }
    if (m_waitingForUi)
        return;
    // Gives up only when nothing was sent for the keep-alive timeout and the unsent byte count is
    // unchanged since the previous tick. m_lastDrainCheck starts at -1, so the first tick while
    // waiting never matches.
    if (m_waitingForPeer) {
        if (m_lastSent.elapsed() > t.keepAliveTimeoutMs && m_lastDrainCheck == m_stream->pendingWrite())
            m_stream->close(QStringLiteral("the peer does not read what it is sent"));
        m_lastDrainCheck = m_stream->pendingWrite();
        return;
    }
    if (m_partial && m_partialSince.elapsed() > t.frameTimeoutMs) {
        fail(ErrorCode::Timeout, QStringLiteral("incomplete frame timed out"));
        return;
    }
    if (m_lastReceived.elapsed() > t.keepAliveTimeoutMs) {
        fail(ErrorCode::Timeout, QStringLiteral("keep-alive timed out"));
        return;
    }
    // A ping goes out only after a quiet send interval, so ongoing traffic already serves as
    // keep-alive.
    if (m_lastSent.elapsed() > t.keepAliveIntervalMs)
        sendFrame(FrameType::Ping, encodePing(m_pingToken++));
}

void Session::shutdown()
{
    fail(ErrorCode::ShuttingDown, QStringLiteral("the server is shutting down"));
}

void Session::close(const QString& reason)
{
    if (m_state != State::Closed)
        m_stream->close(reason);
}

void Session::drop(const QString& reason)
{
    fail(ErrorCode::TooManyConnections, reason);
}

void Session::sendFrame(FrameType type, const QByteArray& payload)
{
    sendEncoded(encodeFrame(type, payload));
}

// Frames are dropped once the stream is no longer open; every write restarts m_lastSent, which
// tick() uses for pings and the stuck-peer check.
void Session::sendEncoded(const QByteArray& frame)
{
    if (!m_stream->isOpen())
        return;
    m_stream->write(frame);
    m_lastSent.restart();
    if (m_stream->pendingWrite() > MaxOutgoingBacklog)
        m_stream->close(QStringLiteral("the peer does not read what it is sent"));
}

// Decodes as many whole frames as the buffer holds, advancing pos and consuming once at the end.
// The decoder is fresh on each call, so a leftover partial frame is decoded again from its start
// next time.
void Session::process()
{
    if (m_state == State::Closed)
        return;
    QByteArray& buf = m_stream->buffer();
    if (!buf.isEmpty())
        m_lastReceived.restart();
    qsizetype pos = 0;
    FrameDecoder decoder;
    // Output is corked while a batch of frames is handled and uncorked after the loop, however it
    // ends.
    m_stream->setCorked(true);
    while (m_state != State::Closed) {
        if (m_engine->uiBacklogged()) {
            // The window is behind: stop taking frames until it catches up.
            m_waitingForUi = true;
            m_stream->setReadPaused(true);
            break;
        }
        // Uncorking may push pending output out. If that brings it under the mark, the loop goes
        // on; otherwise reading pauses until drained fires.
        if (m_stream->pendingWrite() > OutgoingHighWater) {
            m_stream->setCorked(false);
            if (m_stream->pendingWrite() <= OutgoingHighWater)
                continue;
            // The peer is not reading our answers: it waits until it does.
            m_waitingForPeer = true;
            m_stream->setReadPaused(true);
            break;
        }
        Frame frame;
        DecodeError error;
        const auto r = decoder.next(buf, pos, frame, error);
        if (r == FrameDecoder::Result::NeedMore)
            break;
        if (r == FrameDecoder::Result::Error) {
            fail(errorCodeFor(error.fault), error.text);
            break;
        }
        dispatch(frame);
    }
    m_stream->setCorked(false);
    // After a close the buffer is left unconsumed, but deliveries queued by frames handled before
    // the close are still flushed.
    if (m_state == State::Closed) {
        m_engine->flushDeliveries();
        return;
    }
    if (pos > 0)
        m_stream->consume(pos);
    // A started frame must be complete within the frame timeout; the clock
    // starts again with every frame that completes.
    const bool partial = !m_stream->buffer().isEmpty() && !m_waitingForUi && !m_waitingForPeer;
    // Example: a frame arriving over three reads with nothing completed in between keeps the clock
    // from the first read. If a read completes one frame and leaves part of the next, pos > 0
    // restarts it.
    if (partial && (!m_partial || pos > 0))
        m_partialSince.start();
    m_partial = partial;
    m_engine->flushDeliveries();
}

bool Session::controlFrame()
{
    // The window is fixed, not sliding: the count resets once more than 1000 ms have passed since
    // the window began.
    if (m_floodWindow.elapsed() > 1000) {
        m_floodWindow.restart();
        m_controlFrames = 0;
    }
    if (++m_controlFrames > MaxControlFramesPerSecond) {
        fail(ErrorCode::Flood, QStringLiteral("too many control frames"));
        return false;
    }
    return true;
}

void Session::dispatch(const Frame& f)
{
    // Ping and Pong skip this restart, so idleMs() measures real activity while keep-alives
    // continue.
    const Rule& rule = *ruleFor(f.type);
    if (rule.control && !controlFrame())
        return;
    if (f.type != FrameType::Ping && f.type != FrameType::Pong)
        m_lastActive.restart();
    const QString name = frameTypeName(f.type);
    switch (rule.needs) {
    case Needs::Anytime:
        break;
    case Needs::ClientHello:
        if (m_state != State::AwaitHello)
            return fail(ErrorCode::Malformed, QStringLiteral("unexpected %1").arg(name));
        break;
    case Needs::PairRequest:
        // A PairRequest before Hello and one after pairing both fail as Malformed, each with its
        // own text.
        if (m_state == State::AwaitHello)
            return fail(ErrorCode::Malformed, QStringLiteral("%1 before Hello").arg(name));
        if (m_state != State::AwaitPair)
            return fail(ErrorCode::Malformed, QStringLiteral("unexpected %1").arg(name));
        break;
    case Needs::Paired:
        if (m_state != State::Paired)
            return fail(ErrorCode::NotPaired, QStringLiteral("%1 before pairing").arg(name));
        break;
    case Needs::Never:
        return fail(ErrorCode::Malformed, QStringLiteral("unexpected %1: only the server sends it").arg(name));
    }
    (this->*rule.handle)(f);
}

// Marks the state Closed first, so fail(), tick(), process() and streamHandled() do nothing
// afterwards. Every outstanding send is then settled as Lost with the reason, and the budget
// reserved by unfinished streams is returned.
void Session::closed(const QString& reason)
{
    m_state = State::Closed;
    for (auto& p : m_pendingSends)
        p.second->set_value({SendStatus::Lost, reason});
    m_pendingSends.clear();
    // Half-sent streams go now, not when this object does, and so does their room.
    qint64 held = 0;
    for (const InStream& s : std::as_const(m_streams)) {
        m_engine->releaseStream(s.reserved);
        held += s.bytes.capacity();
    }
    m_streams.clear();
    // Memory is handed back only when the discarded buffers total at least LargeBuffer; each
    // capacity is the exact reservation made in onStreamBegin().
    if (held >= LargeBuffer)
        returnFreedMemory();
    m_engine->sessionClosed(this, reason);
}

} // namespace tethering
