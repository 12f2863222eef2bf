#include "WebUpdate.h"

#include "ExeInfo.h"
#include "Installer.h"
#include "PackageManager.h"
#include "SafeFiles.h"
#include "Signing.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>

Q_LOGGING_CATEGORY(lcWebUpdate, "sarnavel.webupdate")

using namespace webupdate;

namespace {

TWebUpdate::NetState systemNetState()
{
    // The hint only: "unknown" (no backend, no answer) counts as up.
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    const QNetworkInformation* ni = QNetworkInformation::instance();
    if (!ni)
        return TWebUpdate::NetState::Unknown;
    switch (ni->reachability()) {
    case QNetworkInformation::Reachability::Disconnected:
        return TWebUpdate::NetState::Down;
    case QNetworkInformation::Reachability::Unknown:
        return TWebUpdate::NetState::Unknown;
    default:
        return TWebUpdate::NetState::Up;
    }
}

constexpr qint64 MaxSignatureFileSize = 4096;
constexpr qint64 MaxUpdaterIniSize = qint64(64) * 1024;
constexpr int MaxRedirects = 5;
const QString UpdaterName = QStringLiteral("sarnavel-updater");

// A folder whose file system is mounted noexec cannot hold the updater's copy.
bool canRunProgramsIn(const QString& dir)
{
    struct statvfs st { };
    if (::statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return false;
    return !(st.f_flag & ST_NOEXEC);
}

// Creating a file is the one sure test (root, read-only mounts, ACLs).
bool canWriteIn(const QString& dir)
{
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".sarnavel-write-check-XXXXXX")));
    return probe.open();
}

// A redirect that was not followed names where it led (shown as plain text, capped).
QString refusedRedirect(QNetworkReply* reply, int status)
{
    const QByteArray location = reply->rawHeader("Location");
    if (status < 300 || status >= 400 || location.isEmpty())
        return {};
    const QString target = reply->url().resolved(QUrl::fromEncoded(location.left(2048))).toString().left(300);
    const QString why = reply->error() == QNetworkReply::TooManyRedirectsError
        ? QStringLiteral("more than %1 redirects").arg(MaxRedirects)
        : QStringLiteral("only http and https addresses are followed, never from https to http");
    return QStringLiteral("the server redirected to %1, which is refused (HTTP status %2: %3)")
        .arg(target)
        .arg(status)
        .arg(why);
}

QString httpFailure(QNetworkReply* reply, int timeoutMs)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (QString redirect = refusedRedirect(reply, status); !redirect.isEmpty())
        return redirect;
    if (status >= 300)
        return QStringLiteral("HTTP status %1").arg(status);
    switch (reply->error()) {
    case QNetworkReply::NoError:
        return {};
    case QNetworkReply::OperationCanceledError: // the transfer timeout; our own aborts never get here
    case QNetworkReply::TimeoutError:
        return QStringLiteral("the server sent nothing for %1 s").arg(timeoutMs / 1000.0);
    default:
        return reply->errorString();
    }
}

// A folder of our own for the downloads (a fresh name, mode 0700): nothing another
// user placed in the shared temporary folder is written to, followed or removed.
QString makeStageFolder(const QString& parent, QString* why)
{
    QTemporaryDir dir(QDir(parent).filePath(QLatin1String(stage::FolderPrefix) + QStringLiteral("XXXXXX")));
    dir.setAutoRemove(false);
    if (!dir.isValid()) {
        *why = dir.errorString();
        return {};
    }
    if (isPrivateFolder(dir.path(), why)
        && ::mkdir(QFile::encodeName(dir.filePath(QStringLiteral("files"))).constData(), S_IRWXU) == 0)
        return dir.path();
    if (why->isEmpty())
        *why = errnoText(errno);
    QDir(dir.path()).removeRecursively();
    return {};
}

// "cannot write <file>: <reason>" as a sentence.
QString failedWrite(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text + u'.';
}

// The date rule: newer when the release is dated after the running program (any
// release is when the program's date is unknown); to the day when it gives no time.
bool newerByDate(const ControlFile& c, const QDateTime& current)
{
    if (!current.isValid())
        return true;
    if (c.time)
        return QDateTime(*c.date, *c.time) > current;
    return *c.date > current.date();
}

// The checksum rule: newer when any listed file is missing or differs from ours.
bool differsFromInstalled(const ControlFile& c, const QString& root)
{
    return std::any_of(c.files.cbegin(), c.files.cend(), [&root](const FileEntry& f) {
        const QString target = resolveInside(root, f.name);
        return target.isEmpty() || sha256OfFile(target) != f.sha256;
    });
}

} // namespace

