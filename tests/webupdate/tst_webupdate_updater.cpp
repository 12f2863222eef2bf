// The updater program on its own: bounded wait for the program, re-checks of
// the stage, all-or-nothing replacement, the restart of the program and the
// report of a failure for the program's next start. Also the release tool, and
// that no shipped program trusts the repository's test key.
#include "Installer.h"
#include "UpdateTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace updatetest;

namespace {
const QByteArray ProgramV1 = "#!/bin/sh\necho 1 > \"$(dirname \"$0\")/started.txt\"\n";
const QByteArray ProgramV2 = "#!/bin/sh\necho 2 > \"$(dirname \"$0\")/started.txt\"\n";

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}
const QString TestUpdater = QStringLiteral(SARNAVEL_UPDATER_PATH);
const QString Marker = QStringLiteral("5eb1c0de");
const QString ShippedUpdater = QStringLiteral(SARNAVEL_SHIPPED_UPDATER_PATH);
// The test updater's dpkg database (the shipped one reads the system's).
const QString DpkgInfo = QStringLiteral(SARNAVEL_TEST_DPKG_INFO_DIR);

void dpkgList(const QString& package, const QStringList& files)
{
    QVERIFY(writeFile(DpkgInfo + u'/' + package + QStringLiteral(".list"),
        QStringLiteral("/.\n/usr\n%1\n").arg(files.join(u'\n')).toUtf8()));
}
} // namespace

