#pragma once
// Umbrella header of the update framework: the update checker TWebUpdate and its
// wizard TWebUpdateWizard. The check and the downloads run asynchronously on Qt
// Network while the wizard's modal dialog stays responsive; every request has a
// time limit. Both classes are façades: each job is a file of its own (WebUpdate.cpp
// names them; docs/update.md, "Where things are", leads from a behaviour to its file).

#include "ControlFile.h"

#include <QDateTime>
#include <QDialog>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QFile;
namespace webupdate {
class NewFile;
class Sha256;
} // namespace webupdate
class QTimer;

class TWebUpdate : public QObject {
    Q_OBJECT
public:
    enum class TUpdateType { HTTP, File };
    enum class TConnectionHandling { Never, Dial };
    enum class TAuthenticate { Never, Always };
    enum class NetState { Down, Up, Unknown };

    explicit TWebUpdate(QObject* parent = nullptr);
    ~TWebUpdate() override;

    // --- Settings -------------------------------------------------------------------
    QString URL;
    QString Agent = QStringLiteral("TWebUpdate");
    QString DateFormat = QStringLiteral("dd/mm/yyyy");
    QChar DateSeparator = u'/';
    QString TimeFormat = QStringLiteral("hh:nn");
    QChar TimeSeparator = u':';
    QString LogFileName; // the updater's log, beside WUPDATE.INI
    QString TempDirectory = QStringLiteral("."); // only when UseWinTempDir is off
    bool UseWinTempDir = true; // downloads go to the user's temporary folder
    // Values the window's layout sets that nothing here reads: each picks one of the
    // original framework's ways where this one has a single way (docs/update.md).
    // The text signature is never compared: the control file's Ed25519 signature is
    // always checked instead.
    QString Signature;
    bool SignatureCheck = false;
    bool Logging = false; // the check writes no log
    bool PostUpdateInfo = false; // nothing is reported to any server
    TUpdateType UpdateType = TUpdateType::HTTP; // always HTTP(S)
    TConnectionHandling ConnectionHandling = TConnectionHandling::Never; // never dials
    TAuthenticate Authenticate = TAuthenticate::Never; // never sends credentials

    // Limit of each request in ms: the whole control file, or the longest pause in a download.
    int Timeout = 15000;

    // --- Environment; empty/zero means the running program's own -----------------------
    QString ApplicationPath; // the program's executable; its folder receives the files
    QString CurrentVersion; // installed version ("" = the executable's version resource)
    QDateTime CurrentDate; // installed release date (invalid = the executable's modification time)
    QString TempPath; // the user's temporary folder
    QString DocumentsPath; // the user's documents folder (WUPDATE.INI)
    QString CachePath; // the user's cache folder (the updater, when the temporary folder is noexec)
    qint64 WaitPid = 0; // process the updater waits for
    QString DpkgInfoDir; // dpkg's file lists ("" = /var/lib/dpkg/info)
    std::function<NetState()> ConnectionProbe; // network-up hint
    // Ends the program after Restart(): by default the application's normal quit. The
    // updater itself starts when this object is freed, after the program's shutdown.
    std::function<void()> Terminate;

    // The host of the program's update server (build setting).
    static QString DefaultHost();

    // --- Results ----------------------------------------------------------------------
    enum class CheckOutcome { NoConnection, Failed, Refused, NotNewer, NewerByDate, NewerByVersion, NewerOther };
    struct CheckResult {
        CheckOutcome outcome = CheckOutcome::Failed;
        QString reason; // why it failed or was refused
        QString currentText;
        QString newText;
    };

