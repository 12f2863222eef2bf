#pragma once
// The text link's contract with its phones: the names, group, description,
// Bluetooth service UUIDs and RFCOMM channels both ends must agree on. One
// spelling of each, used by the window, its controllers, the tethering
// framework's peers and the companion. A phone app's view of these values is
// docs/tethering-protocol.md (and docs/phones.md for line and LE peers).

#include <QtGlobal>

namespace contract {

// The window's server profile, and the group every peer's profile joins.
inline constexpr char ServerProfileText[] = "Quenlith Server";
inline constexpr char Group[] = "quillmarsh";
// The companion's manager and profile text; line and LE peers appear under it too.
inline constexpr char ClientProfileText[] = "TorvaneClient";
// The description of every text sent over the link.
inline constexpr char ChatString[] = "Chat String";

// Tethering protocol: RFCOMM on a fixed channel, advertised over SDP.
inline constexpr char TetheringServiceUuid[] = "6c3f5a8e-2b1d-4f7a-9c4e-5a7d1b3e9f21";
inline constexpr char TetheringServiceName[] = "Sarnavel Tethering";
constexpr quint16 TetheringRfcommChannel = 11;

// Line peers: the Serial Port Profile's UUID, so serial terminal apps find it
// over SDP, on its own fixed channel.
inline constexpr char LineServiceUuid[] = "00001101-0000-1000-8000-00805f9b34fb";
constexpr quint16 LineRfcommChannel = 12;

// LE peers: the Nordic UART service (RX: phone writes, TX: PC notifies).
inline constexpr char LeServiceUuid[] = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr char LeRxUuid[] = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr char LeTxUuid[] = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// What a phone's scan shows: the line service's SDP name and the LE advertisement's local name.
inline constexpr char ServerName[] = "Sarnavel Server";

} // namespace contract
