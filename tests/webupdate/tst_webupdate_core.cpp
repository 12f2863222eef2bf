// The control file's rules, signatures, the all-or-nothing installer, and the test
// server's fault modes the wizard tests and the update soak rely on.
#include "ControlFile.h"
#include "ExeInfo.h"
#include "Installer.h"
#include "PackageManager.h"
#include "Signing.h"
#include "UpdateTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstddef>
#include <elf.h>
#include <sys/stat.h>

using namespace webupdate;

namespace {
// Creates any missing parent folders first, so nested names such as data/new/file.txt can be
// written in one call. An existing file is truncated, and a failed open is recorded as a test
// failure by QVERIFY, which returns from this helper.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}
// Answers "<missing>" for a file that cannot be opened, so a comparison tells a missing file apart
// from an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
const QUrl Base(QStringLiteral("http://example.invalid/Quillmarsh/KelvornUp.inf"));
} // namespace

// Each slot with a _data twin runs once for every row that the twin adds, and QFETCH reads that
// row's columns by name.
class TestWebUpdateCore : public QObject {
    Q_OBJECT
private slots:
    void versionCompare_data();
    void versionCompare();
    void dates_data();
    void dates();
    void safePaths_data();
    void safePaths();
    void resolveRefusesLinkOut();
    void parseValid();
    void parseErrors_data();
    void parseErrors();
    void signatures();
    void installReplacesAndAdds();
    void installRestoresOnFailure();
    void installRefusesBadCopies_data();
    void installRefusesBadCopies();
    void stageRefusesTamperedControl();
    void dpkgOwnership_data();
    void dpkgOwnership();
    void dpkgOwnershipOnThisSystem();
    void serverFaults_data();
    void serverFaults();
    void versionOfElfExecutables_data();
    void versionOfElfExecutables();
};

void TestWebUpdateCore::versionCompare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected"); // sign of compare, or 9 when a does not parse
    QTest::newRow("equal") << "1.0.0.0"
                           << "1.0.0.0" << 0;
    QTest::newRow("missing segments are zero") << "1.2"
                                               << "1.2.0.0" << 0;
    // Segments compare as numbers: 10 > 9 gives 1, where text order would put "10" before "9".
    QTest::newRow("numeric, not text") << "1.10.0"
                                       << "1.9.5" << 1;
    // The first differing segment decides: the third, 0 < 1, gives -1, and the fourth segment
    // never matters.
    QTest::newRow("older") << "1.0.0.9"
                           << "1.0.1" << -1;
    QTest::newRow("leading zeros") << "01.002"
                                   << "1.2" << 0;
    QTest::newRow("letters refused") << "1.0b"
                                     << "1.0" << 9;
    QTest::newRow("empty segment refused") << "1..0"
                                           << "1.0" << 9;
    // Eleven digits in one segment: the row expects parse to refuse it outright.
    QTest::newRow("huge segment refused") << "1.12345678901"
                                          << "1.0" << 9;
    QTest::newRow("empty refused") << ""
                                   << "1.0" << 9;
}

// For refused rows only a is parsed, and b is never looked at. Otherwise both orders are compared,
// so compare must be antisymmetric: with 1.10.0 and 1.9.5 it gives 1 one way and -1 the other.
void TestWebUpdateCore::versionCompare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    const auto va = Version::parse(a);
    if (expected == 9) {
        QVERIFY(!va);
        return;
    }
    QVERIFY(va);
    const auto vb = Version::parse(b);
    QVERIFY(vb);
    QCOMPARE(va->compare(*vb), expected);
    QCOMPARE(vb->compare(*va), -expected);
}

// The '/' in the stored format marks where the separator goes. With '.' as separator, dd/mm/yyyy
// reads 24.12.2026, while with '/' the same text is refused. An expected invalid QDate means no
// date at all.
void TestWebUpdateCore::dates_data()
{
    QTest::addColumn<QString>("dateFormat");
    QTest::addColumn<QString>("dateSep");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDate>("expected");
    QTest::newRow("stored formats") << "dd/mm/yyyy"
                                    << "/"
                                    << "24/12/2026" << QDate(2026, 12, 24);
    QTest::newRow("day first, not month") << "dd/mm/yyyy"
                                          << "/"
                                          << "03/04/2026" << QDate(2026, 4, 3);
    QTest::newRow("other separator") << "dd/mm/yyyy"
                                     << "."
                                     << "24.12.2026" << QDate(2026, 12, 24);
    QTest::newRow("wrong separator") << "dd/mm/yyyy"
                                     << "/"
                                     << "24.12.2026" << QDate();
    QTest::newRow("month 13") << "dd/mm/yyyy"
                              << "/"
                              << "01/13/2026" << QDate();
    QTest::newRow("us order") << "mm/dd/yyyy"
                              << "-"
                              << "12-24-2026" << QDate(2026, 12, 24);
}

