#pragma once
// Field-level payload codec: big-endian integers, length-prefixed UTF-8 and
// bytes, every read checked against the remaining length and the caps.

#include "TetheringErrors.h"
#include "TetheringFrames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tethering {

// Appends big-endian fields to a payload.
class PayloadWriter {
public:
    PayloadWriter() = default;
    // Writes the fields straight after a frame header, so that frame() gives the
    // whole frame without copying the payload once more.
    explicit PayloadWriter(FrameType type);
    QByteArray frame(); // patches the header's length; only with the FrameType constructor
    PayloadWriter& u8(quint8 v);
    PayloadWriter& u16(quint16 v);
    PayloadWriter& u32(quint32 v);
    PayloadWriter& u64(quint64 v);
    PayloadWriter& str(const QString& s); // u16 length + UTF-8
    PayloadWriter& longStr(const QString& s); // u32 length + UTF-8
    PayloadWriter& raw(const QByteArray& b); // fixed-size bytes, no length
    PayloadWriter& blob(const QByteArray& b); // u32 length + bytes
    const QByteArray& data() const { return m_data; }

private:
    void utf8(const QString& s, qsizetype maxBytes, int lengthBytes);
    QByteArray m_data;
    bool m_framed = false;
};

// Reads a payload written by PayloadWriter; every read checks the remaining
// length and the caps, and the first failure sticks (ok() false, fault() and
// error() say why). It views the bytes: they must outlive the reader.
class PayloadReader {
public:
    explicit PayloadReader(QByteArrayView data)
        : m_data(data)
    {
    }
    quint8 u8();
    quint16 u16();
    quint32 u32();
    quint64 u64();
    QString str(int maxBytes, const char* what);
    QString longStr(int maxBytes, const char* what);
    QByteArray raw(int n, const char* what);
    QByteArray blob(int maxBytes, const char* what);
    // Call after the last field: trailing bytes are an error.
    bool finish();
    bool ok() const { return !m_failed; }
    DecodeFault fault() const { return m_fault; }
    const QString& error() const { return m_error; }
    void fail(DecodeFault fault, const QString& why);

private:
    bool need(qsizetype n, const char* what);
    bool withinCap(quint64 n, quint64 cap, const char* what);
    QString decodeUtf8(const char* p, qsizetype n, const char* what);
    QByteArrayView m_data;
    qsizetype m_pos = 0;
    bool m_failed = false;
    DecodeFault m_fault = DecodeFault::Truncated;
    QString m_error;
};

} // namespace tethering
