// TWebUpdateWizard: opens the update wizard's dialog (WizardDialog.h) as a modal
// dialog and ends the check when it closes.
#include "WebUpdate.h"

#include "WizardDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>

using webupdate::WizardDialog;

TWebUpdateWizard::TWebUpdateWizard(QObject* parent)
    : QObject(parent)
{
}

TWebUpdateWizard::~TWebUpdateWizard()
{
    delete m_dialog;
}

// A second call returns the dialog already open, but InitPath still changes the current folder.
QDialog* TWebUpdateWizard::Open(bool InitPath)
{
    if (InitPath)
        QDir::setCurrent(QCoreApplication::applicationDirPath());
    if (m_dialog)
        return m_dialog;
    auto* d = new WizardDialog(WebUpdate, Font);
    m_dialog = d;
    // restartStarted is read before the dialog is scheduled for deletion; closed() is emitted
    // before Terminate, so Execute's loop quits first.
    connect(d, &QDialog::finished, this, [this, d] {
        const bool restart = d->restartStarted();
        if (WebUpdate)
            WebUpdate->Abort();
        d->deleteLater();
        m_dialog = nullptr;
        emit closed();
        if (restart && WebUpdate && WebUpdate->Terminate)
            WebUpdate->Terminate();
    });
    if (const QScreen* s = QGuiApplication::primaryScreen())
        d->move(s->availableGeometry().center() - d->rect().center());
    d->setWindowModality(Qt::ApplicationModal);
    // Shown modelessly with application modality; Execute supplies the blocking loop.
    d->QDialog::show();
    return d;
}

void TWebUpdateWizard::Execute(bool InitPath)
{
    QDialog* d = Open(InitPath);
    if (!d)
        return;
    QEventLoop loop;
    connect(this, &TWebUpdateWizard::closed, &loop, &QEventLoop::quit);
    // A dialog already closed before the loop starts leaves nothing to wait for, and the loop
    // would never be quit.
    if (m_dialog)
        loop.exec(QEventLoop::DialogExec);
}
