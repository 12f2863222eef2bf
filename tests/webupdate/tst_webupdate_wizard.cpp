// The update wizard against a real HTTP server on loopback: every page, the
// failures, closing on each page, which keys are trusted, what is refused before
// any download, and a restart through the real updater (built with the test key),
// including a failed install told at the next start.
#include "HttpTestServer.h"
#include "MessageBoxSpy.h"
#include "UpdateSettings.h"
#include "UpdateTestSupport.h"
#include "WebUpdate.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace updatetest;

namespace {
// The two program versions differ only in the digit they write to started.txt beside themselves,
// so reading that file tells which version last ran: "1\n" for the old, "2\n" for the new.
const QByteArray ProgramV1 = "#!/bin/sh\necho 1 > \"$(dirname \"$0\")/started.txt\"\n";
const QByteArray ProgramV2 = "#!/bin/sh\necho 2 > \"$(dirname \"$0\")/started.txt\"\n";
const QString ProgramName = QStringLiteral("sarnavel-testprog");
// The wizard's text for both a failed connection and a missing control file; the embedded newline
// is part of the exact comparison in checkResults and hungServerFailsInTime.
const QString NoConnectText = QStringLiteral("Could not connect to update server or\nNo update found on server ...");
// The file name the wizard expects the updater under in the program's folder; init copies the
// built updater there and refusedBeforeDownload replaces or removes it.
const QString UpdaterName = QStringLiteral("sarnavel-updater");

// A second signer: the publisher's key of a build configured with one.
const QByteArray& publisherPem()
{
    // Held in a function-local static so every row of a run signs with, and accepts, one and the
    // same key pair; a fresh key on each call would never match the public key derived from an
    // earlier one.
    static const QByteArray pem = webupdate::generatePrivateKeyPem();
    return pem;
}

// Returns the marker "<missing>" instead of an empty array when the file cannot be opened, so an
// absent file and an empty file compare differently.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

// Each private slot is one test; QTest calls init before and cleanup after every slot and every
// data row, so each row starts with a fresh server, fresh folders, a fresh checker and wizard, and
// the test key as the only accepted key.
class TestWebUpdateWizard : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void layoutSettings();
    void welcomePage();
    void noConnectionClosesSilently();
    void checkResults_data();
    void checkResults();
    void requestIsPlainAndUncached();
    void hungServerFailsInTime();
    void pagesNotesLicenseComponents();
    void noFilesFound();
    void downloadRefused_data();
    void downloadRefused();
    void closeOnEveryPage_data();
    void closeOnEveryPage();
    void trustedKeys_data();
    void trustedKeys();
    void refusedBeforeDownload_data();
    void refusedBeforeDownload();
    void packageManagedInstallDeclines_data();
    void packageManagedInstallDeclines();
    void restartReplacesProgram_data();
    void restartReplacesProgram();
    void lastFailureToldOnce();
    void strangersFilesInSharedFolder_data();
    void strangersFilesInSharedFolder();
    void unusableTmpdirFallsBackToTmp_data();
    void unusableTmpdirFallsBackToTmp();
    void fullDiskSaysSo_data();
    void fullDiskSaysSo();
    void refusedRedirectSaysWhereTo_data();
    void refusedRedirectSaysWhereTo();
    void executeSetsCurrentDirEvenWhenClosedAtOnce();

private:
    // Returns "<closed>" when the wizard has no dialog, so QTRY_COMPARE on the page keeps polling
    // instead of dereferencing a null dialog.
    QString page() const;
    QString actionText() const;
    QString resultText() const;
    // Fails the test if the action button is disabled, then clicks it as a user would; pages
    // advance only through this button.
    void click();
    // Opens the wizard without blocking, checks that it begins on the welcome page, and presses
    // Start; the check against the server begins from here.
    void start();
    QString newerControl(
        const QString& extra = {}, const QString& update = QStringLiteral("Rule=version\nVersion=1.2.0.0\n"));
    QString appFile(const QString& name) const { return m_app->filePath(name); }
    // True while a stage folder of the update is still in the temporary folder.
    bool stageLeft() const;
    // What is left in the temporary folder.
    QStringList tempLeftovers() const
    {
        return QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    // dpkg's record that package installed the files.
    void dpkgList(const QString& package, const QStringList& files);

    // The fixtures are held by unique_ptr so init can build them anew for each row and cleanup can
    // free them in a chosen order.
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_tmp, m_docs, m_app, m_dpkg;
    std::unique_ptr<TWebUpdate> m_wu;
    std::unique_ptr<TWebUpdateWizard> m_wiz;
    std::unique_ptr<vcl::MessageBoxSpy> m_spy;
    // Read by the ConnectionProbe lambda on every call, so a test changes what the checker sees of
    // the network by assigning this field.
    TWebUpdate::NetState m_net = TWebUpdate::NetState::Up;
    // Counts calls to the checker's Terminate hook; a real restart would end the process, here it
    // only increments.
    int m_terminated = 0;
};

// Builds the environment each test starts from: the old program and the updater in a fresh program
// folder, empty temporary, documents and dpkg folders, and a checker pointed at the loopback
// server.
void TestWebUpdateWizard::init()
{
    m_server = std::make_unique<HttpTestServer>();
    m_tmp = std::make_unique<QTemporaryDir>();
    m_docs = std::make_unique<QTemporaryDir>();
    m_app = std::make_unique<QTemporaryDir>();
    m_dpkg = std::make_unique<QTemporaryDir>();
    {
        QFile f(appFile(ProgramName));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ProgramV1);
    }
    // The program must be executable for the updater to start it after an update; otherwise
    // started.txt would never appear.
    QFile::setPermissions(appFile(ProgramName), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Installed with the program, as the wizard expects it.
    QVERIFY(QFile::copy(QStringLiteral(SARNAVEL_UPDATER_PATH), appFile(UpdaterName)));
    // Only the test key is accepted by default; trustedKeys replaces this list per row.
    updatetest::setTrustedKeys({QByteArray::fromHex(TestPublicKeyHex)});
    m_wu = std::make_unique<TWebUpdate>();
    m_wiz = std::make_unique<TWebUpdateWizard>();
    // The shipped configuration is applied first and then overridden field by field, so every
    // address and folder below points at the test's own server and temporary folders.
    update::configureWebUpdate(m_wu.get());
    update::configureWizard(m_wiz.get(), m_wu.get());
    m_wu->URL = m_server->url(ControlPath);
    m_wu->TempPath = m_tmp->path();
    m_wu->DocumentsPath = m_docs->path();
    m_wu->ApplicationPath = appFile(ProgramName);
    m_wu->DpkgInfoDir = m_dpkg->path();
    m_wu->CurrentVersion = QStringLiteral("1.0.0.0");
    // The date-rule rows compare against this fixed moment, 10 June 2026 at 12:00, not against the
    // clock.
    m_wu->CurrentDate = QDateTime(QDate(2026, 6, 10), QTime(12, 0));
    // Three seconds bounds a request to the loopback server; tests that expect a timeout lower it
    // to 1500.
    m_wu->Timeout = 3000;
    m_net = TWebUpdate::NetState::Up;
    // The probe is asked before any request; returning Down makes the wizard close without
    // contacting the server (see noConnectionClosesSilently).
    m_wu->ConnectionProbe = [this] { return m_net; };
    m_terminated = 0;
    // Replaces ending the process, so a restart in a test only counts and the test keeps running.
    m_wu->Terminate = [this] { ++m_terminated; };
    m_spy = std::make_unique<vcl::MessageBoxSpy>();
}

// The wizard is freed before the checker it refers to, and the server last, after nothing can send
// it requests; the folders are left for init to replace.
void TestWebUpdateWizard::cleanup()
{
    m_wiz.reset();
    m_wu.reset();
    m_spy.reset();
    m_server.reset();
}

QString TestWebUpdateWizard::page() const
{
    QDialog* d = m_wiz->Dialog();
    if (!d)
        return QStringLiteral("<closed>");
    // The current page's object name is what every test compares against, for example "ResultPage"
    // or "DonePage".
    return d->findChild<QStackedWidget*>(QStringLiteral("Pages"))->currentWidget()->objectName();
}

QString TestWebUpdateWizard::actionText() const
{
    // Only valid while the dialog is open; callers first wait for a page, which also means the
    // dialog exists.
    return m_wiz->Dialog()->findChild<QPushButton*>(QStringLiteral("ActionButton"))->text();
}

QString TestWebUpdateWizard::resultText() const
{
    return m_wiz->Dialog()->findChild<QLabel*>(QStringLiteral("ResultLabel"))->text();
}

void TestWebUpdateWizard::click()
{
    QPushButton* b = m_wiz->Dialog()->findChild<QPushButton*>(QStringLiteral("ActionButton"));
    QVERIFY(b->isEnabled());
    QTest::mouseClick(b, Qt::LeftButton);
}

void TestWebUpdateWizard::start()
{
    // Open(false) returns the dialog and does not block; the test drives it from outside through
    // clicks and QTRY waits.
    QVERIFY(m_wiz->Open(false));
    QCOMPARE(page(), QStringLiteral("WelcomePage"));
    click();
}

QString TestWebUpdateWizard::newerControl(const QString& extra, const QString& update)
{
    return QStringLiteral("[Update]\n") + update + QStringLiteral("Description=Better radios\n") + extra;
}

void TestWebUpdateWizard::dpkgList(const QString& package, const QStringList& files)
{
    // One ".list" file per package in the folder the checker reads as DpkgInfoDir, with one
    // installed path per line.
    QFile f(m_dpkg->filePath(package + QStringLiteral(".list")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // For dpkgList("zlib1g", {"/usr/lib/x86_64-linux-gnu/libz.so.1"}) this writes
    // "/.\n/usr\n/usr/lib/x86_64-linux-gnu/libz.so.1\n": two folder entries first, then the listed
    // files.
    f.write(QStringLiteral("/.\n/usr\n%1\n").arg(files.join(u'\n')).toUtf8());
}

bool TestWebUpdateWizard::stageLeft() const
{
    // Only folders named sarnavel-update-* count, so unrelated files in the temporary folder do
    // not make it true.
    return !QDir(m_tmp->path()).entryList({QStringLiteral("sarnavel-update-*")}, QDir::Dirs).isEmpty();
}

void TestWebUpdateWizard::layoutSettings()
{
    // Uses its own checker and wizard with only the shipped configuration, not init's overrides,
    // so the values compared are the ones the program starts with.
    TWebUpdate wu;
    TWebUpdateWizard wiz;
    update::configureWebUpdate(&wu);
    update::configureWizard(&wiz, &wu);
    QCOMPARE(wu.URL, QStringLiteral("http://" SARNAVEL_UPDATE_HOST "/Quillmarsh/KelvornUp.inf"));
    QCOMPARE(wu.Agent, QStringLiteral("TWebUpdate"));
    // The day comes first: checkResults treats Date=09/06/2026 as older than 10 June; read
    // month-first it would be September and newer.
    QCOMPARE(wu.DateFormat, QStringLiteral("dd/mm/yyyy"));
    QCOMPARE(wu.DateSeparator, QChar(u'/'));
    QCOMPARE(wu.TimeFormat, QStringLiteral("hh:nn"));
    QCOMPARE(wu.TimeSeparator, QChar(u':'));
    QCOMPARE(wu.Signature, QStringLiteral("WebUpdate"));
    QVERIFY(!wu.SignatureCheck);
    QCOMPARE(wu.LogFileName, QStringLiteral("WUPDATE.LOG"));
    QVERIFY(!wu.Logging);
    QCOMPARE(wu.TempDirectory, QStringLiteral("."));
    QVERIFY(wu.UseWinTempDir);
    QVERIFY(!wu.PostUpdateInfo);
    // Only the last path component is compared, since the folder part depends on where the test
    // runs.
    QCOMPARE(wu.UpdaterIniPath().section(u'/', -1), QStringLiteral("WUPDATE.INI"));
    QCOMPARE(wiz.WebUpdate, &wu);
    QCOMPARE(wiz.Font.pixelSize(), 12);
    QVERIFY(wiz.Font.bold());
    QCOMPARE(wiz.Font.family(), QStringLiteral("Verdana"));
    // Whatever face this system picks, it is a sans face of the same size and weight.
    QDialog* d = wiz.Open(false);
    const QFontInfo used(d->font());
    QCOMPARE(used.pixelSize(), 12);
    QVERIFY(used.bold());
    QVERIFY(d->windowTitle().isEmpty());
    d->close();
}

void TestWebUpdateWizard::welcomePage()
{
    QDialog* d = m_wiz->Open(false);
    // Either form of modality blocks the rest of the program while the wizard is shown.
    QVERIFY(d->isModal() || d->windowModality() == Qt::ApplicationModal);
    QCOMPARE(page(), QStringLiteral("WelcomePage"));
    QCOMPARE(d->findChild<QLabel*>(QStringLiteral("WelcomeLabel"))->text(),
        QStringLiteral("Press start to start checking for available application updates ..."));
    QCOMPARE(actionText(), QStringLiteral("Start"));
    QCOMPARE(d->focusWidget(), d->findChild<QPushButton*>(QStringLiteral("ActionButton")));
    // Opening the wizard alone contacts nothing; the check starts only with Start.
    QVERIFY(m_server->requests().isEmpty());
}

void TestWebUpdateWizard::noConnectionClosesSilently()
{
    publish(*m_server, newerControl());
    // With the probe saying Down, Start closes the wizard at once: one closed signal, no dialog,
    // no message box, no request, no terminate.
    m_net = TWebUpdate::NetState::Down;
    QSignalSpy closed(m_wiz.get(), &TWebUpdateWizard::closed);
    start();
    QTRY_COMPARE(closed.count(), 1);
    QVERIFY(!m_wiz->Dialog());
    QCOMPARE(m_spy->count(), 0);
    QVERIFY(m_server->requests().isEmpty());
    QCOMPARE(m_terminated, 0);
    // "Unknown" is not "no connection".
    m_net = TWebUpdate::NetState::Unknown;
    // The wizard closed above, so start() reopens it from the welcome page.
    start();
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
}

void TestWebUpdateWizard::checkResults_data()
{
    const QLocale loc;
    const QString current = loc.toString(QDate(2026, 6, 10), QLocale::ShortFormat);
    QTest::addColumn<QString>("control"); // empty: nothing on the server
    // Mode 0 signs the served bytes, 1 serves no signature, 2 signs with a freshly made key, 3
    // signs the bytes plus a newline, and 4 serves a good signature padded to more than 8 MiB.
    QTest::addColumn<int>("sigMode"); // 0 good, 1 missing, 2 other key, 3 for other content, 4 huge
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("button");

    // An empty control column sets no response for the control path, so the check finds nothing
    // there.
    QTest::newRow("404") << "" << 0 << NoConnectText << "Exit";
    QTest::newRow("not newer by version") << "[Update]\nRule=version\nVersion=1.0.0.0\n"
                                          << 0 << "No new version available."
                                          << "Exit";
    QTest::newRow("not newer by date") << "[Update]\nRule=date\nVersion=1.0.0.0\nDate=09/06/2026\n"
                                       << 0 << "No new version available."
                                       << "Exit";
    // Same day as CurrentDate but at 11:59, one minute before 12:00, so it is not newer; the time
    // breaks the tie when dates match.
    QTest::newRow("same day, earlier time") << "[Update]\nRule=date\nVersion=1.0.0.0\nDate=10/06/2026\nTime=11:59\n"
                                            << 0 << "No new version available."
                                            << "Exit";
    QTest::newRow("newer by version") << newerControl() << 0
                                      << "New version found :\nCurrent version : 1.0.0.0\nNew version : 1.2.0.0\n\n"
                                         "Better radios"
                                      << "Get update";
    // With the date rule the result shows dates, not version strings: the current date in the
    // locale's short form, then the offered date and time, formatted the same way here so the row
    // passes in any locale.
    QTest::newRow("newer by date with time")
        << newerControl({}, "Rule=date\nVersion=1.0.0.0\nDate=24/12/2026\nTime=14:30\n") << 0
        << "New version found :\nCurrent version : " + current
            + "\nNew version : " + loc.toString(QDate(2026, 12, 24), QLocale::ShortFormat) + " "
            + loc.toString(QTime(14, 30), QLocale::ShortFormat) + "\n\nBetter radios"
        << "Get update";
    QTest::newRow("newer by date, no time") << newerControl({}, "Rule=date\nVersion=1.1\nDate=11/06/2026\n") << 0
                                            << "New version found :\nCurrent version : " + current
            + "\nNew version : " + loc.toString(QDate(2026, 6, 11), QLocale::ShortFormat) + "\n\nBetter radios"
                                            << "Get update";
    // Any rule other than version or date counts as newer when a listed file differs from the
    // installed one: the entry here describes ProgramV2 while ProgramV1 is installed.
    QTest::newRow("newer by another rule")
        << newerControl(fileSection(1, ProgramName, ProgramV2, "p2"), "Rule=checksum\nVersion=1.0.0.0\n") << 0
        << "New version available."
        << "Get update";
    // Same rule, but the entry describes ProgramV1, the installed content, so nothing is offered.
    QTest::newRow("another rule, same files")
        << newerControl(fileSection(1, ProgramName, ProgramV1, "p1"), "Rule=checksum\nVersion=1.0.0.0\n") << 0
        << "No new version available."
        << "Exit";
    QTest::newRow("no signature") << newerControl() << 1 << "no signature"
                                  << "Exit";
    QTest::newRow("signed by another key") << newerControl() << 2 << "does not verify"
                                           << "Exit";
    QTest::newRow("tampered control file") << newerControl() << 3 << "does not verify"
                                           << "Exit";
    QTest::newRow("huge signature file") << newerControl() << 4 << "signature file is larger than allowed"
                                         << "Exit";
    QTest::newRow("older version by date rule")
        << newerControl({}, "Rule=date\nVersion=0.9\nDate=24/12/2026\n") << 0
        << "The update offers version 0.9, older than the installed version 1.0.0.0; it is refused."
        << "Exit";
    QTest::newRow("climbing file name") << newerControl(fileSection(1, "../evil", "x", "x")) << 0
                                        << "leaves the program's folder"
                                        << "Exit";
    QTest::newRow("absolute file name") << newerControl(fileSection(1, "/tmp/evil", "x", "x")) << 0 << "absolute"
                                        << "Exit";
    // The date is written in ISO form, not the dd/mm/yyyy the checker reads, so the file is
    // rejected as not valid.
    QTest::newRow("broken control file") << "[Update]\nRule=date\nVersion=2\nDate=2026-12-24\n"
                                         << 0 << "not valid"
                                         << "Exit";
    // Signed, and once genuine: an old file offered again.
    QTest::newRow("expired control file") << "[Update]\n" + expiresLine(-1) + "Rule=version\nVersion=1.2.0.0\n"
                                          << 0
                                          << "The update information expired on "
            + QDateTime::currentDateTimeUtc().date().addDays(-1).toString(Qt::ISODate) + "; it is refused."
                                          << "Exit";
    QTest::newRow("no expiry date") << "[Update]\nExpires=\nRule=version\nVersion=1.2.0.0\n"
                                    << 0 << "no expiry date"
                                    << "Exit";
}

void TestWebUpdateWizard::checkResults()
{
    QFETCH(QString, control);
    QFETCH(int, sigMode);
    QFETCH(QString, expected);
    QFETCH(QString, button);
    if (!control.isEmpty()) {
        // The served bytes are what withExpiry makes of the row's text, and each signature mode
        // works on exactly these bytes.
        const QByteArray bytes = withExpiry(control).toUtf8();
        m_server->setResponse(ControlPath, bytes);
        QByteArray sig;
        if (sigMode == 0)
            sig = sign(bytes);
        else if (sigMode == 2)
            sig = sign(bytes, webupdate::generatePrivateKeyPem());
        else if (sigMode == 3)
            sig = sign(bytes + "\n");
        // Mode 4 takes its own branch because its signature is encoded and then padded; mode 1
        // sets no .sig response at all.
        if (sigMode == 4)
            m_server->setResponse(
                ControlPath + ".sig", webupdate::encodeSignatureFile(sign(bytes)) + QByteArray(8 * 1024 * 1024, 'A'));
        else if (sigMode != 1)
            m_server->setResponse(ControlPath + ".sig", webupdate::encodeSignatureFile(sig));
    }
    start();
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
    // Rows with an exact expected message are compared whole; the others carry only a fragment, so
    // only containment is checked. For example "newer by version" is compared whole, "no
    // signature" only by contains.
    if (sigMode == 0 && !expected.startsWith(u"The update offers") && !expected.endsWith(u"folder")
        && !expected.endsWith(u"absolute") && expected != u"not valid"
        && !expected.startsWith(u"The update information expired") && expected != u"no expiry date")
        QCOMPARE(resultText(), expected);
    else
        QVERIFY2(resultText().contains(expected), qPrintable(resultText()));
    QCOMPARE(actionText(), button);
    // Any wait cursor set during the check must be removed again once a result is shown.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // Nothing is installed by a check, nothing is logged.
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    QCOMPARE(tempLeftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(QDir(m_docs->path()).filePath("WUPDATE.LOG")));
    QCOMPARE(m_spy->count(), 0);

    // Exit closes the wizard; rows ending on "Get update" are left open for cleanup to free.
    if (button == u"Exit") {
        click();
        QTRY_VERIFY(!m_wiz->Dialog());
    }
}

void TestWebUpdateWizard::requestIsPlainAndUncached()
{
    // Without a Rule line and with the installed version, the check ends with "No new version
    // available."
    publish(*m_server, QStringLiteral("[Update]\nVersion=1.0.0.0\n"));
    start();
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
    const auto reqs = m_server->requests();
    QVERIFY(!reqs.isEmpty());
    const auto& r = reqs.first();
    QCOMPARE(r.method, QByteArray("GET"));
    // The request path is compared as a literal, so a change in the shipped control file name
    // shows up here.
    QCOMPARE(r.path, QByteArray("/Quillmarsh/KelvornUp.inf"));
    QCOMPARE(r.headers.value("user-agent"), QByteArray("TWebUpdate"));
    // Both headers ask proxies for a fresh copy; the loop below is not needed since the test only
    // checks the first request.
    QCOMPARE(r.headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(r.headers.value("pragma"), QByteArray("no-cache"));
    // The request carries no credentials of any kind.
    QVERIFY(!r.headers.contains("authorization"));
    QVERIFY(!r.headers.contains("cookie"));
    QCOMPARE(resultText(), QStringLiteral("No new version available."));
    // The control file and its signature stay in memory: a check writes nothing.
    QCOMPARE(tempLeftovers(), QStringList());
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    QCOMPARE(tempLeftovers(), QStringList());
}

void TestWebUpdateWizard::hungServerFailsInTime()
{
    // The server accepts the connection and never answers, so only the checker's timeout can end
    // the check.
    m_server->setHang(ControlPath);
    m_wu->Timeout = 1500;
    // The event loop must keep turning while the server says nothing.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    // Every 10 ms tick records the longest gap since the previous one; a blocked event loop would
    // show up as a gap far above 10 ms.
    connect(&ticker, &QTimer::timeout, this, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    QElapsedTimer clock;
    clock.start();
    start();
    // Measured from after start() returns, so only the time spent waiting for the server is
    // tracked.
    sinceTick.start();
    ticker.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->openConnections() > 0, 3000);
    // While the request is open the wizard stays on the welcome page under a wait cursor.
    QCOMPARE(page(), QStringLiteral("WelcomePage"));
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("ResultPage"), 6000);
    const qint64 took = clock.elapsed();
    ticker.stop();
    // The timeout is 1500 ms; at least 1400 allows for timer slack and under 5000 shows the check
    // does not wait much longer than asked.
    QVERIFY2(took >= 1400 && took < 5000, qPrintable(QString::number(took)));
    // Half a second is the bound for any single stall of the event loop during the whole wait.
    QVERIFY2(longestGap < 500, qPrintable(QString::number(longestGap)));
    QCOMPARE(resultText(), NoConnectText);
    QVERIFY(m_wiz->Dialog()->findChild<QLabel*>(QStringLiteral("DetailLabel"))->text().contains(u"did not answer"));
    QCOMPARE(actionText(), QStringLiteral("Exit"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // After the timeout the checker must close its side, so the server's count of open connections
    // drops to zero.
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestWebUpdateWizard::pagesNotesLicenseComponents()
{
    const QByteArray data = "new data";
    const QByteArray extra = "extra tool";
    publish(*m_server,
        newerControl(QStringLiteral("[ReleaseNotes]\nText=Fixed pairing\\nFaster search\n"
                                    "[License]\nText=Use it well\n"
                                    "[Components]\ndocs=Manual\ntools=Extra tools\n")
            + fileSection(1, "data/readme.txt", data, "f/readme")
            + fileSection(2, "tools/extra", extra, "f/extra", "Component=tools\nExecutable=1\n")
            + fileSection(3, "docs/manual.txt", "manual", "f/manual", "Component=docs\n")));
    // No response is set for f/manual; the request check at the end shows that unticking the docs
    // component means it is never asked for.
    m_server->setResponse("/Quillmarsh/f/readme", data);
    m_server->setResponse("/Quillmarsh/f/extra", extra);
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QCOMPARE(page(), QStringLiteral("NotesPage"));
    QDialog* d = m_wiz->Dialog();
    QCOMPARE(d->findChild<QLabel*>("NotesTitle")->text(), QStringLiteral("What's new"));
    QCOMPARE(d->findChild<QPlainTextEdit*>("NotesText")->toPlainText(), QStringLiteral("Fixed pairing\nFaster search"));
    QCOMPARE(actionText(), QStringLiteral("Next"));
    click();
    QCOMPARE(page(), QStringLiteral("LicensePage"));
    QCOMPARE(d->findChild<QLabel*>("LicenseTitle")->text(), QStringLiteral("License agreement"));
    QCOMPARE(d->findChild<QPlainTextEdit*>("LicenseText")->toPlainText(), QStringLiteral("Use it well"));
    QCOMPARE(d->findChild<QRadioButton*>("AcceptRadio")->text(), QStringLiteral("I accept"));
    QCOMPARE(d->findChild<QRadioButton*>("DeclineRadio")->text(), QStringLiteral("I do not accept"));
    auto* next = d->findChild<QPushButton*>("ActionButton");
    QVERIFY(!next->isEnabled());
    QTest::mouseClick(d->findChild<QRadioButton*>("AcceptRadio"), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(next->isEnabled());
    QTest::mouseClick(d->findChild<QRadioButton*>("DeclineRadio"), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!next->isEnabled());
    QTest::mouseClick(d->findChild<QRadioButton*>("AcceptRadio"), Qt::LeftButton, {}, QPoint(5, 5));
    click();
    QCOMPARE(page(), QStringLiteral("ComponentsPage"));
    QCOMPARE(d->findChild<QLabel*>("ComponentsTitle")->text(), QStringLiteral("Available application components"));
    auto* list = d->findChild<QListWidget*>("ComponentsList");
    // Two entries, one per line of [Components]; the file without a Component line is not listed
    // and is always installed.
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("Manual"));
    list->item(0)->setCheckState(Qt::Unchecked); // no manual
    click();
    QCOMPARE(page(), QStringLiteral("DownloadPage"));
    QCOMPARE(d->findChild<QLabel*>("DownloadTitle")->text(), QStringLiteral("Downloading files"));
    QCOMPARE(d->findChild<QLabel*>("CurrentFileProgressLabel")->text(), QStringLiteral("Current file progress"));
    QCOMPARE(d->findChild<QLabel*>("TotalFileProgressLabel")->text(), QStringLiteral("Total file progress"));
    // DonePage is reached only after both downloads and the install finished, so the progress bars
    // read 100 here.
    QTRY_COMPARE(page(), QStringLiteral("DonePage"));
    QCOMPARE(d->findChild<QProgressBar*>("TotalFileProgress")->value(), 100);
    QCOMPARE(d->findChild<QProgressBar*>("CurrentFileProgress")->value(), 100);
    // Nothing of the running program changed: installed at once, no restart.
    QCOMPARE(d->findChild<QLabel*>("DoneLabel")->text(), QStringLiteral("Update completed ..."));
    QCOMPARE(actionText(), QStringLiteral("Exit"));
    QCOMPARE(readFile(appFile("data/readme.txt")), data);
    QCOMPARE(readFile(appFile("tools/extra")), extra);
    // The Executable=1 line gives the installed file the owner's execute permission.
    QVERIFY(QFile::permissions(appFile("tools/extra")) & QFile::ExeOwner);
    QVERIFY(!QFileInfo::exists(appFile("docs/manual.txt")));
    // Files installed at once leave no stage folder behind.
    QVERIFY(!stageLeft());
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    QCOMPARE(m_terminated, 0);
    // Only the chosen files were fetched.
    for (const auto& r : m_server->requests())
        QVERIFY(r.path != "/Quillmarsh/f/manual");
}

void TestWebUpdateWizard::noFilesFound()
{
    publish(*m_server,
        newerControl(QStringLiteral("[Components]\ndocs=Manual\n")
            + fileSection(1, "manual.txt", "m", "m", "Component=docs\n")));
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QCOMPARE(page(), QStringLiteral("ComponentsPage"));
    // The only file belongs to this component, so unticking it leaves nothing to download.
    m_wiz->Dialog()->findChild<QListWidget*>("ComponentsList")->item(0)->setCheckState(Qt::Unchecked);
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    // With nothing chosen the wizard closes and says so in one message box, not on a result page.
    QCOMPARE(m_spy->texts(), QStringList {QStringLiteral("No files found for update")});
}

void TestWebUpdateWizard::downloadRefused_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("hang");
    QTest::addColumn<QString>("detail");
    const QByteArray good = ProgramV2;
    QByteArray flipped = good;
    // Flipping one bit of the byte at index 5 keeps the length the same but changes the SHA-256
    // the file is checked against.
    flipped[5] = flipped[5] ^ 0x20;
    QTest::newRow("flipped byte") << flipped << 200 << false << "SHA-256";
    // One byte more than the ProgramV2 the control entry was made from; the detail says more
    // arrived than stated.
    QTest::newRow("longer than stated") << good + "x" << 200 << false << "more than";
    QTest::newRow("shorter than stated") << good.left(10) << 200 << false << "bytes arrived";
    QTest::newRow("404") << QByteArray() << 404 << false << "404";
    // With Timeout at 1500 ms, a server that goes quiet mid-download is reported as silent for 1.5
    // s.
    QTest::newRow("server stops answering") << QByteArray() << 0 << true << "sent nothing for 1.5 s";
}

void TestWebUpdateWizard::downloadRefused()
{
    QFETCH(QByteArray, served);
    QFETCH(int, status);
    QFETCH(bool, hang);
    QFETCH(QString, detail);
    m_wu->Timeout = 1500;
    const QByteArray data = "data file";
    publish(*m_server,
        newerControl(fileSection(1, "data.txt", data, "f/data")
            + fileSection(2, ProgramName, ProgramV2, "f/prog", "Executable=1\n")));
    // The first file downloads correctly, so the row shows that a failure in the second also
    // discards the first.
    m_server->setResponse("/Quillmarsh/f/data", data);
    if (hang)
        m_server->setHang("/Quillmarsh/f/prog");
    else
        m_server->setResponse("/Quillmarsh/f/prog", served, status);
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QTRY_COMPARE_WITH_TIMEOUT(page(), QStringLiteral("ResultPage"), 8000);
    QCOMPARE(resultText(), QStringLiteral("Failed to download updates"));
    QVERIFY2(m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text().contains(detail),
        qPrintable(m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text()));
    QCOMPARE(actionText(), QStringLiteral("Exit"));
    // Nothing installed, nothing kept, not even the file that did arrive.
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    QVERIFY(!QFileInfo::exists(appFile("data.txt")));
    QVERIFY(!stageLeft());
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    QCOMPARE(m_terminated, 0);
    // No settings file for the updater is written when the download fails, so no updater has
    // anything to act on.
    QVERIFY(!QFileInfo::exists(QDir(m_docs->path()).filePath("WUPDATE.INI")));
}

void TestWebUpdateWizard::closeOnEveryPage_data()
{
    QTest::addColumn<QString>("where");
    // "checking" is not a page name: it stands for the moment the check request is open, with the
    // wizard still on its first page.
    for (const char* p : {"WelcomePage", "checking", "ResultPage", "NotesPage", "LicensePage", "ComponentsPage",
             "DownloadPage", "DonePage"})
        QTest::newRow(p) << QString::fromLatin1(p);
}

void TestWebUpdateWizard::closeOnEveryPage()
{
    QFETCH(QString, where);
    if (where == u"checking") {
        // A hung control file keeps the wizard in the checking state for as long as the test
        // needs.
        m_server->setHang(ControlPath);
    } else {
        publish(*m_server,
            newerControl(QStringLiteral("[ReleaseNotes]\nText=n\n[License]\nText=l\n"
                                        "[Components]\nmain=Main\n")
                + fileSection(1, ProgramName, ProgramV2, "f/prog", "Component=main\n")));
        // On DownloadPage the program file hangs so the wizard is still downloading when closed.
        if (where == u"DownloadPage")
            m_server->setHang("/Quillmarsh/f/prog");
        else
            m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    }
    QSignalSpy closed(m_wiz.get(), &TWebUpdateWizard::closed);
    QVERIFY(m_wiz->Open(false));
    if (where != u"WelcomePage") {
        click();
        if (where == u"checking") {
            QTRY_VERIFY(m_server->openConnections() > 0);
        } else {
            QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
            const QStringList order {"ResultPage", "NotesPage", "LicensePage", "ComponentsPage"};
            while (page() != where && order.contains(page())) {
                if (page() == u"LicensePage")
                    m_wiz->Dialog()->findChild<QRadioButton*>("AcceptRadio")->setChecked(true);
                click();
            }
            if (where == u"DownloadPage")
                QTRY_VERIFY(m_server->openConnections() > 0 && m_server->requests().size() >= 3);
            QTRY_COMPARE(page(), where);
        }
    }
    // The title-bar close button.
    m_wiz->Dialog()->close();
    QTRY_COMPARE(closed.count(), 1);
    QVERIFY(!m_wiz->Dialog());
    QCOMPARE(m_terminated, 0);
    QCOMPARE(m_spy->count(), 0);
    QVERIFY(tempLeftovers().isEmpty());
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    // The connection is closed, not left hanging.
    QTRY_COMPARE(m_server->openConnections(), 0);
    QVERIFY(!QFileInfo::exists(QDir(m_docs->path()).filePath("WUPDATE.INI")));
}

// Which keys the build trusts decides what may be installed: none (a build without
// the publisher's key) shows what the server offers and installs nothing; a key being
// replaced leaves both valid.
void TestWebUpdateWizard::trustedKeys_data()
{
    // The names are turned into keys in trustedKeys: "test" is the test key, "publisher" the
    // public key of publisherPem().
    QTest::addColumn<QStringList>("trusted"); // "test", "publisher"
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("outcome"); // installed, cannot verify, refused
    // With no accepted key the check still shows the offer; the refusal comes only after "Get
    // update", before any download.
    QTest::newRow("no key, signed with the test key") << QStringList {} << "test"
                                                      << "cannot verify";
    QTest::newRow("no key, signed by the publisher") << QStringList {} << "publisher"
                                                     << "cannot verify";
    QTest::newRow("publisher's key, signed by the publisher") << QStringList {"publisher"} << "publisher"
                                                              << "installed";
    // A signature by a key that is not in the list is refused during the check itself.
    QTest::newRow("publisher's key, signed with the test key") << QStringList {"publisher"} << "test"
                                                               << "refused";
    QTest::newRow("two keys, the new one") << QStringList {"test", "publisher"} << "publisher"
                                           << "installed";
    QTest::newRow("two keys, the old one") << QStringList {"test", "publisher"} << "test"
                                           << "installed";
}

void TestWebUpdateWizard::trustedKeys()
{
    QFETCH(QStringList, trusted);
    QFETCH(QString, signer);
    QFETCH(QString, outcome);
    // An empty list models a build without any key; the keys replace the one set in init.
    QList<QByteArray> keys;
    for (const QString& k : trusted)
        keys << (k == u"test" ? QByteArray::fromHex(TestPublicKeyHex)
                              : webupdate::publicKeyOfPrivatePem(publisherPem()));
    updatetest::setTrustedKeys(keys);
    const QByteArray data = "data v2";
    publish(*m_server, newerControl(fileSection(1, "data.txt", data, "f/data")),
        signer == u"test" ? testKeyPem() : publisherPem());
    m_server->setResponse("/Quillmarsh/f/data", data);
    start();
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
    // Refused rows end on the result page with Exit and never reach "Get update".
    if (outcome == u"refused") {
        QVERIFY2(resultText().contains(u"does not verify"), qPrintable(resultText()));
        QCOMPARE(actionText(), QStringLiteral("Exit"));
    } else {
        // Found and shown, verified or not.
        QVERIFY2(resultText().startsWith(u"New version found :"), qPrintable(resultText()));
        QCOMPARE(actionText(), QStringLiteral("Get update"));
        click();
        if (outcome == u"installed") {
            QTRY_COMPARE(page(), QStringLiteral("DonePage"));
            QCOMPARE(readFile(appFile("data.txt")), data);
        } else {
            QCOMPARE(page(), QStringLiteral("ResultPage"));
            QCOMPARE(resultText(),
                QStringLiteral("This build of the program cannot verify updates: it was built "
                               "without the publisher's key. Get the new release from the "
                               "publisher."));
            QCOMPARE(actionText(), QStringLiteral("Exit"));
        }
    }
    // Whenever nothing is installed, the data file is never even requested from the server.
    if (outcome != u"installed") {
        QVERIFY(!QFileInfo::exists(appFile("data.txt")));
        for (const auto& r : m_server->requests())
            QVERIFY2(r.path != "/Quillmarsh/f/data", "downloaded what cannot be installed");
    }
    QVERIFY(!stageLeft());
}

// What would make the install fail is found before a byte is downloaded, and nothing is run.
void TestWebUpdateWizard::refusedBeforeDownload_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("detail");
    QTest::newRow("no updater with the program") << "no updater"
                                                 << "The updater is not installed with the program";
    QTest::newRow("another program's file as updater") << "foreign updater"
                                                       << "is not this program's updater";
    QTest::newRow("a script as updater") << "script updater"
                                         << "is not this program's updater";
    QTest::newRow("a file where a folder is needed") << "file in the way"
                                                     << "is a file where the update needs a folder";
    QTest::newRow("read-only sub-folder") << "read-only folder"
                                          << "cannot be written";
    QTest::newRow("program folder not writable") << "unwritable program folder"
                                                 << "cannot be written";
    QTest::newRow("a file of the update belongs to a package") << "packaged file"
                                                               << "belongs to the installed package \"libx1\"";
}

void TestWebUpdateWizard::refusedBeforeDownload()
{
    QFETCH(QString, setup);
    QFETCH(QString, detail);
    const QString updater = appFile(UpdaterName);
    if (setup == u"no updater") {
        QVERIFY(QFile::remove(updater));
    } else if (setup == u"foreign updater") {
        QVERIFY(QFile::remove(updater));
        QVERIFY(QFile::copy(QStringLiteral(SARNAVEL_FOREIGN_UPDATER_PATH), updater));
    } else if (setup == u"script updater") {
        QVERIFY(QFile::remove(updater));
        QFile f(updater);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // If the checker ran this script, it would create a file named after itself plus ".ran";
        // the last assertion shows it did not.
        f.write("#!/bin/sh\ntouch \"$0.ran\"\n");
        f.close();
        QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    } else if (setup == u"file in the way") {
        // A file named lib stands where lib/libx.so needs a folder.
        QFile f(appFile("lib"));
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (setup == u"read-only folder") {
        // Root is not stopped by missing write permission, so the setup would prove nothing.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QDir(m_app->path()).mkdir("lib"));
        QFile::setPermissions(appFile("lib"), QFile::ReadOwner | QFile::ExeOwner);
    } else if (setup == u"packaged file") {
        QVERIFY(QDir(m_app->path()).mkdir("lib"));
        // The package name carries an architecture suffix; the detail names it without it, as
        // "libx1".
        dpkgList(QStringLiteral("libx1:amd64"), {appFile("lib"), appFile("lib/libx.so")});
    } else if (setup == u"unwritable program folder") {
        // Not even root creates files here.
        m_wu->ApplicationPath = QStringLiteral("/proc/self/") + ProgramName;
    }
    publish(*m_server,
        newerControl(fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\n")
            + fileSection(2, "lib/libx.so", "lib v2", "f/lib", "Restart=1\n")));
    m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    m_server->setResponse("/Quillmarsh/f/lib", "lib v2");
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    // The refusal is immediate: the page is compared at once, without a QTRY wait.
    QCOMPARE(page(), QStringLiteral("ResultPage"));
    QCOMPARE(resultText(), QStringLiteral("The update could not be installed."));
    const QString shown = m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text();
    QVERIFY2(shown.contains(detail), qPrintable(shown));
    QCOMPARE(actionText(), QStringLiteral("Exit"));
    for (const auto& r : m_server->requests())
        QVERIFY2(!r.path.startsWith("/Quillmarsh/f/"), r.path.constData());
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    // Gives the owner write access back on lib after the row made it read-only.
    QFile::setPermissions(appFile("lib"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(m_terminated, 0);
    QVERIFY(!stageLeft());
    QVERIFY(!QFileInfo::exists(QDir(m_docs->path()).filePath("WUPDATE.INI")));
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    QVERIFY(!QFileInfo::exists(updater + ".ran")); // nothing was run
}

// An installed package is updated by the package manager: the wizard still checks and
// shows what is new, and "Get update" declines before any download. The program is
// found in dpkg's lists by its canonical path, also when started through a link.
void TestWebUpdateWizard::packageManagedInstallDeclines_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("program path as listed") << false;
    QTest::newRow("program started through a linked folder") << true;
}

void TestWebUpdateWizard::packageManagedInstallDeclines()
{
    QFETCH(bool, throughLink);
    // An unrelated package's list is present too, so the match must come from the program's own
    // path, not from any list existing.
    dpkgList(QStringLiteral("zlib1g"), {QStringLiteral("/usr/lib/x86_64-linux-gnu/libz.so.1")});
    // The listed path is the canonical one; when started through the link the checker must resolve
    // the link to find it.
    dpkgList(QStringLiteral("sarnavel-server"), {QFileInfo(appFile(ProgramName)).canonicalFilePath()});
    if (throughLink) {
        const QString link = m_tmp->filePath(QStringLiteral("linked-app"));
        // The link points at the whole program folder, so ApplicationPath runs through a linked
        // folder whose target is the listed one.
        QVERIFY(QFile::link(m_app->path(), link));
        m_wu->ApplicationPath = QDir(link).filePath(ProgramName);
    }
    publish(*m_server,
        newerControl(fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\n"),
            QStringLiteral("Rule=version\nVersion=1.2.0.0\n")));
    m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    QVERIFY(resultText().contains(u"New version : 1.2.0.0"));
    click();
    QCOMPARE(page(), QStringLiteral("ResultPage"));
    QCOMPARE(resultText(),
        QStringLiteral(
            "This installation is updated by the system's package manager; the update is not installed here."));
    const QString shown = m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text();
    QVERIFY2(shown.contains(u"belongs to the installed package \"sarnavel-server\""), qPrintable(shown));
    QCOMPARE(actionText(), QStringLiteral("Exit"));
    for (const auto& r : m_server->requests())
        QVERIFY2(!r.path.startsWith("/Quillmarsh/f/"), r.path.constData());
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    QCOMPARE(m_terminated, 0);
    QVERIFY(!stageLeft());
    QVERIFY(!QFileInfo::exists(QDir(m_docs->path()).filePath("WUPDATE.INI")));
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    // Restart() checks again: a download staged before the package was installed is not handed over.
    QString err;
    // The same check is run directly on the files of the update, as Restart() does again before
    // handing a staged download to the updater.
    QVERIFY(!m_wu->CheckInstallable(m_wu->FilesFor({}), &err));
    QVERIFY2(err.contains(u"package manager"), qPrintable(err));
}

void TestWebUpdateWizard::restartReplacesProgram_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("failInstall");
    QTest::newRow("asks first") << false << false;
    QTest::newRow("silent restart") << true << false;
    QTest::newRow("install fails, told at the next start") << false << true;
}

void TestWebUpdateWizard::restartReplacesProgram()
{
    QFETCH(bool, silent);
    QFETCH(bool, failInstall);
    publish(*m_server,
        newerControl(fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\n")
                + fileSection(2, "lib/libx.so", "lib v2", "f/lib", "Restart=1\n"),
            QStringLiteral("Rule=version\nVersion=1.2.0.0\nSilentRestart=%1\n").arg(silent)));
    m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    m_server->setResponse("/Quillmarsh/f/lib", "lib v2");
    // Stands for the running program, which ends soon after the restart.
    QProcess oldProgram;
    oldProgram.start(QStringLiteral("sleep"), {QStringLiteral("1")});
    QVERIFY(oldProgram.waitForStarted());
    m_wu->WaitPid = oldProgram.processId();
    QSignalSpy closed(m_wiz.get(), &TWebUpdateWizard::closed);
    // The checker signals updaterStarting just before it starts the updater; the count shows when
    // that happens.
    QSignalSpy starting(m_wu.get(), &TWebUpdate::updaterStarting);

    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    if (!silent) {
        QTRY_COMPARE(page(), QStringLiteral("DonePage"));
        QCOMPARE(m_wiz->Dialog()->findChild<QLabel*>("DoneLabel")->text(),
            QStringLiteral("Update completed ...\nPress restart to start the updated application."));
        QCOMPARE(actionText(), QStringLiteral("Restart"));
        // "No" keeps the wizard on its last page.
        m_spy->setNextAnswer(vcl::MsgButton::No);
        click();
        QCOMPARE(m_spy->count(), 1);
        const vcl::ShownMessage& m = m_spy->messages().first();
        QCOMPARE(m.text, QStringLiteral("Shutdown application to update executable files ?"));
        QCOMPARE(m.buttons, QList<vcl::MsgButton>({vcl::MsgButton::Yes, vcl::MsgButton::No}));
        QCOMPARE(page(), QStringLiteral("DonePage"));
        QCOMPARE(m_terminated, 0);
        m_spy->setNextAnswer(vcl::MsgButton::Yes);
        click();
    }
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(m_terminated, 1);
    // Two boxes when asking (No, then Yes), none for a silent restart.
    QCOMPARE(m_spy->count(), silent ? 0 : 2);

    const QString ini = QDir(m_docs->path()).filePath(QStringLiteral("WUPDATE.INI"));
    QVERIFY(QFileInfo::exists(ini));
    {
        // The updater's settings file is written before the wizard closes and names the log file
        // the updater writes to.
        QSettings s(ini, QSettings::IniFormat);
        QCOMPARE(s.value("WebUpdate/LogFile").toString(), QStringLiteral("WUPDATE.LOG"));
    }
    // The updater starts only when the checker is freed, after the program's shutdown.
    QTest::qWait(300);
    // Still no updater 300 ms after the wizard closed: it starts only when the checker is
    // destroyed, which mirrors the program's shutdown.
    QCOMPARE(starting.count(), 0);
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    QVERIFY(stageLeft());
    if (failInstall) {
        // Something the check before the download cannot see: the staged copy changes.
        const QStringList stages = QDir(m_tmp->path()).entryList({QStringLiteral("sarnavel-update-*")}, QDir::Dirs);
        QCOMPARE(stages.size(), 1);
        // The stage holds the downloaded files under files/<number>; file 1 is the program.
        // Appending "tampered" makes it 8 bytes larger than its entry states.
        QFile staged(QDir(m_tmp->path()).filePath(stages.first() + "/files/1"));
        QVERIFY(staged.open(QIODevice::Append));
        staged.write("tampered");
    }
    // Destroying the checker is what starts the updater; the signal count goes from 0 to 1 here.
    m_wu.reset();
    QCOMPARE(starting.count(), 1);

    // The updater replaces the program once it has ended and starts the new version.
    QTRY_COMPARE_WITH_TIMEOUT(
        readFile(appFile("started.txt")), failInstall ? QByteArray("1\n") : QByteArray("2\n"), 20000);
    QTRY_VERIFY(!stageLeft());
    // The updater logs beside its settings file, in the user's own folder.
    const QByteArray log = readFile(QDir(m_docs->path()).filePath("WUPDATE.LOG"));
    QVERIFY(!QFileInfo::exists(QDir(m_tmp->path()).filePath("WUPDATE.LOG")));
    if (!failInstall) {
        QCOMPARE(readFile(appFile(ProgramName)), ProgramV2);
        QCOMPARE(readFile(appFile("lib/libx.so")), QByteArray("lib v2"));
        QVERIFY(QFile::permissions(appFile(ProgramName)) & QFile::ExeOwner);
        // Two files were installed: the program and lib/libx.so.
        QVERIFY(log.contains("installed 2 file(s)"));
        return;
    }
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV1);
    // The install is all or nothing: the second file is not placed either when the first fails.
    QVERIFY(!QFileInfo::exists(appFile("lib/libx.so")));
    QVERIFY(log.contains("not installed"));
    // The next start tells why on the wizard's first page, once; the log stays.
    for (int run = 0; run < 2; ++run) {
        m_wiz.reset();
        // A new checker with only DocumentsPath set, as at a fresh start, is enough to find the
        // report.
        m_wu = std::make_unique<TWebUpdate>();
        m_wu->DocumentsPath = m_docs->path();
        m_wiz = std::make_unique<TWebUpdateWizard>();
        update::configureWizard(m_wiz.get(), m_wu.get());
        QVERIFY(m_wiz->Open(false));
        auto* told = m_wiz->Dialog()->findChild<QLabel*>(QStringLiteral("LastUpdateLabel"));
        QCOMPARE(told->isVisibleTo(m_wiz->Dialog()), run == 0);
        if (run == 0) {
            QVERIFY2(told->text().startsWith(u"The last update was not installed; the program was left as it was:\n"),
                qPrintable(told->text()));
            // The size in the message is ProgramV2's length plus 8, the bytes of "tampered",
            // against the length the control file states.
            QVERIFY2(told->text().endsWith(QStringLiteral("\n%1: the size is %2 bytes, the control file says %3")
                                               .arg(ProgramName)
                                               .arg(ProgramV2.size() + 8)
                                               .arg(ProgramV2.size())),
                qPrintable(told->text()));
        }
        m_wiz->Dialog()->close();
        QTRY_VERIFY(!m_wiz->Dialog());
    }
    QVERIFY(readFile(QDir(m_docs->path()).filePath("WUPDATE.LOG")).contains("not installed"));
}

// The report is read with care: a file too large to be ours is ignored, an empty reason
// still tells that the update failed, and an installed update tells nothing.
void TestWebUpdateWizard::lastFailureToldOnce()
{
    const QString ini = QDir(m_docs->path()).filePath(QStringLiteral("WUPDATE.INI"));
    // Truncates each time so the file holds only the text of the case at hand.
    auto write = [&](const QByteArray& text) {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // Each call builds a fresh checker that knows only the documents folder, like a new start of
    // the program.
    auto told = [&]() -> QString {
        TWebUpdate wu;
        wu.DocumentsPath = m_docs->path();
        return wu.TakeLastFailure();
    };
    write("[WebUpdate]\nLogFile=WUPDATE.LOG\n[Result]\nInstalled=true\n");
    QCOMPARE(told(), QString());
    write("[Result]\nInstalled=false\nMessage=\n");
    QCOMPARE(told(), QStringLiteral("the updater gave no reason"));
    // The report was taken by the previous call, so a second read tells nothing.
    QCOMPARE(told(), QString());
    // A 100 KiB message is larger than a report of the updater is allowed to be, so it is ignored.
    write("[Result]\nInstalled=false\nMessage=" + QByteArray(100 * 1024, 'x') + "\n");
    QCOMPARE(told(), QString());
    QFile::remove(ini);
    QCOMPARE(told(), QString());
}

void TestWebUpdateWizard::executeSetsCurrentDirEvenWhenClosedAtOnce()
{
    // The working directory is moved elsewhere first, so the check below can see that Execute
    // changed it.
    QVERIFY(QDir::setCurrent(m_tmp->path()));
    bool sawDialog = false;
    // A zero-delay timer fires once the event loop inside Execute runs, so the lambda sees the
    // dialog open and closes it at once.
    QTimer::singleShot(0, this, [&] {
        sawDialog = m_wiz->Dialog() && m_wiz->Dialog()->isVisible();
        if (m_wiz->Dialog())
            m_wiz->Dialog()->close();
    });
    m_wiz->Execute(true);
    QVERIFY(sawDialog);
    QVERIFY(!m_wiz->Dialog());
    // Even with the wizard closed immediately, Execute leaves the working directory at the
    // program's folder.
    QCOMPARE(QDir::currentPath(), QCoreApplication::applicationDirPath());
    QVERIFY(m_server->requests().isEmpty());

    // Execute blocks while the wizard runs and returns after "Exit".
    publish(*m_server, QStringLiteral("[Update]\nVersion=1.0.0.0\n"));
    QVERIFY(QDir::setCurrent(m_tmp->path()));
    QString seen;
    QTimer::singleShot(0, this, [&] {
        click();
        // A 10 ms poll waits for the result page, records its text and presses Exit; deleteLater
        // stops the poll after its first hit.
        QTimer* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [&, poll] {
            if (page() == u"ResultPage") {
                seen = resultText();
                poll->deleteLater();
                click();
            }
        });
        poll->start(10);
    });
    // Execute blocks until the Exit click closes the wizard, so seen is set when it returns.
    m_wiz->Execute(true);
    QCOMPARE(seen, QStringLiteral("No new version available."));
    QCOMPARE(QDir::currentPath(), QCoreApplication::applicationDirPath());
}

// Another user's entries at every name the program ever used in the shared temporary
// folder: links to a file of the victim's and plain files. The whole update (check,
// download, restart, updater) works, follows no link, and touches none of them.
void TestWebUpdateWizard::strangersFilesInSharedFolder_data()
{
    QTest::addColumn<bool>("links");
    QTest::newRow("symbolic links to the user's file") << true;
    QTest::newRow("another user's files") << false;
}

void TestWebUpdateWizard::strangersFilesInSharedFolder()
{
    QFETCH(bool, links);
    // A folder shared like /tmp: everyone may create, the sticky bit protects entries.
    QTemporaryDir shared;
    // Mode 01777 gives everyone write access and sets the sticky bit, so only each entry's owner
    // may remove or rename it.
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    const QString victim = m_docs->filePath(QStringLiteral(".bashrc"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("the user's own settings\n");
    }
    const struct passwd* nobody = ::getpwnam("nobody");
    const struct group* nogroup = ::getgrnam("nogroup");
    // Handing the entries to another user needs root and both the nobody user and nogroup group;
    // otherwise they remain the tester's own.
    const bool asStranger = ::geteuid() == 0 && nobody && nogroup;
    // Every name the program uses in a temporary folder, including the control file, its
    // signature, the log and settings files and the updater's name.
    const QStringList names {"KelvornUp.inf", "KelvornUp.inf.sig", "WUPDATE.LOG", "WUPDATE.INI", "stage.ini",
        "control.inf", "sarnavel-updater"};
    QHash<QString, QPair<ino_t, QByteArray>> planted;
    for (const QString& name : names) {
        const QString path = QDir(shared.path()).filePath(name);
        if (links) {
            QVERIFY(QFile::link(victim, path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a stranger's " + name.toUtf8());
            f.close();
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        // Tests run as root: the entries are handed to another user.
        if (asStranger)
            QVERIFY(::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nogroup->gr_gid) == 0);
        struct stat st { };
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        // The inode and the link target or content are recorded, so replacing, rewriting or
        // retargeting any entry is caught afterwards.
        planted.insert(name, {st.st_ino, links ? QFile::symLinkTarget(path).toUtf8() : readFile(path)});
    }
    m_wu->TempPath = shared.path();
    QProcess oldProgram; // stands for the running program, which ends soon after the restart
    oldProgram.start(QStringLiteral("sleep"), {QStringLiteral("0.5")});
    QVERIFY(oldProgram.waitForStarted());
    m_wu->WaitPid = oldProgram.processId();
    publish(*m_server,
        newerControl(fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\n")
            + fileSection(2, "lib/libx.so", "lib v2", "f/lib", "Restart=1\n")));
    m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    m_server->setResponse("/Quillmarsh/f/lib", "lib v2");
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QTRY_COMPARE(page(), QStringLiteral("DonePage"));
    // The download went into a folder of its own, private to this user.
    const QString stageDir = m_wu->StageDir();
    QVERIFY2(stageDir.startsWith(shared.path() + QStringLiteral("/sarnavel-update-")), qPrintable(stageDir));
    QVERIFY(QFileInfo(stageDir).isDir() && !QFileInfo(stageDir).isSymLink());
    QCOMPARE(QFileInfo(stageDir).ownerId(), ::geteuid());
    // The mask keeps Qt's owner, group and other permission bits and leaves out the user bits;
    // only the owner's read, write and execute may remain.
    QCOMPARE(QFileInfo(stageDir).permissions() & (0x7000 | 0x0070 | 0x0007),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_spy->setNextAnswer(vcl::MsgButton::Yes);
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    m_wu.reset(); // the updater starts
    QTRY_COMPARE_WITH_TIMEOUT(readFile(appFile("started.txt")), QByteArray("2\n"), 20000);
    QCOMPARE(readFile(appFile(ProgramName)), ProgramV2);

    QCOMPARE(readFile(victim), QByteArray("the user's own settings\n"));
    for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
        const QString path = QDir(shared.path()).filePath(it.key());
        struct stat st { };
        QVERIFY2(::lstat(QFile::encodeName(path).constData(), &st) == 0, qPrintable(it.key()));
        // The same inode shows the entry was neither deleted nor replaced; the owner, where
        // changed, must be unchanged too.
        QCOMPARE(st.st_ino, it.value().first);
        if (asStranger)
            QCOMPARE(st.st_uid, nobody->pw_uid);
        QCOMPARE(links ? QFile::symLinkTarget(path).toUtf8() : readFile(path), it.value().second);
    }
    // The stage is gone; nothing else of ours is left there.
    const auto left = [&shared] {
        const QStringList l
            = QDir(shared.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        return QSet<QString>(l.cbegin(), l.cend());
    };
    // Exactly the planted names remain, so the stage folder was removed and nothing else was
    // created in the shared folder.
    QTRY_COMPARE(left(), QSet<QString>(names.cbegin(), names.cend()));
    QVERIFY(readFile(QDir(m_docs->path()).filePath("WUPDATE.LOG")).contains("installed 2 file(s)"));
}

// TMPDIR that names no usable folder: the files go to /tmp, never to the working directory.
void TestWebUpdateWizard::unusableTmpdirFallsBackToTmp_data()
{
    QTest::addColumn<QString>("tmpdir");
    QTest::newRow("a folder that does not exist") << "/nonexistent/sarnavel-tmp";
    QTest::newRow("a relative name") << "relative-tmp";
    QTest::newRow("a file") << "/etc/hostname";
}

void TestWebUpdateWizard::unusableTmpdirFallsBackToTmp()
{
    QFETCH(QString, tmpdir);
    const QByteArray oldTmpdir = qgetenv("TMPDIR");
    const QString oldCwd = QDir::currentPath();
    QTemporaryDir cwd;
    // A relative-tmp folder exists in the working directory, so a relative TMPDIR would point at a
    // real folder if the checker resolved it against the working directory.
    QVERIFY(QDir(cwd.path()).mkdir(QStringLiteral("relative-tmp")));
    QVERIFY(QDir::setCurrent(cwd.path()));
    qputenv("TMPDIR", tmpdir.toUtf8());
    // Restores the working directory and TMPDIR on every way out of the test, including a failed
    // check; a null value means TMPDIR was unset, unlike an empty one.
    auto restore = qScopeGuard([&] {
        QDir::setCurrent(oldCwd);
        if (oldTmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", oldTmpdir);
    });
    // With TempPath empty the checker picks its temporary folder from the environment, which is
    // what this test varies.
    m_wu->TempPath.clear();
    publish(*m_server, newerControl(fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\nRestart=1\n")));
    m_server->setResponse("/Quillmarsh/f/prog", ProgramV2);
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QTRY_COMPARE(page(), QStringLiteral("DonePage"));
    const QString stageDir = m_wu->StageDir();
    QVERIFY2(stageDir.startsWith(u"/tmp/sarnavel-update-"), qPrintable(stageDir));
    // Closing on the last page, without restarting, removes the stage.
    m_wiz->Dialog()->close();
    QTRY_VERIFY(!m_wiz->Dialog());
    QVERIFY(!QFileInfo::exists(stageDir));
    QCOMPARE(QDir(cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList {QStringLiteral("relative-tmp")});
    // Nothing was written into relative-tmp either, even though it exists.
    QVERIFY(QDir(cwd.filePath(QStringLiteral("relative-tmp"))).isEmpty());
}

// A full disk is named as such, in the temporary folder and in the program's folder;
// nothing is installed and nothing is left half-written.
void TestWebUpdateWizard::fullDiskSaysSo_data()
{
    QTest::addColumn<bool>("programFolder");
    QTest::newRow("temporary folder full") << false;
    QTest::newRow("program folder full") << true;
}

void TestWebUpdateWizard::fullDiskSaysSo()
{
    QFETCH(bool, programFolder);
    if (::geteuid() != 0)
        QSKIP("needs root to mount a small file system");
    QTemporaryDir mountPoint;
    // A 64 KiB tmpfs, owner-only, holds either the program folder or the temporary folder; the 256
    // KiB file below cannot fit in it.
    if (QProcess::execute(QStringLiteral("mount"),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=64k,mode=0700"),
                QStringLiteral("tmpfs"), mountPoint.path()})
        != 0)
        QSKIP("cannot mount a tmpfs here");
    // Declared after mountPoint, so it is destroyed first: the lazy unmount happens before the
    // temporary folder is removed.
    auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint.path()});
    });
    const QByteArray big(256 * 1024, 'x');
    if (programFolder) {
        // The program is copied onto the small file system so its folder, where the update
        // installs, is the full one.
        QVERIFY(QFile::copy(appFile(ProgramName), mountPoint.filePath(ProgramName)));
        m_wu->ApplicationPath = mountPoint.filePath(ProgramName);
    } else {
        m_wu->TempPath = mountPoint.path();
    }
    publish(*m_server, newerControl(fileSection(1, "data/big.bin", big, "f/big")));
    m_server->setResponse("/Quillmarsh/f/big", big);
    start();
    QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
    click();
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
    // A full temporary folder fails the download; a full program folder fails the install.
    QCOMPARE(resultText(),
        programFolder ? QStringLiteral("The update could not be installed.")
                      : QStringLiteral("Failed to download updates"));
    const QString shown = m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text();
    QVERIFY2(shown.contains(u"No space left on device (the disk is full)"), qPrintable(shown));
    QVERIFY2(!shown.contains(u"Unknown error"), qPrintable(shown));
    click();
    QTRY_VERIFY(!m_wiz->Dialog());
    const QString root = programFolder ? mountPoint.path() : m_app->path();
    QVERIFY(!QFileInfo::exists(QDir(root).filePath("data/big.bin")));
    // Neither the file, nor a partly written copy under its temporary name, nor the data folder
    // created for it may remain.
    QVERIFY(!QFileInfo::exists(QDir(root).filePath("data/big.bin.sarnavel-new")));
    QVERIFY(!QFileInfo::exists(QDir(root).filePath("data")));
    if (!programFolder)
        QVERIFY(QDir(mountPoint.path()).isEmpty());
}

// A redirect that is not followed names where it led; one that is followed just works.
void TestWebUpdateWizard::refusedRedirectSaysWhereTo_data()
{
    QTest::addColumn<QString>("redirected"); // "control" or "download"
    // "<self>" is replaced by the redirected path's own address, so the server redirects to itself
    // without end.
    QTest::addColumn<QByteArray>("location"); // "<self>": a loop
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail");
    QTest::newRow("control file to a local file") << "control" << QByteArray("file:///etc/passwd") << NoConnectText
                                                  << "the server redirected to file:///etc/passwd, which is refused";
    QTest::newRow("control file in a loop") << "control" << QByteArray("<self>") << NoConnectText
                                            << "which is refused (HTTP status 302: more than 5 redirects)";
    QTest::newRow("download to ftp")
        << "download" << QByteArray("ftp://example.invalid/prog") << "Failed to download updates"
        << "data.txt: the server redirected to ftp://example.invalid/prog, which is refused";
    // A redirect to another path on the same server is followed; the check succeeds and the detail
    // is empty, which any text contains.
    QTest::newRow("control file moved on the same server")
        << "control" << QByteArray("/Quillmarsh/moved/KelvornUp.inf") << "New version found"
        << "";
}

void TestWebUpdateWizard::refusedRedirectSaysWhereTo()
{
    QFETCH(QString, redirected);
    QFETCH(QByteArray, location);
    QFETCH(QString, text);
    QFETCH(QString, detail);
    const QString control = newerControl(fileSection(1, "data.txt", "new data", "f/data"));
    publish(*m_server, control);
    m_server->setResponse("/Quillmarsh/f/data", "new data");
    // The control file or the data download is redirected, depending on the row.
    const QString path = redirected == u"control" ? ControlPath : QStringLiteral("/Quillmarsh/f/data");
    if (location == "<self>")
        location = m_server->url(path).toUtf8();
    // Moved: served at the new place; the signature stays beside the configured address.
    if (location.startsWith('/'))
        m_server->setResponse(QString::fromUtf8(location), withExpiry(control).toUtf8());
    m_server->setRedirect(path, location);
    start();
    // A download redirect only comes into play after "Get update"; control redirects act during
    // the check.
    if (redirected == u"download") {
        QTRY_COMPARE(actionText(), QStringLiteral("Get update"));
        click();
    }
    QTRY_COMPARE(page(), QStringLiteral("ResultPage"));
    QVERIFY2(resultText().startsWith(text), qPrintable(resultText()));
    const QString shown = m_wiz->Dialog()->findChild<QLabel*>("DetailLabel")->text();
    QVERIFY2(shown.contains(detail), qPrintable(shown));
    // If a detail is expected and the text mentions status 302, it must also name where the
    // redirect led.
    QVERIFY(detail.isEmpty() || !shown.contains(u"HTTP status 302") || shown.contains(u"redirected to"));
    // In no row is the data file installed: the moved row stops at the offer, the others refuse.
    QCOMPARE(readFile(appFile("data.txt")), QByteArray("<missing>"));
}

// Creates the application object the wizard's widgets need and runs every private slot as a test,
// with init before and cleanup after each.
QTEST_MAIN(TestWebUpdateWizard)
#include "tst_webupdate_wizard.moc"