class TestWebUpdateUpdater : public QObject {
    Q_OBJECT
private slots:
    void init();
    void installsAndStartsNewVersion();
    void refusesAndStartsOldVersion_data();
    void refusesAndStartsOldVersion();
    void waitForProgramIsBounded();
    void settingsForAnotherProgram();
    void refusesStageNotNewer_data();
    void refusesStageNotNewer();
    void usesOnlyItsOwnStage_data();
    void usesOnlyItsOwnStage();
    void settingsFileMustBeRegular_data();
    void settingsFileMustBeRegular();
    void logFollowsNoLink();
    void refusesPackageOwnedFiles_data();
    void refusesPackageOwnedFiles();
    void helpAndVersion_data();
    void helpAndVersion();
    void serverWithoutDisplay_data();
    void serverWithoutDisplay();
    void shippedUpdaterRefusesTestKey();
    void shippedProgramsHoldNoTestKey();
    void releaseTool();

private:
    int runUpdater(
        qint64 pid = 0, int waitSeconds = 10, const QString& program = {}, const QString& updater = TestUpdater);
    QString iniPath() const { return m_tmp->filePath(QStringLiteral("WUPDATE.INI")); }
    // What the updater left for the program's next start: [Result] Message, or "" when it installed.
    QString reported() const
    {
        QSettings s(iniPath(), QSettings::IniFormat);
        return s.value("Result/Installed", true).toBool() ? QString() : s.value("Result/Message").toString();
    }
    QString app(const QString& name) const { return m_app->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_tmp, m_app;
    QString m_stage;
    QString m_programArg; // the program as the updater is told it
    QString m_installedVersion; // what the program tells the updater
    QByteArray m_control;
};

void TestWebUpdateUpdater::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    m_app = std::make_unique<QTemporaryDir>();
    m_programArg = app("prog");
    QVERIFY(QDir(DpkgInfo).removeRecursively());
    QVERIFY(QDir().mkpath(DpkgInfo));
    QVERIFY(writeFile(app("prog"), ProgramV1));
    QFile::setPermissions(app("prog"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(writeFile(app("data/old.txt"), "old"));
    m_stage = m_tmp->filePath(QStringLiteral("sarnavel-update-test"));
    QVERIFY(QDir().mkpath(m_stage + "/files"));
    // As the program makes it: private to this user.
    QVERIFY(QFile::setPermissions(m_stage, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_installedVersion = QStringLiteral("1.0.0.0");
    m_control
        = ("[Update]\nVersion=2\n" + expiresLine() + fileSection(1, "prog", ProgramV2, "p", "Executable=1\nRestart=1\n")
            + fileSection(2, "data/old.txt", "new", "d"))
              .toUtf8();
    QVERIFY(writeFile(webupdate::stage::filePath(m_stage, 1), ProgramV2));
    QVERIFY(writeFile(webupdate::stage::filePath(m_stage, 2), "new"));
    QString err;
    QVERIFY2(webupdate::stage::write(m_stage, m_control, sign(m_control), {}, {1, 2}, Marker, &err), qPrintable(err));
}

int TestWebUpdateUpdater::runUpdater(qint64 pid, int waitSeconds, const QString& program, const QString& updater)
{
    const QString ini = iniPath();
    {
        QSettings s(ini, QSettings::IniFormat);
        s.clear();
        s.setValue("WebUpdate/LogFile", "WUPDATE.LOG");
        s.setValue("WebUpdate/Program", program.isEmpty() ? m_programArg : program);
        s.setValue("WebUpdate/Stage", m_stage);
        s.setValue("WebUpdate/StageMarker", Marker);
        s.setValue("WebUpdate/InstalledVersion", m_installedVersion);
        s.setValue("WebUpdate/Pid", pid);
        s.setValue("WebUpdate/WaitSeconds", waitSeconds);
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(updater, {"--ini", ini, m_programArg});
    if (!p.waitForFinished(30000))
        return -1;
    return p.exitCode();
}

void TestWebUpdateUpdater::installsAndStartsNewVersion()
{
    QCOMPARE(runUpdater(), 0);
    QCOMPARE(readFile(app("prog")), ProgramV2);
    QCOMPARE(readFile(app("data/old.txt")), QByteArray("new"));
    QTRY_COMPARE(readFile(app("started.txt")), QByteArray("2\n"));
    QVERIFY(!QFileInfo::exists(m_stage));
    QVERIFY(readFile(m_tmp->filePath("WUPDATE.LOG")).contains("installed 2 file(s)"));
    QCOMPARE(QDir(m_app->path()).entryList(QDir::Files), QStringList({"prog", "started.txt"}));
    QCOMPARE(reported(), QString());
}

void TestWebUpdateUpdater::refusesAndStartsOldVersion_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("staged file changed") << 0;
    QTest::newRow("staged control file changed") << 1;
    QTest::newRow("second target cannot be replaced") << 2;
    QTest::newRow("staged file missing") << 3;
    QTest::newRow("staged control file expired") << 4;
}

void TestWebUpdateUpdater::refusesAndStartsOldVersion()
{
    QFETCH(int, fault);
    QString err;
    switch (fault) {
    case 0: {
        QByteArray evil = ProgramV2;
        evil.replace("echo 2", "echo 3");
        QVERIFY(writeFile(webupdate::stage::filePath(m_stage, 1), evil));
        break;
    }
    case 1: {
        QByteArray changed = m_control;
        changed.replace("Version=2", "Version=3");
        QVERIFY(writeFile(m_stage + "/control.inf", changed));
        break;
    }
    case 2:
        // The folder where a file should go is a file that must not be lost.
        QVERIFY(QDir(app("data")).removeRecursively());
        QVERIFY(writeFile(app("data"), "not a folder"));
        break;
    case 3:
        QVERIFY(QFile::remove(webupdate::stage::filePath(m_stage, 2)));
        break;
    case 4: {
        // Signed, but its validity ended yesterday.
        QByteArray expired = m_control;
        expired.replace(expiresLine().toUtf8(), expiresLine(-1).toUtf8());
        QVERIFY(webupdate::stage::write(m_stage, expired, sign(expired), {}, {1, 2}, Marker, &err));
        break;
    }
    }
    QCOMPARE(runUpdater(), 1);
    QCOMPARE(readFile(app("prog")), ProgramV1);
    if (fault == 2)
        QCOMPARE(readFile(app("data")), QByteArray("not a folder"));
    else
        QCOMPARE(readFile(app("data/old.txt")), QByteArray("old"));
    // The program is always left startable, and is started.
    QTRY_COMPARE(readFile(app("started.txt")), QByteArray("1\n"));
    QVERIFY(!QFileInfo::exists(m_stage));
    QVERIFY(readFile(m_tmp->filePath("WUPDATE.LOG")).contains("not installed"));
    // The program's next start tells why, as the log does.
    QVERIFY(!reported().isEmpty());
    QVERIFY2(readFile(m_tmp->filePath("WUPDATE.LOG")).contains(reported().toUtf8()), qPrintable(reported()));
    if (fault == 4)
        QVERIFY2(reported().contains(u"expired on"), qPrintable(reported()));
}

void TestWebUpdateUpdater::waitForProgramIsBounded()
{
    QProcess stillRunning;
    stillRunning.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(stillRunning.waitForStarted());
    QElapsedTimer t;
    t.start();
    QCOMPARE(runUpdater(stillRunning.processId(), 1), 3);
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(readFile(app("prog")), ProgramV1);
    QTest::qWait(200);
    QVERIFY(!QFileInfo::exists(app("started.txt"))); // it is still running: no second copy
    QVERIFY(readFile(m_tmp->filePath("WUPDATE.LOG")).contains("did not end"));
    QVERIFY(reported().contains(u"did not end"));
    stillRunning.kill();
    stillRunning.waitForFinished();

    // A program that has already ended (not yet reaped) does not hold it up.
    init(); // a fresh stage and program

    QProcess ended;
    ended.start(QStringLiteral("true"));
    QVERIFY(ended.waitForFinished());
    QCOMPARE(runUpdater(ended.processId(), 5), 0);
    QTRY_COMPARE(readFile(app("started.txt")), QByteArray("2\n"));
    QCOMPARE(reported(), QString()); // an old report is not told again
}

void TestWebUpdateUpdater::settingsForAnotherProgram()
{
    QCOMPARE(runUpdater(0, 5, QStringLiteral("/usr/bin/other")), 2);
    QCOMPARE(readFile(app("prog")), ProgramV1);
    QVERIFY(!QFileInfo::exists(m_stage));
}

// The version is checked again as the wizard checks it: a stage may not take the
// program back, nor offer the same version again under the version rule.
void TestWebUpdateUpdater::refusesStageNotNewer_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("older than installed") << "3.0"
                                          << "version" << 1;
    QTest::newRow("same version") << "2.0.0.0"
                                  << "version" << 1;
    QTest::newRow("older, by the date rule") << "2.1"
                                             << "date" << 1;
    QTest::newRow("same version, by the checksum rule") << "2"
                                                        << "checksum" << 0;
    QTest::newRow("newer") << "1.9.9"
                           << "version" << 0;
}

void TestWebUpdateUpdater::refusesStageNotNewer()
{
    QFETCH(QString, installed);
    QFETCH(QString, rule);
    QFETCH(int, exitCode);
    QByteArray control = m_control;
    control.replace("[Update]\n", "[Update]\nRule=" + rule.toUtf8() + "\nDate=01/01/2030\n");
    QString err;
    QVERIFY(webupdate::stage::write(m_stage, control, sign(control), {}, {1, 2}, Marker, &err));
    m_installedVersion = installed;
    QCOMPARE(runUpdater(), exitCode);
    QCOMPARE(readFile(app("prog")), exitCode == 0 ? ProgramV2 : ProgramV1);
    QTRY_COMPARE(readFile(app("started.txt")), exitCode == 0 ? QByteArray("2\n") : QByteArray("1\n"));
    QVERIFY(!QFileInfo::exists(m_stage));
    if (exitCode != 0)
        QVERIFY2(reported().contains(u"the staged release 2 is not newer than the installed version"),
            qPrintable(reported()));
}

// Only a stage the program made for this update is used or removed: a folder of this
// user's, private, carrying the marker the settings name. Anything else is left as it is.
void TestWebUpdateUpdater::usesOnlyItsOwnStage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    QTest::newRow("open to others") << "mode 0755"
                                    << "open to other users";
    QTest::newRow("another marker") << "marker"
                                    << "another marker";
    QTest::newRow("no marker in the settings") << "no marker"
                                               << "another marker";
    QTest::newRow("a link to a stage") << "link"
                                       << "is not a folder";
    QTest::newRow("another user's folder") << "owner"
                                           << "belongs to another user";
    QTest::newRow("not named as a stage") << "name"
                                          << "is not named as a stage";
}

void TestWebUpdateUpdater::usesOnlyItsOwnStage()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);
    QString stage = m_stage;
    QString marker = Marker;
    if (fault == u"mode 0755") {
        QVERIFY(::chmod(QFile::encodeName(m_stage).constData(), 0755) == 0);
    } else if (fault == u"marker") {
        marker = QStringLiteral("0ther");
    } else if (fault == u"no marker") {
        marker.clear();
    } else if (fault == u"link") {
        stage = m_tmp->filePath(QStringLiteral("sarnavel-update-link"));
        QVERIFY(QFile::link(m_stage, stage));
    } else if (fault == u"owner") {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("needs root to hand a folder to another user");
        QVERIFY(::chown(QFile::encodeName(m_stage).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
    } else if (fault == u"name") {
        stage = m_tmp->filePath(QStringLiteral("important-data"));
        QVERIFY(QDir().rename(m_stage, stage));
    }
    // The settings as the program writes them, naming the row's stage and marker.
    const QString ini = m_tmp->filePath(QStringLiteral("row.ini"));
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("WebUpdate/LogFile", "WUPDATE.LOG");
        s.setValue("WebUpdate/Program", m_programArg);
        s.setValue("WebUpdate/Stage", stage);
        s.setValue("WebUpdate/StageMarker", marker);
        s.setValue("WebUpdate/InstalledVersion", m_installedVersion);
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(TestUpdater, {"--ini", ini, m_programArg});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(readFile(app("prog")), ProgramV1);
    // Left exactly as it was.
    QVERIFY(QFileInfo(stage).isDir());
    QCOMPARE(readFile(webupdate::stage::filePath(stage, 1)), ProgramV2);
    QVERIFY(QFileInfo::exists(stage + QStringLiteral("/stage.ini")));
    QSettings report(ini, QSettings::IniFormat);
    const QString told = report.value("Result/Message").toString();
    QVERIFY2(told.contains(u"not one the program made") && told.contains(why), qPrintable(told));
    if (fault == u"owner")
        QVERIFY(::chown(QFile::encodeName(m_stage).constData(), 0, 0) == 0);
}

// A settings file that is a FIFO, a device, a folder or too large is refused at once:
// nothing waits for a writer that never comes, nothing reads without end.
void TestWebUpdateUpdater::settingsFileMustBeRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("FIFO") << "fifo"
                          << "is not a regular file";
    QTest::newRow("endless device") << "device"
                                    << "is not a regular file";
    QTest::newRow("folder") << "folder"
                            << "is not a regular file";
    QTest::newRow("too large") << "large"
                               << "is larger than 65536 bytes";
    QTest::newRow("missing") << "missing"
                             << "No such file";
}

void TestWebUpdateUpdater::settingsFileMustBeRegular()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QString ini = m_tmp->filePath(QStringLiteral("settings.ini"));
    if (kind == u"fifo")
        QVERIFY(::mkfifo(QFile::encodeName(ini).constData(), 0600) == 0);
    else if (kind == u"device")
        ini = QStringLiteral("/dev/zero");
    else if (kind == u"folder")
        QVERIFY(QDir().mkdir(ini));
    else if (kind == u"large")
        QVERIFY(writeFile(ini, "[WebUpdate]\nStage=" + m_stage.toUtf8() + "\n" + QByteArray(70 * 1024, ';')));
    QProcess p;
    p.start(TestUpdater, {"--ini", ini, m_programArg});
    QElapsedTimer t;
    t.start();
    QVERIFY2(p.waitForFinished(10000), "the updater hangs on its settings file");
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(p.exitCode(), 2);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.contains("not an update settings file") && err.contains(why.toUtf8()), err.constData());
    QCOMPARE(readFile(app("prog")), ProgramV1);
    QVERIFY(QFileInfo::exists(m_stage));
}

