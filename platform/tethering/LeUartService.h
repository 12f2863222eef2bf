#pragma once
// The text link over Bluetooth LE: the UART service phones already speak (a GATT
// application registered with BlueZ's GattManager1 on the working adapter) and
// an LE advertisement that carries its UUID. A bonded phone writes lines to RX;
// texts for it are notified on TX as text + CR LF, cut to the link's MTU.
// Lives on the tethering-io thread, next to the RFCOMM adapter.

#include "LineSplitter.h"
#include "RefusalLog.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <future>
#include <memory>

class QDBusMessage;
class QDBusPendingCallWatcher;
class QSocketNotifier;

namespace bluez {
class Client;
}

namespace tethering {

struct SendResult;

namespace le {
// ATT: the smallest MTU, and the largest attribute value.
inline constexpr int DefaultMtu = 23;
inline constexpr int MaxValueBytes = 512;
// Phones at once over LE; one more is refused.
inline constexpr int MaxPeers = 16;
// Notifications waiting for BlueZ to take them, per service.
inline constexpr qsizetype MaxQueuedBytes = qsizetype(1) * 1024 * 1024;
// bytes cut into notifications of at most size bytes, in order, between UTF-8
// characters where a whole one fits.
QList<QByteArray> notificationChunks(QByteArrayView bytes, qsizetype size);
} // namespace le

class LeUartService : public QObject {
    Q_OBJECT
public:
    using Promise = std::shared_ptr<std::promise<SendResult>>;

    // bluez is the thread's connection to BlueZ.
    explicit LeUartService(std::shared_ptr<bluez::Client> bluez, QObject* parent = nullptr);
    ~LeUartService() override;

    // Exports the objects and registers them with BlueZ (answers come later;
    // registeredChanged tells), and again whenever BlueZ or the adapter comes
    // back. False without a system bus.
    bool start();
    // Withdraws both registrations (each call bounded) and the objects.
    void stop();
    bool isRegistered() const { return m_appRegistered; }
    bool isAdvertising() const { return m_advertising; }
    QString applicationPath() const { return m_appPath; }
    QString advertisementPath() const { return m_advPath; }

    bool hasPeer(const QString& managerId) const;
    // Notifies text + CR LF on TX; the promise is kept once BlueZ took the last chunk.
    void send(const QString& managerId, const QString& text, Promise promise);

    // The exported objects' calls (from the virtual object).
    bool handleMessage(const QDBusMessage& message);

Q_SIGNALS:
    void peerJoined(const QString& managerId, const QString& profileId, const QString& device);
    void lineReceived(const QString& managerId, const QString& profileId, const QString& text);
    void peerLeft(const QString& managerId);
    void registeredChanged(bool registered);

private:
    struct Peer {
        QString device;
        QString managerId;
        QString profileId;
        LineSplitter lines; // the same line rules and cap as a line peer
        int mtu = le::DefaultMtu;
    };
    struct Chunk {
        QByteArray bytes;
        Promise done; // set on the text's last chunk
    };

    void refresh();
    void onManagedObjects(QDBusPendingCallWatcher* watcher);
    void registerOn(const QString& adapter);
    void forgetRegistrations();
    void setRegistered(bool registered);
    void setAdvertising(bool advertising);
    bool bluezPresent() const;
    void onPropertiesChanged(
        const QString& path, const QString& iface, const QVariantMap& changed, const QStringList& invalidated);
    void onObjectAdded(const QString& path, const QStringList& interfaces);
    void onObjectRemoved(const QString& path, const QStringList& interfaces);

    void reply(const QDBusMessage& message, const QVariantList& args = {});
    void refuse(const QDBusMessage& message, const QString& error, const QString& text);
    bool handleProperties(const QDBusMessage& message);
    void handleCall(const QDBusMessage& message);
    void handleWrite(const QDBusMessage& message);
    void handleAcquireNotify(const QDBusMessage& message);
    QVariantMap properties(const QString& path, const QString& iface) const;
    QString introspection(const QString& path) const;

    bool admits(const QString& device, QString* why);
    Peer* peerFor(const QString& device);
    void dropPeer(const QString& device);
    void closeNotify();
    void drain();
    void failQueue(const QString& reason);
    int chunkBytes() const;

    std::shared_ptr<bluez::Client> m_bluez; // kept while we may still call BlueZ
    QString m_appPath;
    QString m_advPath;
    QDBusConnection m_bus; // the client's
    QObject* m_appObject = nullptr;
    int m_appEntry = 0; // on the client's list of registrations
    int m_advEntry = 0;
    QString m_adapter; // where the application is registered (or being registered)
    bool m_appRegistered = false;
    bool m_advertising = false;
    bool m_exported = false;
    bool m_busy = false; // a look-up or registration is on its way
    bool m_lookAgain = false;
    bool m_reportedNoLe = false;

    QHash<QString, Peer> m_peers; // by device path
    QHash<QString, bool> m_bonded; // devices found bonded, until BlueZ says otherwise
    RefusalLog m_refusals; // which refused writes get a log line
    int m_notifyFd = -1;
    int m_notifyMtu = le::DefaultMtu;
    bool m_notifying = false; // StartNotify: PropertiesChanged carries the chunks
    QSocketNotifier* m_notifyRead = nullptr;
    QSocketNotifier* m_notifyWrite = nullptr;
    std::deque<Chunk> m_queue;
    qsizetype m_queuedBytes = 0;
};

} // namespace tethering
