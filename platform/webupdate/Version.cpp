// Release versions: dotted numbers compared segment by segment.
#include "ControlFile.h"

namespace webupdate {

// Trims the text, then accepts only 1 to 8 dot-separated segments of 1 to 9 ASCII digits, at most
// 64 characters in all: "1.02" gives parts 1 and 2, while "1..2", "1.a" and "-1" give nullopt.
// Nine digits stay below the quint32 limit.
std::optional<Version> Version::parse(QStringView text)
{
    const QStringView t = text.trimmed();
    if (t.isEmpty() || t.size() > 64)
        return std::nullopt;
    Version v;
    for (QStringView part : t.split(u'.')) {
        if (part.isEmpty() || part.size() > 9 || v.m_parts.size() >= 8)
            return std::nullopt;
        for (QChar c : part)
            if (c < u'0' || c > u'9')
                return std::nullopt;
        v.m_parts.append(part.toUInt());
    }
    return v;
}

// Missing trailing segments count as zero, so "1.2" equals "1.2.0". Segments compare as numbers,
// so "1.10" is newer than "1.9".
int Version::compare(const Version& other) const
{
    const qsizetype n = std::max(m_parts.size(), other.m_parts.size());
    for (qsizetype i = 0; i < n; ++i) {
        const quint32 a = i < m_parts.size() ? m_parts[i] : 0;
        const quint32 b = i < other.m_parts.size() ? other.m_parts[i] : 0;
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

// Leading zeros are not kept: "01.2" is written back as "1.2".
QString Version::toString() const
{
    QStringList s;
    for (quint32 p : m_parts)
        s << QString::number(p);
    return s.join(u'.');
}

} // namespace webupdate
