#pragma once

#include <QByteArray>
#include <QString>

namespace tethering {

// --- Pairing ------------------------------------------------------------------
// Challenge-response over both nonces and both identifiers, keyed by the
// manager password: the password never travels.
QByteArray randomNonce();
QByteArray clientProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId);
QByteArray serverProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId);
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

} // namespace tethering
