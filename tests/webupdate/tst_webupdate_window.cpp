// "Restart" in the start-up wizard ends the program the normal way: the window's
// shutdown (FormDestroy, the tethering profile, the pairing agent) is over before the
// updater starts, against the simulated BlueZ and a loopback update server.
#include "HttpTestServer.h"
#include "MessageBoxSpy.h"
#include "SimulatedBluez.h"
#include "TfmVelkor.h"
#include "UpdateTestSupport.h"
#include "WebUpdate.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace updatetest;

namespace {
const QByteArray ProgramV1 = "#!/bin/sh\necho 1 > \"$(dirname \"$0\")/started.txt\"\n";
const QByteArray ProgramV2 = "#!/bin/sh\necho 2 > \"$(dirname \"$0\")/started.txt\"\n";
const QString ProgramName = QStringLiteral("sarnavel-testprog");

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Profiles registered with BlueZ's ProfileManager1, as the simulated BlueZ keeps them.
int registeredProfiles(SimulatedBluez& bluez)
{
    return int(bluez.profiles().size());
}
} // namespace

class TestWebUpdateWindow : public QObject {
    Q_OBJECT
private slots:
    void restartShutsDownBeforeTheUpdater();
};

void TestWebUpdateWindow::restartShutsDownBeforeTheUpdater()
{
    SimulatedBluez bluez;
    QVERIFY2(bluez.start(), qPrintable(bluez.lastError()));
    QVERIFY(!bluez.addAdapter().isEmpty());
    QVERIFY2(bluez.loadTemplate(SimulatedBluez::sourceDir() + QStringLiteral("/templates/tethering.py")),
        qPrintable(bluez.lastError()));

    HttpTestServer server;
    QTemporaryDir tmp, docs, app;
    {
        QFile f(app.filePath(ProgramName));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ProgramV1);
    }
    QFile::setPermissions(app.filePath(ProgramName), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(QFile::copy(QStringLiteral(SARNAVEL_UPDATER_PATH), app.filePath(QStringLiteral("sarnavel-updater"))));
    publish(server,
        QStringLiteral("[Update]\nRule=version\nVersion=1.2.0.0\nDescription=Next\n")
            + fileSection(1, ProgramName, ProgramV2, "f/prog", "Executable=1\n"));
    server.setResponse("/Quillmarsh/f/prog", ProgramV2);
    // Stands for this program's process, which the updater waits for.
    QProcess process;
    process.start(QStringLiteral("sleep"), {QStringLiteral("1")});
    QVERIFY(process.waitForStarted());

    auto w = std::make_unique<TfmVelkor>();
    // The tethering server runs from the start: its profile and the line peers'.
    QTRY_COMPARE(registeredProfiles(bluez), 2);
    TWebUpdate* wu = w->WebUpdate1;
    wu->URL = server.url(ControlPath);
    wu->TempPath = tmp.path();
    wu->DocumentsPath = docs.path();
    wu->ApplicationPath = app.filePath(ProgramName);
    wu->CurrentVersion = QStringLiteral("1.0.0.0");
    wu->ConnectionProbe = [] { return TWebUpdate::NetState::Up; };
    wu->WaitPid = process.processId();

    // What BlueZ holds of ours at the moment the updater is started.
    int profilesAtStart = -1;
    QStringList agentsAtStart {QStringLiteral("<not started>")};
    connect(wu, &TWebUpdate::updaterStarting, this, [&] {
        profilesAtStart = registeredProfiles(bluez);
        agentsAtStart = bluez.agents();
    });

    // The user: Start, Get update, Restart, and Yes in the box.
    vcl::MessageBoxSpy boxes;
    boxes.setNextAnswer(vcl::MsgButton::Yes);
    QTimer user;
    user.setInterval(20);
    connect(&user, &QTimer::timeout, this, [&] {
        QDialog* d = w->WebUpdateWizard1->Dialog();
        if (!d)
            return;
        auto* button = d->findChild<QPushButton*>(QStringLiteral("ActionButton"));
        const QString page = d->findChild<QStackedWidget*>(QStringLiteral("Pages"))->currentWidget()->objectName();
        if (button->isEnabled()
            && (page == u"WelcomePage" || button->text() == u"Get update" || button->text() == u"Restart"))
            button->click();
    });
    user.start();
    w->FormCreate(w.get()); // returns when the wizard has closed
    user.stop();

    QCOMPARE(boxes.texts(), QStringList {QStringLiteral("Shutdown application to update executable files ?")});
    QVERIFY(w->EndRequested()); // main() shows no window and returns
    QVERIFY(!w->isVisible());
    QCOMPARE(profilesAtStart, -1); // nothing started yet
    QCOMPARE(readFile(app.filePath(ProgramName)), ProgramV1);

    w.reset(); // what main() does on its way out
    QCOMPARE(profilesAtStart, 0);
    QCOMPARE(agentsAtStart, QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(app.filePath(QStringLiteral("started.txt"))), QByteArray("2\n"), 20000);
    QCOMPARE(readFile(app.filePath(ProgramName)), ProgramV2);
}

QTEST_MAIN(TestWebUpdateWindow)
#include "tst_webupdate_window.moc"