// Only the first character of the separator column is used. An invalid expected date matches a
// parse that returned nothing, through value_or(QDate()). The time checks do not depend on the row
// and run for each one.
void TestWebUpdateCore::dates()
{
    QFETCH(QString, dateFormat);
    QFETCH(QString, dateSep);
    QFETCH(QString, text);
    QFETCH(QDate, expected);
    DateFormats f;
    f.dateFormat = dateFormat;
    f.dateSeparator = dateSep.front();
    const auto d = f.parseDate(text);
    QCOMPARE(d.value_or(QDate()), expected);
    // "nn" is minutes in the time format.
    QCOMPARE(f.parseTime(QStringLiteral("14:05")).value_or(QTime()), QTime(14, 5));
    QVERIFY(!f.parseTime(QStringLiteral("25:00")));
}

// Safe names are relative and made of non-empty segments joined by '/'. They have no '.' or '..'
// segment, no backslash, no drive letter and no control character. A leading dot is fine when it
// starts a name, as in .config.
void TestWebUpdateCore::safePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "sarnavel-server" << true;
    QTest::newRow("subfolder") << "data/icons/a.png" << true;
    QTest::newRow("dot file") << ".config" << true;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("climbing") << "../outside" << false;
    QTest::newRow("climbing inside") << "data/../../outside" << false;
    QTest::newRow("dot segment") << "./a" << false;
    QTest::newRow("backslash") << "..\\outside" << false;
    QTest::newRow("drive letter") << "C:/Windows/x" << false;
    QTest::newRow("empty segment") << "a//b" << false;
    QTest::newRow("trailing slash") << "a/" << false;
    QTest::newRow("control char") << QStringLiteral("a\nb") << false;
    QTest::newRow("empty") << "" << false;
}

// Both checks must agree on every row. resolveInside gives an empty string for an unsafe name and
// a path for a safe one, even though the fresh temporary folder holds none of these files. So it
// does not require the target to exist.
void TestWebUpdateCore::safePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(isSafeRelativePath(path), safe);
    QTemporaryDir root;
    QCOMPARE(!resolveInside(root.path(), path).isEmpty(), safe);
}

// A link named data inside root points to another folder. data/x passes the textual checks but
// resolves outside root and is refused, while other/x, which does not exist yet, still resolves.
void TestWebUpdateCore::resolveRefusesLinkOut()
{
    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY(QFile::link(outside.path(), root.filePath(QStringLiteral("data"))));
    QVERIFY(resolveInside(root.path(), QStringLiteral("data/x")).isEmpty());
    QVERIFY(!resolveInside(root.path(), QStringLiteral("other/x")).isEmpty());
}

// The text mixes what the parser must tolerate: a UTF-8 byte order mark, a ';' comment before the
// first section, both CRLF and LF line ends, and [File2] written before [File1]. Description holds
// a literal backslash-n escape, which is expected back as one newline.
void TestWebUpdateCore::parseValid()
{
    const QByteArray text = "\xEF\xBB\xBF; comment\r\n"
                            "[Update]\r\nRule=date\r\nVersion=1.2.0.0\r\nDate=24/12/2026\r\nTime=14:30\r\n"
                            "Description=Line one\\nLine two\r\nSilentRestart=1\r\nExpires=2026-12-31\r\n"
                            "[ReleaseNotes]\nText=Fixed things\n[License]\nText=Be nice\n"
                            "[Components]\ntools=Command-line tools\n"
                            "[File2]\nName=bin/tool\nURL=files/tool\nSize=3\n"
                            "SHA256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                            "Component=tools\nExecutable=1\n"
                            "[File1]\nName=sarnavel-server\nURL=https://cdn.example.invalid/s\nSize=0\n"
                            "SHA256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nRestart=1\n";
    QString err;
    const auto cf = ControlFile::parse(text, Base, {}, &err);
    QVERIFY2(cf, qPrintable(err));
    QCOMPARE(cf->rule, Rule::Date);
    QCOMPARE(cf->versionText, QStringLiteral("1.2.0.0"));
    QCOMPARE(cf->date.value(), QDate(2026, 12, 24));
    QCOMPARE(cf->time.value(), QTime(14, 30));
    // Valid through its last day.
    QCOMPARE(cf->expires, QDate(2026, 12, 31));
    QVERIFY(!cf->isExpired(QDate(2026, 12, 31)));
    QVERIFY(cf->isExpired(QDate(2027, 1, 1)));
    QVERIFY(cf->expiredText().contains(u"expired on 2026-12-31"));
    QCOMPARE(cf->description, QStringLiteral("Line one\nLine two"));
    QVERIFY(cf->silentRestart);
    QCOMPARE(cf->releaseNotes.value(), QStringLiteral("Fixed things"));
    QCOMPARE(cf->license.value(), QStringLiteral("Be nice"));
    QCOMPARE(cf->components.size(), 1);
    QCOMPARE(cf->files.size(), 2);
    // Files are ordered by their section number, not by where they appear in the text.
    QCOMPARE(cf->files[0].index, 1);
    // File1 has an absolute https address, kept as it is, and Size=0, which the parse accepts.
    QCOMPARE(cf->files[0].url, QUrl(QStringLiteral("https://cdn.example.invalid/s")));
    QVERIFY(cf->files[0].restart);
    QCOMPARE(cf->files[1].url, QUrl(QStringLiteral("http://example.invalid/Quillmarsh/files/tool")));
    QCOMPARE(cf->files[1].size, 3);
    QCOMPARE(cf->files[1].component, QStringLiteral("tools"));
    QVERIFY(cf->files[1].executable);
}