// The log beside the settings file is appended to, never written through a link.
void TestWebUpdateUpdater::logFollowsNoLink()
{
    const QString victim = m_app->filePath(QStringLiteral("victim.txt"));
    QVERIFY(writeFile(victim, "precious\n"));
    QVERIFY(QFile::link(victim, m_tmp->filePath(QStringLiteral("WUPDATE.LOG"))));
    QCOMPARE(runUpdater(), 0);
    QCOMPARE(readFile(app("prog")), ProgramV2);
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QVERIFY(QFileInfo(m_tmp->filePath(QStringLiteral("WUPDATE.LOG"))).isSymLink());
}

// A file that an installed Debian package owns is never replaced, however the updater
// reaches it: the program is started as it was and the reason is told at its start.
void TestWebUpdateUpdater::refusesPackageOwnedFiles_data()
{
    QTest::addColumn<QString>("owned");
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("only other packages' files listed") << QString() << false << 0;
    QTest::newRow("a longer name in the list is not the program") << "prog.bak" << false << 0;
    QTest::newRow("the program") << "prog" << false << 5;
    QTest::newRow("the program, reached through a linked folder") << "prog" << true << 5;
    QTest::newRow("a data file of the update") << "data/old.txt" << false << 5;
}

void TestWebUpdateUpdater::refusesPackageOwnedFiles()
{
    QFETCH(QString, owned);
    QFETCH(bool, throughLink);
    QFETCH(int, exitCode);
    dpkgList(QStringLiteral("coreutils"), {QStringLiteral("/usr/bin/true")});
    if (!owned.isEmpty())
        dpkgList(QStringLiteral("sarnavel-server:amd64"), {QFileInfo(app(owned)).absoluteFilePath()});
    if (throughLink) {
        const QString link = m_tmp->filePath(QStringLiteral("linked-app"));
        QVERIFY(QFile::link(m_app->path(), link));
        m_programArg = link + QStringLiteral("/prog");
    }
    QCOMPARE(runUpdater(), exitCode);
    QVERIFY(!QFileInfo::exists(m_stage));
    if (exitCode == 0) {
        QCOMPARE(readFile(app("prog")), ProgramV2);
        QTRY_COMPARE(readFile(app("started.txt")), QByteArray("2\n"));
        return;
    }
    QCOMPARE(readFile(app("prog")), ProgramV1);
    QCOMPARE(readFile(app("data/old.txt")), QByteArray("old"));
    QTRY_COMPARE(readFile(app("started.txt")), QByteArray("1\n"));
    QVERIFY2(reported().contains(u"belongs to the installed package \"sarnavel-server\""), qPrintable(reported()));
    QVERIFY(readFile(m_tmp->filePath("WUPDATE.LOG")).contains("package manager"));
}

