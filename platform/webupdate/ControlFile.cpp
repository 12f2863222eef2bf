/*
 * Reads an update control file from raw bytes into a ControlFile and refuses it, with a reason,
 * when any part is invalid. parseIni decodes the bytes as UTF-8 INI into sections and keys, with
 * every section and key name lowercased. ControlFile::parse then runs a fixed chain of reader
 * steps. Each step fills one part of the same ControlFile, and the chain stops at the first step
 * that fails, so only that step's reason is reported. It reads [Update], [Components],
 * [ReleaseNotes], [License] and the numbered [FileN] sections; any other section is accepted and
 * ignored.
 */
#include "ControlFile.h"

#include "Signing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QStringDecoder>

namespace webupdate {

namespace {

using Section = QMap<QString, QString>;

QString unescape(const QString& v)
{
    QString out;
    out.reserve(v.size());
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == u'\\' && i + 1 < v.size()) {
            const QChar n = v[i + 1];
            if (n == u'n') {
                out += u'\n';
                ++i;
                continue;
            }
            if (n == u'\\') {
                out += u'\\';
                ++i;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

// The whole file is refused at the first bad line, and *error names that line by number. A value
// may contain '=' because only the first '=' splits the line.
bool parseIni(const QByteArray& data, QMap<QString, Section>* sections, QString* error)
{
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = dec.decode(data);
    // The stateless decoder reports invalid UTF-8 anywhere in the data, and the file is then
    // refused as a whole.
    if (dec.hasError()) {
        *error = QStringLiteral("the control file is not UTF-8 text");
        return false;
    }
    QString current;
    int lineNo = 0;
    // The text is split on '\n' only; trimming each line removes a trailing '\r', so CRLF files
    // read the same as LF files.
    for (QStringView raw : QStringView(text).split(u'\n')) {
        ++lineNo;
        QStringView line = raw.trimmed();
        // A byte-order mark is skipped only at the start of the first line.
        if (lineNo == 1 && line.startsWith(QChar(0xFEFF)))
            line = line.mid(1).trimmed();
        // A line is a comment only when ';' or '#' is its first non-blank character; such a
        // character later in a line stays part of the value.
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                *error = QStringLiteral("line %1: unterminated section name").arg(lineNo);
                return false;
            }
            // Lowercasing makes [Update] and [UPDATE] the same section, and so a duplicate. "[ ]"
            // gives an empty name, and any key after it then fails the inside-a-section check.
            current = line.mid(1, line.size() - 2).trimmed().toString().toLower();
            if (sections->contains(current)) {
                *error = QStringLiteral("line %1: section [%2] appears twice").arg(lineNo).arg(current);
                return false;
            }
            sections->insert(current, {});
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // eq of 0 catches "=value" with an empty key; a key=value line before any section is
        // refused by the same check.
        if (eq <= 0 || current.isEmpty()) {
            *error = QStringLiteral("line %1: expected key=value inside a section").arg(lineNo);
            return false;
        }
        // Keys are lowercased like section names, so duplicate keys are detected regardless of
        // case.
        const QString key = line.left(eq).trimmed().toString().toLower();
        Section& s = (*sections)[current];
        if (s.contains(key)) {
            *error = QStringLiteral("line %1: key %2 appears twice").arg(lineNo).arg(key);
            return false;
        }
        s.insert(key, unescape(line.mid(eq + 1).trimmed().toString()));
    }
    return true;
}

// Absent keys reach here as empty strings and read as false. Only 0, 1, true and false (in any
// case) are accepted; any other text gives nullopt, which every caller refuses.
std::optional<bool> parseFlag(const QString& v)
{
    if (v.isEmpty() || v == u"0" || v.compare(u"false", Qt::CaseInsensitive) == 0)
        return false;
    if (v == u"1" || v.compare(u"true", Qt::CaseInsensitive) == 0)
        return true;
    return std::nullopt;
}

} // namespace

QString ControlFile::expiredText() const
{
    // Always uses ExpiresFormat, not the configured date format.
    return QStringLiteral("The update information expired on %1; it is refused. The server may be "
                          "offering an old release again; ask the publisher.")
        .arg(expires.toString(QLatin1String(ExpiresFormat)));
}

// Looks a file up by its [FileN] number, not by its position in files; nullptr when no such
// section was read.
const FileEntry* ControlFile::file(int index) const
{
    for (const FileEntry& f : files)
        if (f.index == index)
            return &f;
    return nullptr;
}

namespace {

// The steps of ControlFile::parse, in the order its refusals are checked. Each reads
// one part of the file into cf and returns false with the reason in err.

bool readRule(const Section& update, ControlFile& cf, QString& err)
{
    // The default applies only when Rule= is absent. An empty "Rule=" yields "" and is refused as
    // an unknown rule.
    const QString rule = update.value(u"rule"_qs, u"version"_qs).toLower();
    if (rule == u"date")
        cf.rule = Rule::Date;
    else if (rule == u"version")
        cf.rule = Rule::Version;
    else if (rule == u"checksum")
        cf.rule = Rule::Checksum;
    else {
        err = QStringLiteral("unknown rule \"%1\"").arg(rule);
        return false;
    }
    return true;
}

bool readVersion(const Section& update, ControlFile& cf, QString& err)
{
    cf.versionText = update.value(u"version"_qs);
    const auto version = Version::parse(cf.versionText);
    if (!version) {
        err = QStringLiteral("the release version \"%1\" is not a dotted number").arg(cf.versionText);
        return false;
    }
    cf.version = *version;
    // The trimmed text is kept only when Version's own rendering equals it; otherwise the text is
    // kept exactly as written.
    cf.versionText = version->toString() == cf.versionText.trimmed() ? cf.versionText.trimmed() : cf.versionText;
    return true;
}

// Date= and Time= in the configured formats; the date rule cannot do without a date.
bool readReleaseDate(const Section& update, const DateFormats& formats, ControlFile& cf, QString& err)
{
    if (update.contains(u"date"_qs)) {
        // A Date= key that is present but empty fails to parse and is refused, just like a
        // malformed date.
        cf.date = formats.parseDate(update.value(u"date"_qs));
        if (!cf.date) {
            err = QStringLiteral("the release date \"%1\" does not match %2")
                      .arg(update.value(u"date"_qs), formats.dateFormat);
            return false;
        }
    }
    if (update.contains(u"time"_qs)) {
        cf.time = formats.parseTime(update.value(u"time"_qs));
        if (!cf.time) {
            err = QStringLiteral("the release time \"%1\" does not match %2")
                      .arg(update.value(u"time"_qs), formats.timeFormat);
            return false;
        }
    }
    if (cf.rule == Rule::Date && !cf.date) {
        err = QStringLiteral("the date rule needs a release date");
        return false;
    }
    return true;
}

bool readSilentRestart(const Section& update, ControlFile& cf, QString& err)
{
    // An absent SilentRestart reads as false through parseFlag.
    const auto silent = parseFlag(update.value(u"silentrestart"_qs));
    if (!silent) {
        err = QStringLiteral("SilentRestart must be 0 or 1");
        return false;
    }
    cf.silentRestart = *silent;
    return true;
}

// [ReleaseNotes] and [License]: absent sections stay unset, not empty.
void readTexts(const QMap<QString, Section>& ini, ControlFile& cf)
{
    // A section that is present but has no Text= gives an empty string, not nullopt.
    if (ini.contains(u"releasenotes"_qs))
        cf.releaseNotes = ini.value(u"releasenotes"_qs).value(u"text"_qs);
    if (ini.contains(u"license"_qs))
        cf.license = ini.value(u"license"_qs).value(u"text"_qs);
}

bool readComponents(const Section& components, ControlFile& cf, QString& err)
{
    // Component names arrive already lowercased by parseIni, so names written in any case pass
    // this check.
    static const QRegularExpression idRe(QStringLiteral("^[a-z0-9_-]{1,64}$"));
    // The count is checked before any name is examined.
    if (components.size() > MaxComponents) {
        err = QStringLiteral("too many components");
        return false;
    }
    for (auto it = components.begin(); it != components.end(); ++it) {
        if (!idRe.match(it.key()).hasMatch()) {
            err = QStringLiteral("component name \"%1\" is not valid").arg(it.key());
            return false;
        }
        // Components are appended in QMap key order, which is alphabetical, not their order in the
        // file. An empty caption falls back to the id.
        cf.components.append({it.key(), it.value().isEmpty() ? it.key() : it.value()});
    }
    return true;
}

// The [FileN] sections by N, so that files are read in their numbered order.
bool collectFileSections(const QMap<QString, Section>& ini, QMap<int, Section>* fileSections, QString& err)
{
    // N runs from 1 to 999 with no leading zero, so sections such as [File0] or [File01] are
    // silently ignored. N above MaxFiles is refused.
    static const QRegularExpression fileRe(QStringLiteral("^file([1-9][0-9]{0,2})$"));
    for (auto it = ini.begin(); it != ini.end(); ++it) {
        const auto m = fileRe.match(it.key());
        if (m.hasMatch()) {
            const int n = m.captured(1).toInt();
            if (n > MaxFiles) {
                err = QStringLiteral("[File%1]: at most %2 files").arg(n).arg(MaxFiles);
                return false;
            }
            // An int-keyed map orders File2 before File10, unlike the string-keyed ini map.
            fileSections->insert(n, it.value());
        }
    }
    return true;
}

// Name= must stay inside the program's folder and name each file once.
bool readFileName(const Section& s, const QString& where, QSet<QString>& names, FileEntry& f, QString& err)
{
    f.name = s.value(u"name"_qs);
    if (!isSafeRelativePath(f.name)) {
        err = QStringLiteral("%1: the file name \"%2\" is absolute or leaves the program's folder").arg(where, f.name);
        return false;
    }
    // Names are compared exactly as written, so duplicates that differ only in case are not
    // detected.
    if (names.contains(f.name)) {
        err = QStringLiteral("%1: the file \"%2\" is listed twice").arg(where, f.name);
        return false;
    }
    names.insert(f.name);
    return true;
}

// Url= (the name when absent) resolved against the control file's address.
bool readFileUrl(const Section& s, const QString& where, const QUrl& base, FileEntry& f, QString& err)
{
    // Validity is checked on the relative form, while the scheme is checked after resolution. A
    // relative Url therefore takes the base's scheme, and an absolute one with another scheme is
    // refused.
    const QUrl rel(s.value(u"url"_qs, f.name), QUrl::StrictMode);
    f.url = base.resolved(rel);
    if (!rel.isValid() || (f.url.scheme() != u"http" && f.url.scheme() != u"https")) {
        err = QStringLiteral("%1: the address must be http or https").arg(where);
        return false;
    }
    return true;
}

bool readFileContent(const Section& s, const QString& where, FileEntry& f, QString& err)
{
    static const QRegularExpression hexRe(QStringLiteral("^[0-9a-fA-F]{64}$"));
    bool ok = false;
    // An absent Size= fails the toLongLong conversion and is refused. Accepted sizes run from 0 to
    // MaxFileSize.
    f.size = s.value(u"size"_qs).toLongLong(&ok);
    if (!ok || f.size < 0 || f.size > MaxFileSize) {
        err = QStringLiteral("%1: missing or invalid size").arg(where);
        return false;
    }
    const QString hex = s.value(u"sha256"_qs);
    // Exactly 64 hex digits in either case are required, so fromHex always yields 32 bytes.
    if (!hexRe.match(hex).hasMatch()) {
        err = QStringLiteral("%1: missing or invalid SHA256").arg(where);
        return false;
    }
    f.sha256 = QByteArray::fromHex(hex.toLatin1());
    return true;
}

// Restart=, Executable= and Component= (which must be one of [Components]).
bool readFileInstallation(const Section& s, const QString& where, const Section& components, FileEntry& f, QString& err)
{
    const auto restart = parseFlag(s.value(u"restart"_qs));
    const auto exec = parseFlag(s.value(u"executable"_qs));
    if (!restart || !exec) {
        err = QStringLiteral("%1: Restart and Executable must be 0 or 1").arg(where);
        return false;
    }
    f.restart = *restart;
    f.executable = *exec;
    // Lowercased to match the lowercased [Components] keys. An empty value means the file belongs
    // to no component.
    f.component = s.value(u"component"_qs).toLower();
    if (!f.component.isEmpty() && !components.contains(f.component)) {
        err = QStringLiteral("%1: unknown component \"%2\"").arg(where, f.component);
        return false;
    }
    return true;
}

bool readFiles(
    const QMap<QString, Section>& ini, const QUrl& base, const Section& components, ControlFile& cf, QString& err)
{
    QMap<int, Section> fileSections;
    if (!collectFileSections(ini, &fileSections, err))
        return false;
    QSet<QString> names;
    // The names set is shared by all file sections, so a name repeated in two sections is refused.
    for (auto it = fileSections.begin(); it != fileSections.end(); ++it) {
        const Section& s = it.value();
        FileEntry f;
        f.index = it.key();
        const QString where = QStringLiteral("[File%1]").arg(f.index);
        // The fields are read as name, address, content, then installation; the first failure
        // stops the chain and its reason stays in err.
        if (!readFileName(s, where, names, f, err) || !readFileUrl(s, where, base, f, err)
            || !readFileContent(s, where, f, err) || !readFileInstallation(s, where, components, f, err))
            return false;
        cf.files.append(f);
    }
    return true;
}

bool readExpiry(const Section& update, ControlFile& cf, QString& err)
{
    const QString expires = update.value(u"expires"_qs).trimmed();
    // The expiry uses the fixed ExpiresFormat whatever date format is configured, and an absent
    // Expires= is refused.
    cf.expires = QDate::fromString(expires, QLatin1String(ExpiresFormat));
    if (!cf.expires.isValid()) {
        err = expires.isEmpty() ? QStringLiteral("the control file has no expiry date (Expires=YYYY-MM-DD)")
                                : QStringLiteral("the expiry date \"%1\" is not YYYY-MM-DD").arg(expires);
        return false;
    }
    return true;
}

} // namespace

std::optional<ControlFile> ControlFile::parse(
    const QByteArray& data, const QUrl& base, const DateFormats& formats, QString* error)
{
    QString dummy;
    // Passing a null error is allowed; the reason then goes into a local string and is discarded.
    QString& err = error ? *error : dummy;
    // The size cap is checked before any decoding or parsing.
    if (data.size() > MaxControlFileSize) {
        err = QStringLiteral("the control file is too large");
        return std::nullopt;
    }
    QMap<QString, Section> ini;
    if (!parseIni(data, &ini, &err))
        return std::nullopt;
    if (!ini.contains(u"update"_qs)) {
        err = QStringLiteral("the control file has no [Update] section");
        return std::nullopt;
    }
    const Section update = ini.value(u"update"_qs);
    // With no [Components] section, this is empty, so any file naming a component is refused.
    const Section components = ini.value(u"components"_qs);
    ControlFile cf;
    // Description and the texts cannot fail, so they are read before the checked chain.
    cf.description = update.value(u"description"_qs);
    readTexts(ini, cf);
    // The && chain short-circuits, so its order decides which single refusal is reported.
    const bool valid = readRule(update, cf, err) && readVersion(update, cf, err)
        && readReleaseDate(update, formats, cf, err) && readSilentRestart(update, cf, err)
        && readComponents(components, cf, err) && readFiles(ini, base, components, cf, err)
        && readExpiry(update, cf, err);
    if (!valid)
        return std::nullopt;
    return cf;
}

} // namespace webupdate
