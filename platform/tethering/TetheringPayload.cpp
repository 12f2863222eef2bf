/*
 * Implements the field codec used by message encoders and decoders. PayloadWriter appends
 * big-endian integers, length-prefixed UTF-8 and byte fields to one buffer, either bare or after a
 * frame header whose length frame() fills in last. PayloadReader walks a view with a cursor. Every
 * read first checks the remaining length and any cap, and on the first failure it records one
 * fault and returns zero or empty values from then on. Callers can therefore read all fields in
 * sequence and test ok() or finish() once at the end.
 */
#include "TetheringPayload.h"

#include <QStringDecoder>
#include <QtEndian>
#include <limits>

namespace tethering {

// --- PayloadWriter ------------------------------------------------------------

PayloadWriter& PayloadWriter::u8(quint8 v)
{
    m_data.append(char(v));
    return *this;
}
PayloadWriter& PayloadWriter::u16(quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    m_data.append(b, 2);
    return *this;
}
PayloadWriter& PayloadWriter::u32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    m_data.append(b, 4);
    return *this;
}
PayloadWriter& PayloadWriter::u64(quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    m_data.append(b, 8);
    return *this;
}
PayloadWriter::PayloadWriter(FrameType type)
    : m_framed(true)
{
    // The header laid down here has the same layout as encodeFrame's: two magic bytes, the
    // version, the type, then four zero bytes for the length.
    m_data.reserve(256);
    m_data.append(char(Magic0));
    m_data.append(char(Magic1));
    m_data.append(char(ProtocolVersion));
    m_data.append(char(type));
    m_data.append(4, '\0'); // length, patched by frame()
}

QByteArray PayloadWriter::frame()
{
    // A default-constructed writer has no header, so the buffer comes back unchanged; a framed one
    // gets its length written at offset 4 from the current size, so this call must come after the
    // last field.
    if (m_framed && m_data.size() >= HeaderSize)
        qToBigEndian<quint32>(quint32(m_data.size() - HeaderSize), m_data.data() + 4);
    return m_data;
}

// Converts straight into the payload: no temporary UTF-8 copy per field.
void PayloadWriter::utf8(const QString& s, qsizetype maxBytes, int lengthBytes)
{
    const qsizetype at = m_data.size();
    // Reserves the worst case of 3 bytes per UTF-16 unit, since a surrogate pair takes 2 units and
    // 4 bytes. For example, "héllo" reserves 2 + 15 bytes, encodes into 6 bytes and is shrunk to 2
    // + 6 below.
    m_data.resize(at + lengthBytes + s.size() * 3);
    char* begin = m_data.data() + at + lengthBytes;
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    char* end = encoder.appendToBuffer(begin, s);
    qsizetype n = end - begin;
    if (n > maxBytes) {
        // Cut at a character boundary, never inside a UTF-8 sequence.
        n = maxBytes;
        // With maxBytes 3 and "abé" (bytes 61 62 C3 A9), n starts at 3, begin[3] is the
        // continuation byte A9, and n drops to 2, so only "ab" is kept.
        while (n > 0 && (uchar(begin[n]) & 0xC0) == 0x80)
            --n;
    }
    if (lengthBytes == 2)
        qToBigEndian<quint16>(quint16(n), m_data.data() + at);
    else
        qToBigEndian<quint32>(quint32(n), m_data.data() + at);
    m_data.resize(at + lengthBytes + n);
}

PayloadWriter& PayloadWriter::str(const QString& s)
{
    utf8(s, 0xFFFF, 2);
    return *this;
}
PayloadWriter& PayloadWriter::longStr(const QString& s)
{
    utf8(s, std::numeric_limits<quint32>::max(), 4);
    return *this;
}
PayloadWriter& PayloadWriter::raw(const QByteArray& b)
{
    m_data.append(b);
    return *this;
}
PayloadWriter& PayloadWriter::blob(const QByteArray& b)
{
    u32(quint32(b.size()));
    m_data.append(b);
    return *this;
}

