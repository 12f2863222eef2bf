#pragma once
// Shared by the files that implement TWebUpdate; not part of its interface.

#include <QLoggingCategory>
#include <QString>

class QNetworkReply;

Q_DECLARE_LOGGING_CATEGORY(lcWebUpdate)

namespace webupdate {

constexpr int MaxRedirects = 5;

// Why a request failed, as a sentence fragment; empty when it did not.
QString httpFailure(QNetworkReply* reply, int timeoutMs);

} // namespace webupdate
