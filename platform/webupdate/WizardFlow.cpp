// The update wizard's flow as tables: each page with its action button (steps()),
// the pages "Get update" leads through when the control file asks for them
// (forwardPages()), and the conditions for leaving a page (gates()).
//
//   Welcome --Start--> Checking --check finished--> ResultExit | ResultGetUpdate
//   ResultGetUpdate --Get update--> [gates] --> Notes? -> License? -> Components? -> Download
//   Download --done--> DoneRestart | DoneExit | ResultExit (failed)
//   DoneRestart --Restart, Yes--> closes for the updater
#include "WizardDialog.h"

#include "MessageBoxes.h"
#include "WebUpdateTexts.h"
#include "WizardTexts.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

using namespace webupdate::wizard;

namespace webupdate {

std::span<const WizardDialog::StepRow> WizardDialog::steps()
{
    // stepRow expects a row for every Step. Checking reuses the welcome page with no action, so
    // the button does nothing while the check runs.
    static const StepRow table[] = {
        {Step::Welcome, &WizardDialog::m_welcome, "Start", &WizardDialog::startCheck},
        {Step::Checking, &WizardDialog::m_welcome, "Start", nullptr},
        {Step::ResultExit, &WizardDialog::m_result, "Exit", &WizardDialog::finish},
        {Step::ResultGetUpdate, &WizardDialog::m_result, "Get update", &WizardDialog::forward},
        {Step::Notes, &WizardDialog::m_notes, "Next", &WizardDialog::forward},
        {Step::License, &WizardDialog::m_license, "Next", &WizardDialog::forward},
        {Step::Components, &WizardDialog::m_componentsPage, "Next", &WizardDialog::forward},
        // Cancel ends the wizard; closing aborts the transfer and drops what came.
        {Step::Download, &WizardDialog::m_download, "Cancel", &WizardDialog::cancel},
        {Step::DoneRestart, &WizardDialog::m_done, "Restart", &WizardDialog::askRestart},
        {Step::DoneExit, &WizardDialog::m_done, "Exit", &WizardDialog::finish},
    };
    return table;
}

std::span<const WizardDialog::OptionalPage> WizardDialog::forwardPages()
{
    // The order here is the order in which forward() shows the pages.
    static const OptionalPage table[] = {
        {Step::Notes, [](const ControlFile& c) { return c.releaseNotes.has_value(); }, &WizardDialog::fillNotes},
        {Step::License, [](const ControlFile& c) { return c.license.has_value(); }, &WizardDialog::fillLicense},
        {Step::Components, [](const ControlFile& c) { return !c.components.isEmpty(); }, &WizardDialog::fillComponents},
    };
    return table;
}

std::span<const WizardDialog::Gate> WizardDialog::gates()
{
    // Gates for the same step run in table order: the package check comes before the
    // verified-build check.
    static const Gate table[] = {
        {Step::ResultGetUpdate, &WizardDialog::notPackageManaged},
        {Step::ResultGetUpdate, &WizardDialog::verified},
        {Step::License, &WizardDialog::licenseAccepted},
    };
    return table;
}

const WizardDialog::StepRow& WizardDialog::stepRow(Step step)
{
    const auto table = steps();
    // The result is dereferenced without an end test, which is why every Step needs a row.
    return *std::find_if(table.begin(), table.end(), [step](const StepRow& r) { return r.step == step; });
}

void WizardDialog::action()
{
    // Runs the current step's action; the null action of Checking is skipped.
    if (const auto onAction = stepRow(m_step).onAction)
        (this->*onAction)();
}

void WizardDialog::startCheck()
{
    // Without a checker the wizard closes as rejected.
    if (!m_wu) {
        done(QDialog::Rejected);
        return;
    }
    m_step = Step::Checking;
    m_action->setEnabled(false);
    waitCursor(true);
    // The result comes back through onChecked, which clears the wait cursor.
    m_wu->StartCheck();
}

void WizardDialog::finish()
{
    done(QDialog::Accepted);
}

void WizardDialog::cancel()
{
    done(QDialog::Rejected);
}

void WizardDialog::forward()
{
    continueAfter(m_step);
}

void WizardDialog::askRestart()
{
    restart(true);
}

void WizardDialog::onChecked(const TWebUpdate::CheckResult& r)
{
    waitCursor(false);
    using O = TWebUpdate::CheckOutcome;
    switch (r.outcome) {
    // No connection closes the wizard silently; Failed shows the generic no-connection text with
    // the reason as detail, and Refused shows the reason itself.
    case O::NoConnection:
        done(QDialog::Rejected);
        return;
    case O::Failed:
        showResult(TextNoConnect, r.reason, Step::ResultExit);
        return;
    case O::Refused:
        showResult(r.reason, {}, Step::ResultExit);
        return;
    case O::NotNewer:
        showResult(TextNoNewVersion, {}, Step::ResultExit);
        return;
    case O::NewerByDate:
    case O::NewerByVersion: {
        QString text = QStringLiteral("New version found :\n");
        // The current-version line appears only when the check reported one.
        if (!r.currentText.isEmpty())
            text += QStringLiteral("Current version : ") + r.currentText + u'\n';
        text += QStringLiteral("New version : ") + r.newText + QStringLiteral("\n\n");
        if (const auto* c = m_wu->Control())
            text += c->description;
        showResult(text, {}, Step::ResultGetUpdate);
        return;
    }
    case O::NewerOther:
        showResult(TextNewVersionAvailable, {}, Step::ResultGetUpdate);
        return;
    }
}

void WizardDialog::continueAfter(Step step)
{
    const ControlFile* c = m_wu->Control();
    // Without a control file there is nothing to lead through, so the wizard closes.
    if (!c) {
        done(QDialog::Rejected);
        return;
    }
    // A failing gate has already shown its result page, or stays where it is.
    for (const Gate& gate : gates())
        if (gate.from == step && !(this->*gate.passes)())
            return;
    // The optional pages after this one, in their order.
    const auto pages = forwardPages();
    auto next = std::find_if(pages.begin(), pages.end(), [step](const OptionalPage& p) { return p.step == step; });
    // A step that is not an optional page, such as ResultGetUpdate, starts from the first one.
    // Example: a control file with a license but no notes or components shows License; leaving
    // License finds no wanted page and downloads.
    next = next == pages.end() ? pages.begin() : next + 1;
    for (; next != pages.end(); ++next) {
        if (next->wanted(*c)) {
            (this->*next->fill)(*c);
            showPage(next->step);
            return;
        }
    }
    startDownload();
}

bool WizardDialog::notPackageManaged()
{
    // An installed package is the package manager's: the check still tells what is new.
    QString why;
    // An empty list checks only the running program.
    if (!m_wu->PackageManaged({}, &why))
        return true;
    showResult(TextPackageManaged, why, Step::ResultExit);
    return false;
}

bool WizardDialog::verified()
{
    if (m_wu->Verified())
        return true;
    showResult(UnverifiedBuildText, {}, Step::ResultExit);
    return false;
}

bool WizardDialog::licenseAccepted()
{
    // A declined license keeps the wizard on the License page without a message.
    return m_accept->isChecked();
}

void WizardDialog::fillNotes(const ControlFile& c)
{
    m_notesText->setPlainText(*c.releaseNotes);
}

void WizardDialog::fillLicense(const ControlFile& c)
{
    m_licenseText->setPlainText(*c.license);
}

void WizardDialog::fillComponents(const ControlFile& c)
{
    m_components->clear();
    for (const Component& comp : c.components) {
        auto* item = new QListWidgetItem(comp.caption, m_components);
        // The component's id travels in UserRole for startDownload, and every component starts
        // checked.
        item->setData(Qt::UserRole, comp.id);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
}

void WizardDialog::startDownload()
{
    QStringList chosen;
    // The ids of the checked rows are what FilesFor receives.
    for (int i = 0; i < m_components->count(); ++i)
        if (m_components->item(i)->checkState() == Qt::Checked)
            chosen << m_components->item(i)->data(Qt::UserRole).toString();
    const QList<FileEntry> files = m_wu->FilesFor(chosen);
    // Nothing to fetch for this choice: the wizard informs the user and ends as accepted.
    if (files.isEmpty()) {
        vcl::MessageBoxes::show(vcl::MsgType::Information, TextNoFiles);
        done(QDialog::Accepted);
        return;
    }
    // Found out now, not after the whole download.
    QString why;
    if (!m_wu->CheckInstallable(files, &why)) {
        showResult(TextInstallFailed, why, Step::ResultExit);
        return;
    }
    m_fileBar->setValue(0);
    m_totalBar->setValue(0);
    m_currentFile->clear();
    showPage(Step::Download);
    m_wu->StartDownload(files);
}

void WizardDialog::onDownloaded(bool ok, const QString& reason)
{
    // A result that arrives once the wizard has left the Download step is ignored.
    if (m_step != Step::Download)
        return;
    if (!ok) {
        showResult(TextFailedDownload, reason, Step::ResultExit);
        return;
    }
    if (m_wu->NeedsRestart()) {
        // A control file that asks for a silent restart skips both the question and the Done page.
        if (m_wu->Control() && m_wu->Control()->silentRestart) {
            restart(false);
            return;
        }
        m_doneLabel->setText(TextCompleted + u'\n' + TextPressRestart);
        showPage(Step::DoneRestart);
        return;
    }
    QString err;
    // With no restart needed, the files are installed in place right away.
    if (!m_wu->InstallNow(&err)) {
        showResult(TextInstallFailed, err, Step::ResultExit);
        return;
    }
    m_doneLabel->setText(TextCompleted);
    showPage(Step::DoneExit);
}

void WizardDialog::restart(bool ask)
{
    // Answering No leaves the wizard on the DoneRestart page so it can be asked again.
    if (ask
        && vcl::MessageBoxes::show(vcl::MsgType::Confirmation, TextShutdown, {vcl::MsgButton::Yes, vcl::MsgButton::No})
            != vcl::MsgButton::Yes)
        return;
    QString err;
    if (!m_wu->Restart(&err)) {
        showResult(TextInstallFailed, err, Step::ResultExit);
        return;
    }
    // m_restart tells TWebUpdateWizard to call Terminate once the dialog has closed.
    m_restart = true;
    done(QDialog::Accepted);
}

} // namespace webupdate
