#pragma once
// Line peers: a phone's Bluetooth serial terminal (the Serial Port Profile)
// that speaks plain lines of UTF-8 text instead of the tethering protocol.
// Each one takes part in the link as a remote profile (the companion's text) of the
// server profile's group: its lines arrive as received texts, and texts sent to
// it go out as lines. Runs on the engine's thread.

#include "LineSplitter.h"
#include "TetheringEngine.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <vector>

class QTimer;

namespace tethering {

class BluetoothAdapter;
class FdStream;
class LinePeers;

// How a line peer appears among the remote profiles: as the companion does
// (its profile text is the contract's ClientProfileText).
inline constexpr char LinePeerProfileType[] = "App";

class LinePeer : public QObject {
public:
    LinePeer(LinePeers* peers, int fd, QString via, QString peer, const LocalProfile& local);

    const QString& managerId() const { return m_managerId; }
    const QString& profileId() const { return m_profileId; }
    const QString& localProfile() const { return m_localProfile; }
    const QString& via() const { return m_via; }
    const QString& peer() const { return m_peer; }
    bool isOpen() const { return m_open; }
    qint64 idleMs() const { return m_lastActive.elapsed(); }

    // The text goes out followed by CR LF; the promise is kept once the bytes
    // have left our queue (a line peer sends no receipts).
    void send(const QString& text, quint64 ticket, SendPromise promise);
    void cancelSend(quint64 ticket);
    // The window caught up: read again.
    void resume();
    void tick();
    void close(const QString& reason);

private:
    struct PendingSend {
        quint64 ticket;
        SendPromise promise;
        qint64 end; // m_queued when its last byte was queued
    };

    void process();
    // False when the received-text budget is spent (the peer is then closed).
    bool deliver(QStringList& lines);
    void settleSends();
    void closed(const QString& reason);

    LinePeers* m_peers;
    FdStream* m_stream = nullptr;
    QString m_via;
    QString m_peer;
    QString m_managerId;
    QString m_profileId;
    QString m_localProfile;
    LineSplitter m_splitter;
    std::vector<PendingSend> m_pendingSends;
    qint64 m_queued = 0; // bytes ever queued for the peer
    qint64 m_lastPendingWrite = 0;
    QElapsedTimer m_writeStalled;
    QElapsedTimer m_lastActive; // since its last bytes or our last send
    bool m_open = true;
    bool m_waitingForUi = false;
};

// The line peers of an engine, and the Bluetooth profile they come in by.
class LinePeers : public QObject {
public:
    explicit LinePeers(Engine* engine);

    Engine* engine() const { return m_engine; }
    qsizetype count() const { return m_peers.size(); }
    // Registers the serial port service with BlueZ (and again when BlueZ comes back).
    void startBluetooth(int timeoutMs);
    // Serves a connected socket as a line peer of the first announced server profile.
    void accept(int fd, const QString& via, const QString& peer);
    // The connection limits (TTetheringLimits), for a new line peer from peer: closes
    // that device's oldest line peers beyond its share, then the idlest ones while
    // there are `room` or more.
    void makeRoom(const QString& via, const QString& peer, qsizetype room);
    // True when `to` is a line peer's profile (then the promise is taken care of).
    bool send(const QString& fromProfile, const TTetheringProfileInfo& to, const QString& text, quint64 ticket,
        SendPromise& promise);
    void cancelSend(quint64 ticket);
    void resume();
    // Closes every line peer and withdraws the service.
    void shutdown();
    void disconnectDevice(const QString& devicePath);

    // LinePeer-facing.
    void post(UiEvent&& event);
    void peerClosed(LinePeer* peer, const QString& reason);

private:
    void tick();

    Engine* m_engine;
    QList<LinePeer*> m_peers;
    QTimer* m_ticker = nullptr;
    BluetoothAdapter* m_bluetooth = nullptr;
    bool m_shuttingDown = false;
};

} // namespace tethering