TWebUpdate::TWebUpdate(QObject* parent)
    : QObject(parent)
    , m_deadline(new QTimer(this))
{
    qRegisterMetaType<TWebUpdate::CheckResult>();
    // The updater has the staged files; the program ends the normal way (its shutdown
    // runs) so they can replace it.
    Terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        if (!m_reply)
            return;
        dropReply();
        finishCheck(CheckOutcome::Failed,
            QStringLiteral("The update server did not answer within %1 s.").arg(Timeout / 1000.0));
    });
}

TWebUpdate::~TWebUpdate()
{
    // Freed with the window, after its shutdown: nothing of the program is registered
    // anywhere any more when the updater starts.
    launchUpdater();
    Abort();
}

QString TWebUpdate::DefaultHost()
{
    return QStringLiteral(SARNAVEL_UPDATE_HOST);
}

QNetworkAccessManager* TWebUpdate::nam()
{
    if (!m_nam) {
        m_nam = new QNetworkAccessManager(this);
        m_nam->setCache(nullptr);
        // Requests carry no credentials and nobody is asked for any.
        connect(m_nam, &QNetworkAccessManager::authenticationRequired, this, [](QNetworkReply* r, QAuthenticator*) {
            qCWarning(lcWebUpdate) << "server asks for credentials; none are given" << r->url();
        });
    }
    return m_nam;
}

QString TWebUpdate::applicationPath() const
{
    return ApplicationPath.isEmpty() ? QCoreApplication::applicationFilePath() : ApplicationPath;
}

QString TWebUpdate::currentVersionText() const
{
    if (!CurrentVersion.isEmpty())
        return CurrentVersion;
    const TExeInfo info(applicationPath(), nullptr);
    if (Version::parse(info.FileVersion()))
        return info.FileVersion();
    return QCoreApplication::applicationVersion();
}

QDateTime TWebUpdate::currentDate() const
{
    if (CurrentDate.isValid())
        return CurrentDate;
    return QFileInfo(applicationPath()).lastModified();
}

QString TWebUpdate::tempPath() const
{
    if (!TempPath.isEmpty())
        return TempPath;
    if (!UseWinTempDir && !TempDirectory.isEmpty())
        return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(TempDirectory);
    return sharedTempFolder();
}

QString TWebUpdate::UpdaterIniPath() const
{
    const QString docs = !DocumentsPath.isEmpty() ? DocumentsPath
                                                  : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QDir(docs).filePath(QStringLiteral("WUPDATE.INI"));
}

DateFormats TWebUpdate::formats() const
{
    DateFormats f;
    f.dateFormat = DateFormat;
    f.dateSeparator = DateSeparator;
    f.timeFormat = TimeFormat;
    f.timeSeparator = TimeSeparator;
    return f;
}

QNetworkReply* TWebUpdate::get(const QUrl& url)
{
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::UserAgentHeader, Agent);
    // Straight from the server: no cache of ours, none on the way.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setRawHeader("Cache-Control", "no-cache");
    req.setRawHeader("Pragma", "no-cache");
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setMaximumRedirectsAllowed(MaxRedirects);
    req.setTransferTimeout(Timeout);
    return nam()->get(req);
}

void TWebUpdate::dropReply()
{
    m_deadline->stop();
    if (m_reply) {
        QNetworkReply* r = m_reply;
        m_reply = nullptr;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
}

void TWebUpdate::StartCheck()
{
    Abort();
    m_checking = true;
    m_verified = false;
    m_control.reset();
    m_controlBytes.clear();
    m_signature.clear();
    m_body.clear();

    const NetState net = ConnectionProbe ? ConnectionProbe() : systemNetState();
    if (net == NetState::Down) {
        finishCheck(CheckOutcome::NoConnection);
        return;
    }
    const QUrl url(URL, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty()) {
        finishCheck(CheckOutcome::Failed, QStringLiteral("The update address \"%1\" is not valid.").arg(URL));
        return;
    }
    qCDebug(lcWebUpdate) << "fetching" << url;
    m_reply = get(url);
    m_deadline->start(Timeout);
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        m_body += m_reply->readAll();
        if (m_body.size() > MaxControlFileSize) {
            dropReply();
            finishCheck(CheckOutcome::Failed, QStringLiteral("The control file is larger than allowed."));
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply* r = m_reply;
        m_reply = nullptr;
        m_deadline->stop();
        r->deleteLater();
        m_body += r->readAll();
        const QString failure = httpFailure(r, Timeout);
        if (!failure.isEmpty()) {
            finishCheck(CheckOutcome::Failed, failure);
            return;
        }
        if (m_body.size() > MaxControlFileSize) {
            finishCheck(CheckOutcome::Failed, QStringLiteral("The control file is larger than allowed."));
            return;
        }
        // Kept in memory: nothing of the check is written anywhere.
        m_controlBytes = m_body;
        m_body.clear();
        fetchSignature();
    });
}