// Each row expects the parse to fail with errorPart somewhere in the message. The sha line holds
// 64 hex digits, a well-formed hash, so the file rows fail only on the field they break.
void TestWebUpdateCore::parseErrors_data()
{
    const QString sha = QStringLiteral("SHA256=") + QString(64, u'a') + u'\n';
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("no update section") << "[Other]\nx=1\n"
                                       << "no [Update]";
    QTest::newRow("no version") << "[Update]\nRule=version\n"
                                << "not a dotted number";
    QTest::newRow("unknown rule") << "[Update]\nRule=always\nVersion=1\n"
                                  << "unknown rule";
    QTest::newRow("date rule without date") << "[Update]\nRule=date\nVersion=1\n"
                                            << "needs a release date";
    QTest::newRow("bad date") << "[Update]\nVersion=1\nDate=2026-12-24\n"
                              << "does not match";
    QTest::newRow("bad time") << "[Update]\nVersion=1\nDate=24/12/2026\nTime=99:00\n"
                              << "does not match";
    QTest::newRow("duplicate key") << "[Update]\nVersion=1\nVersion=2\n"
                                   << "twice";
    QTest::newRow("key outside section") << "Version=1\n[Update]\n"
                                         << "inside a section";
    // Name=../x is refused for leaving the folder, while Name=/usr/bin/x in the next row gets its
    // own message for being absolute.
    QTest::newRow("climbing file") << "[Update]\nVersion=1\n[File1]\nName=../x\nSize=1\n" + sha
                                   << "leaves the program's folder";
    QTest::newRow("absolute file") << "[Update]\nVersion=1\n[File1]\nName=/usr/bin/x\nSize=1\n" + sha << "absolute";
    QTest::newRow("no size") << "[Update]\nVersion=1\n[File1]\nName=x\n" + sha << "size";
    QTest::newRow("negative size") << "[Update]\nVersion=1\n[File1]\nName=x\nSize=-1\n" + sha << "size";
    QTest::newRow("short hash") << "[Update]\nVersion=1\n[File1]\nName=x\nSize=1\nSHA256=abcd\n"
                                << "SHA256";
    QTest::newRow("ftp address") << "[Update]\nVersion=1\n[File1]\nName=x\nURL=ftp://h/x\nSize=1\n" + sha
                                 << "http or https";
    QTest::newRow("unknown component") << "[Update]\nVersion=1\n[File1]\nName=x\nSize=1\nComponent=c\n" + sha
                                       << "unknown component";
    // Two sections naming the same file x are refused, with the same word as a repeated key.
    QTest::newRow("same file twice") << "[Update]\nVersion=1\n[File1]\nName=x\nSize=1\n" + sha
            + "[File2]\nName=x\nSize=1\n"
            + sha << "twice";
    // The section number itself has a ceiling, and File999 is above it.
    QTest::newRow("file number too high") << "[Update]\nVersion=1\n[File999]\nName=x\nSize=1\n" + sha << "at most";
    // Every other row gets a valid expiry date.
    QTest::newRow("no expiry date") << "[Update]\nVersion=1\n"
                                    << "no expiry date";
    QTest::newRow("expiry date in another format") << "[Update]\nVersion=1\nExpires=31/12/2026\n"
                                                   << "expiry date \"31/12/2026\" is not YYYY-MM-DD";
    // 2026-02-30 has the right shape, but no such day exists, so it is refused too.
    QTest::newRow("impossible expiry date") << "[Update]\nVersion=1\nExpires=2026-02-30\n"
                                            << "is not YYYY-MM-DD";
}

// Rows about the expiry date keep their text as written. Every other row gets a valid Expires
// line, so that its own error is the one reported. withExpiry only touches text that starts with
// the [Update] line, so rows such as no update section and key outside section pass through
// unchanged. The two parses after the row's check run on every row: one on bytes that are not
// UTF-8, one on a file one byte over MaxControlFileSize.
void TestWebUpdateCore::parseErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, errorPart);
    if (!errorPart.contains(u"expiry"))
        text = updatetest::withExpiry(text);
    QString err;
    QVERIFY(!ControlFile::parse(text.toUtf8(), Base, {}, &err));
    QVERIFY2(err.contains(errorPart), qPrintable(err));
    // Not text at all, and too large.
    QVERIFY(!ControlFile::parse(QByteArray("[Update]\nVersion=1\nDescription=\xff\xfe\n"), Base, {}, &err));
    QVERIFY(!ControlFile::parse(QByteArray(MaxControlFileSize + 1, ';'), Base, {}, &err));
}

