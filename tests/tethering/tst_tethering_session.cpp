// The server's session against the rules of docs/tethering-protocol.md: every
// header and payload fault and every frame out of its state gets the documented
// error code, and the connection closes exactly when the document says so.
// The engine runs on the test's thread; the test plays the phone with raw bytes.
#include "TetheringEngine.h"
#include "TetheringProtocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tethering;

namespace {

// Drives a tethering Engine on the test's own thread through Unix socket pairs, writing hand-built
// frames and reading the replies as raw bytes. A Phone either owns an engine or joins another
// Phone's engine. It reaches a session stage by replaying the Hello, PairRequest, Profiles and
// Connect exchange, and it alternates nonblocking socket I/O with Qt event processing so the
// engine runs between every read and write. Builder helpers produce valid frames as well as
// deliberately broken headers and payloads. The test slots compare the Error codes, fatal flags,
// Acks and closes the server produces against tables of expected outcomes, and they check
// connection and receive limits across several Phones that share one engine.
const QString ServerId = QStringLiteral("SERVER-ID");
const QString ClientId = QStringLiteral("PHONE-ID");

// Builds an eight-byte header by hand so invalid versions, types and lengths can be sent: the two
// magic bytes, one byte each for version and type, then the length big-endian. For example, length
// 100 gives the bytes 0, 0, 0, 100.
QByteArray header(quint8 version, quint8 type, quint32 length)
{
    QByteArray h("ST");
    h.append(char(version)).append(char(type));
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return h;
}

QByteArray frame(FrameType type, const QByteArray& payload)
{
    return encodeFrame(type, payload);
}

// A valid Resource payload with sequence 1 and the description "Chat String", carrying a String
// value by default, so callers only vary the profiles or the value.
QByteArray resource(const QString& from, const QString& to, DataType type = DataType::String,
    const QVariant& value = QStringLiteral("hi"))
{
    return encode(ResourceMsg {1, from, to, QStringLiteral("Chat String"), type, value});
}

// Announces `size` bytes for stream `seq` to S, the server profile the constructor makes both
// visible and enabled.
QByteArray streamBegin(quint32 seq, quint64 size, const QString& from = QStringLiteral("C"))
{
    return frame(
        FrameType::StreamBegin, encode(StreamBeginMsg {seq, from, QStringLiteral("S"), QStringLiteral("f"), size}));
}

QByteArray chunk(quint32 seq, const QByteArray& bytes)
{
    return frame(FrameType::StreamChunk, encode(StreamChunkMsg {seq, bytes}));
}

// A Resource payload from "C" to "S" up to its data type.
PayloadWriter resourceHead()
{
    PayloadWriter w;
    // Sequence 1, from C to S, then an empty description; callers append a type byte and a
    // hand-made value, which lets the table send values that encode() would never produce.
    w.u32(1).str(QStringLiteral("C")).str(QStringLiteral("S")).str({});
    return w;
}

// The defaults put the profile in the same group as the server's profiles and make it visible, so
// a Connect from it to S can succeed.
ProfileMsg profile(const QString& id, const QString& group = QStringLiteral("quillmarsh"), bool visible = true)
{
    return {id, QStringLiteral("TorvaneClient"), group, QStringLiteral("App"), visible};
}

// The stages in the order reach() walks them; each stage includes every step of the ones before
// it.
enum class Stage { Fresh, Hello, Paired, Connected };

// One connection to an engine of its own; the test's side is the phone.
class Phone {
public:
    // Owns its engine, and passes the timings and limits straight to it so a row can shorten the
    // timeouts or shrink the receive room.
    explicit Phone(const TTetheringTimings& timings = {}, const TTetheringLimits& limits = {})
    {
        engine = std::make_unique<Engine>(ServerId, QStringLiteral("TManager1"), QString(), timings, limits, m_outbox);
        m_server = engine.get();
        // As the window does: take the events, and hand back each stream's receipt when told.
        QObject::connect(engine.get(), &Engine::eventsWaiting, engine.get(), [this] {
            // Every waiting event is taken out of the shared outbox; a Refused event keeps only
            // its message, and every kind other than Resource goes no further.
            for (UiEvent& e : m_outbox->take()) {
                if (e.kind == UiEvent::Kind::Refused)
                    refusals.append(e.message);
                if (e.kind != UiEvent::Kind::Resource)
                    continue;
                // Returns the cost the engine charged to pendingBytes for this item before
                // recording it as delivered.
                engine->pendingBytes -= e.resource.cost;
                delivered.append(e.resource);
            }
        });
        // S is the reachable server profile; HIDDEN and OFF each clear one of the two flags, and
        // the faults table expects UnknownProfile when a Connect names either of them.
        engine->addProfile(
            {QStringLiteral("S"), QStringLiteral("Quenlith Server"), QStringLiteral("quillmarsh"), true, true});
        engine->addProfile(
            {QStringLiteral("HIDDEN"), QStringLiteral("Hidden"), QStringLiteral("quillmarsh"), false, true});
        engine->addProfile({QStringLiteral("OFF"), QStringLiteral("Off"), QStringLiteral("quillmarsh"), true, false});
        // The owning Phone opens the first connection itself, so the constructor returns once the
        // server's Hello arrived or the wait timed out.
        connectTo(QStringLiteral("SocketPair"), {});
    }
    // Another connection to the engine of `first` (which keeps what is delivered).
    Phone(Phone& first, const QString& via, const QString& peer)
        : m_server(first.m_server)
    {
        // `engine` stays null here: events go to the first Phone's handler and lists, and this
        // destructor never shuts the shared engine down.
        connectTo(via, peer);
    }
    ~Phone()
    {
        ::close(m_fd);
        // Closing our end first lets the engine read end of file; pumping then lets it drop the
        // session before the owner shuts the engine down and pumps once more.
        pump();
        if (engine) {
            engine->shutdown();
            pump();
        }
    }

