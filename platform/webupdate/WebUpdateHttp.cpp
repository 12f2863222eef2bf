// The checker's requests: one network manager, GETs that bypass every cache and
// carry no credentials, and the text for a request that failed.
#include "WebUpdate.h"
#include "WebUpdateInternal.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

using namespace webupdate;

namespace {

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

} // namespace

namespace webupdate {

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

} // namespace webupdate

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
