#pragma once
// Wire format of the tethering link (docs/tethering-protocol.md describes it for
// implementers of other clients). Shared by the server framework and the
// companion client; pure data handling, no I/O.
//
// One include for all of it: frames, error codes, the payload codec, the
// messages and pairing each live in a file of their own.

#include "TetheringErrors.h"
#include "TetheringFrames.h"
#include "TetheringMessages.h"
#include "TetheringPairing.h"
#include "TetheringPayload.h"

namespace tethering {

// Bluetooth service of the server: RFCOMM, fixed channel, advertised over SDP.
inline constexpr char ServiceUuid[] = "6c3f5a8e-2b1d-4f7a-9c4e-5a7d1b3e9f21";
inline constexpr char ServiceName[] = "Sarnavel Tethering";
constexpr quint16 RfcommChannel = 11;

} // namespace tethering
