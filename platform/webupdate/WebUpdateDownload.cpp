// Download and stage: the chosen files into a private folder of their own, each
// checked against the size and SHA-256 that the control file states.
#include "WebUpdate.h"

#include "Installer.h"
#include "SafeFiles.h"
#include "Signing.h"
#include "WebUpdateInternal.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/stat.h>

using namespace webupdate;

namespace {

// A folder of our own for the downloads (a fresh name, mode 0700): nothing another
// user placed in the shared temporary folder is written to, followed or removed.
QString makeStageFolder(const QString& parent, QString* why)
{
    // QTemporaryDir replaces the trailing XXXXXX with a unique name. Auto-removal is off so the
    // folder outlives this function; it is removed later by Abort() or a failed download.
    QTemporaryDir dir(QDir(parent).filePath(QLatin1String(stage::FolderPrefix) + QStringLiteral("XXXXXX")));
    dir.setAutoRemove(false);
    if (!dir.isValid()) {
        *why = dir.errorString();
        return {};
    }
    // The "files" subfolder is made mode 0700, and only after isPrivateFolder accepts the new
    // folder. If either step fails, why gets errno's text unless isPrivateFolder already filled
    // it, and the half-made folder is removed.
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
    // "cannot write x: disk full" becomes "Cannot write x: disk full.".
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text + u'.';
}

} // namespace

// Files with no component are always chosen; the others only when their component is listed.
// Without a control file the list is empty.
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

// The total is summed up front so totalProgress has a fixed denominator. The stage folder is made
// only when none exists, so a later download reuses it.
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

// Works on the head of m_queue; each verified file is removed from the queue and this runs again,
// so an empty queue means success. The stage file is named by the entry's index, and any file left
// under that name is removed first.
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
        // Checked before writing, so excess data is never written: with 1000 bytes stated, 900
        // received and a 200-byte chunk arriving, the download fails.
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
        // Remaining bytes go through the readyRead handler so they get the same size check, write
        // and hash.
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
        // A short file is caught here, since readyRead only catches too many bytes.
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

// Ends every download, successful or not; only a failure discards the stage folder and the list of
// downloaded files.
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
