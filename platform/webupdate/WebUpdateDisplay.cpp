// Display formatting: how the result page names the installed and the offered
// release. Versions as the control file and the executable write them; dates, and
// a time when the control file gives one, in the user's regional short format.
#include "WebUpdate.h"

#include <QLocale>

void TWebUpdate::describeRelease(CheckResult& r) const
{
    const QLocale locale;
    if (m_control && r.outcome == CheckOutcome::NewerByVersion) {
        r.currentText = currentVersionText();
        r.newText = m_control->versionText;
    } else if (m_control && r.outcome == CheckOutcome::NewerByDate) {
        const QDateTime cur = currentDate();
        if (cur.isValid())
            r.currentText = locale.toString(cur.date(), QLocale::ShortFormat);
        r.newText = locale.toString(*m_control->date, QLocale::ShortFormat);
        if (m_control->time)
            r.newText += u' ' + locale.toString(*m_control->time, QLocale::ShortFormat);
    }
}
