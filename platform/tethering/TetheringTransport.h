#pragma once
// How connections reach a tethering manager: a transport brings connected stream
// sockets and hands each to a sink, which serves it as a remote manager (the
// tethering protocol) or as a line peer (a phone's serial terminal). The built-in
// Bluetooth adapter hands its connections to the engine this way; further
// transports are added to TTetheringManager::Transports.

#include <QString>

namespace tethering {

enum class PeerKind { Manager, Lines };

class ConnectionSink {
public:
    // Serves a connected stream socket (takes ownership, closes it when refused).
    // via: the transport's name, as the remote profiles' AllowedConnections show
    // it; peer: the device it came from, when known.
    virtual void accept(int fd, PeerKind kind, const QString& via, const QString& peer) = 0;
    virtual ~ConnectionSink() = default;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Its adapter name: the manager uses the transport only when AllowedAdapters names it.
    virtual QString name() const = 0;
    // The manager started (the sink its connections go to) or stopped (nullptr).
    // Called on the manager's thread; the sink is valid until the next call.
    virtual void setSink(ConnectionSink* sink) = 0;
};

} // namespace tethering
