#pragma once
// Splits the byte stream of a line peer (a Bluetooth serial terminal) into
// lines of text: UTF-8, ended by LF, CR LF or CR. Pure data handling, no I/O;
// bytes may come in pieces of any size.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

namespace tethering {

class LineSplitter {
public:
    // A line longer than this many bytes is handed on in pieces of at most this
    // size, cut between characters.
    static constexpr qsizetype DefaultMaxLineBytes = qsizetype(64) * 1024;
    // The smallest cap that still holds a whole character.
    static constexpr qsizetype MinMaxLineBytes = 4;

    explicit LineSplitter(qsizetype maxLineBytes = DefaultMaxLineBytes);

    // Takes the next bytes and appends every line (or piece of an overlong line)
    // they complete. A CR at the end of bytes ends its line at once; an LF at the
    // start of the next bytes then belongs to it.
    void feed(QByteArrayView bytes, QStringList& lines);
    // The stream ended: what came after the last line end, if anything, as a line.
    std::optional<QString> finish();

    qsizetype maxLineBytes() const { return m_max; }
    // Bytes of the line not yet complete.
    qsizetype pendingBytes() const { return m_pending.size(); }

    // Invalid UTF-8 becomes U+FFFD; nothing is dropped (a byte order mark included).
    static QString decode(QByteArrayView bytes);

private:
    void take(const char* data, qsizetype size, QStringList& lines);
    qsizetype pieceEnd() const;

    qsizetype m_max;
    QByteArray m_pending;
    bool m_afterCr = false;
};

} // namespace tethering
