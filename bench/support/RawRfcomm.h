#pragma once
// Bare RFCOMM sockets for the real-stack benchmarks' yardstick: the same bytes
// over the same link, without the program.

#include <QString>

namespace bench {

// The yardstick's channel: 11 is the tethering service's, 12 the line peers'.
inline constexpr int RawChannel = 13;

// A listening RFCOMM socket on address and channel, or -1 (the reason printed).
int rfcommListen(const QString& address, int channel);
// An RFCOMM connection from address from to channel of address to; three tries a
// second apart, as a phone's user would. -1 when none connected (reasons printed).
int rfcommConnect(const QString& from, const QString& to, int channel);

} // namespace bench
