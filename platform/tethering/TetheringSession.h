#pragma once
// One connection of a remote manager, on the server side: the session of
// docs/tethering-protocol.md. Each frame type has its handler, and what it needs
// (the session's state, whether it counts as a control frame) is stated once, in
// the rules of TetheringSession.cpp. Runs on the engine's thread.

#include "TetheringEngine.h"
#include "TetheringProtocol.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

namespace tethering {

class FdStream;

class Session : public QObject {
public:
    enum class State { AwaitHello, AwaitPair, Paired, Closed };

    Session(Engine* engine, int fd, QString via, QString peer, quint64 id);

    // The engine's number for this connection; the window hands it back with a stream's receipt.
    quint64 id() const { return m_id; }
    State state() const { return m_state; }
    const QString& peerManagerId() const { return m_peerId; }
    const QString& peer() const { return m_peer; }
    const QString& via() const { return m_via; }
    const QList<ProfileMsg>& peerProfiles() const { return m_peerProfiles; }
    bool waitingForUi() const { return m_waitingForUi; }
    bool linked(const QString& peerProfile, const QString& localProfile) const
    {
        return m_links.contains(qMakePair(peerProfile, localProfile));
    }

    // The window caught up: read again.
    void resume();
    void send(const QString& fromProfile, const QString& toProfile, const QString& description, const QString& text,
        quint64 ticket, SendPromise promise);
    void cancelSend(quint64 ticket);
    // The window's handler has returned for the stream `seq`: it is acknowledged now.
    void streamHandled(quint32 seq);
    void tick();
    // The server goes away: tells the peer (Error 11), then closes.
    void shutdown();
    void close(const QString& reason);
    // Closed to make room for a new connection (Error 13).
    void drop(const QString& reason);
    // Time since the peer last sent anything but a keep-alive (its Hello counts).
    qint64 idleMs() const { return m_lastActive.elapsed(); }

private:
    // What a frame type needs before its handler runs.
    enum class Needs : quint8 {
        Anytime,
        ClientHello, // the client's Hello: first, once
        PairRequest, // after the client's Hello, before pairing
        Paired, // after PairAccept; before it: code 5
        Never, // frames only the server sends
    };
    struct Rule {
        Needs needs;
        bool control; // counts against the control-frame rate
        void (Session::*handle)(const Frame&);
    };
    static const Rule* ruleFor(FrameType type);

    void process();
    void dispatch(const Frame& f);
    bool controlFrame();
    // Closes the connection after telling the peer why.
    void fail(ErrorCode code, const QString& reason);
    // A payload that did not decode: the fault decides the code.
    void failDecode(const Frame& f, const DecodeError& error);
    void sendFrame(FrameType type, const QByteArray& payload);
    void sendEncoded(const QByteArray& frame);
    void sendError(ErrorCode code, const QString& text); // not fatal
    void closed(const QString& reason);

    void onHello(const Frame& f);
    void onPairRequest(const Frame& f);
    void onProfiles(const Frame& f);
    void onConnect(const Frame& f);
    void onResource(const Frame& f);
    void onStreamBegin(const Frame& f);
    void onStreamChunk(const Frame& f);
    void onStreamEnd(const Frame& f);
    void onAck(const Frame& f);
    void onPing(const Frame& f);
    void onPong(const Frame& f);
    void onError(const Frame& f);
    void onBye(const Frame& f);

    struct InStream {
        StreamBeginMsg begin;
        quint64 received = 0;
        bool refused = false;
        qint64 reserved = 0; // room held in the engine's stream budget
        QByteArray bytes;
    };

    Engine* m_engine;
    FdStream* m_stream = nullptr;
    quint64 m_id;
    QString m_via;
    QString m_peer;
    State m_state = State::AwaitHello;
    QString m_peerId;
    QString m_peerText;
    QByteArray m_nonce;
    QByteArray m_peerNonce;
    QList<ProfileMsg> m_peerProfiles;
    QSet<QPair<QString, QString>> m_links; // (peer profile, local profile)
    QHash<quint32, InStream> m_streams;
    QHash<quint32, std::pair<quint64, SendPromise>> m_pendingSends;
    quint32 m_nextSeq = 1;
    quint32 m_pingToken = 1;
    QElapsedTimer m_started;
    QElapsedTimer m_lastReceived;
    QElapsedTimer m_lastActive;
    QElapsedTimer m_lastSent;
    QElapsedTimer m_partialSince;
    QElapsedTimer m_floodWindow;
    int m_controlFrames = 0;
    bool m_partial = false;
    bool m_waitingForUi = false;
    bool m_waitingForPeer = false;
    qsizetype m_lastDrainCheck = -1;
};

} // namespace tethering