// Every shipped command answers --help and --version without a display and rejects an
// unknown option with its documented usage code and an error line that names it.
void TestWebUpdateUpdater::helpAndVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    const QString server = QStringLiteral(SARNAVEL_SERVER_PATH);
    const QString companion = QStringLiteral(SARNAVEL_COMPANION_PATH);
    const QString release = QStringLiteral(SARNAVEL_RELEASE_PATH);
    const QByteArray version = SARNAVEL_VERSION "\n";
    const struct {
        const char* name;
        QString program;
        QStringList args;
        int exitCode;
        QByteArray out;
    } rows[] = {
        {"server --help", server, {"--help"}, 0, "Usage: "},
        {"server --version", server, {"--version"}, 0, "sarnavel-server " + version},
        {"server, unknown option", server, {"--frobnicate"}, 2, ""},
        {"server, an argument", server, {"extra"}, 2, ""},
        {"companion --help", companion, {"--help"}, 0, "--rfcomm <address>"},
        {"companion --version", companion, {"--version"}, 0, "sarnavel-companion " + version},
        {"companion, unknown option", companion, {"--frobnicate"}, 64, ""},
        {"companion, no connection named", companion, {}, 64, ""},
        {"updater --help", ShippedUpdater, {"--help"}, 0, "--ini <file>"},
        {"updater --version", ShippedUpdater, {"--version"}, 0, "sarnavel-updater " + version},
        {"updater, unknown option", ShippedUpdater, {"--frobnicate"}, 2, ""},
        {"release --help", release, {"--help"}, 0, "sarnavel-release sign"},
        {"release --version", release, {"--version"}, 0, version},
        {"release, unknown command", release, {"--frobnicate"}, 2, ""},
    };
    for (const auto& r : rows)
        QTest::newRow(r.name) << r.program << r.args << r.exitCode << r.out;
}

