/*
 * Converts a six-byte Bluetooth address to and from text in two layouts: colon-separated, and the
 * underscore-separated object-path element with a "dev_" prefix. Each public parser and formatter
 * only picks the separator for one shared private parse or format. Both layouts therefore accept
 * and produce the same digit rules.
 */
#include "BluetoothAddress.h"

namespace bluez {
namespace {

constexpr int kTextLength = 17; // six pairs of hex digits, five separators
const QLatin1String kObjectPrefix("dev_");

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

} // namespace

std::optional<BluetoothAddress> BluetoothAddress::parse(QStringView text, QChar separator)
{
    // Checking the length first lets the loop read positions 0 to 16 without further bounds
    // checks; "AA:BB:CC:DD:EE:F" (16 characters) is refused here.
    if (text.size() != kTextLength)
        return std::nullopt;
    Bytes bytes {};
    for (qsizetype i = 0; i < 6; ++i) {
        // Pair i starts at i*3, so for i = 2 the separator sits at 5 and the digits at 6 and 7.
        if (i > 0 && text.at(i * 3 - 1) != separator)
            return std::nullopt;
        const int hi = hexValue(text.at(i * 3));
        const int lo = hexValue(text.at(i * 3 + 1));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For example, "Ab" gives 10*16 + 11 = 171. Either case is accepted but format writes
        // upper case, so parsing then formatting may change the text.
        bytes[size_t(i)] = quint8(hi * 16 + lo);
    }
    return BluetoothAddress(bytes);
}

std::optional<BluetoothAddress> BluetoothAddress::fromString(QStringView text)
{
    return parse(text, QLatin1Char(':'));
}

std::optional<BluetoothAddress> BluetoothAddress::fromObjectPath(QStringView path)
{
    // lastIndexOf gives -1 when there is no slash, so mid(0) keeps the whole text and a bare
    // element parses like a full path.
    const QStringView leaf = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (!leaf.startsWith(kObjectPrefix))
        return std::nullopt;
    return parse(leaf.mid(kObjectPrefix.size()), QLatin1Char('_'));
}

QString BluetoothAddress::format(QChar separator) const
{
    static const char digits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(kTextLength);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        if (i > 0)
            text.append(separator);
        // High nibble first, then low: 171 becomes "AB".
        text.append(QLatin1Char(digits[m_bytes[i] >> 4]));
        text.append(QLatin1Char(digits[m_bytes[i] & 0xf]));
    }
    return text;
}

QString BluetoothAddress::toString() const
{
    return format(QLatin1Char(':'));
}

QString BluetoothAddress::objectName() const
{
    return kObjectPrefix + format(QLatin1Char('_'));
}

QString BluetoothAddress::objectPath(const QString& adapterPath) const
{
    return adapterPath + QLatin1Char('/') + objectName();
}

} // namespace bluez
