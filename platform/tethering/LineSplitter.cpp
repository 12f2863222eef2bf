#include "LineSplitter.h"

#include <QStringDecoder>
#include <algorithm>

namespace tethering {

namespace {
bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

bool isContinuation(char c)
{
    return (quint8(c) & 0xC0) == 0x80;
}

// Bytes of the character a lead byte starts (1 for anything that is not a lead).
int sequenceLength(char c)
{
    const auto b = quint8(c);
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 1;
}
} // namespace

LineSplitter::LineSplitter(qsizetype maxLineBytes)
    : m_max(std::max(maxLineBytes, MinMaxLineBytes))
{
}

QString LineSplitter::decode(QByteArrayView bytes)
{
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

void LineSplitter::feed(QByteArrayView bytes, QStringList& lines)
{
    const char* d = bytes.data();
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    if (m_afterCr && n > 0) {
        m_afterCr = false;
        if (d[0] == '\n')
            i = 1; // the LF of a CR LF split between two reads
    }
    while (i < n) {
        const char* end = std::find_if(d + i, d + n, isLineEnd);
        const qsizetype j = end - d;
        if (m_pending.isEmpty() && j < n && j - i <= m_max) {
            lines.append(decode(QByteArrayView(d + i, j - i))); // the whole line is here: no copy
        } else {
            take(d + i, j - i, lines);
            if (j == n)
                return;
            lines.append(decode(m_pending));
            m_pending.truncate(0);
        }
        i = j + 1;
        if (d[j] == '\r') {
            if (i < n && d[i] == '\n')
                ++i;
            else if (i == n)
                m_afterCr = true;
        }
    }
}

void LineSplitter::take(const char* data, qsizetype size, QStringList& lines)
{
    while (size > 0) {
        const qsizetype room = m_max - m_pending.size();
        if (size <= room) {
            m_pending.append(data, size);
            return;
        }
        // More than the cap without a line end: the cap's worth goes on as a piece.
        m_pending.append(data, room);
        data += room;
        size -= room;
        const qsizetype cut = pieceEnd();
        lines.append(decode(QByteArrayView(m_pending).first(cut)));
        m_pending.remove(0, cut);
    }
}

// Where a full line buffer is cut: before a character that would not fit whole.
qsizetype LineSplitter::pieceEnd() const
{
    const qsizetype size = m_pending.size();
    qsizetype lead = size - 1;
    while (lead > 0 && lead > size - 4 && isContinuation(m_pending.at(lead)))
        --lead;
    if (lead > 0 && !isContinuation(m_pending.at(lead)) && lead + sequenceLength(m_pending.at(lead)) > size)
        return lead;
    return size;
}

std::optional<QString> LineSplitter::finish()
{
    m_afterCr = false;
    if (m_pending.isEmpty())
        return std::nullopt;
    QString last = decode(m_pending);
    m_pending.clear();
    return last;
}

} // namespace tethering
