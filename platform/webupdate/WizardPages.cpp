// The update wizard's pages: welcome, result, release notes, licence, components,
// download and end pages in one modal dialog that never waits on the network.
#include "WizardDialog.h"

#include "WizardTexts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

using namespace webupdate::wizard;

namespace {

// Fills the whole 120x300 pixmap with a top-to-bottom gradient, so no uninitialised pixels remain.
// It then draws a white, nearly closed circle with an arrowhead at one end.
QPixmap sidePicture()
{
    QPixmap pm(120, 300);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, pm.height());
    g.setColorAt(0, QColor(0x1f, 0x4e, 0x9c));
    g.setColorAt(1, QColor(0x6a, 0x3d, 0x9a));
    p.fillRect(pm.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 6));
    const QRectF r(25, 95, 70, 70);
    // Qt measures these angles in sixteenths of a degree. The arc starts at 30° and sweeps 300°
    // counter-clockwise, which leaves a 60° gap on the right.
    p.drawArc(r, 30 * 16, 300 * 16);
    p.setBrush(Qt::white);
    // The tip is the arc's starting point: the centre plus radius 35 (half of 70) at 30°. The y
    // offset is negated because screen y grows downward.
    const QPointF tip(r.center().x() + 35 * 0.866, r.center().y() - 35 * 0.5);
    p.drawPolygon(QPolygonF({tip + QPointF(-12, -4), tip + QPointF(8, -10), tip + QPointF(4, 10)}));
    return pm;
}

} // namespace