void TWebUpdate::fetchSignature()
{
    QUrl sigUrl(URL);
    sigUrl.setPath(sigUrl.path() + QStringLiteral(".sig"));
    m_reply = get(sigUrl);
    m_deadline->start(Timeout);
    // A signature file is one line; anything bigger is not buffered up.
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        if (m_reply->bytesAvailable() > MaxSignatureFileSize) {
            dropReply();
            finishCheck(CheckOutcome::Refused,
                QStringLiteral("The signature file is larger than allowed; the update is refused."));
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply* r = m_reply;
        m_reply = nullptr;
        m_deadline->stop();
        r->deleteLater();
        const QByteArray text = r->read(MaxSignatureFileSize);
        if (!httpFailure(r, Timeout).isEmpty()) {
            finishCheck(CheckOutcome::Refused,
                QStringLiteral("The update information carries no signature (%1); the update is refused.")
                    .arg(httpFailure(r, Timeout)));
            return;
        }
        m_signature = decodeSignatureFile(text);
        evaluate();
    });
}

void TWebUpdate::evaluate()
{
    // A build without the publisher's key still shows what the server offers, and
    // installs none of it (see Verified()).
    const QList<QByteArray> keys = trustedReleaseKeys();
    m_verified = !keys.isEmpty();
    if (m_verified && !verifyEd25519(keys, m_controlBytes, m_signature)) {
        finishCheck(CheckOutcome::Refused,
            QStringLiteral("The signature of the update information does not verify; the update is refused."));
        return;
    }
    QString err;
    auto cf = ControlFile::parse(m_controlBytes, QUrl(URL), formats(), &err);
    if (!cf) {
        finishCheck(CheckOutcome::Refused, QStringLiteral("The update information is not valid: %1.").arg(err));
        return;
    }
    if (cf->isExpired(QDateTime::currentDateTimeUtc().date())) {
        finishCheck(CheckOutcome::Refused, cf->expiredText());
        return;
    }
    m_control = std::make_unique<ControlFile>(std::move(*cf));
    const ControlFile& c = *m_control;
    const auto current = Version::parse(currentVersionText());

    // Never go back to an older release, whatever rule says it is new.
    if (current && c.version < *current) {
        if (c.rule == Rule::Version)
            finishCheck(CheckOutcome::NotNewer);
        else
            finishCheck(CheckOutcome::Refused,
                QStringLiteral("The update offers version %1, older than the installed version %2; "
                               "it is refused.")
                    .arg(c.versionText, current->toString()));
        return;
    }
    switch (c.rule) {
    case Rule::Version:
        finishCheck(!current || c.version > *current ? CheckOutcome::NewerByVersion : CheckOutcome::NotNewer);
        return;
    case Rule::Date:
        finishCheck(newerByDate(c, currentDate()) ? CheckOutcome::NewerByDate : CheckOutcome::NotNewer);
        return;
    case Rule::Checksum:
        finishCheck(differsFromInstalled(c, QFileInfo(applicationPath()).absolutePath()) ? CheckOutcome::NewerOther
                                                                                         : CheckOutcome::NotNewer);
        return;
    }
}

void TWebUpdate::finishCheck(CheckOutcome outcome, const QString& reason)
{
    if (!m_checking)
        return;
    m_checking = false;
    CheckResult r;
    r.outcome = outcome;
    r.reason = reason;
    const QLocale locale;
    if (m_control && outcome == CheckOutcome::NewerByVersion) {
        r.currentText = currentVersionText();
        r.newText = m_control->versionText;
    } else if (m_control && outcome == CheckOutcome::NewerByDate) {
        const QDateTime cur = currentDate();
        if (cur.isValid())
            r.currentText = locale.toString(cur.date(), QLocale::ShortFormat);
        r.newText = locale.toString(*m_control->date, QLocale::ShortFormat);
        if (m_control->time)
            r.newText += u' ' + locale.toString(*m_control->time, QLocale::ShortFormat);
    }
    if (outcome == CheckOutcome::Failed || outcome == CheckOutcome::Refused)
        qCWarning(lcWebUpdate) << "update check:" << reason;
    emit checkFinished(r);
}

