// sarnavel-release: the release side of updates.
//   genkey <private.pem>            make a new Ed25519 release key
//   pubkey <private.pem>            print its public key (hex) for SARNAVEL_RELEASE_PUBKEY
//   hash <file>...                  print Size= and SHA256= lines for the control file
//   sign [--expires YYYY-MM-DD] <private.pem> <control>
//                                   set Expires= (default: in 30 days) and Version= when
//                                   missing (this build's version), then write <control>.sig
//   verify <control> [public-hex]   check <control>.sig (this build's keys by default)
//   keys                            print the release keys this build trusts
//   version                         print this build's version
//   --help, --version
// Exit codes: 0 done, 1 failed (or the signature does not verify), 2 wrong command line.
#include "ControlFile.h"
#include "Signing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

// Printed only by --help, after the one-line description. usage() prints a pointer to --help
// instead.
constexpr const char* UsageText = "usage: sarnavel-release genkey <private.pem>\n"
                                  "       sarnavel-release pubkey <private.pem>\n"
                                  "       sarnavel-release hash <file>...\n"
                                  "       sarnavel-release sign [--expires YYYY-MM-DD] <private.pem> <control-file>\n"
                                  "       sarnavel-release verify <control-file> [public-key-hex]\n"
                                  "       sarnavel-release keys\n"
                                  "       sarnavel-release version\n"
                                  "       sarnavel-release --help | --version\n";

// Errors go to standard error one line each, the program's name first (docs/errors.md).
int usage()
{
    std::fputs("sarnavel-release: wrong command line (see 'sarnavel-release --help')\n", stderr);
    return 2;
}

// Refuses a file that cannot be opened or is larger than cap before reading it. The default cap is
// the control-file limit; verify passes 1024 for the .sig file.
bool readFile(const QString& path, QByteArray* out, qint64 cap = webupdate::MaxControlFileSize)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > cap) {
        std::fprintf(stderr, "sarnavel-release: cannot read %s\n", qPrintable(path));
        return false;
    }
    *out = f.readAll();
    return true;
}

// Truncates, and counts a short write as a failure. Permissions are applied after writing, and
// only when some are given.
bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions perms = {})
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        std::fprintf(stderr, "sarnavel-release: cannot write %s\n", qPrintable(path));
        return false;
    }
    if (perms)
        f.setPermissions(perms);
    return true;
}

// How long a signature stays valid unless --expires says otherwise.
constexpr int DefaultLifetimeDays = 30;

// Sets key=value in the [Update] section: replaces the key's line, or adds one after
// the section's header. Only the text of that line changes.
QByteArray setUpdateKey(const QByteArray& control, const QByteArray& key, const QByteArray& value, bool onlyIfMissing)
{
    // Decides the ending of an added line: if any CRLF appears, the new line also gets "\r".
    // Splitting on '\n' leaves each "\r" in place, so joining restores the untouched lines byte
    // for byte.
    const QByteArray eol = control.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    QList<QByteArray> lines = control.split('\n');
    qsizetype header = -1;
    bool inUpdate = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray t = lines[i].trimmed();
        // A three-byte marker at the very start of the first line is stripped before looking for a
        // section header.
        if (i == 0 && t.startsWith("\xEF\xBB\xBF"))
            t = t.mid(3).trimmed();
        if (t.startsWith('[')) {
            // Every header resets inUpdate; the comparison ignores case, so "[update]" matches but
            // "[Update2]" does not. header keeps only the first [Update].
            inUpdate = t.toLower() == "[update]";
            if (inUpdate && header < 0)
                header = i;
            continue;
        }
        const qsizetype eq = t.indexOf('=');
        // The key name is trimmed and compared without case, and eq > 0 requires a non-empty name.
        // Only the first matching line in any [Update] section is touched.
        if (inUpdate && eq > 0 && t.left(eq).trimmed().toLower() == key.toLower()) {
            if (!onlyIfMissing)
                lines[i] = key + '=' + value + (lines[i].endsWith('\r') ? "\r" : "");
            return lines.join('\n');
        }
    }
    // Without an [Update] header the text is returned unchanged.
    if (header < 0)
        return control; // not a control file; parse() says so
    // The new key goes directly under the first header: "[Update]\nFoo=1\n" gains "Expires=…"
    // between the two lines.
    lines.insert(header + 1, key + '=' + value + (eol == "\r\n" ? "\r" : ""));
    return lines.join('\n');
}