// The signing key is read from the file named by SARNAVEL_TEST_KEY_PEM, so an empty result means
// that file could not be read. In test programs trustedReleaseKeys holds only the test key, unless
// setTrustedKeys has replaced it.
void TestWebUpdateCore::signatures()
{
    const QByteArray pem = updatetest::testKeyPem();
    QVERIFY(!pem.isEmpty());
    // Test programs trust the test key, and only it.
    const QByteArray testKey = publicKeyOfPrivatePem(pem);
    QCOMPARE(trustedReleaseKeys(), QList<QByteArray> {testKey});
    const QByteArray msg = "[Update]\nVersion=2\n";
    const QByteArray sig = updatetest::sign(msg);
    // An Ed25519 signature is 64 bytes, and the signature file encoding must give it back
    // unchanged.
    QCOMPARE(sig.size(), 64);
    QVERIFY(verifyEd25519(testKey, msg, sig));
    QCOMPARE(decodeSignatureFile(encodeSignatureFile(sig)), sig);

    QByteArray tampered = msg;
    // Index 10 is the e of Version. Flipping its lowest bit turns it into d, a one-bit change the
    // signature must catch.
    tampered[10] = tampered[10] ^ 1;
    QVERIFY(!verifyEd25519(testKey, tampered, sig));
    QByteArray badSig = sig;
    badSig[0] = badSig[0] ^ 1;
    QVERIFY(!verifyEd25519(testKey, msg, badSig));
    const QByteArray otherKey = generatePrivateKeyPem();
    const QByteArray otherSig = updatetest::sign(msg, otherKey);
    QVERIFY(!verifyEd25519(testKey, msg, otherSig));
    // A signature one byte short never verifies.
    QVERIFY(!verifyEd25519(testKey, msg, sig.left(63)));
    // Several trusted keys (a key being replaced): any of them; none trusted: nothing verifies.
    const QList<QByteArray> both {testKey, publicKeyOfPrivatePem(otherKey)};
    QVERIFY(verifyEd25519(both, msg, sig));
    QVERIFY(verifyEd25519(both, msg, otherSig));
    QVERIFY(!verifyEd25519(both, tampered, otherSig));
    QVERIFY(!verifyEd25519(QList<QByteArray> {}, msg, sig));
    // Text that is not base64, and 2000 bytes of 'A', both decode to an empty result.
    QVERIFY(decodeSignatureFile("not base64 !!").isEmpty());
    QVERIFY(decodeSignatureFile(QByteArray(2000, 'A')).isEmpty());
}

// Writes the body into the stage folder under a flat name taken from qHash of the target name, so
// nested targets need no subfolders there. It returns the StagedFile with the target name, staged
// path, size, raw SHA-256 digest and executable flag.
static StagedFile staged(const QString& stageDir, const QString& name, const QByteArray& body, bool exec = false)
{
    const QString p = stageDir + u'/' + QString::number(qHash(name));
    writeFile(p, body);
    return {name, p, body.size(), QCryptographicHash::hash(body, QCryptographicHash::Sha256), exec};
}

// prog already exists with the owner's execute bit and is replaced by a copy staged without the
// flag; the test expects the bit to be kept. tool is new and gets the bit only from its flag.
// data/new/file.txt needs two new folders.
void TestWebUpdateCore::installReplacesAndAdds()
{
    QTemporaryDir root, st;
    writeFile(root.filePath(QStringLiteral("prog")), "old");
    QFile::setPermissions(
        root.filePath(QStringLiteral("prog")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QList<StagedFile> files {staged(st.path(), QStringLiteral("prog"), "new"),
        staged(st.path(), QStringLiteral("data/new/file.txt"), "text"),
        staged(st.path(), QStringLiteral("tool"), "#!/bin/sh\n", true)};
    QString err;
    QVERIFY2(install(root.path(), files, &err), qPrintable(err));
    QCOMPARE(readFile(root.filePath(QStringLiteral("prog"))), QByteArray("new"));
    QVERIFY(QFile::permissions(root.filePath(QStringLiteral("prog"))) & QFile::ExeOwner); // kept
    QCOMPARE(readFile(root.filePath(QStringLiteral("data/new/file.txt"))), QByteArray("text"));
    QVERIFY(QFile::permissions(root.filePath(QStringLiteral("tool"))) & QFile::ExeOwner);
    // No backups or half-written copies remain.
    QCOMPARE(QDir(root.path()).entryList(QDir::Files), QStringList({"prog", "tool"}));
}

// Files are installed in list order: a first, then n/new in a new folder, then b. b is a folder
// holding a file and cannot be replaced by a file. The failure at b must undo both earlier steps:
// a gets its old content back and the new folder n is removed.
void TestWebUpdateCore::installRestoresOnFailure()
{
    QTemporaryDir root, st;
    writeFile(root.filePath(QStringLiteral("a")), "old a");
    // The second target is a folder with contents: replacing it fails half-way.
    writeFile(root.filePath(QStringLiteral("b/inside")), "keep");
    const QList<StagedFile> files {staged(st.path(), QStringLiteral("a"), "new a"),
        staged(st.path(), QStringLiteral("n/new"), "new n"), staged(st.path(), QStringLiteral("b"), "new b")};
    QString err;
    QVERIFY(!install(root.path(), files, &err));
    QVERIFY(!err.isEmpty());
    QCOMPARE(readFile(root.filePath(QStringLiteral("a"))), QByteArray("old a"));
    QCOMPARE(readFile(root.filePath(QStringLiteral("b/inside"))), QByteArray("keep"));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("n"))));
    // Hidden entries are listed too, so a leftover copy whose name starts with a dot would also
    // fail this comparison.
    QCOMPARE(
        QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList({"a", "b"}));
}

// Each row breaks the second of two otherwise valid copies: its staged bytes change after hashing,
// its size is wrong (4, while "new b" is 5 bytes), its name climbs out, or its staged copy is
// gone.
void TestWebUpdateCore::installRefusesBadCopies_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("flipped byte") << 0;
    QTest::newRow("wrong size") << 1;
    QTest::newRow("climbing name") << 2;
    QTest::newRow("missing copy") << 3;
}

