/*
 * Runs a simulated BlueZ for tests: one private dbus-daemon per process, with
 * DBUS_SYSTEM_BUS_ADDRESS pointed at it, and a python-dbusmock child that serves org.bluez from a
 * BlueZ template. start() must come first; it brings up the bus, opens the named connection that
 * every later call goes through, checks that QDBusConnection::systemBus() reaches the same daemon,
 * then launches the mock. Setup calls that succeed are kept in m_setup, so restartBluez() rebuilds
 * the same adapters and devices in a fresh mock. The remaining methods are blocking D-Bus calls
 * that drive the mock or read back properties, call logs, agents and profiles.
 */
#include "SimulatedBluez.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kMockIface = QStringLiteral("org.bluez.Mock");
const QString kDbusmockIface = QStringLiteral("org.freedesktop.DBus.Mock");
// Name of the connection opened in start(); bus() looks it up by this name, so calls go to the
// private bus whatever systemBus() resolves to.
const QString kConnName = QStringLiteral("simulated-bluez-fixture");

// The process-wide private bus. libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per
// process, so the bus must outlive every fixture.
struct PrivateBus {
    // Zero means no daemon was started, or stopBusAtExit has already reaped it.
    pid_t pid = 0;
    // Stays empty until startBus succeeds; once it is set, startBus returns early, so the daemon
    // starts at most once per process.
    QString address;
};
PrivateBus& privateBus()
{
    static PrivateBus bus;
    return bus;
}

// Registered with atexit only after a successful start; it resets pid, so a second call does
// nothing.
void stopBusAtExit()
{
    PrivateBus& b = privateBus();
    if (b.pid > 0) {
        ::kill(b.pid, SIGTERM);
        ::waitpid(b.pid, nullptr, 0);
        b.pid = 0;
    }
}

// Forks dbus-daemon with the fixture's config and takes the address it prints on a pipe. On
// failure it returns false with the reason in error.
bool startBus(QString& error)
{
    PrivateBus& b = privateBus();
    if (!b.address.isEmpty())
        return true;
    const QByteArray config
        = "--config-file=" + QFile::encodeName(SimulatedBluez::sourceDir() + QStringLiteral("/system-bus.conf"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = QStringLiteral("pipe failed");
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // child: only async-signal-safe calls until exec
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], 1);
        // If /dev/null cannot be opened, stderr stays inherited.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            ::dup2(devnull, 2);
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config.constData(), "--print-address=1", "--nofork",
            static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    QByteArray line;
    // The whole read loop, across all polls, gets 5 s to receive one newline-terminated line.
    QDeadlineTimer deadline(5000);
    while (!line.contains('\n') && !deadline.hasExpired()) {
        pollfd p {fds[0], POLLIN, 0};
        // The remaining time is clamped to at least 1 ms, so poll never gets 0 (return at once) or
        // -1 (wait forever).
        const int r = ::poll(&p, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout (0) or any other poll error ends the loop with whatever has been read so far.
        if (r <= 0)
            break;
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, n);
    }
    ::close(fds[0]);
    // If no newline arrived, indexOf gives -1 and left(-1) keeps the whole buffer. For example
    // "unix:path=/tmp/b,guid=x\n" becomes "unix:path=/tmp/b,guid=x".
    const QByteArray address = line.left(line.indexOf('\n')).trimmed();
    if (address.isEmpty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        error = QStringLiteral("dbus-daemon did not print its address");
        return false;
    }
    b.pid = pid;
    b.address = QString::fromUtf8(address);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1);
    std::atexit(stopBusAtExit);
    return true;
}

// Asks the bus daemon for its id. Two connections to the same daemon get equal ids; an error reply
// or a 3 s timeout gives an empty string.
QString busId(const QDBusConnection& c)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    QDBusMessage r = c.call(m, QDBus::Block, 3000);
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() ? r.arguments().constFirst().toString()
                                                                              : QString();
}

} // namespace

QString SimulatedBluez::sourceDir()
{
    return QStringLiteral(SARNAVEL_TESTBLUEZ_DIR);
}

QString SimulatedBluez::busAddress()
{
    return privateBus().address;
}

// For example ("hci0", "aa:bb:cc:dd:ee:01") gives adapterPath("hci0") + "/dev_AA_BB_CC_DD_EE_01".
QString SimulatedBluez::devicePath(const QString& hci, const QString& address)
{
    return adapterPath(hci) + QStringLiteral("/dev_") + address.toUpper().replace(QLatin1Char(':'), QLatin1Char('_'));
}