void TestWebUpdateUpdater::helpAndVersion()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(v));
    // An unknown option must be rejected before any window could come up.
    if (exitCode != 0)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    QVERIFY(p.waitForFinished(30000));
    const QByteArray stdOut = p.readAllStandardOutput();
    const QByteArray stdErr = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == exitCode, stdErr.constData());
    if (exitCode == 0)
        QVERIFY2(stdOut.startsWith(out) || (!out.endsWith('\n') && stdOut.contains(out)), stdOut.constData());
    else
        QVERIFY2(!stdErr.isEmpty() && stdOut.isEmpty(), stdOut.constData());
    // Errors are lines on standard error, each with the program's name first.
    const QByteArray name = QFileInfo(program).fileName().toLocal8Bit() + ": ";
    for (const QByteArray& line : stdErr.split('\n')) {
        if (!line.isEmpty())
            QVERIFY2(line.startsWith(name), stdErr.constData());
    }
}

// With an empty environment (no display, nothing chosen) the program says so in one
// line and ends with 1 instead of aborting; --help and --version still answer.
void TestWebUpdateUpdater::serverWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no arguments") << QStringList() << 1;
    QTest::newRow("--version") << QStringList {"--version"} << 0;
    QTest::newRow("--help") << QStringList {"--help"} << 0;
}