    // True once the server's Hello was decoded in connectTo(); reach() dereferences it past
    // Stage::Hello, because the proof needs the server's nonce.
    bool greeted() const { return m_serverHello.has_value(); }

    // Brings the connection to a stage of the session; false when the server did not follow.
    bool reach(Stage stage)
    {
        if (stage == Stage::Fresh)
            return true;
        // Our Hello offers version 1 and carries m_nonce, which the PairRequest repeats.
        send(frame(FrameType::Hello, encode(HelloMsg {1, ClientId, QStringLiteral("TorvaneClient"), m_nonce})));
        if (stage == Stage::Hello)
            return true;
        // The proof is computed from the server's nonce, our nonce and both identifiers; the
        // wrong-proof row sends random bytes in its place and expects AuthFailed.
        send(frame(FrameType::PairRequest,
            encode(
                PairRequestMsg {m_nonce, clientProof(QString(), m_serverHello->nonce, m_nonce, ServerId, ClientId)})));
        // A valid PairRequest must be answered by PairAccept and then the server's Profiles; any
        // other frame first fails the stage.
        if (!expect(FrameType::PairAccept) || !expect(FrameType::Profiles))
            return false;
        // These three client profiles give the fault rows their cases: C is visible and in the
        // same group, H is hidden, and X is in another group.
        send(frame(FrameType::Profiles,
            encode(QList<ProfileMsg> {profile(QStringLiteral("C")),
                profile(QStringLiteral("H"), QStringLiteral("quillmarsh"), false),
                profile(QStringLiteral("X"), QStringLiteral("other"))})));
        if (stage == Stage::Paired)
            return true;
        // Connect from C to S is the one pairing that passes every profile check, so Connected
        // must follow.
        send(frame(FrameType::Connect, encodeConnect({QStringLiteral("C"), QStringLiteral("S")})));
        return expect(FrameType::Connected).has_value();
    }

    void send(const QByteArray& bytes)
    {
        qsizetype written = 0;
        QElapsedTimer clock;
        clock.start();
        // Writes in pieces and pumps in between, because the engine reads on this same thread: a
        // large send would otherwise fill the socket buffer and never drain. The loop gives up
        // after five seconds.
        while (written < bytes.size() && clock.elapsed() < 5000) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
            const ssize_t n = ::send(m_fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
            if (n > 0)
                written += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return; // the server closed
            pump();
        }
    }

    // The next frame from the server (its keep-alive Pings aside); nullopt on close or timeout.
    std::optional<Frame> next(int timeoutMs = 3000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            qsizetype pos = 0;
            Frame f;
            DecodeError error;
            // A fresh decoder parses from the start of the buffer on every round; bytes are
            // removed only once a whole frame has come out, so a partial frame waits for more
            // input.
            const auto r = FrameDecoder().next(m_in, pos, f, error);
            // Bytes the decoder rejects end the wait just as a close would.
            if (r == FrameDecoder::Result::Error)
                return std::nullopt;
            if (r == FrameDecoder::Result::Frame) {
                m_in.remove(0, pos);
                // The server's keep-alive Pings are skipped and never answered, which is what lets
                // the keep-alive timeout row fire.
                if (f.type == FrameType::Ping)
                    continue;
                return f;
            }
            // End of file ends the wait only after the buffer proved to hold no whole frame.
            if (m_eof)
                return std::nullopt;
            // Pumps the engine and reads whatever arrived, then sleeps 2 ms so the loop does not
            // spin.
            pump();
            ::poll(nullptr, 0, 2);
        }
        return std::nullopt;
    }

    std::optional<Frame> expect(FrameType type)
    {
        auto f = next();
        // A frame of another type is consumed and lost, not put back.
        return f && f->type == type ? f : std::nullopt;
    }

    // Every frame until the server closes the connection, or nullopt if it stays open.
    std::optional<QList<Frame>> framesUntilClosed(int timeoutMs)
    {
        QList<Frame> frames;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            // Each wait gets only the time left; a nullopt without end of file (a timeout or
            // undecodable bytes) just loops until the clock runs out.
            if (auto f = next(timeoutMs - int(clock.elapsed())))
                frames.append(*f);
            else if (m_eof)
                return frames;
        }
        return std::nullopt;
    }

    void pump()
    {
        // Runs the engine's socket notifiers and timers, then carries out any deferred deletions
        // that were posted.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        char buf[16384];
        // Drains the nonblocking socket until a read would block; a read of zero marks the
        // server's close, and any error, EAGAIN included, just ends the drain.
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                m_in.append(buf, n);
                continue;
            }
            if (n == 0)
                m_eof = true;
            return;
        }
    }

    // Set only on a Phone built with timings and limits; Phones joined to another's engine leave
    // it null.
    std::unique_ptr<Engine> engine;
    // Resources and streams the engine handed to the window, in delivery order; filled only on the
    // owning Phone.
    QList<Incoming> delivered;
    // The message of each Refused event the window was told about.
    QStringList refusals;