SimulatedBluez::SimulatedBluez() = default;

// Stops only the mock; the private bus stays up for later fixtures in the same process.
SimulatedBluez::~SimulatedBluez()
{
    killBluez();
}

// Valid only after start() has opened a connection under kConnName.
QDBusConnection SimulatedBluez::bus() const
{
    return QDBusConnection(kConnName);
}

bool SimulatedBluez::start()
{
    if (!startBus(m_error))
        return false;
    QDBusConnection c = QDBusConnection::connectToBus(busAddress(), kConnName);
    if (!c.isConnected()) {
        m_error = QStringLiteral("cannot connect to the private bus: ") + c.lastError().message();
        return false;
    }
    // The code under test uses the system bus; make sure that is ours and not the
    // machine's (it would be if something connected before the address was set).
    const QString ours = busId(c);
    const QString system = busId(QDBusConnection::systemBus());
    // An empty id also fails, so an unreachable bus is refused rather than treated as a match.
    if (ours.isEmpty() || ours != system) {
        m_error = QStringLiteral("QDBusConnection::systemBus() is not the private bus");
        return false;
    }
    return startMock();
}

// Does nothing while a mock is already running. Otherwise it builds a new QProcess and, once
// org.bluez is on the bus, replays the recorded setup.
bool SimulatedBluez::startMock()
{
    if (m_mock && m_mock->state() != QProcess::NotRunning)
        return true;
    m_mock = std::make_unique<QProcess>();
    m_mock->setProcessChannelMode(QProcess::MergedChannels);
    m_mock->setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before exec, so the mock dies with the test process.
    m_mock->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set explicitly so the child talks to the private bus even if the inherited environment
    // differs.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    m_mock->setProcessEnvironment(env);
    // Every template is in before the name is served (templates/bluez_daemon.py).
    QJsonArray templates;
    // Only @template entries go in through --parameters; the other entries are replayed as calls
    // once the name is served.
    for (const auto& [method, args] : std::as_const(m_setup)) {
        if (method == QLatin1String("@template"))
            templates.append(QJsonArray {args.value(0).toString(), QJsonObject::fromVariantMap(args.value(1).toMap())});
    }
    const QByteArray parameters = QJsonDocument(QJsonObject {{QStringLiteral("templates"), templates}}).toJson();
    m_mock->start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"), QStringLiteral("--template"),
            sourceDir() + QStringLiteral("/templates/bluez_daemon.py"), QStringLiteral("--parameters"),
            QString::fromUtf8(parameters)});
    if (!m_mock->waitForStarted(5000)) {
        m_error = QStringLiteral("python3 -m dbusmock did not start");
        return false;
    }
    // Waits up to 15 s, but waitForName gives up early if the process exits.
    if (!waitForName(true, 15000)) {
        m_error = QStringLiteral("the simulated BlueZ did not appear on the bus");
        killBluez();
        return false;
    }
    // A new process has not been sent SIGSTOP.
    m_frozen = false;
    const auto setup = m_setup;
    for (const auto& [method, args] : setup) {
        if (method == QLatin1String("@template"))
            continue; // loaded at start
        // Replay goes through call() rather than replayable(), so the entries are not recorded a
        // second time. The first failure stops the replay, with m_error naming the method, and
        // leaves the mock running.
        if (!ok(call(QStringLiteral("/"), kMockIface, method, args), QStringLiteral("replaying ") + method))
            return false;
    }
    return true;
}

// Polls every 20 ms until ownership of org.bluez matches present. While waiting for the name to
// appear, it returns false at once if the mock is not running.
bool SimulatedBluez::waitForName(bool present, int timeoutMs)
{
    QDBusConnectionInterface* iface = bus().interface();
    if (!iface)
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // An invalid reply is not decisive; the loop retries until the deadline.
        QDBusReply<bool> has = iface->isServiceRegistered(kBluez);
        if (has.isValid() && has.value() == present)
            return true;
        if (present && (!m_mock || m_mock->state() == QProcess::NotRunning))
            return false;
        QThread::msleep(20);
    }
    return false;
}

bool SimulatedBluez::killBluez()
{
    if (!m_mock)
        return true;
    if (m_mock->state() != QProcess::NotRunning) {
        // A stopped process is sent SIGCONT before it is killed.
        if (m_frozen)
            ::kill(pid_t(m_mock->processId()), SIGCONT);
        m_mock->kill();
        m_mock->waitForFinished(3000);
    }
    m_mock.reset();
    m_frozen = false;
    // Before any bus exists there is no name to wait for; otherwise it reports whether org.bluez
    // went away within 5 s.
    return busAddress().isEmpty() || waitForName(false, 5000);
}

