#pragma once
// The update wizard's dialog: its pages (WizardPages.cpp) and the flow between them
// (WizardFlow.cpp). TWebUpdateWizard opens it.

#include "WebUpdate.h"

#include <QCloseEvent>
#include <QDialog>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace webupdate {

class WizardDialog : public QDialog {
public:
    WizardDialog(TWebUpdate* wu, const QFont& font);

    bool restartStarted() const { return m_restart; }

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // The title-bar button ends the wizard on every page.
        e->accept();
        QDialog::closeEvent(e);
    }

private:
    enum class Step {
        Welcome,
        Checking,
        ResultExit,
        ResultGetUpdate,
        Notes,
        License,
        Components,
        Download,
        DoneRestart,
        DoneExit
    };

    QWidget* page(const char* name);
    QLabel* label(QWidget* parent, const char* name, const QString& text = {});
    void showPage(QWidget* p, Step step, const QString& button);
    void showResult(const QString& text, const QString& detail, Step step, const QString& button);
    void action();
    void onChecked(const TWebUpdate::CheckResult& r);
    void continueAfter(Step step);
    void onDownloaded(bool ok, const QString& reason);
    void restart(bool ask);
    void waitCursor(bool on);

    TWebUpdate* m_wu;
    Step m_step = Step::Welcome;
    bool m_restart = false;
    bool m_cursor = false;

    QStackedWidget* m_pages;
    QPushButton* m_action;
    QWidget* m_welcome;
    QWidget* m_result;
    QLabel* m_resultLabel;
    QLabel* m_detailLabel;
    QWidget* m_notes;
    QPlainTextEdit* m_notesText;
    QWidget* m_license;
    QPlainTextEdit* m_licenseText;
    QRadioButton* m_accept;
    QRadioButton* m_decline;
    QWidget* m_componentsPage;
    QListWidget* m_components;
    QWidget* m_download;
    QLabel* m_currentFile;
    QProgressBar* m_fileBar;
    QProgressBar* m_totalBar;
    QWidget* m_done;
    QLabel* m_doneLabel;
};

} // namespace webupdate
