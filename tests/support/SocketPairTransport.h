#pragma once
// The socket-pair transport of tests, soak runs and benchmarks: each connect()
// makes a connected socket pair, hands one end to the manager (as a remote
// manager or a line peer) and returns the other, the phone's end.
//
//   auto pairs = std::make_shared<SocketPairTransport>();
//   manager.Transports.append(pairs);
//   manager.AllowedAdapters = SocketPairTransport::Name;   // before the profile is attached
//   const int fd = pairs->connect();

#include "TetheringTransport.h"

#include <QString>

class SocketPairTransport final : public tethering::Transport {
public:
    static constexpr char Name[] = "SocketPair";

    QString name() const override { return QString::fromLatin1(Name); }
    void setSink(tethering::ConnectionSink* sink) override { m_sink = sink; }

    // The caller owns the returned end; -1 while the manager does not run this transport.
    int connect(tethering::PeerKind kind = tethering::PeerKind::Manager);
    int connectLines() { return connect(tethering::PeerKind::Lines); }

private:
    tethering::ConnectionSink* m_sink = nullptr;
};
