/*
 * Reports the executable's file and product version and the operating system's name. ElfReader
 * reads the header and section headers of an ELF file. readElfSection finds the named section
 * through the section-name table. parseVersionResource splits that section's NUL-separated
 * records, and fileVersionFrom picks the entry of the first translation; load runs this once at
 * construction and keeps both strings. The system name comes from an os-release file, and
 * windowsName turns already-queried Windows version fields into a name.
 */
#include "ExeInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstddef>
#include <cstring>
#include <elf.h>

namespace {
// Largest named section that is read; it also caps how much of an os-release file is read.
constexpr qint64 MaxSectionSize = qint64(64) * 1024;
// The first NUL-separated record of a section must equal this exactly.
constexpr char Magic[] = "VS_VERSION_INFO";

// A section-name table larger than this is not a program's.
constexpr qint64 MaxNamesSize = qint64(4) * 1024 * 1024;

// The section headers of an ELF file of either class (32 or 64 bits) and either byte
// order; the fields are read at their <elf.h> offsets and converted to host order.
class ElfReader {
public:
    struct Section {
        quint64 name = 0;
        quint64 type = 0;
        quint64 offset = 0;
        quint64 size = 0;
    };

    // Reads the 32-bit header's size first, which covers the identification bytes and a whole
    // 32-bit header, and reads the rest only for a 64-bit file; head is sized for the larger
    // header from the start.
    static std::optional<ElfReader> open(QFile& f)
    {
        QByteArray head(qsizetype(sizeof(Elf64_Ehdr)), '\0');
        if (!f.seek(0) || f.read(head.data(), qint64(sizeof(Elf32_Ehdr))) != qint64(sizeof(Elf32_Ehdr)))
            return std::nullopt;
        if (std::memcmp(head.constData(), ELFMAG, SELFMAG) != 0)
            return std::nullopt;
        ElfReader r;
        const auto cls = uchar(head[EI_CLASS]);
        const auto data = uchar(head[EI_DATA]);
        if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
            return std::nullopt;
        r.m_64 = cls == ELFCLASS64;
        r.m_big = data == ELFDATA2MSB;
        if (r.m_64
            && f.read(head.data() + sizeof(Elf32_Ehdr), qint64(sizeof(Elf64_Ehdr) - sizeof(Elf32_Ehdr)))
                != qint64(sizeof(Elf64_Ehdr) - sizeof(Elf32_Ehdr)))
            return std::nullopt;
        const char* h = head.constData();
        if (r.m_64) {
            r.m_shoff = r.get<8>(h + offsetof(Elf64_Ehdr, e_shoff));
            r.m_shentsize = r.get<2>(h + offsetof(Elf64_Ehdr, e_shentsize));
            r.shnum = quint32(r.get<2>(h + offsetof(Elf64_Ehdr, e_shnum)));
            r.shstrndx = quint32(r.get<2>(h + offsetof(Elf64_Ehdr, e_shstrndx)));
        } else {
            r.m_shoff = r.get<4>(h + offsetof(Elf32_Ehdr, e_shoff));
            r.m_shentsize = r.get<2>(h + offsetof(Elf32_Ehdr, e_shentsize));
            r.shnum = quint32(r.get<2>(h + offsetof(Elf32_Ehdr, e_shnum)));
            r.shstrndx = quint32(r.get<2>(h + offsetof(Elf32_Ehdr, e_shstrndx)));
        }
        const quint64 entSize = r.m_64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
        // An entry size other than this class's struct would misplace every field section() reads.
        // A zero section count, a name-table index not below the count, or a header-table offset
        // past the end of the file are refused too.
        if (r.m_shentsize != entSize || r.shnum == 0 || r.shstrndx >= r.shnum || r.m_shoff > quint64(f.size()))
            return std::nullopt;
        return r;
    }

    std::optional<Section> section(QFile& f, quint32 index) const
    {
        QByteArray raw(qsizetype(m_shentsize), '\0');
        // Entry i starts at e_shoff + i × e_shentsize; a read cut short by the end of the file
        // gives nullopt.
        if (!f.seek(qint64(m_shoff + quint64(index) * m_shentsize)) || f.read(raw.data(), raw.size()) != raw.size())
            return std::nullopt;
        const char* p = raw.constData();
        Section s;
        // sh_name and sh_type are four bytes in both classes; only offset and size widen to eight.
        if (m_64) {
            s.name = get<4>(p + offsetof(Elf64_Shdr, sh_name));
            s.type = get<4>(p + offsetof(Elf64_Shdr, sh_type));
            s.offset = get<8>(p + offsetof(Elf64_Shdr, sh_offset));
            s.size = get<8>(p + offsetof(Elf64_Shdr, sh_size));
        } else {
            s.name = get<4>(p + offsetof(Elf32_Shdr, sh_name));
            s.type = get<4>(p + offsetof(Elf32_Shdr, sh_type));
            s.offset = get<4>(p + offsetof(Elf32_Shdr, sh_offset));
            s.size = get<4>(p + offsetof(Elf32_Shdr, sh_size));
        }
        return s;
    }

