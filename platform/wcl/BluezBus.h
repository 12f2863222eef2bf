#pragma once
// Internal: the library's access to BlueZ on D-Bus. Every call is bounded.

#include "BluezConnection.h"
#include "BluezNames.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QString>
#include <QVariant>
#include <atomic>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcWcl)

class QThread;
class TwclAPI;
class TwclBluetoothRadio;

namespace wcl {

class BluezAgent;

// Process-wide state of the loaded stack. UI thread only, except the agent.
struct Stack {
    std::unique_ptr<bluez::Connection> conn; // the program's connection to BlueZ, held from Load to Unload
    bool loaded = false;
    TwclAPI* loadedBy = nullptr;
    QThread* agentThread = nullptr;
    BluezAgent* agent = nullptr;
};
Stack& stack();

// Our code for a D-Bus error name (the one table, in wclErrors.cpp).
int codeForDBusError(const QString& errorName);
// Our code for a failed reply.
int codeForReply(const QDBusMessage& reply);
// True when the error says the object lacks that property.
bool isMissingProperty(const QDBusMessage& reply);
// True when the call got no answer within our bound (as opposed to BlueZ
// answering with an error); from the same table.
bool isNoAnswer(const QDBusMessage& reply);

// Longest text we take from BlueZ for a name; anything beyond is cut.
constexpr int kMaxNameChars = 1024;

QDBusConnection connection();
bool isLoaded();

// Bounds of the calls and the round-trip count, process-wide. Tests and
// benchmarks reach them through their own support library.
struct Limits {
    std::atomic<int> callTimeoutMs {3000};
    std::atomic<int> pairTimeoutMs {30000};
    std::atomic<quint64> roundTrips {0};
};
Limits& limits();

int callTimeout();
int pairTimeout();
void countRoundTrip();

// Blocking call, bounded by timeoutMs (default: the library's call timeout).
QDBusMessage call(const QString& path, const QString& iface, const QString& method, const QVariantList& args = {},
    int timeoutMs = -1);

// The object path of BlueZ's first adapter (lowest hciN). 0, or a code.
int firstAdapter(QString& path);
// Checks the radio and the loaded stack, then finds the first adapter.
int radioAdapter(const TwclBluetoothRadio* radio, QString& path);

// Properties. getProperty gives kMissing when the object has no such property.
constexpr int kMissing = -1;
int getProperty(const QString& path, const QString& iface, const QString& name, QVariant& value);
int setProperty(const QString& path, const QString& iface, const QString& name, const QVariant& value);

} // namespace wcl