// The new mock starts from m_setup, so templates, adapters and devices recorded earlier come back.
bool SimulatedBluez::restartBluez()
{
    killBluez();
    return startMock();
}

bool SimulatedBluez::isRunning() const
{
    // Counts as running only in QProcess::Running, not while still Starting.
    return m_mock && m_mock->state() == QProcess::Running;
}

bool SimulatedBluez::freezeBluez()
{
    if (!isRunning())
        return false;
    // m_frozen is set only when SIGSTOP is delivered, so killBluez sends SIGCONT only to a process
    // that was stopped.
    m_frozen = ::kill(pid_t(m_mock->processId()), SIGSTOP) == 0;
    return m_frozen;
}

bool SimulatedBluez::thawBluez()
{
    if (!isRunning())
        return false;
    // The flag is cleared even if SIGCONT cannot be delivered.
    m_frozen = false;
    return ::kill(pid_t(m_mock->processId()), SIGCONT) == 0;
}

// Anything other than a method reply, including an error or timeout message, is stored in m_error
// and logged.
bool SimulatedBluez::ok(const QDBusMessage& reply, const QString& what)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    m_error = what + QStringLiteral(": ") + reply.errorName() + QStringLiteral(" ") + reply.errorMessage();
    qWarning("SimulatedBluez: %s", qPrintable(m_error));
    return false;
}

// A blocking call to org.bluez at path over the fixture's named connection, waiting at most
// timeoutMs.
QDBusMessage SimulatedBluez::call(
    const QString& path, const QString& iface, const QString& method, const QVariantList& args, int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kBluez, path, iface, method);
    m.setArguments(args);
    return bus().call(m, QDBus::Block, timeoutMs);
}

// Only successful calls are recorded, so a failing setup step is not repeated after a restart.
// Failures are not reported here; callMock adds that.
QDBusMessage SimulatedBluez::replayable(const QString& method, const QVariantList& args)
{
    QDBusMessage r = call(QStringLiteral("/"), kMockIface, method, args);
    if (r.type() == QDBusMessage::ReplyMessage)
        m_setup.append({method, args});
    return r;
}

QDBusMessage SimulatedBluez::callMock(const QString& method, const QVariantList& args)
{
    QDBusMessage r = replayable(method, args);
    ok(r, method);
    return r;
}

// An invalid connectable leaves any Connectable entry in options as the caller gave it. Returns
// the adapter path, or empty on failure.
QString SimulatedBluez::addAdapter(
    const QString& hci, const QString& alias, const QVariant& connectable, QVariantMap options)
{
    if (connectable.isValid())
        options.insert(QStringLiteral("Connectable"), connectable.toBool());
    QDBusMessage r = callMock(QStringLiteral("AddAdapterEx"), {hci, alias, options});
    return r.type() == QDBusMessage::ReplyMessage ? adapterPath(hci) : QString();
}

QString SimulatedBluez::addDevice(const QString& hci, const QString& address, const QVariantMap& options)
{
    QDBusMessage r = callMock(QStringLiteral("AddDeviceEx"), {hci, address, options});
    return r.type() == QDBusMessage::ReplyMessage ? devicePath(hci, address) : QString();
}

bool SimulatedBluez::addNearbyDevice(const QString& hci, const QString& address, const QVariantMap& options)
{
    return callMock(QStringLiteral("AddNearbyDevice"), {hci, address, options}).type() == QDBusMessage::ReplyMessage;
}

bool SimulatedBluez::addNearbyDevices(const QString& hci, int count, int first)
{
    // count and first are sent as unsigned integers.
    return callMock(QStringLiteral("AddNearbyDevices"), {hci, uint(count), uint(first)}).type()
        == QDBusMessage::ReplyMessage;
}

bool SimulatedBluez::failProperty(
    const QString& path, const QString& iface, const QString& prop, const QString& errorName, const QString& which)
{
    // The path is sent as a D-Bus object path, not as a string.
    return callMock(QStringLiteral("FailProperty"),
               {QVariant::fromValue(QDBusObjectPath(path)), iface, prop, errorName, which})
               .type()
        == QDBusMessage::ReplyMessage;
}

bool SimulatedBluez::setDiscoveryError(const QString& hci, const QString& errorName)
{
    return callMock(QStringLiteral("SetDiscoveryError"), {hci, errorName}).type() == QDBusMessage::ReplyMessage;
}

