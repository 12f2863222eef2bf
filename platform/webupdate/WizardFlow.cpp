// The update wizard's flow: what the action button does on each page, and which page
// follows the check, each page and the download.
#include "WizardDialog.h"

#include "MessageBoxes.h"
#include "WizardTexts.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

using namespace webupdate::wizard;

namespace webupdate {

void WizardDialog::action()
{
    switch (m_step) {
    case Step::Welcome:
        if (!m_wu) {
            done(QDialog::Rejected);
            return;
        }
        m_step = Step::Checking;
        m_action->setEnabled(false);
        waitCursor(true);
        m_wu->StartCheck();
        return;
    case Step::Checking:
        return;
    case Step::ResultExit:
    case Step::DoneExit:
        done(QDialog::Accepted);
        return;
    case Step::ResultGetUpdate:
    case Step::Notes:
    case Step::License:
    case Step::Components:
        continueAfter(m_step);
        return;
    case Step::Download:
        // Cancel ends the wizard; closing aborts the transfer and drops what came.
        done(QDialog::Rejected);
        return;
    case Step::DoneRestart:
        restart(true);
        return;
    }
}

void WizardDialog::onChecked(const TWebUpdate::CheckResult& r)
{
    waitCursor(false);
    using O = TWebUpdate::CheckOutcome;
    switch (r.outcome) {
    case O::NoConnection:
        done(QDialog::Rejected);
        return;
    case O::Failed:
        showResult(TextNoConnect, r.reason, Step::ResultExit, QStringLiteral("Exit"));
        return;
    case O::Refused:
        showResult(r.reason, {}, Step::ResultExit, QStringLiteral("Exit"));
        return;
    case O::NotNewer:
        showResult(TextNoNewVersion, {}, Step::ResultExit, QStringLiteral("Exit"));
        return;
    case O::NewerByDate:
    case O::NewerByVersion: {
        QString text = QStringLiteral("New version found :\n");
        if (!r.currentText.isEmpty())
            text += QStringLiteral("Current version : ") + r.currentText + u'\n';
        text += QStringLiteral("New version : ") + r.newText + QStringLiteral("\n\n");
        if (const auto* c = m_wu->Control())
            text += c->description;
        showResult(text, {}, Step::ResultGetUpdate, QStringLiteral("Get update"));
        return;
    }
    case O::NewerOther:
        showResult(TextNewVersionAvailable, {}, Step::ResultGetUpdate, QStringLiteral("Get update"));
        return;
    }
}

void WizardDialog::continueAfter(Step step)
{
    const webupdate::ControlFile* c = m_wu->Control();
    if (!c) {
        done(QDialog::Rejected);
        return;
    }
    QString why;
    // An installed package is the package manager's: the check still tells what is new.
    if (step == Step::ResultGetUpdate && m_wu->PackageManaged({}, &why)) {
        showResult(TextPackageManaged, why, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    if (step == Step::ResultGetUpdate && !m_wu->Verified() && !m_wu->CheckInstallable({}, &why)) {
        showResult(why, {}, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    if (step == Step::ResultGetUpdate && c->releaseNotes) {
        m_notesText->setPlainText(*c->releaseNotes);
        showPage(m_notes, Step::Notes, QStringLiteral("Next"));
        return;
    }
    if ((step == Step::ResultGetUpdate || step == Step::Notes) && c->license) {
        m_licenseText->setPlainText(*c->license);
        showPage(m_license, Step::License, QStringLiteral("Next"));
        return;
    }
    if (step == Step::License && !m_accept->isChecked())
        return;
    if (step != Step::Components && !c->components.isEmpty()) {
        m_components->clear();
        for (const webupdate::Component& comp : c->components) {
            auto* item = new QListWidgetItem(comp.caption, m_components);
            item->setData(Qt::UserRole, comp.id);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
        showPage(m_componentsPage, Step::Components, QStringLiteral("Next"));
        return;
    }
    QStringList chosen;
    for (int i = 0; i < m_components->count(); ++i)
        if (m_components->item(i)->checkState() == Qt::Checked)
            chosen << m_components->item(i)->data(Qt::UserRole).toString();
    const QList<webupdate::FileEntry> files = m_wu->FilesFor(chosen);
    if (files.isEmpty()) {
        vcl::MessageBoxes::show(vcl::MsgType::Information, TextNoFiles);
        done(QDialog::Accepted);
        return;
    }
    // Found out now, not after the whole download.
    if (!m_wu->CheckInstallable(files, &why)) {
        showResult(TextInstallFailed, why, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    m_fileBar->setValue(0);
    m_totalBar->setValue(0);
    m_currentFile->clear();
    showPage(m_download, Step::Download, QStringLiteral("Cancel"));
    m_wu->StartDownload(files);
}

void WizardDialog::onDownloaded(bool ok, const QString& reason)
{
    if (m_step != Step::Download)
        return;
    if (!ok) {
        showResult(TextFailedDownload, reason, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    if (m_wu->NeedsRestart()) {
        if (m_wu->Control() && m_wu->Control()->silentRestart) {
            restart(false);
            return;
        }
        m_doneLabel->setText(TextCompleted + u'\n' + TextPressRestart);
        showPage(m_done, Step::DoneRestart, QStringLiteral("Restart"));
        return;
    }
    QString err;
    if (!m_wu->InstallNow(&err)) {
        showResult(TextInstallFailed, err, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    m_doneLabel->setText(TextCompleted);
    showPage(m_done, Step::DoneExit, QStringLiteral("Exit"));
}

void WizardDialog::restart(bool ask)
{
    if (ask
        && vcl::MessageBoxes::show(vcl::MsgType::Confirmation, TextShutdown, {vcl::MsgButton::Yes, vcl::MsgButton::No})
            != vcl::MsgButton::Yes)
        return;
    QString err;
    if (!m_wu->Restart(&err)) {
        showResult(TextInstallFailed, err, Step::ResultExit, QStringLiteral("Exit"));
        return;
    }
    m_restart = true;
    done(QDialog::Accepted);
}

} // namespace webupdate