QList<FileEntry> TWebUpdate::FilesFor(const QStringList& components) const
{
    QList<FileEntry> out;
    if (!m_control)
        return out;
    for (const FileEntry& f : m_control->files)
        if (f.component.isEmpty() || components.contains(f.component))
            out.append(f);
    return out;
}

void TWebUpdate::StartDownload(const QList<FileEntry>& files)
{
    dropReply();
    m_queue = files;
    m_downloaded.clear();
    m_totalSize = 0;
    m_totalDone = 0;
    for (const FileEntry& f : files)
        m_totalSize += f.size;
    if (m_stageDir.isEmpty()) {
        QString why;
        m_stageDir = makeStageFolder(tempPath(), &why);
        if (m_stageDir.isEmpty()) {
            finishDownload(false, QStringLiteral("Cannot make a folder in %1: %2.").arg(tempPath(), why));
            return;
        }
    }
    startNextFile();
}

void TWebUpdate::startNextFile()
{
    if (m_queue.isEmpty()) {
        finishDownload(true, {});
        return;
    }
    const FileEntry f = m_queue.first();
    m_fileDone = 0;
    m_out = std::make_unique<NewFile>();
    QFile::remove(stage::filePath(m_stageDir, f.index));
    if (!m_out->create(stage::filePath(m_stageDir, f.index))) {
        finishDownload(false, failedWrite(m_out->errorString()));
        return;
    }
    m_hash = std::make_unique<Sha256>();
    emit fileProgress(f.name, 0, f.size);
    qCDebug(lcWebUpdate) << "downloading" << f.url;
    m_reply = get(f.url);
    m_reply->setReadBufferSize(1 << 20);
    connect(m_reply, &QNetworkReply::readyRead, this, [this] {
        const FileEntry& cur = m_queue.first();
        const QByteArray chunk = m_reply->readAll();
        if (m_fileDone + chunk.size() > cur.size) {
            finishDownload(false,
                QStringLiteral("%1: the server sends more than the %2 bytes the control file states.")
                    .arg(cur.name)
                    .arg(cur.size));
            return;
        }
        if (!m_out->write(chunk)) {
            finishDownload(false, failedWrite(m_out->errorString()));
            return;
        }
        m_hash->addData(chunk);
        m_fileDone += chunk.size();
        m_totalDone += chunk.size();
        emit fileProgress(cur.name, m_fileDone, cur.size);
        emit totalProgress(m_totalDone, m_totalSize);
    });
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        QNetworkReply* r = m_reply;
        const FileEntry cur = m_queue.first();
        if (r->bytesAvailable() > 0)
            emit r->readyRead();
        if (!m_reply)
            return; // readyRead gave up
        m_reply = nullptr;
        r->deleteLater();
        const QString failure = httpFailure(r, Timeout);
        if (!failure.isEmpty()) {
            finishDownload(false, QStringLiteral("%1: %2").arg(cur.name, failure));
            return;
        }
        // The updater reads it after the program has ended; no need to wait for the disk.
        if (!m_out->commit(false)) {
            finishDownload(false, failedWrite(m_out->errorString()));
            return;
        }
        if (m_fileDone != cur.size) {
            finishDownload(false,
                QStringLiteral("%1: %2 bytes arrived, the control file states %3.")
                    .arg(cur.name)
                    .arg(m_fileDone)
                    .arg(cur.size));
            return;
        }
        if (m_hash->result() != cur.sha256) {
            finishDownload(false, QStringLiteral("%1: the SHA-256 checksum does not match.").arg(cur.name));
            return;
        }
        m_downloaded.append(cur);
        m_queue.removeFirst();
        startNextFile();
    });
}

void TWebUpdate::finishDownload(bool ok, const QString& reason)
{
    dropReply();
    if (m_out)
        m_out->close();
    m_out.reset();
    m_hash.reset();
    if (!ok) {
        qCWarning(lcWebUpdate) << "download:" << reason;
        // Nothing of a failed download is kept or installed.
        if (!m_stageDir.isEmpty())
            QDir(m_stageDir).removeRecursively();
        m_stageDir.clear();
        m_downloaded.clear();
    }
    m_queue.clear();
    emit downloadFinished(ok, reason);
}