// The first file is valid in every row, so the check that a still reads "old a" shows nothing is
// left replaced when a later copy is bad.
void TestWebUpdateCore::installRefusesBadCopies()
{
    QFETCH(int, fault);
    QTemporaryDir root, st;
    writeFile(root.filePath(QStringLiteral("a")), "old a");
    writeFile(root.filePath(QStringLiteral("b")), "old b");
    QList<StagedFile> files {
        staged(st.path(), QStringLiteral("a"), "new a"), staged(st.path(), QStringLiteral("b"), "new b")};
    switch (fault) {
    case 0:
        writeFile(files[1].stagedPath, "new c");
        break;
    case 1:
        files[1].size = 4;
        break;
    case 2:
        files[1].name = QStringLiteral("../b");
        break;
    case 3:
        QFile::remove(files[1].stagedPath);
        break;
    }
    QString err;
    QVERIFY(!install(root.path(), files, &err));
    QCOMPARE(readFile(root.filePath(QStringLiteral("a"))), QByteArray("old a"));
    QCOMPARE(readFile(root.filePath(QStringLiteral("b"))), QByteArray("old b"));
}

// stage::write stores the control file, its signature and the file numbers to install without
// judging them. Each write replaces the previous stage in the same folder. stage::load does the
// checking against the trusted keys. The body of file 1 is placed where stage::filePath says
// before the first write.
void TestWebUpdateCore::stageRefusesTamperedControl()
{
    QTemporaryDir st;
    QDir(st.path()).mkdir(QStringLiteral("files"));
    const QByteArray body = "payload";
    const QString section = updatetest::fileSection(1, QStringLiteral("x"), body, QStringLiteral("x"));
    const QByteArray control = (QStringLiteral("[Update]\nVersion=2\n") + updatetest::expiresLine() + section).toUtf8();
    writeFile(stage::filePath(st.path(), 1), body);
    QString err;
    QVERIFY(stage::write(st.path(), control, updatetest::sign(control), {}, {1}, QStringLiteral("m"), &err));
    const auto files = stage::load(st.path(), trustedReleaseKeys(), &err);
    QVERIFY2(files, qPrintable(err));
    QCOMPARE(files->size(), 1);
    QCOMPARE(files->first().name, QStringLiteral("x"));

    // A stage naming a file the control file does not list is refused.
    QVERIFY(stage::write(st.path(), control, updatetest::sign(control), {}, {2}, QStringLiteral("m"), &err));
    QVERIFY(!stage::load(st.path(), trustedReleaseKeys(), &err));

    // So is one whose control file was changed after signing.
    QByteArray changed = control;
    changed.replace("Version=2", "Version=3");
    // The signature was made over the original text, so Version=3 no longer matches it.
    QVERIFY(stage::write(st.path(), changed, updatetest::sign(control), {}, {1}, QStringLiteral("m"), &err));
    QVERIFY(!stage::load(st.path(), trustedReleaseKeys(), &err));
    QVERIFY(err.contains(u"signature"));

    // An expired control file is refused even when its signature verifies: yesterday
    // is over, today is still valid.
    for (int days : {-1, 0}) {
        const QByteArray dated
            = (QStringLiteral("[Update]\nVersion=2\n") + updatetest::expiresLine(days) + section).toUtf8();
        QVERIFY(stage::write(st.path(), dated, updatetest::sign(dated), {}, {1}, QStringLiteral("m"), &err));
        const bool loaded = stage::load(st.path(), trustedReleaseKeys(), &err).has_value();
        QCOMPARE(loaded, days == 0);
        if (!loaded)
            QVERIFY2(err.contains(u"expired on"), qPrintable(err));
    }

    // With no trusted key nothing is installed.
    QVERIFY(stage::write(st.path(), control, updatetest::sign(control), {}, {1}, QStringLiteral("m"), &err));
    // An empty key list makes load fail even though the signature is good, and err names the
    // reason.
    QVERIFY(!stage::load(st.path(), {}, &err));
    QVERIFY(err.contains(u"trusts no release key"));
}

// dpkg's lists name a package's files one per line; only a whole line is a match.
void TestWebUpdateCore::dpkgOwnership_data()
{
    QTest::addColumn<QString>("listName");
    QTest::addColumn<QByteArray>("list"); // %P: the program's canonical path
    QTest::addColumn<QString>("asked"); // "link": through a linked folder; "usr": as /usr/...
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("package");
    using S = PackageOwner::State;
    QTest::newRow("not listed") << "zlib1g:amd64.list" << QByteArray("/.\n/usr/lib/libz.so.1\n") << ""
                                << int(S::NotOwned) << "";
    QTest::newRow("listed") << "sarnavel-server.list" << QByteArray("/.\n/usr\n%P\n") << "" << int(S::Owned)
                            << "sarnavel-server";
    // The package comes from the list's file name with the architecture after the colon dropped,
    // so sarnavel-server:amd64.list gives sarnavel-server. A last line without a trailing newline
    // still matches.
    QTest::newRow("first line, no final newline, arch in name")
        << "sarnavel-server:amd64.list" << QByteArray("%P") << "" << int(S::Owned) << "sarnavel-server";
    // Lines that only start with the program's path, like %P.old or %Px, name other files.
    QTest::newRow("a longer name is another file")
        << "x.list" << QByteArray("/.\n%P.old\n%Px\n") << "" << int(S::NotOwned) << "";
    // A listed folder of the program does not make the program owned.
    QTest::newRow("its folder only") << "x.list" << QByteArray("/.\n%D\n") << "" << int(S::NotOwned) << "";
    QTest::newRow("asked through a linked folder")
        << "sarnavel-server.list" << QByteArray("%P\n") << "link" << int(S::Owned) << "sarnavel-server";
    // An empty list column makes the test write a sparse 65 MiB file instead. That list counts as
    // beyond the bound, which gives Unknown rather than NotOwned.
    QTest::newRow("a list beyond the bound") << "huge.list" << QByteArray() << "" << int(S::Unknown) << "";
}

