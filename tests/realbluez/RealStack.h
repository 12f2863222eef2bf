#pragma once
// What the real-stack suite needs of the test VM (tools/vm/realbluez-vm.sh): the two
// controllers btvirt made, BlueZ's own bluetoothd, and the phone's side (phone.py).
// Everything here runs inside the VM as root; every wait is bounded.

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace realstack {

// hci0 plays the PC, hci1 the phone, hci2 a second phone.
inline const QString PcAddress = QStringLiteral("00:AA:01:00:00:00");
inline const QString PhoneAddress = QStringLiteral("00:AA:01:01:00:01");
inline const QString SecondPhoneAddress = QStringLiteral("00:AA:01:02:00:02");
inline const QString PcText = QStringLiteral("(00:AA:01:00:00:00)");
inline const QString PhoneText = QStringLiteral("(00:AA:01:01:00:01)");
inline const QString SecondPhoneText = QStringLiteral("(00:AA:01:02:00:02)");
inline const QString PhoneName = QStringLiteral("Sarnavel Test Phone");

struct Result {
    int exitCode = -1; // -1: did not start or ran out of time
    QString out; // standard output, trimmed
    QString err;
};

// Runs a program to its end, at most timeoutMs.
Result run(const QString& program, const QStringList& args, int timeoutMs = 30000);
Result bash(const QString& script, int timeoutMs = 30000);

// Why this is not the test VM, or empty when both controllers and bluetoothd are there.
QString notInVm();

// phone.py, the phone's side (see its header).
Result phone(const QStringList& args, int timeoutMs = 40000);
// Adapter1 (address empty) or Device1 properties as BlueZ reports them; empty when
// the object does not exist.
QMap<QString, QString> properties(const QString& adapter, const QString& address = {});
// The current settings of a controller as the kernel's management interface says
// ("powered", "connectable", "discoverable", ...), read with btmgmt.
QStringList currentSettings(int index);

// bluetoothd, through tools/vm/guest-bluez.sh.
bool stopBluetoothd();
bool startBluetoothd();
bool removeControllers();

// A pairing agent of another program (the desktop's pairing dialog, or the phone's)
// running while the test does its work; every call BlueZ made to it is in its log.
class Agent {
public:
    enum class Answer { Yes, No };
    enum class Role { Default, NotDefault };
    Agent() = default;
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    bool start(Answer answer, Role role);
    void stop();
    QStringList calls() const;

private:
    QProcess m_process;
    QString m_log;
};

// Folder for what a test leaves behind (the run's shared folder).
QString outDir();
// Folder of the source tree (phone.py, tools/vm).
QString sourceDir();

} // namespace realstack