bool SimulatedBluez::setPairBehaviour(const QString& devicePath, const QString& mode, const QVariantMap& options)
{
    return callMock(
               QStringLiteral("SetPairBehaviour"), {QVariant::fromValue(QDBusObjectPath(devicePath)), mode, options})
               .type()
        == QDBusMessage::ReplyMessage;
}

// A read-only query, not recorded for replay. Returns an empty map on any error.
QVariantMap SimulatedBluez::pairingLog(const QString& devicePath)
{
    QDBusMessage r = call(QStringLiteral("/"), kMockIface, QStringLiteral("GetPairingLog"),
        {QVariant::fromValue(QDBusObjectPath(devicePath))});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(r.arguments().constFirst());
}

// Each entry is formatted as "sender path capability" with single spaces; the list is empty on
// error.
QStringList SimulatedBluez::agents()
{
    QStringList out;
    QDBusMessage r = call(QStringLiteral("/"), kMockIface, QStringLiteral("GetAgents"));
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return out;
    const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString sender, capability;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> sender >> path >> capability;
        arg.endStructure();
        out << sender + QLatin1Char(' ') + path.path() + QLatin1Char(' ') + capability;
    }
    arg.endArray();
    return out;
}

// Unwraps the variant returned by Properties.Get; an invalid QVariant means the call failed.
QVariant SimulatedBluez::property(const QString& path, const QString& iface, const QString& name)
{
    QDBusMessage r
        = call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {iface, name});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    return r.arguments().constFirst().value<QDBusVariant>().variant();
}

bool SimulatedBluez::updateProperty(
    const QString& path, const QString& iface, const QString& name, const QVariant& value)
{
    // Goes to the object's dbusmock interface and is not recorded in m_setup, so the change is
    // lost on restart.
    return ok(call(path, kDbusmockIface, QStringLiteral("UpdateProperties"), {iface, QVariantMap {{name, value}}}),
        QStringLiteral("UpdateProperties ") + name);
}

bool SimulatedBluez::objectExists(const QString& path)
{
    QDBusMessage r = call(path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    // An error reply means the object does not exist.
    if (r.type() != QDBusMessage::ReplyMessage)
        return false;
    // dbus-python answers for any path; a real object lists interfaces of its own
    return r.arguments().value(0).toString().contains(QStringLiteral("org.bluez."));
}

// Each struct is read as sender, UUID, object path and options.
QList<SimulatedBluez::Profile> SimulatedBluez::profiles()
{
    QList<Profile> out;
    const QDBusMessage r = call(QStringLiteral("/"), kMockIface, QStringLiteral("GetProfiles"));
    if (r.type() != QDBusMessage::ReplyMessage)
        return out;
    const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Profile p;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> p.sender >> p.uuid >> path >> p.options;
        arg.endStructure();
        p.path = path.path();
        out.append(p);
    }
    arg.endArray();
    return out;
}

// Loads into the running mock now. The recorded @template entry means that on restart it is passed
// at startup instead of through AddTemplate.
bool SimulatedBluez::loadTemplate(const QString& path, const QVariantMap& parameters)
{
    const QVariantList args {path, parameters};
    QDBusMessage r = call(QStringLiteral("/"), kDbusmockIface, QStringLiteral("AddTemplate"), args);
    if (!ok(r, QStringLiteral("AddTemplate ") + path))
        return false;
    m_setup.append({QStringLiteral("@template"), args});
    return true;
}

// Counts the entries in the call log for method on path. It returns -1 on error, so a failed query
// is not mistaken for zero calls.
int SimulatedBluez::methodCallCount(const QString& path, const QString& method)
{
    QDBusMessage r = call(path, kDbusmockIface, QStringLiteral("GetMethodCalls"), {method});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return -1;
    const QDBusArgument arg = r.arguments().constFirst().value<QDBusArgument>();
    int n = 0;
    arg.beginArray();
    while (!arg.atEnd()) {
        qulonglong stamp = 0;
        QVariantList args;
        arg.beginStructure();
        // Each element must be read in full to move on to the next; the timestamp and arguments
        // are then discarded.
        arg >> stamp >> args;
        arg.endStructure();
        ++n;
    }
    arg.endArray();
    return n;
}

// Not recorded, so a restarted mock begins with its own fresh call log.
bool SimulatedBluez::clearCalls(const QString& path)
{
    return ok(call(path, kDbusmockIface, QStringLiteral("ClearCalls")), QStringLiteral("ClearCalls"));
}
