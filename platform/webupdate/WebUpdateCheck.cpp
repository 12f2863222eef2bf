// The check: the network hint, the control file and its signature fetched into
// memory, the signature verified, and the newness rules that decide what is offered.
#include "WebUpdate.h"

#include "Signing.h"
#include "WebUpdateInternal.h"

#include <QFileInfo>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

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
    describeRelease(r);
    if (outcome == CheckOutcome::Failed || outcome == CheckOutcome::Refused)
        qCWarning(lcWebUpdate) << "update check:" << reason;
    emit checkFinished(r);
}