// Refuses an existing path and writes the new key readable and writable by the owner only. An
// empty generation result gives exit code 1.
int genKey(const QString& path)
{
    if (QFileInfo::exists(path)) {
        std::fprintf(stderr, "sarnavel-release: %s exists; not overwritten\n", qPrintable(path));
        return 1;
    }
    const QByteArray pem = webupdate::generatePrivateKeyPem();
    return !pem.isEmpty() && writeFile(path, pem, QFile::ReadOwner | QFile::WriteOwner) ? 0 : 1;
}

int printPublicKey(const QString& privatePemPath)
{
    QByteArray pem;
    if (!readFile(privatePemPath, &pem))
        return 1;
    const QByteArray pub = webupdate::publicKeyOfPrivatePem(pem);
    if (pub.isEmpty()) {
        std::fprintf(stderr, "sarnavel-release: %s is not an Ed25519 private key\n", qPrintable(privatePemPath));
        return 1;
    }
    // Prints the raw public key as hex, the form that verify accepts as its optional second
    // argument.
    std::printf("%s\n", pub.toHex().constData());
    return 0;
}

// Each file gets a block headed by a "; path" line. The first unreadable file stops the run with
// 1, after earlier blocks have been printed.
int printHashes(const QStringList& paths)
{
    for (const QString& path : paths) {
        qint64 size = 0;
        const QByteArray sha = webupdate::sha256OfFile(path, &size);
        if (sha.isEmpty()) {
            std::fprintf(stderr, "sarnavel-release: cannot read %s\n", qPrintable(path));
            return 1;
        }
        std::printf(
            "; %s\nSize=%lld\nSHA256=%s\n", qPrintable(path), static_cast<long long>(size), sha.toHex().constData());
    }
    return 0;
}

// An empty key list is reported on standard error but still exits 0.
int printTrustedKeys()
{
    const QList<QByteArray> keys = webupdate::trustedReleaseKeys();
    if (keys.isEmpty())
        std::fprintf(stderr, "sarnavel-release: this build trusts no release key (SARNAVEL_RELEASE_PUBKEY is empty)\n");
    for (const QByteArray& k : keys)
        std::printf("%s\n", k.toHex().constData());
    return 0;
}

// --expires YYYY-MM-DD, from today on; nullopt (after saying why) otherwise.
std::optional<QDate> expiryFromArgument(const QString& text, const QDate& today)
{
    const QDate expires = QDate::fromString(text, QLatin1String(webupdate::ExpiresFormat));
    // Compared with the UTC date the caller passes in, so today itself is accepted.
    if (!expires.isValid() || expires < today) {
        std::fprintf(
            stderr, "sarnavel-release: --expires %s: give a date from today on as YYYY-MM-DD\n", qPrintable(text));
        return std::nullopt;
    }
    return expires;
}