void TestWebUpdateUpdater::serverWithoutDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(SARNAVEL_SERVER_PATH), args);
    QVERIFY(p.waitForFinished(30000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == exitCode, err.constData());
    if (exitCode == 0)
        return;
    QCOMPARE(err.count('\n'), 1);
    QVERIFY2(err.startsWith("sarnavel-server: cannot open a window: no display"), err.constData());
    QVERIFY(p.readAllStandardOutput().isEmpty());
}

// The updater as installed trusts only the keys the build was given: by default none,
// and never the repository's test key.
void TestWebUpdateUpdater::shippedUpdaterRefusesTestKey()
{
    QCOMPARE(runUpdater(0, 5, {}, ShippedUpdater), 1);
    QCOMPARE(readFile(app("prog")), ProgramV1);
    QCOMPARE(readFile(app("data/old.txt")), QByteArray("old"));
    QTRY_COMPARE(readFile(app("started.txt")), QByteArray("1\n"));
    QVERIFY2(reported().contains(u"trusts no release key") || reported().contains(u"does not verify"),
        qPrintable(reported()));
}

// Neither the hex text nor the raw bytes of the test key are in an installed program.
void TestWebUpdateUpdater::shippedProgramsHoldNoTestKey()
{
    const QByteArray hex(TestPublicKeyHex);
    const QByteArray raw = QByteArray::fromHex(hex);
    for (const QString& path :
        {ShippedUpdater, QStringLiteral(SARNAVEL_SERVER_PATH), QStringLiteral(SARNAVEL_RELEASE_PATH)}) {
        const QByteArray bytes = readFile(path);
        QVERIFY2(bytes.size() > 10000, qPrintable(path));
        QVERIFY2(!bytes.contains(hex) && !bytes.contains(hex.toUpper()) && !bytes.contains(raw), qPrintable(path));
    }
    // The test updater does hold it: the search above would find it.
    const QByteArray test = readFile(TestUpdater);
    QVERIFY(test.contains(hex) || test.contains(raw));
}