// --- PayloadReader ------------------------------------------------------------

void PayloadReader::fail(DecodeFault fault, const QString& why)
{
    // Only the first fault is kept, so the later zero-returning reads it causes cannot overwrite
    // the real cause.
    if (m_failed)
        return;
    m_failed = true;
    m_fault = fault;
    m_error = why;
}

bool PayloadReader::need(qsizetype n, const char* what)
{
    if (!ok())
        return false;
    // A negative n counts as truncated, as does any n beyond what remains after the cursor.
    if (n < 0 || m_data.size() - m_pos < n) {
        fail(DecodeFault::Truncated, QStringLiteral("truncated %1").arg(QLatin1String(what)));
        return false;
    }
    return true;
}

bool PayloadReader::withinCap(quint64 n, quint64 cap, const char* what)
{
    if (ok() && n > cap)
        fail(DecodeFault::OverCap,
            QStringLiteral("%1 of %2 bytes exceeds the limit of %3").arg(QLatin1String(what)).arg(n).arg(cap));
    return ok();
}

quint8 PayloadReader::u8()
{
    if (!need(1, "field"))
        return 0;
    return quint8(m_data[m_pos++]);
}
quint16 PayloadReader::u16()
{
    if (!need(2, "field"))
        return 0;
    const auto v = qFromBigEndian<quint16>(m_data.data() + m_pos);
    m_pos += 2;
    return v;
}
quint32 PayloadReader::u32()
{
    if (!need(4, "field"))
        return 0;
    const auto v = qFromBigEndian<quint32>(m_data.data() + m_pos);
    m_pos += 4;
    return v;
}
quint64 PayloadReader::u64()
{
    if (!need(8, "field"))
        return 0;
    const auto v = qFromBigEndian<quint64>(m_data.data() + m_pos);
    m_pos += 8;
    return v;
}

QString PayloadReader::decodeUtf8(const char* p, qsizetype n, const char* what)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString s = decoder.decode(QByteArrayView(p, n));
    if (decoder.hasError()) {
        fail(DecodeFault::InvalidUtf8, QStringLiteral("invalid UTF-8 in %1").arg(QLatin1String(what)));
        return {};
    }
    return s;
}

QString PayloadReader::str(int maxBytes, const char* what)
{
    const quint16 n = u16();
    // The cap is tested before the bytes are needed, so a declared length of 100 against a cap of
    // 64 reports OverCap even when fewer than 100 bytes follow.
    if (!withinCap(n, quint64(maxBytes), what) || !need(n, what))
        return {};
    const char* p = m_data.data() + m_pos;
    m_pos += n;
    return decodeUtf8(p, n, what);
}

QString PayloadReader::longStr(int maxBytes, const char* what)
{
    const quint32 n = u32();
    if (!withinCap(n, quint64(maxBytes), what) || !need(qsizetype(n), what))
        return {};
    const char* p = m_data.data() + m_pos;
    m_pos += n;
    return decodeUtf8(p, n, what);
}

QByteArray PayloadReader::raw(int n, const char* what)
{
    if (!need(n, what))
        return {};
    // The bytes are copied out of the view, so the returned array stays valid after the source
    // buffer goes away.
    QByteArray b = m_data.sliced(m_pos, n).toByteArray();
    m_pos += n;
    return b;
}

QByteArray PayloadReader::blob(int maxBytes, const char* what)
{
    const quint32 n = u32();
    if (!withinCap(n, quint64(maxBytes), what))
        return {};
    // The cap is checked first, which keeps the length within int before the cast.
    return raw(int(n), what);
}

bool PayloadReader::finish()
{
    if (ok() && m_pos != m_data.size())
        fail(DecodeFault::TrailingBytes, QStringLiteral("%1 unexpected trailing bytes").arg(m_data.size() - m_pos));
    return ok();
}

} // namespace tethering
