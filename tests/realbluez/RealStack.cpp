/*
 * Helpers for the real-stack tests: they run child processes with bounded waits, read BlueZ and
 * kernel state through phone.py and btmgmt, drive bluetoothd through guest-bluez.sh, and keep a
 * pairing agent process that logs its calls to a file. Every process goes through run: bash, phone
 * and guestBluez wrap it, and properties and notInVm parse what phone.py prints. An Agent is
 * started before calls is read, and its destructor stops it.
 */
#include "RealStack.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace realstack {

QString sourceDir()
{
    return QStringLiteral(SARNAVEL_SOURCE_DIR);
}

QString outDir()
{
    const QString out = qEnvironmentVariable("SARNAVEL_VM_OUT");
    return out.isEmpty() ? QDir::tempPath() : out;
}

Result run(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    Result r;
    if (!p.waitForStarted(5000)) {
        r.err = p.errorString();
        return r;
    }
    // Closing the child's input lets a program that reads standard input see its end at once
    // instead of waiting until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        // On timeout the child is killed and reaped for up to 2 s; exitCode stays -1 and err holds
        // the reason.
        p.kill();
        p.waitForFinished(2000);
        r.err = QStringLiteral("ran out of %1 ms").arg(timeoutMs);
        return r;
    }
    // A crashed child also gives -1, so callers that test for 0 treat a crash like a failed start.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

Result bash(const QString& script, int timeoutMs)
{
    return run(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, timeoutMs);
}

QString notInVm()
{
    // The checks run in order (variable, then controllers, then bluetoothd), and the first that
    // fails gives the reason.
    if (qEnvironmentVariable("SARNAVEL_VM") != QLatin1String("1"))
        return QStringLiteral("not inside the test VM: run it with tools/vm/realbluez-vm.sh (ctest -L realbluez)");
    for (const char* hci : {"hci0", "hci1", "hci2"})
        if (!QFileInfo::exists(QStringLiteral("/sys/class/bluetooth/") + QLatin1String(hci)))
            return QStringLiteral("the VM has no controller %1").arg(QLatin1String(hci));
    if (properties(QStringLiteral("hci2")).isEmpty())
        return QStringLiteral("bluetoothd does not show hci2");
    return {};
}

Result phone(const QStringList& args, int timeoutMs)
{
    return run(QStringLiteral("/usr/bin/python3"),
        QStringList {sourceDir() + QStringLiteral("/tests/realbluez/phone.py")} + args, timeoutMs);
}

QMap<QString, QString> properties(const QString& adapter, const QString& address)
{
    QStringList args {QStringLiteral("props"), adapter};
    if (!address.isEmpty())
        args << address;
    const Result r = phone(args, 10000);
    QMap<QString, QString> out;
    // Any non-zero exit, including -1 from a timeout, gives an empty map, which callers read as
    // the object being absent.
    if (r.exitCode != 0)
        return out;
    // Each "key=value" line is split at its first '=': "Alias=a=b" gives Alias with value "a=b".
    // Lines with no '=' or a leading '=' are skipped, and a repeated key keeps its last value.
    for (const QString& line : r.out.split(QLatin1Char('\n'))) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            out.insert(line.left(eq), line.mid(eq + 1));
    }
    return out;
}

QStringList currentSettings(int index)
{
    // btmgmt prints nothing when its input is at its end at once: keep it open a moment
    const Result r = bash(QStringLiteral("(sleep 1) | btmgmt --index %1 info").arg(index), 15000);
    for (const QString& line : r.out.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        // "current settings: powered connectable" gives {"powered", "connectable"}; with no such
        // line the result is empty.
        if (t.startsWith(QLatin1String("current settings:")))
            return t.mid(int(qstrlen("current settings:"))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return {};
}

namespace {
Result guestBluez(const QString& what)
{
    return run(sourceDir() + QStringLiteral("/tools/vm/guest-bluez.sh"), {what}, 30000);
}
} // namespace

bool stopBluetoothd()
{
    return guestBluez(QStringLiteral("stop")).exitCode == 0;
}
bool startBluetoothd()
{
    return guestBluez(QStringLiteral("start")).exitCode == 0;
}
bool removeControllers()
{
    return guestBluez(QStringLiteral("remove-controllers")).exitCode == 0;
}

Agent::~Agent()
{
    stop();
}

bool Agent::start(Answer answer, Role role)
{
    static int n = 0;
    // The pid and the counter keep each agent's log name distinct, both within one test process
    // and across processes.
    m_log = QStringLiteral("%1/agent-%2-%3.log").arg(QDir::tempPath()).arg(QCoreApplication::applicationPid()).arg(++n);
    // Removing any old file means calls() shows only what this agent logged.
    QFile::remove(m_log);
    QStringList args {sourceDir() + QStringLiteral("/tests/realbluez/phone.py"), QStringLiteral("agent"), m_log,
        QStringLiteral("--answer"), answer == Answer::Yes ? QStringLiteral("yes") : QStringLiteral("no")};
    if (role == Role::Default)
        args << QStringLiteral("--default");
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_process.waitForStarted(5000))
        return false;
    const QDeadlineTimer deadline(15000);
    // Output is polled in 200 ms slices until the ready line appears, the agent exits, or 15 s
    // pass.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (m_process.waitForReadyRead(200) || m_process.canReadLine())
            if (m_process.readAllStandardOutput().contains("agent ready"))
                return true;
    }
    return false;
}

void Agent::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // The agent gets 3 s to end after terminate before it is killed.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QStringList Agent::calls() const
{
    QFile f(m_log);
    // An empty list comes back when the log cannot be opened, for example when the agent never
    // wrote it.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace realstack
