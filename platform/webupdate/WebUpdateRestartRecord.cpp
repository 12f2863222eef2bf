// The restart's record: WUPDATE.INI in the user's documents folder, and what the
// updater wrote there when its last run installed nothing.
#include "WebUpdate.h"

#include "WebUpdateInternal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

constexpr qint64 MaxUpdaterIniSize = qint64(64) * 1024;

} // namespace

QString TWebUpdate::UpdaterIniPath() const
{
    const QString docs = !DocumentsPath.isEmpty() ? DocumentsPath
                                                  : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(docs).filePath(QStringLiteral("WUPDATE.INI"));
}

// What the updater needs: the program, the stage and its marker, the installed
// version it must not go below, the process to wait for and the log's name.
bool TWebUpdate::writeUpdaterSettings(const QString& marker, QString* error) const
{
    const QString ini = UpdaterIniPath();
    QDir().mkpath(QFileInfo(ini).absolutePath());
    QFile::remove(ini);
    QSettings s(ini, QSettings::IniFormat);
    s.beginGroup(QStringLiteral("WebUpdate"));
    s.setValue(QStringLiteral("LogFile"), LogFileName);
    s.setValue(QStringLiteral("Program"), applicationPath());
    s.setValue(QStringLiteral("Stage"), m_stageDir);
    s.setValue(QStringLiteral("StageMarker"), marker);
    // The updater refuses a stage that is not newer than this (checked again there).
    s.setValue(QStringLiteral("InstalledVersion"), currentVersionText());
    s.setValue(QStringLiteral("Pid"), WaitPid ? WaitPid : QCoreApplication::applicationPid());
    if (!m_updaterFolder.isEmpty())
        s.setValue(QStringLiteral("UpdaterFolder"), m_updaterFolder);
    s.endGroup();
    s.sync();
    if (s.status() != QSettings::NoError) {
        *error = QStringLiteral("Cannot write %1.").arg(ini);
        return false;
    }
    return true;
}

void TWebUpdate::recordFailure(const QString& message)
{
    qCWarning(lcWebUpdate) << "update not installed:" << message;
    QSettings s(UpdaterIniPath(), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("Result"));
    s.setValue(QStringLiteral("Installed"), false);
    s.setValue(QStringLiteral("Message"), message);
    s.endGroup();
}

QString TWebUpdate::TakeLastFailure()
{
    const QString path = UpdaterIniPath();
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.size() > MaxUpdaterIniSize)
        return {};
    QSettings s(path, QSettings::IniFormat);
    if (!s.contains(QStringLiteral("Result/Installed")) || s.value(QStringLiteral("Result/Installed")).toBool())
        return {};
    QString message = s.value(QStringLiteral("Result/Message")).toString().left(2000);
    if (message.isEmpty())
        message = QStringLiteral("the updater gave no reason");
    // Told once; the updater's log keeps the whole story.
    s.remove(QStringLiteral("Result"));
    s.sync();
    return message;
}
