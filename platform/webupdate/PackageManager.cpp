/*
 * Tells whether dpkg owns any of the given paths by searching each *.list file in the info folder,
 * in name order, for a newline-bounded line equal to one spelling of a path. addSpellings builds
 * those lines first. dpkgOwner then scans lists until the first match, and reports Unknown as soon
 * as a count or size bound is passed or a list cannot be opened.
 */
#include "PackageManager.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace webupdate {

namespace {
// Far above a full desktop's database (a few thousand lists, tens of MB).
constexpr int MaxLists = 50000;
// Bound on the total bytes across all lists, 512 MiB.
constexpr qint64 MaxListBytes = 512LL * 1024 * 1024;
constexpr qint64 MaxOneList = 64LL * 1024 * 1024;

// The spellings a list may hold for path.
void addSpellings(const QString& path, QByteArrayList* out)
{
    const QFileInfo fi(path);
    // The cleaned absolute path always; the canonical path only when canonicalFilePath finds the
    // file, since it returns empty otherwise.
    QStringList names {QDir::cleanPath(fi.absoluteFilePath())};
    const QString canonical = fi.canonicalFilePath();
    if (!canonical.isEmpty())
        names << canonical;
    // With /usr merged, a package's /bin/x is found as /usr/bin/x.
    for (const QString& n : QStringList(names))
        if (n.startsWith(u"/usr/") && n.indexOf(u'/', 5) > 0)
            names << n.mid(4);
    // Each spelling is wrapped in newlines so that only whole lines match. /usr/bin/x also yields
    // /bin/x, while /usr/lib yields no extra spelling, because no slash follows position 5.
    // Duplicates are kept once.
    for (const QString& n : names) {
        const QByteArray line = '\n' + QFile::encodeName(n) + '\n';
        if (!out->contains(line))
            out->append(line);
    }
}
} // namespace

PackageOwner dpkgOwner(const QStringList& paths, const QString& infoDir)
{
    PackageOwner result;
    const QDir dir(infoDir);
    if (paths.isEmpty() || !dir.exists())
        return result;
    QByteArrayList lines;
    for (const QString& p : paths)
        addSpellings(p, &lines);

    const QStringList lists = dir.entryList({QStringLiteral("*.list")}, QDir::Files | QDir::Readable, QDir::Name);
    // Checked before any list is read, so an oversized database is refused at once.
    if (lists.size() > MaxLists) {
        result.state = PackageOwner::State::Unknown;
        result.reason = QStringLiteral("%1 holds more than %2 file lists").arg(infoDir).arg(MaxLists);
        return result;
    }
    qint64 total = 0;
    for (const QString& name : lists) {
        QFile f(dir.filePath(name));
        const qint64 size = f.size();
        // Sizes are added before the check, so the list that would push the total past the cap is
        // refused without being read.
        total += size;
        if (size > MaxOneList || total > MaxListBytes || !f.open(QIODevice::ReadOnly)) {
            result.state = PackageOwner::State::Unknown;
            result.reason = QStringLiteral("%1 cannot be read within bounds").arg(f.fileName());
            return result;
        }
        // A leading newline lets the first line match like the others.
        const QByteArray text = '\n' + f.read(MaxOneList) + '\n';
        for (const QByteArray& line : std::as_const(lines)) {
            if (!text.contains(line))
                continue;
            result.state = PackageOwner::State::Owned;
            // "<package>[:<arch>].list"
            result.package = name.chopped(5).section(u':', 0, 0);
            // Strips the wrapping newlines to report the spelling that matched.
            result.path = QFile::decodeName(line.mid(1).chopped(1));
            return result;
        }
    }
    // No list matched, so the state stays NotOwned.
    return result;
}

} // namespace webupdate