private:
    void connectTo(const QString& via, const QString& peer)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            qFatal("socketpair");
        // sv[0] is handed to the engine and sv[1] stays with the test as the phone's end.
        m_fd = sv[1];
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_server->acceptFd(sv[0], via, peer);
        // The server speaks first; if its Hello does not arrive or fails to decode, greeted()
        // stays false.
        const auto hello = next();
        DecodeError error;
        if (hello && hello->type == FrameType::Hello)
            m_serverHello = decodeHello(hello->payload, error);
    }

    // The engine this connection talks to, either owned through `engine` or borrowed from another
    // Phone that must outlive this one.
    Engine* m_server = nullptr;
    int m_fd = -1;
    std::shared_ptr<Outbox> m_outbox = std::make_shared<Outbox>();
    std::optional<HelloMsg> m_serverHello;
    // A fresh nonce for each Phone, sent in the Hello and again in the PairRequest.
    QByteArray m_nonce = randomNonce();
    // Received bytes not yet decoded into frames.
    QByteArray m_in;
    bool m_eof = false;
};

TTetheringTimings shortTimings()
{
    // These values are short enough for a timeout row to resolve within the five seconds faults()
    // waits: 300 ms for the handshake and for a started frame, Pings every 100 ms, and the
    // keep-alive gives up after 800 ms.
    TTetheringTimings t;
    t.handshakeTimeoutMs = 300;
    t.frameTimeoutMs = 300;
    t.keepAliveIntervalMs = 100;
    t.keepAliveTimeoutMs = 800;
    return t;
}

} // namespace

class TestTetheringSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void faults_data();
    void faults();
    void shutdownTellsThePeer_data();
    void shutdownTellsThePeer();
    void streamAckWaitsForTheHandler();
    void receiveLimits_data();
    void receiveLimits();
    void idleConnectionsMakeRoom();
    void oneDeviceHoldsTwoLinks();
};

namespace {
// The server's answers up to its close: the Acks that took a resource, and the
// code of the closing Error (0: none).
struct Outcome {
    int accepted = 0;
    int closingCode = 0;
};
// Counts the accepted Acks; if several fatal Errors appear, the last one's code is kept, and
// frames that fail to decode count as neither.
Outcome outcomeOf(const QList<Frame>& frames)
{
    Outcome o;
    DecodeError e;
    for (const Frame& f : frames) {
        if (f.type == FrameType::Ack) {
            const auto ack = decodeAck(f.payload, e);
            o.accepted += ack && ack->accepted ? 1 : 0;
        } else if (f.type == FrameType::Error) {
            const auto error = decodeError(f.payload, e);
            if (error && error->fatal)
                o.closingCode = int(error->code);
        }
    }
    return o;
}

QByteArray texts(int count)
{
    // Builds `count` identical Resource frames from C to S, joined so they reach the server in one
    // burst.
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += frame(FrameType::Resource, resource(QStringLiteral("C"), QStringLiteral("S")));
    return bytes;
}
QByteArray wholeStream(quint32 seq, int size)
{
    // A complete stream in a single chunk, so `size` must stay within MaxStreamChunk.
    return streamBegin(seq, quint64(size)) + chunk(seq, QByteArray(size, 's'))
        + frame(FrameType::StreamEnd, encodeStreamEnd(seq));
}
} // namespace

