#pragma once
// The server side of the tethering link, on the framework's own I/O thread:
// the connections of remote managers, their handshake, pairing, profile
// exchange, resources and keep-alive. Resources and profile changes reach the
// manager (UI thread) through the Outbox; calls from the UI thread come in
// through the manager's Mailbox.

#include "Tethering.h"
#include "TetheringProtocol.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

class QTimer;

namespace bluez {
class Client;
}

namespace tethering {

class BluetoothAdapter;
class LeUartService;
class LinePeers;
class Session;

// A resource taken from a remote profile, on its way to the UI thread.
struct Incoming {
    QString managerId;
    QString fromProfile;
    QString toProfile;
    QString description;
    bool isStream = false;
    DataType dataType = DataType::String;
    QVariant value;
    QByteArray streamBytes;
    qsizetype cost = 0; // bytes counted against the pending budget
    // Streams: the connection and sequence their receipt goes back to, and the
    // room they hold in the stream budget until then (Engine::streamHandled).
    quint64 session = 0;
    quint32 seq = 0;
    qint64 reserved = 0;
};

// Buffers of at least this size are handed back to the system when freed: the
// allocator would otherwise keep them for the process (a stream of a link that
// closed would stay resident).
constexpr qsizetype LargeBuffer = qsizetype(1024) * 1024;
void returnFreedMemory();

// What the engine hands to the window thread, in the order it happened.
struct UiEvent {
    enum class Kind { Resource, Profiles, Left, Refused };
    Kind kind = Kind::Resource;
    Incoming resource;
    QString managerId;
    QString message; // Refused: which limit
    QList<TTetheringProfileInfo> profiles;
};

// The hand-over from the engine's thread to the window thread. Under a burst of
// frames the engine keeps appending while one wake-up is on its way, so the
// window thread takes many events per wake-up instead of one posted event per read.
class Outbox {
public:
    // Appends; true when the window thread has to be woken (none is pending).
    bool push(std::deque<UiEvent>& events)
    {
        std::lock_guard lock(m_mutex);
        for (UiEvent& e : events)
            m_events.push_back(std::move(e));
        events.clear();
        const bool wake = !m_wakePending;
        m_wakePending = true;
        return wake;
    }
    // Everything appended so far; the next push wakes again.
    std::deque<UiEvent> take()
    {
        std::lock_guard lock(m_mutex);
        m_wakePending = false;
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex; // not QMutex: ThreadSanitizer sees this one
    std::deque<UiEvent> m_events;
    bool m_wakePending = false;
};

struct LocalProfile {
    QString id;
    QString text;
    QString group;
    bool visible = true;
    bool enabled = true;
    // Listed in our Profiles frame, and so open to a Connect.
    bool announced() const { return visible && enabled; }
};

enum class SendStatus { Accepted, Refused, NotConnected, Lost };
struct SendResult {
    SendStatus status = SendStatus::Lost;
    QString reason;
};
using SendPromise = std::shared_ptr<std::promise<SendResult>>;

class Engine : public QObject, public ConnectionSink {
    Q_OBJECT
public:
    Engine(const QString& managerId, const QString& managerText, const QString& password,
        const TTetheringTimings& timings, const TTetheringLimits& limits, std::shared_ptr<Outbox> outbox);
    ~Engine() override;

    // All below run on the engine's thread.
    void addProfile(const LocalProfile& profile);
    void removeProfile(const QString& id);
    // Registers the Bluetooth service; true when the system's Bluetooth took it.
    bool startBluetooth();
    // The io thread's connection to BlueZ, shared by both RFCOMM profiles and the LE
    // service (one list of registrations, made again when BlueZ comes back).
    std::shared_ptr<bluez::Client> bluez();
    // Every connection comes in here: from the Bluetooth adapters and from the
    // manager's further transports.
    void accept(int fd, PeerKind kind, const QString& via, const QString& peer) override;
    // Serves an already-connected stream socket (takes ownership).
    void acceptFd(int fd, const QString& via, const QString& peer = {});
    // The same for a line peer (a serial terminal: LinePeer.h).
    void acceptLineFd(int fd, const QString& via, const QString& peer = {});
    void send(const QString& fromProfile, const TTetheringProfileInfo& to, const QString& description,
        const QString& text, quint64 ticket, SendPromise promise);
    void cancelSend(quint64 ticket);
    // Tells every peer that the server goes away (Error 11), closes them and stops listening.
    void shutdown();
    // The window's handler returned for a stream: its receipt (Ack) goes to the
    // peer now, and the room it held (`reserved`) is free again.
    void streamHandled(quint64 sessionId, quint32 seq, qint64 reserved);
    // The UI thread took resources off pendingBytes: reading resumes once under the low water mark.
    void resumeIfDrained();

    // Flow control shared with the UI thread: bytes of resources queued for the UI.
    std::atomic<qint64> pendingBytes {0};
    static constexpr qint64 PendingHighWater = qint64(8) * 1024 * 1024;
    static constexpr qint64 PendingLowWater = qint64(2) * 1024 * 1024;

    // Session-facing helpers.
    const QString& managerId() const { return m_managerId; }
    const QString& managerText() const { return m_managerText; }
    const QString& password() const { return m_password; }
    const TTetheringTimings& timings() const { return m_timings; }
    const TTetheringLimits& limits() const { return m_limits; }
    // The received-data budget (TTetheringLimits). False when the text or stream
    // would go over it: the peer is then refused, and the window told once.
    bool takeText(qint64 cost);
    bool reserveStream(qint64 size);
    void releaseStream(qint64 size);
    qint64 textBytes() const { return m_textBytes; }
    qint64 streamBytes() const { return m_streamBytes; }
    const QList<LocalProfile>& profiles() const { return m_profiles; }
    const LocalProfile* profile(const QString& id) const;
    bool uiBacklogged() const { return pendingBytes.load() >= PendingHighWater; }
    void deliver(Incoming&& in);
    void sessionPaired(Session* s);
    void sessionProfiles(Session* s);
    void sessionClosed(Session* s, const QString& reason);
    void flushDeliveries();

Q_SIGNALS:
    // Events wait in the outbox (emitted once until the window thread takes them).
    void eventsWaiting();
    void bluetoothReady(bool ready);

private:
    friend class LinePeers;
    void tick();
    void disconnectDevice(const QString& devicePath);
    void startLe();
    void post(UiEvent&& event);
    void refused(bool& told, const QString& message);
    // Closes connections so that one more fits (TTetheringLimits).
    void makeRoom(const QString& via, const QString& peer);

    QString m_managerId;
    QString m_managerText;
    QString m_password;
    TTetheringTimings m_timings;
    TTetheringLimits m_limits;
    qint64 m_textBytes = 0;
    qint64 m_streamBytes = 0;
    bool m_textsRefused = false; // the window was told
    bool m_streamsRefused = false;
    QList<LocalProfile> m_profiles;
    QList<Session*> m_sessions;
    QTimer* m_ticker = nullptr;
    std::shared_ptr<bluez::Client> m_bluez;
    BluetoothAdapter* m_bluetooth = nullptr;
    LinePeers* m_lines = nullptr;
    LeUartService* m_le = nullptr; // phones over Bluetooth LE
    std::shared_ptr<Outbox> m_outbox;
    std::deque<UiEvent> m_batch;
    bool m_shuttingDown = false;
    quint64 m_lastSessionId = 0;
};

} // namespace tethering
