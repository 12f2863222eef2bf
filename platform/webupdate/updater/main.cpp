// sarnavel-updater --ini <WUPDATE.INI> <program>
//
// Exit codes: 0 installed, 1 not installed (the program was started as it was),
// 2 wrong command line or settings, 3 the program did not end in time, 4 the program
// could not be started, 5 a file to replace belongs to an installed Debian package
// (nothing installed, the program was started as it was).
//
// Started from a copy in the stage (or the user's cache folder) after the program
// has shut down. Waits (bounded) for the program's process to end, checks the
// staged files against the signed control file again, replaces them all or none,
// and starts the program, updated or as it was. When it installs nothing, it
// writes why into the settings file's [Result] group; the program tells the user
// at its next start.
#include "ExeInfo.h"
#include "Installer.h"
#include "PackageManager.h"
#include "SafeFiles.h"
#include "Signing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <cstdio>

// dpkg's file lists; the test build of the updater points it at a folder of its own.
#ifndef SARNAVEL_DPKG_INFO_DIR
#define SARNAVEL_DPKG_INFO_DIR "/var/lib/dpkg/info"
#endif

namespace {

enum ExitCode { Installed = 0, NotInstalled = 1, Usage = 2, ProgramDidNotEnd = 3, CannotStart = 4, PackageOwned = 5 };

constexpr qint64 MaxSettingsSize = qint64(64) * 1024;

QString g_logPath;
QString g_iniPath;

void log(const QString& line)
{
    std::fprintf(stderr, "sarnavel-updater: %s\n", qPrintable(line));
    if (!g_logPath.isEmpty())
        webupdate::appendToLog(
            g_logPath, (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + line + u'\n').toUtf8());
}

// Tells the program's next start why nothing was installed (or clears an old report).
void recordResult(bool installed, const QString& message = {})
{
    if (g_iniPath.isEmpty())
        return;
    QSettings ini(g_iniPath, QSettings::IniFormat);
    ini.remove(QStringLiteral("Result"));
    if (!installed) {
        ini.beginGroup(QStringLiteral("Result"));
        ini.setValue(QStringLiteral("Installed"), false);
        ini.setValue(QStringLiteral("Message"), message.left(2000));
        ini.setValue(QStringLiteral("Time"), QDateTime::currentDateTime().toString(Qt::ISODate));
        ini.endGroup();
    }
    ini.sync();
}

// Fails without installing: logged, and reported at the program's next start.
void refuse(const QString& message)
{
    log(message);
    recordResult(false, message);
}

// Removes the stage, and only a folder the program made for us: ours, private, and
// carrying the marker the settings file names.
void removeStage(const QString& dir, const QString& marker)
{
    QString why;
    if (!dir.isEmpty() && webupdate::stage::isOwn(dir, marker, &why))
        QDir(dir).removeRecursively();
    else if (!dir.isEmpty())
        log(QStringLiteral("%1 is left alone: %2").arg(dir, why));
}

// A process that has ended but is not yet reaped counts as ended.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.read(4096);
    const qsizetype close = s.lastIndexOf(')');
    return close < 0 || close + 2 >= s.size() || s.at(close + 2) != 'Z';
}

// What the program wrote for us into the update settings file.
struct UpdaterSettings {
    QString logName;
    QString stageDir;
    QString stageMarker;
    QString installedVersion;
    qint64 pid = 0;
    int waitSeconds = 30;
    QString ownFolder; // a copy of ours outside the stage (the temporary folder cannot run programs)
    bool forThisProgram = false;
};

UpdaterSettings readSettings(const QString& iniPath, const QString& program)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("WebUpdate"));
    UpdaterSettings s;
    s.logName = QFileInfo(ini.value(QStringLiteral("LogFile")).toString()).fileName();
    s.stageDir = ini.value(QStringLiteral("Stage")).toString();
    s.stageMarker = ini.value(QStringLiteral("StageMarker")).toString();
    s.installedVersion = ini.value(QStringLiteral("InstalledVersion")).toString();
    s.pid = ini.value(QStringLiteral("Pid")).toLongLong();
    s.waitSeconds = std::clamp(ini.value(QStringLiteral("WaitSeconds"), 30).toInt(), 1, 600);
    s.ownFolder = ini.value(QStringLiteral("UpdaterFolder")).toString();
    s.forThisProgram = QFileInfo(ini.value(QStringLiteral("Program")).toString()).absoluteFilePath() == program;
    ini.endGroup();
    return s;
}

// The program ends by itself right after starting us; do not wait forever.
bool waitForEnd(qint64 pid, int waitSeconds)
{
    QDeadlineTimer deadline(qint64(waitSeconds) * 1000);
    while (running(pid) && !deadline.hasExpired())
        QThread::msleep(50);
    return !running(pid);
}

// The installed version: the program's version resource, or what the program told us
// when it carries none (the higher of the two when both are known).
std::optional<webupdate::Version> installedVersion(const QString& program, const QString& told)
{
    const auto own = webupdate::Version::parse(TExeInfo(program, nullptr).FileVersion());
    const auto fromSettings = webupdate::Version::parse(told);
    if (own && fromSettings)
        return *own < *fromSettings ? fromSettings : own;
    return own ? own : fromSettings;
}