    quint32 shnum = 0;
    quint32 shstrndx = 0;

private:
    // Assembles Width bytes most significant first, walking little-endian data from its last byte
    // back: bytes 34 12 read with Width 2 give 0x1234.
    template <int Width> quint64 get(const char* p) const
    {
        quint64 v = 0;
        for (int i = 0; i < Width; ++i) {
            const auto byte = quint64(uchar(p[m_big ? i : Width - 1 - i]));
            v = (v << 8) | byte;
        }
        return v;
    }

    bool m_64 = false;
    bool m_big = false;
    quint64 m_shoff = 0;
    quint64 m_shentsize = 0;
};
} // namespace

TExeInfo::TExeInfo(QObject* parent)
    : QObject(parent)
{
    load(QCoreApplication::applicationFilePath());
}

TExeInfo::TExeInfo(const QString& executable, QObject* parent)
    : QObject(parent)
{
    load(executable);
}

// Both versions come from the same parse. A missing section and unparsable bytes both leave res
// empty, which gives NoResourceText.
void TExeInfo::load(const QString& executable)
{
    std::optional<VersionResource> res;
    if (auto section = readElfSection(executable, SectionName))
        res = parseVersionResource(*section);
    m_fileVersion = fileVersionFrom(res);
    m_productVersion = fileVersionFrom(res, QStringLiteral("ProductVersion"));
}

std::optional<QString> TExeInfo::VersionResource::string(const QString& translation, const QString& name) const
{
    // Keys match exactly and case-sensitively, and the first duplicate wins: "040904E4" and
    // "FileVersion" look up "040904E4\FileVersion".
    const QString key = translation + QLatin1Char('\\') + name;
    for (const auto& [k, v] : strings)
        if (k == key)
            return v;
    return std::nullopt;
}

std::optional<TExeInfo::VersionResource> TExeInfo::parseVersionResource(const QByteArray& data)
{
    // NUL-separated "key=value" records after the magic record.
    const QList<QByteArray> records = data.split('\0');
    if (records.isEmpty() || records.first() != QByteArray(Magic))
        return std::nullopt;
    VersionResource res;
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QByteArray& rec = records[i];
        if (rec.isEmpty())
            continue;
        // Splits at the first '=', so a value may contain '='; a record with an empty key or no
        // '=' is skipped.
        const qsizetype eq = rec.indexOf('=');
        if (eq <= 0)
            continue;
        const QString key = QString::fromUtf8(rec.left(eq));
        const QString value = QString::fromUtf8(rec.mid(eq + 1));
        if (key == QLatin1String("FixedFileVersion"))
            res.fixedFileVersion = value;
        else if (key == QLatin1String("FixedProductVersion"))
            res.fixedProductVersion = value;
        else if (key == QLatin1String("Translation")) {
            // "0409 04E4": language, then code page, as four hex digits each.
            const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Takes the tokens in pairs and drops an odd last one. "409 4e4" becomes "040904E4",
            // padded and uppercased; a pair with a non-hex token or a value above 0xFFFF is
            // skipped.
            for (qsizetype p = 0; p + 1 < parts.size(); p += 2) {
                bool ok1 = false, ok2 = false;
                const uint lang = parts[p].toUInt(&ok1, 16);
                const uint cp = parts[p + 1].toUInt(&ok2, 16);
                if (ok1 && ok2 && lang <= 0xFFFF && cp <= 0xFFFF)
                    res.translations << QStringLiteral("%1%2")
                                            .arg(lang, 4, 16, QLatin1Char('0'))
                                            .arg(cp, 4, 16, QLatin1Char('0'))
                                            .toUpper();
            }
        } else if (key.startsWith(QLatin1String("StringFileInfo\\"))) {
            // "StringFileInfo\040904E4\FileVersion" is stored as "040904E4\FileVersion", the key
            // that string() builds.
            res.strings.append({key.mid(int(std::strlen("StringFileInfo\\"))), value});
        }
    }
    return res;
}

// Three outcomes: no resource gives NoResourceText, a resource without translations gives an empty
// string, and otherwise the first translation's entry is returned, or empty when it has none.
QString TExeInfo::fileVersionFrom(const std::optional<VersionResource>& res, const QString& entry)
{
    if (!res)
        return NoResourceText;
    if (res->translations.isEmpty())
        return QString();
    return res->string(res->translations.first(), entry).value_or(QString());
}

