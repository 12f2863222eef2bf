// A phone over Bluetooth LE: its writes (chunks of at most MTU - 3 bytes) joined
// into lines, and the PC's texts cut into notifications. The first byte chooses
// the MTU; the rest is the stream. Checked: chunks of the link's size give the
// same lines as one write; the notifications put together are the bytes, none
// is empty or over the size, and valid UTF-8 is never cut inside a character.
#include "LeUartService.h"
#include "LineSplitter.h"

#include <QStringDecoder>
#include <cstdlib>

using namespace tethering;

namespace {
QStringList lines(QByteArrayView stream, qsizetype chunk)
{
    LineSplitter s;
    QStringList out;
    for (qsizetype at = 0; at < stream.size(); at += chunk)
        s.feed(stream.sliced(at, qMin(chunk, stream.size() - at)), out);
    if (auto last = s.finish())
        out.append(*last);
    return out;
}

bool validUtf8(QByteArrayView bytes)
{
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)strict.decode(bytes);
    return !strict.hasError();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype mtu = qMin<qsizetype>(le::MaxValueBytes + 3, le::DefaultMtu + data[0] * 2);
    const qsizetype chunk = mtu - 3;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (lines(stream, chunk) != lines(stream, stream.size() + 1))
        std::abort(); // how the phone cut its writes must not matter
    const QList<QByteArray> notes = le::notificationChunks(stream, chunk);
    QByteArray joined;
    for (const QByteArray& n : notes) {
        if (n.isEmpty() || n.size() > chunk)
            std::abort();
        joined += n;
    }
    if (joined != stream)
        std::abort();
    if (validUtf8(stream)) {
        for (const QByteArray& n : notes) {
            if (!validUtf8(n))
                std::abort();
        }
    }
    return 0;
}
