// A line peer's bytes (a phone's serial terminal): the line splitter.
// The first two bytes choose the line cap and where the reads are cut; the
// rest is the stream. Checked: reads cut anywhere give the same lines as one
// read, no piece is over the cap, and valid UTF-8 comes out whole.
#include "LineSplitter.h"

#include <QStringDecoder>
#include <cstdlib>

using namespace tethering;

namespace {
QStringList split(QByteArrayView stream, qsizetype cap, quint8 cutSeed)
{
    LineSplitter s(cap);
    QStringList lines;
    qsizetype pos = 0;
    quint32 state = cutSeed;
    while (pos < stream.size()) {
        state = state * 1103515245u + 12345u;
        const qsizetype n
            = cutSeed == 0 ? stream.size() - pos : qMin<qsizetype>(1 + (state >> 16) % 97, stream.size() - pos);
        s.feed(stream.sliced(pos, n), lines);
        pos += n;
        if (s.pendingBytes() > s.maxLineBytes())
            std::abort();
    }
    if (auto last = s.finish())
        lines.append(*last);
    return lines;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype cap = 1 + data[0] % 64; // small, so that pieces happen often
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const QStringList whole = split(stream, cap, 0);
    if (split(stream, cap, data[1] | 1) != whole)
        std::abort(); // the reads' sizes must not matter
    const qsizetype effectiveCap = qMax(cap, LineSplitter::MinMaxLineBytes);
    for (const QString& line : whole) {
        if (line.size() > effectiveCap || line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
            std::abort();
    }
    // Valid UTF-8: the pieces put together are the text, line ends aside.
    QStringDecoder strict(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = strict.decode(stream);
    if (!strict.hasError()) {
        text.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        if (whole.join(QString()) != text)
            std::abort();
    }
    return 0;
}
