#pragma once
// What a cell of the device list shows for an answer of the Bluetooth library
// (failed reads and the name column: RadioCells.h).

#include <QString>

namespace cells {

// The class of device as the unsigned number it is (0x8000020C: "2147484172");
// the error when code is not 0.
QString classOfDevice(int code, quint32 value);
// "YES" or "NO"; the error when code is not 0.
QString paired(int code, bool value);

} // namespace cells
