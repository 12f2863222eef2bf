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