void TestTetheringSession::faults_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("shortTimings");
    QTest::addColumn<int>("code"); // 0: no Error frame
    QTest::addColumn<bool>("closes");

    const int fresh = int(Stage::Fresh), hello = int(Stage::Hello), paired = int(Stage::Paired),
              connected = int(Stage::Connected);
    // row() expects an Error that closes the link unless told otherwise; fine() expects no Error
    // and, by default, an open link.
    const auto row = [](const char* name, int stage, const QByteArray& bytes, ErrorCode code, bool closes = true) {
        QTest::newRow(name) << stage << bytes << false << int(code) << closes;
    };
    const auto fine = [](const char* name, int stage, const QByteArray& bytes, bool closes = false) {
        QTest::newRow(name) << stage << bytes << false << 0 << closes;
    };
    // Each string is one character over its cap; the characters are ASCII, so characters and bytes
    // count alike.
    const QString longId(MaxIdentifierBytes + 1, QLatin1Char('i'));
    const QString longText(MaxTextBytes + 1, QLatin1Char('t'));
    const QByteArray ping = frame(FrameType::Ping, encodePing(1));

    // Header faults, judged from the header bytes alone.
    row("header: bad magic", fresh, QByteArray("XT"), ErrorCode::Malformed);
    // Only two bytes are sent, so the close is expected without the other six header bytes ever
    // arriving.
    row("header: bad second magic byte", paired, QByteArray("SX"), ErrorCode::Malformed);
    // Type 12 with a four-byte length whose payload is never sent, so the version must be judged
    // from the header alone.
    row("header: version 0", paired, header(0, 12, 4), ErrorCode::UnsupportedVersion);
    row("header: version 2", paired, header(2, 12, 4), ErrorCode::UnsupportedVersion);
    row("header: frame type 0", paired, header(1, 0, 0), ErrorCode::Malformed);
    row("header: frame type 16", paired, header(1, 16, 0), ErrorCode::Malformed);
    // Only the length is over MaxPayload; no payload follows.
    row("header: length over the cap", connected, header(1, 7, MaxPayload + 1), ErrorCode::FrameTooLarge);

    // Hello and pairing.
    const QByteArray nonce = randomNonce();
    row("Hello: highest version 0", fresh, frame(FrameType::Hello, encode(HelloMsg {0, ClientId, {}, nonce})),
        ErrorCode::UnsupportedVersion);
    // A version higher than the server's is accepted, while version 0 above is rejected.
    fine(
        "Hello: highest version above ours", fresh, frame(FrameType::Hello, encode(HelloMsg {9, ClientId, {}, nonce})));
    fine("Hello: empty manager text", fresh, frame(FrameType::Hello, encode(HelloMsg {1, ClientId, {}, nonce})));
    row("Hello: empty manager identifier", fresh, frame(FrameType::Hello, encode(HelloMsg {1, {}, {}, nonce})),
        ErrorCode::Malformed);
    row("Hello: identifier over its cap", fresh, frame(FrameType::Hello, encode(HelloMsg {1, longId, {}, nonce})),
        ErrorCode::TooLarge);
    row("Hello: manager text over its cap", fresh,
        frame(FrameType::Hello, encode(HelloMsg {1, ClientId, longText, nonce})), ErrorCode::TooLarge);
    // One byte shorter than a nonce from randomNonce().
    row("Hello: short nonce", fresh, frame(FrameType::Hello, encode(HelloMsg {1, ClientId, {}, nonce.left(31)})),
        ErrorCode::Malformed);
    row("Hello: trailing byte", fresh, frame(FrameType::Hello, encode(HelloMsg {1, ClientId, {}, nonce}) + "x"),
        ErrorCode::Malformed);
    // Written by hand because encode() takes a QString: the manager text claims two bytes that are
    // not valid UTF-8.
    row("Hello: invalid UTF-8", fresh,
        frame(FrameType::Hello,
            PayloadWriter().u8(1).str(ClientId).u16(2).raw(QByteArray("\xC0\xAF", 2)).raw(nonce).data()),
        ErrorCode::Malformed);
    row("PairRequest: wrong proof", hello, frame(FrameType::PairRequest, encode(PairRequestMsg {nonce, randomNonce()})),
        ErrorCode::AuthFailed);
    // The bare nonce, with no proof after it.
    row("PairRequest: truncated", hello, frame(FrameType::PairRequest, nonce), ErrorCode::Malformed);

    // Frames out of their state.
    const QByteArray anyResource = frame(FrameType::Resource, resource(QStringLiteral("C"), QStringLiteral("S")));
    const QByteArray anyAck = frame(FrameType::Ack, encode(AckMsg {1, true, {}}));
    // Before Hello, frames that need pairing get NotPaired, while pairing frames and frames only
    // the server sends get Malformed.
    row("before Hello: Profiles", fresh, frame(FrameType::Profiles, encode(QList<ProfileMsg> {})),
        ErrorCode::NotPaired);
    row("before Hello: Connect", fresh,
        frame(FrameType::Connect, encodeConnect({QStringLiteral("C"), QStringLiteral("S")})), ErrorCode::NotPaired);
    row("before Hello: Resource", fresh, anyResource, ErrorCode::NotPaired);
    row("before Hello: StreamBegin", fresh, streamBegin(1, 3), ErrorCode::NotPaired);
    row("before Hello: StreamChunk", fresh, chunk(1, "abc"), ErrorCode::NotPaired);
    row("before Hello: StreamEnd", fresh, frame(FrameType::StreamEnd, encodeStreamEnd(1)), ErrorCode::NotPaired);
    row("before Hello: Ack", fresh, anyAck, ErrorCode::NotPaired);
    row("before Hello: PairRequest", fresh, frame(FrameType::PairRequest, encode(PairRequestMsg {nonce, nonce})),
        ErrorCode::Malformed);
    row("before Hello: PairAccept", fresh, frame(FrameType::PairAccept, encode(PairAcceptMsg {nonce})),
        ErrorCode::Malformed);
    row("before Hello: Connected", fresh,
        frame(FrameType::Connected, encodeConnected({QStringLiteral("S"), QStringLiteral("C")})), ErrorCode::Malformed);
    // Keep-alive and advisory frames pass in any state, and Bye closes without an Error.
    fine("before Hello: Ping", fresh, ping);
    fine("before Hello: Pong", fresh, frame(FrameType::Pong, encodePong(5)));
    fine("before Hello: Error, not fatal", fresh,
        frame(FrameType::Error, encode(ErrorMsg {ErrorCode::UnknownProfile, false, QStringLiteral("x")})));
    fine("before Hello: Bye", fresh, frame(FrameType::Bye, {}), true);
    row("before pairing: second Hello", hello, frame(FrameType::Hello, encode(HelloMsg {1, ClientId, {}, nonce})),
        ErrorCode::Malformed);
    row("before pairing: Resource", hello, anyResource, ErrorCode::NotPaired);
    fine("before pairing: Ping", hello, ping);
    row("paired: Hello", paired, frame(FrameType::Hello, encode(HelloMsg {1, ClientId, {}, nonce})),
        ErrorCode::Malformed);
    row("paired: PairRequest", paired, frame(FrameType::PairRequest, encode(PairRequestMsg {nonce, nonce})),
        ErrorCode::Malformed);
    row("paired: PairAccept", paired, frame(FrameType::PairAccept, encode(PairAcceptMsg {nonce})),
        ErrorCode::Malformed);
    row("paired: Connected", paired,
        frame(FrameType::Connected, encodeConnected({QStringLiteral("S"), QStringLiteral("C")})), ErrorCode::Malformed);

    // Payload faults after pairing.
    const QByteArray good = resource(QStringLiteral("C"), QStringLiteral("S"));
    row("Resource: truncated", connected, frame(FrameType::Resource, good.left(good.size() - 1)), ErrorCode::Malformed);
    row("Resource: trailing bytes", connected, frame(FrameType::Resource, good + "zz"), ErrorCode::Malformed);
    QByteArray badType = good;
    // Offset 23 is the data type byte: the sequence takes 4 bytes, "C" and "S" take a 2-byte
    // length plus 1 byte each, and the description takes a 2-byte length plus 11; value 6 is set
    // there.
    badType[4 + 3 + 3 + 2 + 11] = char(6);
    row("Resource: unknown data type", connected, frame(FrameType::Resource, badType), ErrorCode::Malformed);
    // Type 4 followed by a boolean byte of 2.
    row("Resource: boolean 2", connected, frame(FrameType::Resource, resourceHead().u8(4).u8(2).data()),
        ErrorCode::Malformed);
    // Type 5 with a four-byte length and two bytes that do not form valid UTF-8.
    row("Resource: invalid UTF-8", connected,
        frame(FrameType::Resource, resourceHead().u8(5).u32(2).raw("\xED\xA0").data()), ErrorCode::Malformed);
    row("Resource: identifier over its cap", connected,
        frame(FrameType::Resource, resource(longId, QStringLiteral("S"))), ErrorCode::TooLarge);
    row("Resource: description over its cap", connected,
        frame(FrameType::Resource,
            encode(ResourceMsg {1, QStringLiteral("C"), QStringLiteral("S"), longText, DataType::Integer, 1})),
        ErrorCode::TooLarge);
    // The frame ends right after the oversized length, yet TooLarge is expected rather than
    // Malformed, so the length must be checked before the missing bytes are.
    row("Resource: string value over its cap", connected,
        frame(FrameType::Resource, resourceHead().u8(5).u32(MaxStringValueBytes + 1).data()), ErrorCode::TooLarge);
    // X was announced but never connected, so the server must refuse with an Ack and send no
    // Error.
    fine("Resource: profiles not connected (refused Ack)", connected,
        frame(FrameType::Resource, resource(QStringLiteral("X"), QStringLiteral("S"))));
    row("Profiles: more than 32", paired,
        frame(FrameType::Profiles, encode(QList<ProfileMsg>(MaxProfilesPerManager + 1, profile(QStringLiteral("P"))))),
        ErrorCode::TooLarge);
    row("Profiles: type over its cap", paired,
        frame(FrameType::Profiles,
            encode(
                QList<ProfileMsg> {{QStringLiteral("P"), {}, {}, QString(MaxTypeBytes + 1, QLatin1Char('y')), true}})),
        ErrorCode::TooLarge);
    row("Profiles: empty identifier", paired, frame(FrameType::Profiles, encode(QList<ProfileMsg> {profile({})})),
        ErrorCode::Malformed);
    QByteArray visible2 = encode(QList<ProfileMsg> {profile(QStringLiteral("P"))});
    // The visible flag is the payload's last byte, and 2 is neither false nor true.
    visible2[visible2.size() - 1] = char(2);
    row("Profiles: visible flag 2", paired, frame(FrameType::Profiles, visible2), ErrorCode::Malformed);
    const auto connect = [](const char* from, const char* to) {
        return frame(FrameType::Connect, encodeConnect({QLatin1String(from), QLatin1String(to)}));
    };
    // Connect faults are non-fatal: these rows expect the link to stay open and answer a Ping.
    row("Connect: unknown server profile", paired, connect("C", "NOPE"), ErrorCode::UnknownProfile, false);
    row("Connect: hidden server profile", paired, connect("C", "HIDDEN"), ErrorCode::UnknownProfile, false);
    row("Connect: disabled server profile", paired, connect("C", "OFF"), ErrorCode::UnknownProfile, false);
    row("Connect: profile not announced", paired, connect("NOPE", "S"), ErrorCode::UnknownProfile, false);
    row("Connect: groups differ", paired, connect("X", "S"), ErrorCode::GroupMismatch, false);
    // H is hidden, but the client announced it itself, and the row expects Connect to accept it.
    fine("Connect: announced hidden profile", paired, connect("H", "S"));
    // A string whose length prefix promises more bytes than the payload holds.
    row("Connect: truncated", paired, frame(FrameType::Connect, QByteArray("\0\5C", 3)), ErrorCode::Malformed);
    row("StreamBegin: over 16 MiB", connected, streamBegin(1, MaxStreamBytes + 1), ErrorCode::TooLarge);
    // Two open streams are accepted here; the third Begin is the one refused.
    row("StreamBegin: a third open stream", connected, streamBegin(1, 3) + streamBegin(2, 3) + streamBegin(3, 3),
        ErrorCode::TooLarge);
    row("StreamBegin: sequence already open", connected, streamBegin(1, 3) + streamBegin(1, 3), ErrorCode::Malformed);
    // The stream is announced at 40000 bytes so that only the chunk limit is exceeded, not the
    // stream size.
    row("StreamChunk: over 32768 bytes", connected,
        streamBegin(1, 40000) + chunk(1, QByteArray(MaxStreamChunk + 1, 'x')), ErrorCode::TooLarge);
    row("StreamChunk: unknown stream", connected, chunk(9, "abc"), ErrorCode::Malformed);
    row("StreamChunk: longer than announced", connected, streamBegin(1, 2) + chunk(1, "abc"), ErrorCode::Malformed);
    row("StreamEnd: shorter than announced", connected,
        streamBegin(1, 4) + chunk(1, "abc") + frame(FrameType::StreamEnd, encodeStreamEnd(1)), ErrorCode::Malformed);
    row("StreamEnd: unknown stream", connected, frame(FrameType::StreamEnd, encodeStreamEnd(4)), ErrorCode::Malformed);
    row("Ack: status 2", connected, frame(FrameType::Ack, PayloadWriter().u32(1).u8(2).str({}).data()),
        ErrorCode::Malformed);
    row("Ack: reason over its cap", connected,
        frame(FrameType::Ack, encode(AckMsg {1, false, QString(MaxErrorTextBytes + 1, QLatin1Char('r'))})),
        ErrorCode::TooLarge);
    // An Ack for a sequence the server never sent is to be ignored.
    fine("Ack: of nothing we sent", connected, anyAck);
    row("Ping: truncated", connected, frame(FrameType::Ping, QByteArray(3, '\0')), ErrorCode::Malformed);
    row("Pong: trailing bytes", connected, frame(FrameType::Pong, encodePong(1) + "x"), ErrorCode::Malformed);
    row("Error: fatal flag 2", connected, frame(FrameType::Error, PayloadWriter().u16(1).u8(2).str({}).data()),
        ErrorCode::Malformed);
    fine("Error: fatal", connected, frame(FrameType::Error, encode(ErrorMsg {ErrorCode::Malformed, true, {}})), true);
    // An unknown code in a non-fatal Error is tolerated.
    fine("Error: code we do not know, not fatal", connected,
        frame(FrameType::Error, encode(ErrorMsg {ErrorCode(77), false, {}})));
    fine("Bye", connected, frame(FrameType::Bye, {}), true);
    row("Bye: with a payload", connected, frame(FrameType::Bye, "x"), ErrorCode::Malformed);
    QByteArray flood;
    // 201 Pings in one burst must end in Flood rather than 201 Pongs.
    for (int i = 0; i < 201; ++i)
        flood += ping;
    row("flood: 201 Pings", connected, flood, ErrorCode::Flood);

    // Timeouts.
    const auto timeout = [](const char* name, int stage, const QByteArray& bytes) {
        // Timeout rows switch to shortTimings() and expect a fatal Timeout.
        QTest::newRow(name) << stage << bytes << true << int(ErrorCode::Timeout) << true;
    };
    // Nothing is sent after the server's Hello, so the handshake timer runs out.
    timeout("timeout: no pairing", fresh, {});
    // A header announcing 100 bytes followed by only 3 starts a frame that never completes.
    timeout("timeout: frame never completed", connected, header(1, 7, 100) + "abc");
    // Silence after Connected; because Phone never answers keep-alive Pings, the keep-alive
    // timeout ends the link.
    timeout("timeout: keep-alive", connected, {});
}