bool TWebUpdate::needsRestart(const QList<FileEntry>& files) const
{
    const QString exe = QFileInfo(applicationPath()).fileName();
    for (const FileEntry& f : files)
        if (f.restart || f.name == exe)
            return true;
    return false;
}

bool TWebUpdate::NeedsRestart() const
{
    return needsRestart(m_downloaded);
}

QString TWebUpdate::FindUpdater(QString* error) const
{
    const QDir appDir = QFileInfo(applicationPath()).absoluteDir();
    const QStringList candidates {appDir.filePath(UpdaterName),
        QDir::cleanPath(appDir.filePath(QStringLiteral(SARNAVEL_UPDATER_RELATIVE_DIR) + u'/' + UpdaterName))};
    for (const QString& path : candidates) {
        const QFileInfo fi(path);
        if (!fi.exists())
            continue;
        // Only the updater built with this program: a file of another version, or
        // anything else put there, is not run.
        const QString version = fi.isFile() ? TExeInfo(path, nullptr).FileVersion() : QString();
        if (version != QLatin1String(SARNAVEL_VERSION)) {
            *error = QStringLiteral("%1 is not this program's updater (version %2 expected); the update cannot "
                                    "be installed. Install the program again.")
                         .arg(path, QLatin1String(SARNAVEL_VERSION));
            return {};
        }
        if (!fi.isExecutable()) {
            *error = QStringLiteral("The updater %1 cannot be run; the update cannot be installed. "
                                    "Install the program again.")
                         .arg(path);
            return {};
        }
        return path;
    }
    *error = QStringLiteral("The updater is not installed with the program (looked for %1 and %2); the update "
                            "cannot be installed. Install the program again.")
                 .arg(candidates[0], candidates[1]);
    return {};
}

bool TWebUpdate::PackageManaged(const QList<FileEntry>& files, QString* detail) const
{
    const QString root = QFileInfo(applicationPath()).absolutePath();
    QStringList paths {applicationPath()};
    for (const FileEntry& f : files)
        if (const QString target = resolveInside(root, f.name); !target.isEmpty())
            paths << target;
    const PackageOwner owner
        = dpkgOwner(paths, DpkgInfoDir.isEmpty() ? QLatin1String(webupdate::DpkgInfoDir) : DpkgInfoDir);
    switch (owner.state) {
    case PackageOwner::State::NotOwned:
        return false;
    case PackageOwner::State::Owned:
        *detail = QStringLiteral("%1 belongs to the installed package \"%2\". Get the new version through the "
                                 "system's package manager (apt or your software centre).")
                      .arg(owner.path, owner.package);
        break;
    case PackageOwner::State::Unknown:
        *detail = QStringLiteral("Cannot tell whether the program belongs to an installed package (%1); it is "
                                 "not updated here.")
                      .arg(owner.reason);
        break;
    }
    qCInfo(lcWebUpdate) << "package-managed installation:" << *detail;
    return true;
}

bool TWebUpdate::CheckInstallable(const QList<FileEntry>& files, QString* error) const
{
    if (PackageManaged(files, error))
        return false;
    if (!m_verified) {
        *error = QStringLiteral("This build of the program cannot verify updates: it was built without the "
                                "publisher's key. Get the new release from the publisher.");
        return false;
    }
    const QString root = QFileInfo(applicationPath()).absolutePath();
    const QString cannotWrite = QStringLiteral("The program's folder %1 cannot be written; install the update "
                                               "with the system's package manager, or as the folder's owner.");
    if (!canWriteIn(root)) {
        *error = cannotWrite.arg(root);
        return false;
    }
    for (const FileEntry& f : files) {
        const QString target = resolveInside(root, f.name);
        if (target.isEmpty()) {
            *error = QStringLiteral("%1: the path leaves the program's folder; the update is refused.").arg(f.name);
            return false;
        }
        if (QFileInfo(target).isDir() && !QFileInfo(target).isSymLink()) {
            *error = QStringLiteral("%1 is a folder; the update cannot replace it.").arg(target);
            return false;
        }
        // The deepest folder on the way that exists receives the file or its new folders.
        const QString canonRoot = QFileInfo(root).canonicalFilePath();
        QString dir = QFileInfo(target).path();
        while (!QFileInfo::exists(dir) && dir.size() > canonRoot.size())
            dir = QFileInfo(dir).path();
        if (!QFileInfo(dir).isDir()) {
            *error = QStringLiteral("%1 is a file where the update needs a folder; it cannot be installed.").arg(dir);
            return false;
        }
        if (!canWriteIn(dir)) {
            *error = cannotWrite.arg(dir);
            return false;
        }
    }
    if (needsRestart(files)) {
        QString err;
        if (FindUpdater(&err).isEmpty()) {
            *error = err;
            return false;
        }
    }
    return true;
}