void TestWebUpdateCore::dpkgOwnership()
{
    QFETCH(QString, listName);
    QFETCH(QByteArray, list);
    QFETCH(QString, asked);
    QFETCH(int, state);
    QFETCH(QString, package);
    QTemporaryDir info, app, links;
    const QString program = QFileInfo(app.filePath("sarnavel-server")).absoluteFilePath();
    writeFile(program, "program");
    writeFile(info.filePath("other.list"), "/.\n/usr/bin/other\n");
    writeFile(info.filePath("sarnavel-server.md5sums"), QFile::encodeName(program) + '\n'); // not a list
    if (list.isEmpty()) {
        QFile f(info.filePath(listName));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // resize without writing leaves the file sparse, so it takes little disk space despite its
        // size.
        QVERIFY(f.resize(65LL * 1024 * 1024)); // sparse
    } else {
        list.replace("%P", QFile::encodeName(QFileInfo(program).canonicalFilePath()));
        list.replace("%D", QFile::encodeName(QFileInfo(app.path()).canonicalFilePath()));
        writeFile(info.filePath(listName), list);
    }
    QString path = program;
    // In the link row the program is reached through a link to its folder. The owner found must
    // still be reported under the program's canonical path.
    if (asked == u"link") {
        QVERIFY(QFile::link(app.path(), links.filePath("app")));
        path = links.filePath("app/sarnavel-server");
    }
    // dpkgOwner takes several candidate paths. The first one here does not exist and must be
    // passed over.
    const PackageOwner owner = dpkgOwner({QStringLiteral("/nonexistent/x"), path}, info.path());
    QCOMPARE(int(owner.state), state);
    QCOMPARE(owner.package, package);
    if (owner.owned())
        QCOMPARE(owner.path, QFileInfo(program).canonicalFilePath());
    if (owner.state == PackageOwner::State::Unknown)
        QVERIFY(owner.reason.contains(listName));
    // Without dpkg's database nothing is a package's.
    QCOMPARE(int(dpkgOwner({path}, info.filePath("missing")).state), int(PackageOwner::State::NotOwned));
}

// The system's own database: a file of a package, by its pre-/usr-merge name too, and
// a whole scan that finds no owner (its time is printed, not judged: the machine and
// the sanitizer builds vary it a hundredfold).
void TestWebUpdateCore::dpkgOwnershipOnThisSystem()
{
    // dpkg's own list file marks a dpkg database, and without it the test is skipped.
    if (!QFileInfo::exists(QStringLiteral("/var/lib/dpkg/info/dpkg.list")))
        QSKIP("not a Debian system");
    QElapsedTimer t;
    t.start();
    // A path that no package lists forces a scan of every list, and that scan is the time printed.
    const PackageOwner none = dpkgOwner({QDir::tempPath() + QStringLiteral("/no-package-owns-this")});
    const qint64 ms = t.elapsed();
    QCOMPARE(int(none.state), int(PackageOwner::State::NotOwned));
    qInfo("whole dpkg database scanned in %lld ms", static_cast<long long>(ms));
    const PackageOwner dpkg = dpkgOwner({QStringLiteral("/usr/bin/dpkg")});
    QVERIFY(dpkg.owned());
    QCOMPARE(dpkg.package, QStringLiteral("dpkg"));
}

// declared is -1 only for Hang, where no head is expected at all. Only CloseMid and ResetMid end
// the connection from the server's side.
void TestWebUpdateCore::serverFaults_data()
{
    using Fault = HttpTestServer::Fault;
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("declared"); // Content-Length
    QTest::addColumn<int>("bodyBytes"); // what arrives after the head (at most, for a reset)
    QTest::addColumn<bool>("closes");
    // A 1000-byte body cut at 300.
    QTest::newRow("none") << Fault::None << 1000 << 1000 << false;
    QTest::newRow("hang") << Fault::Hang << -1 << 0 << false;
    QTest::newRow("close mid-body") << Fault::CloseMid << 1000 << 300 << true;
    QTest::newRow("reset mid-body") << Fault::ResetMid << 1000 << 300 << true;
    QTest::newRow("stall mid-body") << Fault::StallMid << 1000 << 300 << false;
    QTest::newRow("short length") << Fault::ShortLength << 300 << 1000 << false;
    // TrailingJunk sends 49 bytes after the whole body, and they begin like another answer's
    // status line.
    QTest::newRow("trailing junk") << Fault::TrailingJunk << 1000 << 1000 + 49 << false;
}