void TestTetheringSession::faults()
{
    QFETCH(int, stage);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, shortTimings);
    QFETCH(int, code);
    QFETCH(bool, closes);
    // The :: is needed because the fetched bool of the same name hides the function.
    Phone phone(shortTimings ? ::shortTimings() : TTetheringTimings {});
    QVERIFY(phone.greeted());
    // reach() must succeed at every stage, so the table's bytes always arrive in the state the row
    // names.
    QVERIFY(phone.reach(Stage(stage)));
    phone.send(bytes);

    QList<Frame> frames;
    if (closes) {
        // Every frame before the close is kept, the closing Error among them.
        const auto all = phone.framesUntilClosed(5000);
        QVERIFY2(all, "the server kept the connection open");
        frames = *all;
    } else {
        // Still open: a Ping of ours is answered.
        phone.send(frame(FrameType::Ping, encodePing(0xC0FFEE)));
        // Collects frames up to our own Pong; that Pong proves the bytes were read and the link
        // survived them.
        for (auto f = phone.next(); f; f = phone.next()) {
            frames.append(*f);
            DecodeError error;
            if (f->type == FrameType::Pong && decodeSeq(f->payload, error) == 0xC0FFEEu)
                break;
        }
        QVERIFY2(!frames.isEmpty() && frames.last().type == FrameType::Pong, "no answer: the connection closed");
    }
    std::optional<ErrorMsg> error;
    // Only the first Error is checked.
    for (const Frame& f : std::as_const(frames)) {
        DecodeError e;
        if (f.type == FrameType::Error && !error)
            error = decodeError(f.payload, e);
    }
    // For code 0, any Error fails the row and its text is shown.
    if (code == 0) {
        QVERIFY2(!error, error ? qPrintable(error->text) : "");
        return;
    }
    QVERIFY2(error, "no Error frame");
    QCOMPARE(int(error->code), code);
    // A closing row needs a fatal Error, and an open row a non-fatal one.
    QCOMPARE(error->fatal, closes);
    QVERIFY(!error->text.isEmpty());
}

