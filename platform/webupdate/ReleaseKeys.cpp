// The publisher's release keys, as the build was configured (SARNAVEL_RELEASE_PUBKEY).
#include "Signing.h"

#include "ReleaseKeys.h"

namespace webupdate {

QList<QByteArray> trustedReleaseKeys()
{
    QList<QByteArray> keys;
    for (const QByteArray& hex : QByteArray(SARNAVEL_RELEASE_PUBKEYS_HEX).split(';'))
        if (!hex.isEmpty())
            keys.append(QByteArray::fromHex(hex));
    return keys;
}

} // namespace webupdate