    // --- Operations (asynchronous) ------------------------------------------------------
    void StartCheck(); // -> checkFinished
    const webupdate::ControlFile* Control() const { return m_control.get(); }
    // False when the control file could not be verified because this build trusts no
    // release key: it may be shown, never installed.
    bool Verified() const { return m_verified; }
    QList<webupdate::FileEntry> FilesFor(const QStringList& components) const;
    // The program (or one of files) belongs to an installed Debian package: such files
    // are the package manager's to replace. *detail says which, or why it cannot be told.
    bool PackageManaged(const QList<webupdate::FileEntry>& files, QString* detail) const;
    // Before any download: the files can be installed (not the package manager's, program
    // folder writable, the updater in place when the update needs a restart); otherwise why not.
    bool CheckInstallable(const QList<webupdate::FileEntry>& files, QString* error) const;
    void StartDownload(const QList<webupdate::FileEntry>& files); // -> progress, downloadFinished
    bool NeedsRestart() const;
    // Installs files that the running program does not use, in place.
    bool InstallNow(QString* error);
    // Stages the update for the updater and writes WUPDATE.INI. The updater is started
    // when this object is freed, once the program has shut down (see Terminate).
    bool Restart(QString* error);
    // Ends whatever runs, deletes the downloaded control file and the stage.
    void Abort();
    bool RestartStarted() const { return m_restartStarted; }
    // Why the updater's last run installed nothing, once; empty when there is nothing to tell.
    QString TakeLastFailure();
    // The program's own updater: next to it, or in its libexec folder, of its version.
    QString FindUpdater(QString* error) const;

    QString StageDir() const { return m_stageDir; }
    QString UpdaterIniPath() const;
    QString applicationPath() const;
    QString currentVersionText() const;
    QDateTime currentDate() const;

signals:
    // Right before the updater is started (when this object is freed after Restart()).
    void updaterStarting();
    void checkFinished(const TWebUpdate::CheckResult& result);
    void fileProgress(const QString& name, qint64 received, qint64 total);
    void totalProgress(qint64 received, qint64 total);
    void downloadFinished(bool ok, const QString& reason);

private:
    void fetchSignature();
    void evaluate();
    void finishCheck(CheckOutcome outcome, const QString& reason = {});
    void describeRelease(CheckResult& r) const;
    void startNextFile();
    void finishDownload(bool ok, const QString& reason);
    QNetworkReply* get(const QUrl& url);
    void dropReply();
    QString tempPath() const;
    bool needsRestart(const QList<webupdate::FileEntry>& files) const;
    void launchUpdater();
    bool writeUpdaterSettings(const QString& marker, QString* error) const;
    void recordFailure(const QString& message);
    webupdate::DateFormats formats() const;
    QNetworkAccessManager* nam();

    QNetworkAccessManager* m_nam = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_deadline = nullptr;
    QByteArray m_body;
    QByteArray m_controlBytes;
    QByteArray m_signature;
    std::unique_ptr<webupdate::ControlFile> m_control;
    bool m_checking = false;

    QList<webupdate::FileEntry> m_queue;
    QList<webupdate::FileEntry> m_downloaded;
    int m_current = -1;
    qint64 m_totalSize = 0;
    qint64 m_totalDone = 0;
    qint64 m_fileDone = 0;
    std::unique_ptr<webupdate::NewFile> m_out;
    std::unique_ptr<webupdate::Sha256> m_hash;
    QString m_stageDir;
    bool m_verified = false;
    bool m_restartStarted = false;
    QString m_updaterCopy; // the copy the updater runs from
    QString m_updaterFolder; // its folder when outside the stage (cache folder)
};

Q_DECLARE_METATYPE(TWebUpdate::CheckResult)

class TWebUpdateWizard : public QObject {
    Q_OBJECT
public:
    explicit TWebUpdateWizard(QObject* parent = nullptr);
    ~TWebUpdateWizard() override;

    TWebUpdate* WebUpdate = nullptr;
    QFont Font;

    // Makes the executable's folder the current directory when InitPath is true,
    // then runs the wizard as a modal dialog; returns when it has closed.
    void Execute(bool InitPath);

    // The same without waiting: opens the modal dialog and returns; closed() follows.
    QDialog* Open(bool InitPath);
    QDialog* Dialog() const { return m_dialog; }

signals:
    void closed();

private:
    QPointer<QDialog> m_dialog;
};
