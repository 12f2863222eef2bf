// The library's bus: its connection, bounded calls, property access and the
// adapter lookup. Every call reads BlueZ afresh (no cached model): see
// docs/bluetooth.md.
#include "BluezBus.h"
#include "wclBluetooth.h"

#include <QDBusVariant>
#include <QDateTime>
#include <QRegularExpression>
#include <QXmlStreamReader>

// Debug output only on request (QT_LOGGING_RULES): the library reports through its result codes.
Q_LOGGING_CATEGORY(lcWcl, "sarnavel.wcl", QtInfoMsg)

namespace wcl {
namespace {

// When a call last ran into the full bound (0: BlueZ answers).
std::atomic<qint64> g_stalledAt {0};
constexpr int kStalledTimeoutMs = 250;
constexpr int kStalledPeriodMs = 5000;

// Introspection data of /org/bluez beyond this is not believed.
constexpr int kMaxIntrospectBytes = 1 << 20;

int apiCode(const TwclBluetoothRadio* radio)
{
    if (!radio)
        return WCL_E_INVALID_ARGUMENT;
    switch (radio->Api()) {
    case baBlueZ:
        return WCL_E_SUCCESS;
    case baBlueSoleil:
    case baMicrosoft:
    case baToshiba:
    case baWidComm:
        return WCL_E_BLUETOOTH_API_NOT_AVAILABLE;
    }
    return WCL_E_UNKNOWN_BLUETOOTH_API;
}

} // namespace

Stack& stack()
{
    static Stack s;
    return s;
}

Limits& limits()
{
    static Limits l;
    return l;
}

QDBusConnection connection()
{
    Stack& s = stack();
    if (s.conn)
        return s.conn->bus();
    return QDBusConnection(QStringLiteral("sarnavel-wcl-not-loaded")); // never connected
}

bool isLoaded()
{
    return stack().loaded;
}

int callTimeout()
{
    return limits().callTimeoutMs.load();
}

int pairTimeout()
{
    return limits().pairTimeoutMs.load();
}

void countRoundTrip()
{
    ++limits().roundTrips;
}

QDBusMessage call(
    const QString& path, const QString& iface, const QString& method, const QVariantList& args, int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(bluez::Service, path, iface, method);
    m.setArguments(args);
    countRoundTrip();
    // Once BlueZ has let a call time out, the next ones wait only briefly until it
    // answers again: the window makes a dozen calls per click and must not stall
    // for the full bound on each.
    // A slow (not dead) BlueZ gets the full bound again a few seconds later.
    int timeout = timeoutMs > 0 ? timeoutMs : callTimeout();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 stalledAt = g_stalledAt;
    const bool brief = timeoutMs <= 0 && stalledAt != 0 && now - stalledAt < kStalledPeriodMs;
    if (brief)
        timeout = qMin(timeout, kStalledTimeoutMs);
    QDBusMessage r = connection().call(m, QDBus::Block, timeout);
    const bool timedOut = isNoAnswer(r);
    if (timedOut && !brief)
        g_stalledAt = now;
    else if (!timedOut)
        g_stalledAt = 0;
    return r;
}

int firstAdapter(QString& path)
{
    QDBusMessage r = call(bluez::RootPath, bluez::iface::Introspectable, bluez::method::Introspect);
    if (r.type() != QDBusMessage::ReplyMessage)
        return codeForReply(r);
    const QString xml = r.arguments().value(0).toString();
    if (xml.size() > kMaxIntrospectBytes)
        return WCL_E_INTERNAL;
    static const QRegularExpression hci(QStringLiteral("^hci([0-9]{1,4})$"));
    int best = -1;
    QXmlStreamReader reader(xml);
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // children of the root <node>
            if (depth == 2 && reader.name() == QLatin1String("node")) {
                const auto m = hci.match(reader.attributes().value(QLatin1String("name")).toString());
                if (m.hasMatch()) {
                    const int n = m.captured(1).toInt();
                    if (best < 0 || n < best)
                        best = n;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    if (reader.hasError())
        return WCL_E_INTERNAL;
    if (best < 0)
        return WCL_E_BLUETOOTH_RADIO_UNAVAILABLE;
    path = bluez::RootPath + QStringLiteral("/hci%1").arg(best);
    return WCL_E_SUCCESS;
}

int radioAdapter(const TwclBluetoothRadio* radio, QString& path)
{
    if (const int code = apiCode(radio))
        return code;
    if (!isLoaded())
        return WCL_E_TRANSPORT_NOT_AVAILABLE;
    return firstAdapter(path);
}

int getProperty(const QString& path, const QString& iface, const QString& name, QVariant& value)
{
    QDBusMessage r = call(path, bluez::iface::Properties, bluez::method::Get, {iface, name});
    if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty()) {
        value = r.arguments().constFirst().value<QDBusVariant>().variant();
        return WCL_E_SUCCESS;
    }
    if (isMissingProperty(r))
        return kMissing;
    return codeForReply(r);
}

int setProperty(const QString& path, const QString& iface, const QString& name, const QVariant& value)
{
    QDBusMessage r = call(
        path, bluez::iface::Properties, bluez::method::Set, {iface, name, QVariant::fromValue(QDBusVariant(value))});
    if (r.type() == QDBusMessage::ReplyMessage)
        return WCL_E_SUCCESS;
    if (isMissingProperty(r))
        return kMissing;
    return codeForReply(r);
}

} // namespace wcl