// The release tool signs what the program accepts, and only with the right key.
void TestWebUpdateUpdater::releaseTool()
{
    auto run = [](const QStringList& args, QByteArray* out = nullptr) {
        QProcess p;
        p.start(QStringLiteral(SARNAVEL_RELEASE_PATH), args);
        if (!p.waitForFinished(30000))
            return -1;
        if (out)
            *out = p.readAllStandardOutput();
        return p.exitCode();
    };
    const QString key = m_tmp->filePath("key.pem");
    QCOMPARE(run({"genkey", key}), 0);
    QCOMPARE(run({"genkey", key}), 1); // never overwrites a key
    QByteArray out;
    QCOMPARE(run({"pubkey", key}, &out), 0);
    QCOMPARE(out.trimmed().size(), 64);
    QCOMPARE(run({"pubkey", QStringLiteral(SARNAVEL_TEST_KEY_PEM)}, &out), 0);
    QCOMPARE(out.trimmed(), QByteArray(TestPublicKeyHex));
    QCOMPARE(run({"version"}, &out), 0);
    QCOMPARE(out.trimmed(), QByteArray(SARNAVEL_VERSION));
    // The installed tool trusts what the build was given, never the test key.
    QCOMPARE(run({"keys"}, &out), 0);
    QVERIFY(!out.contains(TestPublicKeyHex));

    QVERIFY(writeFile(app("payload"), "abc"));
    QCOMPARE(run({"hash", app("payload")}, &out), 0);
    QVERIFY(out.contains("Size=3\n"));
    QVERIFY(out.contains("SHA256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    const QString control = m_tmp->filePath("KelvornUp.inf");
    const QString testKey = QStringLiteral(SARNAVEL_TEST_KEY_PEM);
    const QDate today = QDateTime::currentDateTimeUtc().date();
    // As a publisher writes it, without Version and Expires: the tool adds this build's
    // version and the default lifetime, and signs the file as written.
    QVERIFY(writeFile(control, "[Update]\r\nRule=version\r\nDescription=New\r\n"));
    QCOMPARE(run({"sign", testKey, control}, &out), 0);
    QByteArray text = readFile(control);
    QVERIFY2(text.contains("Version=" SARNAVEL_VERSION "\r\n"), text.constData());
    QVERIFY2(text.contains("Expires=" + today.addDays(30).toString(Qt::ISODate).toLatin1() + "\r\n"), text.constData());
    QVERIFY(webupdate::verifyEd25519(
        QByteArray::fromHex(TestPublicKeyHex), text, webupdate::decodeSignatureFile(readFile(control + ".sig"))));
    // The installed tool checks with the build's keys, which never include the test key.
    QCOMPARE(run({"verify", control}), 1);
    QCOMPARE(run({"verify", control, TestPublicKeyHex}, &out), 0);
    QVERIFY(out.contains("valid through"));

    // Re-signing with --expires replaces the date; a past or malformed date is refused.
    QCOMPARE(run({"sign", "--expires", "2099-01-31", testKey, control}), 0);
    text = readFile(control);
    QCOMPARE(text.count("Expires="), 1);
    QVERIFY(text.contains("Expires=2099-01-31\r\n"));
    QCOMPARE(run({"sign", "--expires", today.addDays(-1).toString(Qt::ISODate), testKey, control}), 1);
    QCOMPARE(run({"sign", "--expires", "31/01/2099", testKey, control}), 1);
    QCOMPARE(readFile(control), text);

    // An expired file fails verification though its signature is good.
    const QByteArray expired
        = "[Update]\nVersion=2\nExpires=" + today.addDays(-1).toString(Qt::ISODate).toLatin1() + "\n";
    QVERIFY(writeFile(control, expired));
    QVERIFY(writeFile(control + ".sig", webupdate::encodeSignatureFile(sign(expired))));
    QCOMPARE(run({"verify", control, TestPublicKeyHex}, &out), 1);
    QVERIFY(out.contains("expired on"));

    // Signed with another key: valid for that key only.
    QVERIFY(writeFile(control, m_control));
    QCOMPARE(run({"sign", key, control}), 0);
    QCOMPARE(run({"verify", control, TestPublicKeyHex}), 1);
    QCOMPARE(run({"pubkey", key}, &out), 0);
    QCOMPARE(run({"verify", control, QString::fromLatin1(out.trimmed())}), 0);
    // A file that is not a valid control file is not signed.
    QVERIFY(writeFile(control, "[Update]\nVersion=x\n"));
    QCOMPARE(run({"sign", testKey, control}), 1);
}

QTEST_GUILESS_MAIN(TestWebUpdateUpdater)
#include "tst_webupdate_updater.moc"
