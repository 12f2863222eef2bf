#pragma once
// The framework's Bluetooth adapter: an RFCOMM server profile registered with
// BlueZ (ProfileManager1.RegisterProfile); BlueZ hands each incoming
// connection's socket to our Profile1 object.

#include <QObject>
#include <QString>
#include <memory>

class QDBusMessage;
class QTimer;

namespace bluez {
class Client;
}

namespace tethering {

// What a profile offers over SDP, and on which RFCOMM channel.
struct ServiceRecord {
    QString uuid;
    QString name;
    quint16 channel = 0;
};

class BluetoothAdapter : public QObject {
    Q_OBJECT
public:
    // The tethering service. bluez is the thread's connection to BlueZ.
    explicit BluetoothAdapter(std::shared_ptr<bluez::Client> bluez, QObject* parent = nullptr);
    BluetoothAdapter(std::shared_ptr<bluez::Client> bluez, ServiceRecord service, QObject* parent);
    ~BluetoothAdapter() override;

    // Exports the profile object and registers it; waits at most timeoutMs. True
    // when BlueZ accepted the profile. When BlueZ (re)appears later, the profile is
    // registered again (it is on the client's list of registrations).
    bool start(int timeoutMs);
    void stop();
    bool isRegistered() const { return m_registered; }
    QString objectPath() const { return m_path; }

    // Called by the exported Profile1 object.
    // True when the call comes from BlueZ (others are answered AccessDenied).
    bool fromBluez(const QDBusMessage& call) const;
    // True when the device may talk to the server: BlueZ holds a bond with it.
    // Otherwise why says why, for BlueZ's error reply.
    bool admits(const QString& device, QString* why);
    // Answers BlueZ's call with an error.
    void refuse(const QDBusMessage& call, const QString& error, const QString& why) const;
    void newConnection(const QString& device, int fd);
    void requestDisconnection(const QString& device);
    void released();

Q_SIGNALS:
    // A connected RFCOMM socket; the receiver owns fd.
    void connectionArrived(int fd, const QString& device);
    void disconnectRequested(const QString& device);
    void registeredChanged(bool registered);

private:
    // Longest wait for BlueZ's answer about a bond while a connection is offered.
    static constexpr int kAdmitTimeoutMs = 1000;
    bool registerProfile(int timeoutMs);
    void setRegistered(bool registered);

    std::shared_ptr<bluez::Client> m_bluez; // kept while we may still call BlueZ
    ServiceRecord m_service;
    QString m_path;
    int m_entry = 0; // on the client's list of registrations
    QObject* m_profileObject = nullptr;
    QTimer* m_retry = nullptr;
    int m_retryMs = 0;
    bool m_registered = false;
    bool m_objectExported = false;
};

} // namespace tethering