namespace webupdate {

// Builds every page up front in one stacked widget and switches between them with showPage. When
// wu is null, no update signals are connected and no last failure is shown.
WizardDialog::WizardDialog(TWebUpdate* wu, const QFont& font)
    : m_wu(wu)
{
    setObjectName(QStringLiteral("WebUpdateWizardDialog"));
    setWindowTitle(QString());
    setFont(font);
    setModal(true);
    auto* top = new QHBoxLayout(this);
    auto* side = new QLabel(this);
    side->setObjectName(QStringLiteral("SidePicture"));
    side->setPixmap(sidePicture());
    top->addWidget(side);
    auto* right = new QVBoxLayout;
    top->addLayout(right, 1);
    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("Pages"));
    right->addWidget(m_pages, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_action = new QPushButton(QStringLiteral("Start"), this);
    m_action->setObjectName(QStringLiteral("ActionButton"));
    m_action->setDefault(true);
    buttons->addWidget(m_action);
    right->addLayout(buttons);

    m_welcome = page("WelcomePage");
    label(m_welcome, "WelcomeLabel", TextWelcome);
    // What the updater could not do after the last restart, told once.
    const QString lastFailure = m_wu ? m_wu->TakeLastFailure() : QString();
    // The label is hidden when there is no failure text. TakeLastFailure is called only here, once
    // per dialog.
    QLabel* last = label(m_welcome, "LastUpdateLabel", TextLastFailed + u'\n' + lastFailure);
    last->setVisible(!lastFailure.isEmpty());

    m_result = page("ResultPage");
    m_resultLabel = label(m_result, "ResultLabel");
    m_detailLabel = label(m_result, "DetailLabel");
    // A non-bold copy of the dialog font, so the detail line stays plain even when the given font
    // is bold.
    QFont detailFont = font;
    detailFont.setBold(false);
    m_detailLabel->setFont(detailFont);

    m_notes = page("NotesPage");
    label(m_notes, "NotesTitle", QStringLiteral("What's new"));
    m_notesText = textBox(m_notes, "NotesText");

    m_license = page("LicensePage");
    label(m_license, "LicenseTitle", QStringLiteral("License agreement"));
    m_licenseText = textBox(m_license, "LicenseText");
    m_accept = new QRadioButton(QStringLiteral("I accept"), m_license);
    m_accept->setObjectName(QStringLiteral("AcceptRadio"));
    m_decline = new QRadioButton(QStringLiteral("I do not accept"), m_license);
    m_decline->setObjectName(QStringLiteral("DeclineRadio"));
    // Decline starts checked, so on the licence page the action button stays disabled until the
    // user picks accept. The two radios share a parent and so exclude each other.
    m_decline->setChecked(true);
    m_license->layout()->addWidget(m_accept);
    m_license->layout()->addWidget(m_decline);
    // Only matters while the licence page is showing. showPage recomputes the enabled state
    // whenever a page is entered.
    connect(m_accept, &QRadioButton::toggled, this, [this](bool on) {
        if (m_step == Step::License)
            m_action->setEnabled(on);
    });

    m_componentsPage = page("ComponentsPage");
    label(m_componentsPage, "ComponentsTitle", QStringLiteral("Available application components"));
    m_components = new QListWidget(m_componentsPage);
    m_components->setObjectName(QStringLiteral("ComponentsList"));
    m_componentsPage->layout()->addWidget(m_components);

    m_download = page("DownloadPage");
    label(m_download, "DownloadTitle", QStringLiteral("Downloading files"));
    m_currentFile = label(m_download, "CurrentFileLabel");
    label(m_download, "CurrentFileProgressLabel", QStringLiteral("Current file progress"));
    m_fileBar = new QProgressBar(m_download);
    m_fileBar->setObjectName(QStringLiteral("CurrentFileProgress"));
    m_download->layout()->addWidget(m_fileBar);
    label(m_download, "TotalFileProgressLabel", QStringLiteral("Total file progress"));
    m_totalBar = new QProgressBar(m_download);
    m_totalBar->setObjectName(QStringLiteral("TotalFileProgress"));
    m_download->layout()->addWidget(m_totalBar);

    m_done = page("DonePage");
    m_doneLabel = label(m_done, "DoneLabel");

    // The stretch goes in last, so each page's content sits at the top. The cast relies on page()
    // having given every page a QVBoxLayout.
    for (QWidget* p : {m_welcome, m_result, m_notes, m_license, m_componentsPage, m_download, m_done})
        static_cast<QVBoxLayout*>(p->layout())->addStretch(1);

    connect(m_action, &QPushButton::clicked, this, &WizardDialog::action);
    if (m_wu) {
        connect(m_wu, &TWebUpdate::checkFinished, this, &WizardDialog::onChecked);
        connect(m_wu, &TWebUpdate::downloadFinished, this, &WizardDialog::onDownloaded);
        connect(m_wu, &TWebUpdate::fileProgress, this, [this](const QString& name, qint64 got, qint64 total) {
            m_currentFile->setText(name);
            // Percent of the current file: 300 of 1200 bytes gives 25. A total of 0 or less shows
            // 100 instead of dividing by zero, and got*100 is computed in qint64.
            m_fileBar->setValue(total > 0 ? int(got * 100 / total) : 100);
        });
        connect(m_wu, &TWebUpdate::totalProgress, this,
            [this](qint64 got, qint64 total) { m_totalBar->setValue(total > 0 ? int(got * 100 / total) : 100); });
    }
    // Closing the dialog by any route restores the wait cursor, so an override is never left set.
    connect(this, &QDialog::finished, this, [this] { waitCursor(false); });
    resize(600, 340);
    // Comes after m_accept is created, because showPage reads it.
    showPage(Step::Welcome);
}

// Creates a named page with a vertical layout and appends it to the stack; stack indexes follow
// creation order.
QWidget* WizardDialog::page(const char* name)
{
    auto* p = new QWidget(m_pages);
    p->setObjectName(QLatin1String(name));
    new QVBoxLayout(p);
    m_pages->addWidget(p);
    return p;
}

// Labels are word-wrapped plain text, so markup-like characters in messages show literally.
QLabel* WizardDialog::label(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    parent->layout()->addWidget(l);
    return l;
}

// The release notes and the licence: read-only plain text.
QPlainTextEdit* WizardDialog::textBox(QWidget* parent, const char* name)
{
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setReadOnly(true);
    parent->layout()->addWidget(box);
    return box;
}

// stepRow gives each step a member pointer to its page and its button text; this->*row.page picks
// that page. The action button is enabled on every step except the licence, where it follows the
// accept radio.
void WizardDialog::showPage(Step step)
{
    const StepRow& row = stepRow(step);
    m_step = step;
    m_pages->setCurrentWidget(this->*row.page);
    m_action->setText(QLatin1String(row.button));
    m_action->setEnabled(step != Step::License || m_accept->isChecked());
    m_action->setFocus();
}

void WizardDialog::showResult(const QString& text, const QString& detail, Step step)
{
    m_resultLabel->setText(text);
    m_detailLabel->setText(detail);
    // Without detail text the second label is hidden, so no empty line is left.
    m_detailLabel->setVisible(!detail.isEmpty());
    showPage(step);
}

// Override cursors stack in QApplication. m_cursor keeps at most one push outstanding, so repeated
// calls with the same value neither push twice nor pop a cursor someone else set.
void WizardDialog::waitCursor(bool on)
{
    if (on == m_cursor)
        return;
    m_cursor = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

} // namespace webupdate