std::optional<QByteArray> TExeInfo::readElfSection(const QString& file, const QByteArray& name)
{
    // Opening a FIFO would wait for a writer.
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<ElfReader> elf = ElfReader::open(f);
    if (!elf)
        return std::nullopt;
    const qint64 fileSize = f.size();
    const std::optional<ElfReader::Section> strtab = elf->section(f, elf->shstrndx);
    // The name table is capped and must start inside the file; a table read short near the end of
    // the file just yields fewer names.
    if (!strtab || strtab->size > quint64(MaxNamesSize) || strtab->offset > quint64(fileSize)
        || !f.seek(qint64(strtab->offset)))
        return std::nullopt;
    const QByteArray names = f.read(qint64(strtab->size));
    for (quint32 i = 0; i < elf->shnum; ++i) {
        const std::optional<ElfReader::Section> sh = elf->section(f, i);
        if (!sh)
            return std::nullopt;
        // A name offset outside the table cannot name anything, so that section is skipped rather
        // than ending the search.
        if (sh->name >= quint64(names.size()))
            continue;
        const char* n = names.constData() + sh->name;
        // The name ends at its NUL or at the table's end, whichever comes first, so a missing
        // terminator cannot run past the buffer.
        const auto len = qsizetype(qstrnlen(n, size_t(names.size() - qsizetype(sh->name))));
        if (QByteArray(n, len) != name)
            continue;
        // The first section with a matching name decides the result. If it holds no file bytes, is
        // over 64 KiB or lies outside the file, the search ends with nullopt. Because offset is at
        // most the file size and size at most 64 KiB, their sum cannot overflow.
        if (sh->type == SHT_NOBITS || sh->size > quint64(MaxSectionSize) || sh->offset > quint64(fileSize)
            || sh->offset + sh->size > quint64(fileSize) || !f.seek(qint64(sh->offset)))
            return std::nullopt;
        return f.read(qint64(sh->size));
    }
    return std::nullopt;
}

QString TExeInfo::GetOperatingSystem() const
{
    // Tries the second file whenever the first gives "Unknown", which includes a first file whose
    // PRETTY_NAME is empty.
    QString name = osReleaseName(QStringLiteral("/etc/os-release"));
    if (name == QLatin1String("Unknown"))
        name = osReleaseName(QStringLiteral("/usr/lib/os-release"));
    return name;
}

namespace {

QString unknownWindows()
{
    return QStringLiteral("Unknown");
}

QString windows9xName(const TExeInfo::OsVersion& v)
{
    if (v.major != 4)
        return unknownWindows();
    switch (v.minor) {
    case 0:
        return QStringLiteral("Windows 95");
    case 10:
        // 'A' as the second character of the service-pack text, as in " A", selects 98 SE; shorter
        // or other text gives Windows 98.
        return (v.csdVersion.size() >= 2 && v.csdVersion.at(1) == QLatin1Char('A')) ? QStringLiteral("Windows 98 SE")
                                                                                    : QStringLiteral("Windows 98");
    case 90:
        return QStringLiteral("Windows ME");
    default:
        return unknownWindows();
    }
}

// Windows 6.x: the workstation and the server edition share a version number.
QString windows6Name(int minor, bool workstation)
{
    switch (minor) {
    case 0:
        return workstation ? QStringLiteral("Windows Vista") : QStringLiteral("Windows Server 2008");
    case 1:
        return workstation ? QStringLiteral("Windows 7") : QStringLiteral("Windows Server 2008R2");
    case 2:
        return workstation ? QStringLiteral("Windows 8") : QStringLiteral("Windows Server 2012");
    case 3:
        return workstation ? QStringLiteral("Windows 8.1") : QStringLiteral("Windows Server 2012R2");
    default:
        return unknownWindows();
    }
}

QString windowsNtName(const TExeInfo::OsVersion& v)
{
    // Any major version up to 4, a zero one included, counts as NT.
    if (v.major <= 4)
        return QStringLiteral("Windows NT");
    if (v.major == 5) {
        switch (v.minor) {
        case 0:
            return QStringLiteral("Windows 2000");
        case 1:
            return QStringLiteral("Windows XP");
        case 2:
            return QStringLiteral("Windows 2003");
        default:
            return unknownWindows();
        }
    }
    if (v.major == 6)
        return windows6Name(v.minor, v.productType == 1);
    return unknownWindows();
}

} // namespace

QString TExeInfo::windowsName(const OsVersion& v)
{
    // A failed query, or a platform other than 1 or 2, gives "Unknown".
    if (!v.queryOk)
        return unknownWindows();
    if (v.platformId == 1)
        return windows9xName(v);
    if (v.platformId == 2)
        return windowsNtName(v);
    return unknownWindows();
}

QString TExeInfo::osReleaseName(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("Unknown");
    // os-release is small; anything past 64 KiB is not one.
    const QByteArray data = f.read(MaxSectionSize);
    for (const QByteArray& raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        // Lines are trimmed first, so an indented key still matches; the first PRETTY_NAME line
        // wins.
        if (!line.startsWith("PRETTY_NAME="))
            continue;
        QString value = QString::fromUtf8(line.mid(int(std::strlen("PRETTY_NAME="))));
        // Strips one pair of matching quotes, then turns \" into ", so PRETTY_NAME="My OS \"2\""
        // gives My OS "2"; an empty result counts as unknown.
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
            && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\\\""), QLatin1String("\""));
        return value.isEmpty() ? QStringLiteral("Unknown") : value;
    }
    // Reached when no PRETTY_NAME line appears within the first 64 KiB.
    return QStringLiteral("Unknown");
}
