// The control file's dates and times, written in the checker's configured formats.
#include "ControlFile.h"

namespace webupdate {

namespace {

// The Qt letter for a field letter of the checker's notation; null when c is no field.
QChar qtFieldLetter(QChar c, bool isTime)
{
    if (isTime) {
        if (c == u'n')
            return u'm';
        return c == u'h' || c == u's' ? c : QChar();
    }
    if (c == u'm')
        return u'M';
    return c == u'd' || c == u'y' ? c : QChar();
}

// Turns the checker's notation into Qt's. Letters other than the known ones are
// quoted so that Qt does not read them as fields.
QString toQtFormat(const QString& fmt, QChar sep, QChar sepChar, bool isTime)
{
    const QString sepText = (sep == u'\'') ? QStringLiteral("''") : QString(sep);
    QString out;
    for (qsizetype i = 0; i < fmt.size();) {
        const QChar c = fmt[i].toLower();
        qsizetype run = 1;
        while (i + run < fmt.size() && fmt[i + run].toLower() == c)
            ++run;
        const QChar field = qtFieldLetter(c, isTime);
        if (!field.isNull()) {
            out += QString(run, field);
        } else if (c == sepChar) {
            out += sepText.repeated(run);
        } else {
            for (qsizetype k = 0; k < run; ++k)
                out += u'\'' + QString(fmt[i + k]) + u'\'';
        }
        i += run;
    }
    return out;
}

} // namespace

QString DateFormats::qtDateFormat() const
{
    return toQtFormat(dateFormat, dateSeparator, u'/', false);
}
QString DateFormats::qtTimeFormat() const
{
    return toQtFormat(timeFormat, timeSeparator, u':', true);
}

std::optional<QDate> DateFormats::parseDate(const QString& text) const
{
    const QDate d = QDate::fromString(text.trimmed(), qtDateFormat());
    if (!d.isValid())
        return std::nullopt;
    return d;
}

std::optional<QTime> DateFormats::parseTime(const QString& text) const
{
    const QTime t = QTime::fromString(text.trimmed(), qtTimeFormat());
    if (!t.isValid())
        return std::nullopt;
    return t;
}

} // namespace webupdate