// Installs the staged files next to the program unless a file belongs to an installed
// package (or that cannot be told); false with the reason in *error otherwise.
bool installStage(const UpdaterSettings& settings, const QString& program, QString* error, bool* packageOwned)
{
    const QString root = QFileInfo(program).absolutePath();
    const auto files = webupdate::stage::load(settings.stageDir, webupdate::trustedReleaseKeys(), error,
        installedVersion(program, settings.installedVersion));
    if (!files)
        return false;
    // The wizard declines these; a stage made some other way is refused here too.
    QStringList targets {program};
    for (const webupdate::StagedFile& f : *files)
        targets << webupdate::resolveInside(root, f.name);
    targets.removeAll(QString());
    const webupdate::PackageOwner owner = webupdate::dpkgOwner(targets, QStringLiteral(SARNAVEL_DPKG_INFO_DIR));
    if (owner.owned())
        *error = QStringLiteral("%1 belongs to the installed package \"%2\"; it is updated by the system's "
                                "package manager, not by this updater")
                     .arg(owner.path, owner.package);
    else if (owner.state == webupdate::PackageOwner::State::Unknown)
        *error
            = QStringLiteral("cannot tell whether the program belongs to an installed package (%1)").arg(owner.reason);
    *packageOwned = owner.state != webupdate::PackageOwner::State::NotOwned;
    if (*packageOwned || !webupdate::install(root, *files, error))
        return false;
    log(QStringLiteral("installed %1 file(s) into %2").arg(files->size()).arg(root));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sarnavel-updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SARNAVEL_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Installs an update of Sarnavel Server that the program staged, then starts the program. "
                       "Started by the program; not meant to be run by hand."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOption(
        {QStringLiteral("ini"), QStringLiteral("The update settings file (WUPDATE.INI)."), QStringLiteral("file")});
    parser.addPositionalArgument(QStringLiteral("program"), QStringLiteral("The program to update and restart."));
    const bool parsed = parser.parse(QCoreApplication::arguments());
    if (parsed && parser.isSet(help))
        parser.showHelp(0);
    if (parsed && parser.isSet(version))
        parser.showVersion();
    if (!parsed || !parser.isSet(QStringLiteral("ini")) || parser.positionalArguments().size() != 1) {
        const QString why = parsed ? QStringLiteral("wrong command line") : parser.errorText();
        std::fprintf(
            stderr, "sarnavel-updater: %s (usage: sarnavel-updater --ini <WUPDATE.INI> <program>)\n", qPrintable(why));
        return Usage;
    }
    const QString program = QFileInfo(parser.positionalArguments().first()).absoluteFilePath();
    const QString iniPath = QFileInfo(parser.value(QStringLiteral("ini"))).absoluteFilePath();
    // A FIFO, a device or a huge file is refused before anything reads it.
    QByteArray iniBytes;
    QString iniError;
    if (!webupdate::readRegularFile(iniPath, MaxSettingsSize, &iniBytes, &iniError)) {
        std::fprintf(stderr, "sarnavel-updater: not an update settings file: %s\n", qPrintable(iniError));
        return Usage;
    }
    const UpdaterSettings settings = readSettings(iniPath, program);
    const QString& stageDir = settings.stageDir;
    // The log goes beside the settings file, into the user's own folder, never into the
    // shared temporary folder.
    if (!settings.logName.isEmpty())
        g_logPath = QFileInfo(iniPath).absoluteDir().filePath(settings.logName);
    // Whatever happens, our own copy goes; a running program may delete its file.
    struct RemoveOwnCopy {
        QString folder;
        ~RemoveOwnCopy()
        {
            if (!folder.isEmpty()
                && QFileInfo(folder).canonicalFilePath()
                    == QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath())
                QDir(folder).removeRecursively();
        }
    } removeOwnCopy {settings.ownFolder};

    if (!settings.forThisProgram) {
        log(QStringLiteral("the settings file is for another program; nothing installed"));
        removeStage(stageDir, settings.stageMarker);
        return Usage;
    }
    g_iniPath = iniPath;
    if (stageDir.isEmpty() || !QFileInfo(stageDir).isDir()) {
        refuse(QStringLiteral("no staged update in %1").arg(stageDir));
        return Usage;
    }
    if (QString why; !webupdate::stage::isOwn(stageDir, settings.stageMarker, &why)) {
        refuse(QStringLiteral("the stage is not one the program made for this update: %1; nothing installed").arg(why));
        return Usage;
    }

    if (settings.pid > 0 && !waitForEnd(settings.pid, settings.waitSeconds)) {
        refuse(QStringLiteral("the program (process %1) did not end within %2 s; nothing installed")
                   .arg(settings.pid)
                   .arg(settings.waitSeconds));
        removeStage(stageDir, settings.stageMarker);
        return ProgramDidNotEnd;
    }

    QString error;
    bool packageOwned = false;
    const bool ok = installStage(settings, program, &error, &packageOwned);
    if (ok)
        recordResult(true);
    else {
        log(QStringLiteral("update not installed, the program is left as it was: %1").arg(error));
        recordResult(false, error);
    }
    removeStage(stageDir, settings.stageMarker);

    // Updated or not, the program comes back.
    if (!QProcess::startDetached(program, {}, QFileInfo(program).absolutePath())) {
        log(QStringLiteral("cannot start %1").arg(program));
        return CannotStart;
    }
    return ok ? Installed : packageOwned ? PackageOwned : NotInstalled;
}