void TestTetheringSession::shutdownTellsThePeer_data()
{
    QTest::addColumn<int>("stage");
    QTest::newRow("before pairing") << int(Stage::Hello);
    QTest::newRow("connected") << int(Stage::Connected);
}

void TestTetheringSession::shutdownTellsThePeer()
{
    QFETCH(int, stage);
    Phone phone;
    QVERIFY(phone.reach(Stage(stage)));
    // Both before pairing and once connected, the last frame before the close must be a fatal
    // ShuttingDown Error.
    phone.engine->shutdown();
    const auto frames = phone.framesUntilClosed(3000);
    QVERIFY(frames);
    QVERIFY(!frames->isEmpty());
    QCOMPARE(frames->last().type, FrameType::Error);
    DecodeError e;
    const auto error = decodeError(frames->last().payload, e);
    QVERIFY(error);
    QCOMPARE(error->code, ErrorCode::ShuttingDown);
    QVERIFY(error->fatal);
}

void TestTetheringSession::streamAckWaitsForTheHandler()
{
    // A stream is acknowledged once the window's handler returned (the user
    // answered the save dialog), not when it was queued; reading goes on meanwhile.
    Phone phone;
    QVERIFY(phone.reach(Stage::Connected));
    // Stream 7 goes from C to S and is taken; stream 8 comes from X, which was announced but never
    // connected.
    phone.send(streamBegin(7, 3) + chunk(7, "abc") + frame(FrameType::StreamEnd, encodeStreamEnd(7)));
    phone.send(
        streamBegin(8, 1, QStringLiteral("X")) + chunk(8, "z") + frame(FrameType::StreamEnd, encodeStreamEnd(8)));
    phone.send(frame(FrameType::Resource, resource(QStringLiteral("C"), QStringLiteral("S"))));

    // The refused stream and the text are answered at once; the taken stream is not.
    DecodeError e;
    auto first = phone.expect(FrameType::Ack);
    QVERIFY(first);
    const auto refused = decodeAck(first->payload, e);
    QCOMPARE(refused->seq, 8u);
    QVERIFY(!refused->accepted);
    QCOMPARE(refused->reason, QStringLiteral("profile not connected"));
    auto second = phone.expect(FrameType::Ack);
    QVERIFY(second);
    const auto text = decodeAck(second->payload, e);
    QCOMPARE(text->seq, 1u);
    QVERIFY(text->accepted);
    QCOMPARE(text->reason, QString());
    // 300 ms of silence stands for stream 7 not being acknowledged while the window holds it.
    QVERIFY(!phone.next(300));

    QCOMPARE(phone.delivered.size(), 2);
    const Incoming stream = phone.delivered.first();
    QVERIFY(stream.isStream);
    QCOMPARE(stream.streamBytes, QByteArray("abc"));
    // Phone's handler never calls streamHandled(), so the three bytes reserved for stream 7 stay
    // held.
    QCOMPARE(phone.engine->streamBytes(), 3); // its room is held until the handler returns
    // Passes back the session, sequence and reservation from the delivered item, which releases
    // the room and sends the Ack.
    phone.engine->streamHandled(stream.session, stream.seq, stream.reserved);
    QCOMPARE(phone.engine->streamBytes(), 0);
    auto third = phone.expect(FrameType::Ack);
    QVERIFY(third);
    const auto taken = decodeAck(third->payload, e);
    QCOMPARE(taken->seq, 7u);
    QVERIFY(taken->accepted);
    QCOMPARE(taken->reason, QString());
    // A receipt for a connection that is gone, or twice, is harmless.
    phone.engine->streamHandled(stream.session + 1, 7, 0);
}

