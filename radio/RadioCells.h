#pragma once
// What a cell of the radio list shows for an answer of the Bluetooth library. The
// device list uses the same rules for its failed reads and its name column.

#include <QString>

namespace cells {

// A failed read: "Error: <code>".
QString error(int code);
// A flag read: "Yes" or "No"; the error when code is not 0.
QString flag(int code, bool value);
// A text read (address, name): the text; the error when code is not 0.
QString text(int code, const QString& value);
// The API column: the stack's name, "Unknown" for a value the library does not name.
QString stack(int api);

} // namespace cells
