// The line splitter of line peers: line ends, reads split anywhere, invalid
// UTF-8, the line cap and the end of the stream.
#include "LineSplitter.h"

#include <QTest>

using tethering::LineSplitter;

namespace {
// U+FFFD, the Unicode replacement character. The expected lines below use it wherever the fed
// bytes do not decode as UTF-8.
const QString Replacement(QChar(0xFFFD));

// Feeds the chunks in order, and feed appends each completed line to one list. If finish is set,
// it then appends what finish hands back for the unterminated tail. An empty optional adds
// nothing, so a stream that ends on a line end gets no extra empty line.
QStringList feedAll(LineSplitter& s, const QList<QByteArray>& chunks, bool finish)
{
    QStringList lines;
    for (const QByteArray& c : chunks)
        s.feed(c, lines);
    if (finish) {
        if (auto last = s.finish())
            lines.append(*last);
    }
    return lines;
}
} // namespace

class TestLineSplitter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // splitsLines runs each row twice: once as the reads are given and once one byte per read.
    // Each expected list must therefore hold for any split of the same bytes.
    void splitsLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks"); // the reads, in order
        QTest::addColumn<int>("cap"); // 0: the default
        QTest::addColumn<QStringList>("lines"); // with what the end of the stream adds

        const QString ja = QStringLiteral("日本語の行");
        QTest::newRow("LF") << QList<QByteArray> {"one\ntwo\n"} << 0 << QStringList {"one", "two"};
        QTest::newRow("CR LF") << QList<QByteArray> {"one\r\ntwo\r\n"} << 0 << QStringList {"one", "two"};
        QTest::newRow("CR") << QList<QByteArray> {"one\rtwo\r"} << 0 << QStringList {"one", "two"};
        QTest::newRow("mixed ends") << QList<QByteArray> {"a\r\nb\nc\rd\n"} << 0 << QStringList {"a", "b", "c", "d"};
        // The four ends read as LF, CR LF, CR LF, LF. Each CR LF counts once, and an end is kept
        // even when its line is empty.
        QTest::newRow("empty lines kept") << QList<QByteArray> {"\n\r\n\r\n\n"} << 0 << QStringList {"", "", "", ""};
        // Only a CR followed by an LF joins into one end. LF then CR is two ends, which gives the
        // empty line between a and b.
        QTest::newRow("LF CR is two ends") << QList<QByteArray> {"a\n\rb\n"} << 0 << QStringList {"a", "", "b"};
        QTest::newRow("CR CR is two ends") << QList<QByteArray> {"a\r\rb\r"} << 0 << QStringList {"a", "", "b"};
        // The CR ends the line at once and the splitter remembers it. An LF that opens a later
        // read, even after an empty read, is then swallowed instead of making an empty line.
        QTest::newRow("CR LF split between reads")
            << QList<QByteArray> {"one\r", "\ntwo\r", "", "\n"} << 0 << QStringList {"one", "two"};
        // A remembered CR followed by anything but an LF is forgotten, and those bytes start the
        // next line as usual.
        QTest::newRow("CR then a line") << QList<QByteArray> {"one\r", "two\n"} << 0 << QStringList {"one", "two"};
        QTest::newRow("line split between reads")
            << QList<QByteArray> {"he", "llo wo", "rld\n"} << 0 << QStringList {"hello world"};
        QTest::newRow("Japanese") << QList<QByteArray> {ja.toUtf8() + "\r\n"} << 0 << QStringList {ja};
        const QByteArray jaBytes = ja.toUtf8();
        // The cuts at bytes 4 and 5 fall inside multi-byte characters. The partial bytes must wait
        // for the next read rather than be decoded as invalid.
        QTest::newRow("character split between reads")
            << QList<QByteArray> {jaBytes.left(4), jaBytes.mid(4, 1), jaBytes.mid(5) + "\n"} << 0 << QStringList {ja};
        QTest::newRow("invalid UTF-8 becomes U+FFFD")
            << QList<QByteArray> {"a\xff"
                                  "b\n\xc3(\n\xed\xa0\x80\n"}
            << 0 << QStringList {"a" + Replacement + "b", Replacement + "(", Replacement.repeated(3)};
        QTest::newRow("truncated character before the end")
            << QList<QByteArray> {"x\xe3\x81\n"} << 0 << QStringList {"x" + Replacement + Replacement};
        // The explicit length 7 keeps the bytes after the embedded NUL. Both the byte order mark
        // and the NUL come out as characters rather than being stripped.
        QTest::newRow("byte order mark and NUL kept") << QList<QByteArray> {QByteArray("\xef\xbb\xbfz\0y\n", 7)} << 0
                                                      << QStringList {QString(QChar(0xFEFF)) + "z" + QChar(0) + "y"};
        // At the end of the stream, finish hands out the unterminated text, joined across its two
        // reads.
        QTest::newRow("drop mid-line: the part that came")
            << QList<QByteArray> {"done\npart", "ial"} << 0 << QStringList {"done", "partial"};
        QTest::newRow("drop after CR: nothing more") << QList<QByteArray> {"done\r"} << 0 << QStringList {"done"};
        QTest::newRow("drop with nothing") << QList<QByteArray> {} << 0 << QStringList {};
        // A line longer than the cap goes out in pieces of the cap's size: 10 bytes with a cap of
        // 4 give 4, 4 and 2.
        QTest::newRow("cap: pieces of the cap")
            << QList<QByteArray> {"abcdefghij\n"} << 4 << QStringList {"abcd", "efgh", "ij"};
        // A piece that fills the cap exactly and is followed by its own line end is still one
        // line. No empty line follows abcd, and the CR LF after ijkl adds none either.
        QTest::newRow("cap: exactly the cap is one line")
            << QList<QByteArray> {"abcd\nefghijkl\r\n"} << 4 << QStringList {"abcd", "efgh", "ijkl"};
        // Pieces count bytes across reads: ab and cd fill abcd, ef, g and h fill efgh, and the LF
        // ends i.
        QTest::newRow("cap: over several reads")
            << QList<QByteArray> {"ab", "cdef", "g", "hi\n"} << 4 << QStringList {"abcd", "efgh", "i"};
        // "aé語" is 1 + 2 + 3 bytes: a cap of 5 cannot hold 語 after aé.
        QTest::newRow("cap: not inside a character")
            << QList<QByteArray> {"a\xc3\xa9\xe8\xaa\x9e\xe8\xaa\x9e\n"} << 5
            << QStringList {QStringLiteral("aé"), QStringLiteral("語"), QStringLiteral("語")};
        // Both full pieces go out during feed. finish then has nothing left, so no empty line is
        // added.
        QTest::newRow("cap: drop after pieces") << QList<QByteArray> {"abcdefgh"} << 4 << QStringList {"abcd", "efgh"};
        // Each of the six invalid bytes becomes one U+FFFD, and the cut falls after four bytes: 4
        // replacement characters, then 2.
        QTest::newRow("cap: invalid bytes cut at the cap") << QList<QByteArray> {
            "\x80\x80\x80\x80\x80\x80\n"} << 4 << QStringList {Replacement.repeated(4), Replacement.repeated(2)};
    }

    void splitsLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(int, cap);
        QFETCH(QStringList, lines);
        // A cap of 0 in the data stands for DefaultMaxLineBytes.
        LineSplitter s(cap > 0 ? cap : LineSplitter::DefaultMaxLineBytes);
        QCOMPARE(feedAll(s, chunks, true), lines);
        // The same bytes one at a time: the reads' sizes change nothing.
        LineSplitter bytewise(s.maxLineBytes());
        QList<QByteArray> bytes;
        for (const QByteArray& c : chunks) {
            for (char b : c)
                bytes.append(QByteArray(1, b));
        }
        QCOMPARE(feedAll(bytewise, bytes, true), lines);
    }

    void aLineIsHandedOnAtItsEnd()
    {
        LineSplitter s;
        QStringList lines;
        s.feed("typing", lines);
        QVERIFY(lines.isEmpty());
        // The six bytes of "typing" wait, unreported, until a line end comes.
        QCOMPARE(s.pendingBytes(), 6);
        s.feed(" done\r", lines); // a CR ends it at once, without waiting for an LF
        QCOMPARE(lines, QStringList {"typing done"});
        QCOMPARE(s.pendingBytes(), 0);
        // The CR left nothing pending, so finish at the end of the stream yields no line.
        QVERIFY(!s.finish());
    }

    void theDefaultCapIs64KiB()
    {
        LineSplitter s;
        QCOMPARE(s.maxLineBytes(), 65536);
        // 131082 bytes of x, with the two bytes of é put at 65535 and 65536, so a plain cut after
        // 65536 bytes would land between them.
        QByteArray big(65536 * 2 + 10, 'x');
        big[65535] = '\xc3'; // a two-byte character across the first cut
        big[65536] = '\xa9';
        QStringList lines;
        s.feed(big + "\n", lines);
        QCOMPARE(lines.size(), 3);
        // The first piece stops one byte short of the cap so that é is not split: 65535 x.
        QCOMPARE(lines[0], QString(65535, QLatin1Char('x')));
        QCOMPARE(lines[1].left(2), QStringLiteral("éx"));
        // The two bytes of é become one QChar and each x is one, so the three lines hold exactly
        // big.size() - 1 = 131081 characters.
        QCOMPARE(lines[0].size() + lines[1].size() + lines[2].size(), big.size() - 1); // nothing lost
        QVERIFY(s.pendingBytes() <= s.maxLineBytes());
    }
};

// The tests only make direct calls to the splitter, so no application object is built.
QTEST_APPLESS_MAIN(TestLineSplitter)
#include "tst_line_splitter.moc"
