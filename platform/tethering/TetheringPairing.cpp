/*
 * Produces the values a pairing handshake compares: a random nonce, an HMAC-SHA256 proof for each
 * side, and a byte comparison. Each proof is keyed by the password's UTF-8 bytes and covers a side
 * label, both nonces and both identifiers; constantTimeEquals then checks a received proof against
 * one computed locally.
 */
#include "TetheringPairing.h"

#include "TetheringPayload.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace tethering {

QByteArray randomNonce()
{
    QByteArray n(NonceBytes, Qt::Uninitialized);
    // Fills NonceBytes / 4 32-bit words from the system generator, writing them straight into the
    // byte buffer.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(n.data()), NonceBytes / 4);
    return n;
}

namespace {
QByteArray proof(const char* label, const QString& password, const QByteArray& first, const QByteArray& second,
    const QString& id1, const QString& id2)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password.toUtf8());
    PayloadWriter w;
    // The label and both nonces go in with no length prefix; only the identifiers carry
    // PayloadWriter::str's u16 length.
    w.raw(QByteArray(label)).raw(first).raw(second).str(id1).str(id2);
    mac.addData(w.data());
    return mac.result();
}
} // namespace

QByteArray clientProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId)
{
    return proof("STP1 client", password, serverNonce, clientNonce, serverId, clientId);
}

QByteArray serverProof(const QString& password, const QByteArray& serverNonce, const QByteArray& clientNonce,
    const QString& serverId, const QString& clientId)
{
    // The server swaps the order of the nonces and of the identifiers and uses its own label, so
    // its proof differs from the client's for the same password and inputs.
    return proof("STP1 server", password, clientNonce, serverNonce, clientId, serverId);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Once the sizes match, every byte pair is XORed into one accumulator with no early exit, so
    // the loop runs the full length wherever the first difference lies.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= uchar(a[i]) ^ uchar(b[i]);
    return diff == 0;
}

} // namespace tethering