static QList<StagedFile> stagedFiles(const QString& stageDir, const QList<FileEntry>& files)
{
    QList<StagedFile> out;
    for (const FileEntry& f : files)
        out.append({f.name, stage::filePath(stageDir, f.index), f.size, f.sha256, f.executable});
    return out;
}

bool TWebUpdate::InstallNow(QString* error)
{
    const QString root = QFileInfo(applicationPath()).absolutePath();
    const bool ok = install(root, stagedFiles(m_stageDir, m_downloaded), error);
    QDir(m_stageDir).removeRecursively();
    m_stageDir.clear();
    m_downloaded.clear();
    return ok;
}

bool TWebUpdate::Restart(QString* error)
{
    if (m_stageDir.isEmpty() || m_downloaded.isEmpty()) {
        *error = QStringLiteral("Nothing has been downloaded.");
        return false;
    }
    // Checked before the download; the program's folder or the updater may have changed since.
    if (!CheckInstallable(m_downloaded, error))
        return false;
    const QString updater = FindUpdater(error);
    if (updater.isEmpty())
        return false;
    QList<int> indices;
    for (const FileEntry& f : m_downloaded)
        indices.append(f.index);
    // Names the stage in the updater's settings too: the updater uses and removes only
    // a folder that carries it.
    const QString marker = QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16));
    if (!stage::write(m_stageDir, m_controlBytes, m_signature, formats(), indices, marker, error))
        return false;

    // The updater runs from a copy, so an update may replace its installed file too. The
    // copy goes into the stage, or into the user's cache folder when the temporary
    // folder is mounted noexec.
    QString folder = m_stageDir;
    m_updaterFolder.clear();
    if (!canRunProgramsIn(m_stageDir)) {
        const QString cache
            = !CachePath.isEmpty() ? CachePath : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        QDir().mkpath(cache);
        QTemporaryDir dir(QDir(cache).filePath(QStringLiteral("sarnavel-updater-XXXXXX")));
        dir.setAutoRemove(false);
        if (!dir.isValid() || !canRunProgramsIn(dir.path())) {
            if (dir.isValid())
                QDir(dir.path()).removeRecursively();
            *error = QStringLiteral("Neither the temporary folder %1 nor the cache folder %2 can run programs "
                                    "(mounted noexec); the update cannot be installed.")
                         .arg(tempPath(), cache);
            return false;
        }
        folder = m_updaterFolder = dir.path();
    }
    m_updaterCopy = QDir(folder).filePath(UpdaterName);
    QFile::remove(m_updaterCopy);
    if (!QFile::copy(updater, m_updaterCopy)) {
        *error = QStringLiteral("Cannot copy the updater %1.").arg(updater);
        return false;
    }
    QFile::setPermissions(m_updaterCopy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString ini = UpdaterIniPath();
    QDir().mkpath(QFileInfo(ini).absolutePath());
    {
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
    }
    qCInfo(lcWebUpdate) << "update staged for" << applicationPath() << "; the updater starts at shutdown";
    m_restartStarted = true;
    return true;
}

void TWebUpdate::launchUpdater()
{
    if (!m_restartStarted || m_updaterCopy.isEmpty())
        return;
    const QString copy = std::exchange(m_updaterCopy, QString());
    emit updaterStarting();
    if (!QProcess::startDetached(copy, {QStringLiteral("--ini"), UpdaterIniPath(), applicationPath()}, tempPath())) {
        recordFailure(QStringLiteral("Cannot start the updater %1.").arg(copy));
        m_restartStarted = false; // Abort() removes the stage
        if (!m_updaterFolder.isEmpty())
            QDir(m_updaterFolder).removeRecursively();
        return;
    }
    qCInfo(lcWebUpdate) << "updater started for" << applicationPath();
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

void TWebUpdate::Abort()
{
    m_checking = false;
    dropReply();
    if (m_out)
        m_out->close();
    m_out.reset();
    m_hash.reset();
    m_queue.clear();
    // Close the kept-alive connection too, not only the request.
    if (m_nam)
        m_nam->clearConnectionCache();
    // Once the updater owns the stage, it removes it itself.
    if (!m_restartStarted) {
        if (!m_stageDir.isEmpty())
            QDir(m_stageDir).removeRecursively();
        m_stageDir.clear();
    }
    m_downloaded.clear();
}