void TestTetheringSession::receiveLimits_data()
{
    QTest::addColumn<QByteArray>("bytes"); // sent once connected
    QTest::addColumn<int>("textLimitInTexts"); // the text limit, in texts of this test
    QTest::addColumn<qint64>("streamLimit");
    QTest::addColumn<int>("accepted"); // Acks that took a text
    QTest::addColumn<int>("delivered");
    QTest::addColumn<qint64>("streamRoomAfter"); // still held once the link closed

    // Every text taken is delivered and acknowledged; the one beyond the limit gets Error 12.
    QTest::newRow("texts beyond the text limit") << texts(5) << 3 << qint64(1000) << 3 << 3 << qint64(0);
    // A stream waiting for the window holds its room; one more does not fit.
    QTest::newRow("a stream beyond the stream limit")
        << wholeStream(1, 60) + streamBegin(2, 50) << 100 << qint64(100) << 0 << 1 << qint64(60);
    // Half-sent streams give their room back when the link closes.
    QTest::newRow("a half-sent stream, then one too many")
        << streamBegin(1, 40) + chunk(1, QByteArray(10, 'h')) + streamBegin(2, 70) << 100 << qint64(100) << 0 << 0
        << qint64(0);
    // 101 bytes announced against a limit of 100: refused at StreamBegin, with nothing held
    // afterwards.
    QTest::newRow("one stream over the whole limit")
        << streamBegin(1, 101) << 100 << qint64(100) << 0 << 0 << qint64(0);
}

