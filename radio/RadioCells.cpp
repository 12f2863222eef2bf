/*
 * Turns a library result code and value into cell text. Any nonzero code yields "Error: <code>"
 * and hides the value. Zero shows the value, and stack maps API constants to names, with "Unknown"
 * otherwise.
 */
#include "RadioCells.h"

#include "wclBluetooth.h"

namespace cells {

QString error(int code)
{
    return QStringLiteral("Error: %1").arg(code);
}

QString flag(int code, bool value)
{
    // Example: code 5 gives "Error: 5" whatever value holds.
    if (code != 0)
        return error(code);
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString text(int code, const QString& value)
{
    return code == 0 ? value : error(code);
}

QString stack(int api)
{
    switch (api) {
    case baBlueSoleil:
        return QStringLiteral("BlueSoleil");
    case baMicrosoft:
        return QStringLiteral("Microsoft");
    case baToshiba:
        return QStringLiteral("Toshiba");
    case baWidComm:
        return QStringLiteral("WidComm");
    case baBlueZ:
        return QStringLiteral("BlueZ");
    default:
        return QStringLiteral("Unknown");
    }
}

} // namespace cells