// A raw QTcpSocket reads the answer, so broken heads and bodies arrive as plain bytes. The route
// is built through Route's constructor: this body, the row's fault, a cut of 300 and status 200.
void TestWebUpdateCore::serverFaults()
{
    QFETCH(HttpTestServer::Fault, fault);
    QFETCH(int, declared);
    QFETCH(int, bodyBytes);
    QFETCH(bool, closes);
    HttpTestServer server;
    const QByteArray body(1000, 'b');
    server.setRoute(QStringLiteral("/f"), {body, fault, 300});
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(client.waitForConnected(3000));
    client.write("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray got;
    bool closed = false;
    // The handlers are connected after the write, but nothing is read until qWait runs the event
    // loop. The final readAll after the loop collects anything still left.
    connect(&client, &QTcpSocket::readyRead, this, [&] { got += client.readAll(); });
    connect(&client, &QTcpSocket::disconnected, this, [&] { closed = true; });
    // Until the server closes, or long enough to see that nothing more comes.
    const QDeadlineTimer deadline(800);
    // The loop stops once the server closes. For answers that stay open it waits the full 800 ms,
    // so that any further bytes would have had time to arrive.
    while (!closed && !deadline.hasExpired())
        QTest::qWait(20);
    got += client.readAll();

    QCOMPARE(closed, closes);
    // The client sends a single request, so a broken answer counts exactly once.
    QCOMPARE(server.faultsServed(), fault == HttpTestServer::Fault::None ? 0 : 1);
    const qsizetype headEnd = got.indexOf("\r\n\r\n");
    // For Hang the request is still recorded, though no byte comes back.
    if (declared < 0) {
        QCOMPARE(got, QByteArray());
        QCOMPARE(server.requests().size(), 1);
        return;
    }
    QVERIFY2(headEnd > 0, got.left(200).constData());
    // CRLF on both sides makes this match a whole header line with exactly this number, such as
    // Content-Length: 300 for ShortLength.
    QVERIFY(got.left(headEnd).contains("\r\nContent-Length: " + QByteArray::number(declared) + "\r\n"));
    const QByteArray received = got.mid(headEnd + 4);
    if (fault == HttpTestServer::Fault::ResetMid) // an RST may drop what was still in flight
        QVERIFY(received.size() <= bodyBytes);
    else
        QCOMPARE(received.size(), bodyBytes);
    // The first 1000 received bytes must match the start of the body.
    QVERIFY(body.startsWith(received.left(body.size())));
    if (fault == HttpTestServer::Fault::TrailingJunk)
        QVERIFY(received.mid(body.size()).startsWith("HTTP/1.1 200 OK"));
    // For answers that stay open, the server must still count the connection. After the client
    // aborts, QTRY_COMPARE polls with the event loop until the server's thread sees the close.
    if (!closes) {
        QCOMPARE(server.openConnections(), 1);
        client.abort();
        QTRY_COMPARE(server.openConnections(), 0);
    }
}

namespace {
// A small ELF file of the given class and byte order: its section headers, the name
// table and the version resource section, as a linker lays them out.
QByteArray craftElf(bool is64, bool bigEndian, const QByteArray& resource)
{
    // Everything not written stays zero, so section header 0 is the null section and no program
    // headers are declared.
    QByteArray f(0x400, '\0');
    // Writes the low width bytes of value at position at, in the file's byte order. For example,
    // put(at, 2, 0x0102) stores 02 01 little endian and 01 02 big endian.
    auto put = [&](qsizetype at, int width, quint64 value) {
        for (int i = 0; i < width; ++i)
            f[at + (bigEndian ? width - 1 - i : i)] = char((value >> (8 * i)) & 0xff);
    };
    std::memcpy(f.data(), ELFMAG, SELFMAG);
    f[EI_CLASS] = char(is64 ? ELFCLASS64 : ELFCLASS32);
    f[EI_DATA] = char(bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
    f[EI_VERSION] = char(EV_CURRENT);
    // The name table holds .shstrtab at offset 1 and sarnavel_vinfo at offset 11, which are the
    // sh_name values used below. The explicit length of 26 keeps every embedded NUL.
    const QByteArray names("\0.shstrtab\0sarnavel_vinfo\0", 26);
    // The resource must fit between 0x140 and 0x300. Three section headers of at most 64 bytes
    // each end by 0x3c0, inside the 0x400 bytes.
    constexpr qsizetype NamesAt = 0x100, ResourceAt = 0x140, HeadersAt = 0x300;
    f.replace(NamesAt, names.size(), names);
    f.replace(ResourceAt, resource.size(), resource);
    const int entSize = is64 ? int(sizeof(Elf64_Shdr)) : int(sizeof(Elf32_Shdr));
    const int word = is64 ? 8 : 4;
    // The header fields sit at different offsets in the two classes, so each class has its own
    // branch. e_shstrndx 1 points at the name table.
    if (is64) {
        put(offsetof(Elf64_Ehdr, e_type), 2, ET_EXEC);
        put(offsetof(Elf64_Ehdr, e_shoff), 8, HeadersAt);
        put(offsetof(Elf64_Ehdr, e_shentsize), 2, entSize);
        put(offsetof(Elf64_Ehdr, e_shnum), 2, 3);
        put(offsetof(Elf64_Ehdr, e_shstrndx), 2, 1);
    } else {
        put(offsetof(Elf32_Ehdr, e_type), 2, ET_EXEC);
        put(offsetof(Elf32_Ehdr, e_shoff), 4, HeadersAt);
        put(offsetof(Elf32_Ehdr, e_shentsize), 2, entSize);
        put(offsetof(Elf32_Ehdr, e_shnum), 2, 3);
        put(offsetof(Elf32_Ehdr, e_shstrndx), 2, 1);
    }
    // [0] is the null section; [1] the names, [2] the resource.
    const struct {
        quint32 name, type;
        quint64 offset, size;
    } sections[]
        = {{1, SHT_STRTAB, NamesAt, quint64(names.size())}, {11, SHT_PROGBITS, ResourceAt, quint64(resource.size())}};
    // Headers 1 and 2 are filled, and header 0 stays zero. sh_name and sh_type are 4 bytes in both
    // classes, while sh_offset and sh_size are one word.
    for (int i = 0; i < 2; ++i) {
        const qsizetype at = HeadersAt + qsizetype(i + 1) * entSize;
        put(at + (is64 ? offsetof(Elf64_Shdr, sh_name) : offsetof(Elf32_Shdr, sh_name)), 4, sections[i].name);
        put(at + (is64 ? offsetof(Elf64_Shdr, sh_type) : offsetof(Elf32_Shdr, sh_type)), 4, sections[i].type);
        put(at + (is64 ? offsetof(Elf64_Shdr, sh_offset) : offsetof(Elf32_Shdr, sh_offset)), word, sections[i].offset);
        put(at + (is64 ? offsetof(Elf64_Shdr, sh_size) : offsetof(Elf32_Shdr, sh_size)), word, sections[i].size);
    }
    return f;
}
} // namespace

// The version is read from the executables of every Debian architecture: 32 and 64
// bits, little and big endian. A damaged file reads as one without a version.
void TestWebUpdateCore::versionOfElfExecutables_data()
{
    QTest::addColumn<bool>("is64");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("expected");
    // Every damaged row expects the same text as a file with no version resource.
    const QString none = TExeInfo::NoResourceText;
    QTest::newRow("ELF32 little endian (armhf, i386)") << false << false << ""
                                                       << "3.2.1.0";
    QTest::newRow("ELF32 big endian") << false << true << ""
                                      << "3.2.1.0";
    QTest::newRow("ELF64 little endian (amd64, arm64)") << true << false << ""
                                                        << "3.2.1.0";
    QTest::newRow("ELF64 big endian (s390x)") << true << true << ""
                                              << "3.2.1.0";
    QTest::newRow("ELF32 read as ELF64") << false << false << "class 64" << none;
    QTest::newRow("unknown class") << true << false << "class 3" << none;
    QTest::newRow("unknown byte order") << false << false << "data 3" << none;
    QTest::newRow("section beyond the end") << false << true << "truncated" << none;
    QTest::newRow("header cut short") << false << false << "head only" << none;
    QTest::newRow("a FIFO in its place") << false << false << "fifo" << none;
}

void TestWebUpdateCore::versionOfElfExecutables()
{
    QFETCH(bool, is64);
    QFETCH(bool, bigEndian);
    QFETCH(QString, damage);
    QFETCH(QString, expected);
    static const char raw[] = "VS_VERSION_INFO\0FixedFileVersion=3.2.1.0\0Translation=0409 04E4\0"
                              "StringFileInfo\\040904E4\\FileVersion=3.2.1.0\0";
    // sizeof(raw) - 1 drops only the literal's final terminator and keeps the NULs that separate
    // the entries.
    const QByteArray resource(raw, sizeof(raw) - 1);
    QByteArray elf = craftElf(is64, bigEndian, resource);
    // class 64 makes a 32-bit file be read with the 64-bit layout. Truncating to 0x150 keeps the
    // name table but cuts the resource short and removes every section header. head only leaves 40
    // bytes, fewer than either ELF header.
    if (damage == u"class 64")
        elf[EI_CLASS] = char(ELFCLASS64);
    else if (damage == u"class 3")
        elf[EI_CLASS] = 3;
    else if (damage == u"data 3")
        elf[EI_DATA] = 3;
    else if (damage == u"truncated")
        elf.truncate(0x150);
    else if (damage == u"head only")
        elf.truncate(40);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("program"));
    if (damage == u"fifo") // nothing ever writes to it: reading must not wait
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        writeFile(path, elf);
    // For readable files both readings must agree: the version text comes from the resource, and
    // the section's bytes must come back exactly as crafted.
    QCOMPARE(TExeInfo(path, nullptr).FileVersion(), expected);
    if (expected != TExeInfo::NoResourceText)
        QCOMPARE(TExeInfo::readElfSection(path, TExeInfo::SectionName), resource);
}

// QTEST_GUILESS_MAIN provides a QCoreApplication, whose event loop qWait, QTRY_COMPARE and the
// sockets need.
QTEST_GUILESS_MAIN(TestWebUpdateCore)
#include "tst_webupdate_core.moc"