void TestTetheringSession::receiveLimits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, textLimitInTexts);
    QFETCH(qint64, streamLimit);
    QFETCH(int, accepted);
    QFETCH(int, delivered);
    QFETCH(qint64, streamRoomAfter);

    // A text's cost is taken as its payload size plus 64, so a limit of n times that cost fits
    // exactly n texts: 3 in the first row.
    const qint64 textCost = resource(QStringLiteral("C"), QStringLiteral("S")).size() + 64;
    TTetheringLimits limits;
    limits.textBytes = textLimitInTexts * textCost;
    limits.streamBytes = streamLimit;
    Phone phone({}, limits);
    QVERIFY(phone.reach(Stage::Connected));
    // Stream rows trace like this: a delivered, unhandled stream holding 60 leaves 40, so a Begin
    // of 50 fails; 40 announced plus 70 is 110, over 100, even though only 10 bytes arrived.
    phone.send(bytes);
    const auto frames = phone.framesUntilClosed(3000);
    QVERIFY(frames);
    const Outcome outcome = outcomeOf(*frames);
    QCOMPARE(outcome.accepted, accepted);
    // Every row ends in a NoRoom close, and the window is told of exactly one refusal.
    QCOMPARE(outcome.closingCode, int(ErrorCode::NoRoom));
    QCOMPARE(phone.delivered.size(), delivered);
    QCOMPARE(phone.refusals.size(), 1);
    // Room still held after the close: 60 for the unhandled stream, while half-sent streams give
    // theirs back.
    QCOMPARE(phone.engine->streamBytes(), streamRoomAfter);

    // The limit holds for every peer; the window is told once about the texts.
    Phone second(phone, QStringLiteral("SocketPair"), {});
    QVERIFY(second.reach(Stage::Connected));
    // Sends one text more than the room left, counted in texts: 3 - 3 + 1 = 1 in the first row and
    // 100 - 0 + 1 = 101 in the stream rows, so the last text always ends the link.
    second.send(texts(textLimitInTexts - accepted + 1));
    const auto more = second.framesUntilClosed(3000);
    QVERIFY(more);
    QCOMPARE(outcomeOf(*more).closingCode, int(ErrorCode::NoRoom));
    // All but the last of those texts are delivered, and they land on the first Phone, which owns
    // the engine.
    QCOMPARE(phone.delivered.size(), delivered + textLimitInTexts - accepted);
    // told once per limit: the texts' refusal is new only after a stream's
    const bool streamsFirst = !phone.refusals.constFirst().contains(QLatin1String("texts"));
    QCOMPARE(phone.refusals.size(), streamsFirst ? 2 : 1);
}

void TestTetheringSession::idleConnectionsMakeRoom()
{
    // 64 connections (the default limit) paired and silent: the next one still
    // gets in, and the one idle longest is closed with Error 13.
    Phone first;
    QVERIFY(first.reach(Stage::Paired));
    std::vector<std::unique_ptr<Phone>> idle;
    // 63 more paired links, which together with `first` take every slot of the default
    // maxConnections.
    for (int i = 1; i < TTetheringLimits {}.maxConnections; ++i) {
        idle.push_back(std::make_unique<Phone>(first, QStringLiteral("SocketPair"), QString()));
        QVERIFY(idle.back()->reach(Stage::Paired));
    }
    // A short wait before `first`'s Ping, which must not count as activity.
    QTest::qWait(20);
    first.send(frame(FrameType::Ping, encodePing(1))); // a keep-alive is not activity
    QVERIFY(first.expect(FrameType::Pong));

    // One link over the limit: it must still reach Connected and deliver a text.
    Phone phone(first, QStringLiteral("SocketPair"), {});
    QVERIFY(phone.reach(Stage::Connected));
    phone.send(texts(1));
    QVERIFY(phone.expect(FrameType::Ack));
    QCOMPARE(first.delivered.size(), 1);
    // `first` was paired earliest and its Ping did not count, so it is the link that must close.
    const auto dropped = first.framesUntilClosed(2000);
    QVERIFY(dropped);
    QCOMPARE(outcomeOf(*dropped).closingCode, int(ErrorCode::TooManyConnections));
    // The newest and the oldest of the remaining idle links both stay open for 100 ms.
    QVERIFY(!idle.front()->framesUntilClosed(100)); // the others stay
    QVERIFY(!idle.back()->framesUntilClosed(100));
}

void TestTetheringSession::oneDeviceHoldsTwoLinks()
{
    // A third link of one Bluetooth device closes its oldest; other devices keep theirs.
    Phone server;
    const QString device = QStringLiteral("/org/bluez/hci0/dev_00_11_22_33_44_55");
    const QString other = QStringLiteral("/org/bluez/hci0/dev_66_77_88_99_AA_BB");
    // a, c and d share one device path and b uses another; a, b and c only get the server's Hello,
    // while d goes on to Connected.
    Phone a(server, QStringLiteral("Bluetooth"), device);
    Phone b(server, QStringLiteral("Bluetooth"), other);
    Phone c(server, QStringLiteral("Bluetooth"), device);
    Phone d(server, QStringLiteral("Bluetooth"), device);
    QVERIFY(d.reach(Stage::Connected));
    // d is the device's third link, so the oldest of them, a, must close with TooManyConnections.
    const auto dropped = a.framesUntilClosed(2000);
    QVERIFY(dropped);
    QCOMPARE(outcomeOf(*dropped).closingCode, int(ErrorCode::TooManyConnections));
    // The SocketPair link, the other device's link and the device's second link all stay open.
    for (Phone* open : {&server, &b, &c})
        QVERIFY(!open->framesUntilClosed(100));
}

QTEST_GUILESS_MAIN(TestTetheringSession)
#include "tst_tethering_session.moc"
