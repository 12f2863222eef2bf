// Which file names an update may install, where they land under the program's
// folder, and the SHA-256 of what is installed there now.
#include "ControlFile.h"

#include "Signing.h"

#include <QFile>
#include <QFileInfo>

namespace webupdate {

bool isSafeRelativePath(const QString& path)
{
    if (path.isEmpty() || path.size() > 1024)
        return false;
    if (path.startsWith(u'/') || path.contains(u'\\'))
        return false;
    if (path.size() >= 2 && path[1] == u':') // drive letter
        return false;
    for (QChar c : path)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    for (QStringView seg : QStringView(path).split(u'/')) {
        if (seg.isEmpty() || seg == u"." || seg == u".." || seg.size() > 255)
            return false;
    }
    return true;
}

QString resolveInside(const QString& root, const QString& relativePath)
{
    if (!isSafeRelativePath(relativePath))
        return {};
    const QString canonRoot = QFileInfo(root).canonicalFilePath();
    if (canonRoot.isEmpty())
        return {};
    QString target = canonRoot + u'/' + relativePath;
    // The deepest folder on the way that exists must still be inside root.
    QString dir = QFileInfo(target).path();
    while (!QFileInfo::exists(dir) && dir.size() > canonRoot.size())
        dir = QFileInfo(dir).path();
    const QString canonDir = QFileInfo(dir).canonicalFilePath();
    if (canonDir != canonRoot && !canonDir.startsWith(canonRoot + u'/'))
        return {};
    // A target that is itself a link is replaced, not followed, by the rename.
    return target;
}

QByteArray sha256OfFile(const QString& path, qint64* size)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    Sha256 h;
    qint64 total = 0;
    QByteArray buf(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), buf.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        h.addData(buf.constData(), n);
        total += n;
    }
    if (size)
        *size = total;
    return h.result();
}

} // namespace webupdate
