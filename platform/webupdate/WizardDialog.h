#pragma once
// The update wizard's dialog: its pages (WizardPages.cpp) and the flow between them
// (WizardFlow.cpp). TWebUpdateWizard opens it.

#include "WebUpdate.h"

#include <QCloseEvent>
#include <QDialog>

#include <span>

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

    // One row of the state table: the page a step shows, the action button's text
    // there and what the button does (nullptr: nothing, while the check runs).
    struct StepRow {
        Step step;
        QWidget* WizardDialog::*page;
        const char* button;
        void (WizardDialog::*onAction)();
    };
    // A page that "Get update" leads through, shown only when the control file asks for it.
    struct OptionalPage {
        Step step;
        bool (*wanted)(const ControlFile& c);
        void (WizardDialog::*fill)(const ControlFile& c);
    };
    // A condition for leaving a page; one that does not hold has shown why (or stays).
    struct Gate {
        Step from;
        bool (WizardDialog::*passes)();
    };
    static std::span<const StepRow> steps();
    static std::span<const OptionalPage> forwardPages();
    static std::span<const Gate> gates();
    static const StepRow& stepRow(Step step);

    QWidget* page(const char* name);
    QLabel* label(QWidget* parent, const char* name, const QString& text = {});
    QPlainTextEdit* textBox(QWidget* parent, const char* name);
    void showPage(Step step);
    void showResult(const QString& text, const QString& detail, Step step);
    void action();
    void startCheck();
    void finish();
    void cancel();
    void forward();
    void askRestart();
    void onChecked(const TWebUpdate::CheckResult& r);
    void continueAfter(Step step);
    bool notPackageManaged();
    bool verified();
    bool licenseAccepted();
    void fillNotes(const ControlFile& c);
    void fillLicense(const ControlFile& c);
    void fillComponents(const ControlFile& c);
    void startDownload();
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
