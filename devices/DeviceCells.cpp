/*
 * Turns one read of the Bluetooth library, a result code and a value, into the text of a
 * device-list cell.
 */
#include "DeviceCells.h"

#include "RadioCells.h"

namespace cells {

QString classOfDevice(int code, quint32 value)
{
    return code == 0 ? QString::number(value) : error(code);
}

QString paired(int code, bool value)
{
    if (code != 0)
        return error(code);
    return value ? QStringLiteral("YES") : QStringLiteral("NO");
}

} // namespace cells