// sign [--expires YYYY-MM-DD] <private.pem> <control>
int sign(const QStringList& args)
{
    // args is either "sign pem control" or "sign --expires date pem control"; main has already
    // checked the flag. rest holds the last two.
    const QStringList rest = args.size() == 5 ? args.mid(3) : args.mid(1);
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QDate expires = today.addDays(DefaultLifetimeDays);
    if (args.size() == 5) {
        const auto given = expiryFromArgument(args[2], today);
        if (!given)
            return 1;
        expires = *given;
    }
    QByteArray pem, control;
    if (!readFile(rest[0], &pem) || !readFile(rest[1], &control))
        return 1;
    const QByteArray original = control;
    // Version is added only when missing, while Expires is always overwritten. Both edits happen
    // before parsing, so parse checks exactly the bytes that get signed.
    control = setUpdateKey(control, "Version", SARNAVEL_VERSION, true);
    control
        = setUpdateKey(control, "Expires", expires.toString(QLatin1String(webupdate::ExpiresFormat)).toLatin1(), false);
    QString err;
    // Parsed only to validate the file and to read its version and expiry for the message; the
    // base URL is a fixed placeholder.
    const auto cf = webupdate::ControlFile::parse(control, QUrl(QStringLiteral("http://localhost/")), {}, &err);
    if (!cf) {
        std::fprintf(
            stderr, "sarnavel-release: %s is not a valid control file: %s\n", qPrintable(rest[1]), qPrintable(err));
        return 1;
    }
    const QByteArray sig = webupdate::signEd25519(pem, control, &err);
    if (sig.isEmpty()) {
        std::fprintf(stderr, "sarnavel-release: %s\n", qPrintable(err));
        return 1;
    }
    // The file as signed is the one to publish.
    if (control != original && !writeFile(rest[1], control))
        return 1;
    // The control file is written first, and a failure there returns before any .sig is written.
    if (!writeFile(rest[1] + QStringLiteral(".sig"), webupdate::encodeSignatureFile(sig)))
        return 1;
    std::printf("%s: version %s, valid through %s; signature written to %s.sig\n", qPrintable(rest[1]),
        qPrintable(cf->versionText), qPrintable(cf->expires.toString(Qt::ISODate)), qPrintable(rest[1]));
    return 0;
}

// verify <control> [public-hex]
int verify(const QStringList& args)
{
    QByteArray control, sigText;
    // The signature file may be at most 1024 bytes.
    if (!readFile(args[1], &control) || !readFile(args[1] + QStringLiteral(".sig"), &sigText, 1024))
        return 1;
    // A key given on the command line replaces the build's trusted keys entirely.
    const QList<QByteArray> keys = args.size() == 3 ? QList<QByteArray> {QByteArray::fromHex(args[2].toLatin1())}
                                                    : webupdate::trustedReleaseKeys();
    if (keys.isEmpty()) {
        std::printf("this build trusts no release key; give the public key: verify <control-file> <hex>\n");
        return 1;
    }
    // The signature is checked over the raw bytes first. Parsing and the UTC expiry check run only
    // after it verifies, and each failure exits 1.
    const bool ok = webupdate::verifyEd25519(keys, control, webupdate::decodeSignatureFile(sigText));
    std::printf("%s\n", ok ? "signature OK" : "signature does NOT verify");
    if (!ok)
        return 1;
    QString err;
    const auto cf = webupdate::ControlFile::parse(control, QUrl(QStringLiteral("http://localhost/")), {}, &err);
    if (!cf) {
        std::printf("not a valid control file: %s\n", qPrintable(err));
        return 1;
    }
    if (cf->isExpired(QDateTime::currentDateTimeUtc().date())) {
        std::printf("expired on %s: sign it again\n", qPrintable(cf->expires.toString(Qt::ISODate)));
        return 1;
    }
    std::printf("valid through %s\n", qPrintable(cf->expires.toString(Qt::ISODate)));
    return 0;
}

} // namespace

// Each command is accepted only with its exact argument count. Anything else, including "sign"
// with a flag other than --expires, exits 2 through usage().
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString& cmd = args.first();
    const qsizetype n = args.size();
    // --help and -h count only when they are the sole argument.
    if ((cmd == u"--help" || cmd == u"-h") && n == 1) {
        std::printf("sarnavel-release: signs update control files of Sarnavel Server and prints file sizes and "
                    "checksums.\n%s",
            UsageText);
        return 0;
    }
    if (cmd == u"genkey" && n == 2)
        return genKey(args[1]);
    if (cmd == u"pubkey" && n == 2)
        return printPublicKey(args[1]);
    if (cmd == u"hash" && n >= 2)
        return printHashes(args.mid(1));
    if ((cmd == u"version" || cmd == u"--version") && n == 1) {
        std::printf("%s\n", SARNAVEL_VERSION);
        return 0;
    }
    if (cmd == u"keys" && n == 1)
        return printTrustedKeys();
    if (cmd == u"sign" && (n == 3 || (n == 5 && args[1] == u"--expires")))
        return sign(args);
    if (cmd == u"verify" && (n == 2 || n == 3))
        return verify(args);
    return usage();
}
