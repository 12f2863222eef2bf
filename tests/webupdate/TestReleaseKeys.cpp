// The release keys of test programs only (targets with SARNAVEL_TEST_RELEASE_KEYS):
// the public half of test-release-key.pem, whose private half is in the repository.
// No shipped program links this file.
#include "TestReleaseKeys.h"

#include "Signing.h"

namespace {
QList<QByteArray>& keys()
{
    static QList<QByteArray> k {QByteArray::fromHex(updatetest::TestPublicKeyHex)};
    return k;
}
} // namespace

namespace webupdate {
QList<QByteArray> trustedReleaseKeys()
{
    return keys();
}
} // namespace webupdate

void updatetest::setTrustedKeys(const QList<QByteArray>& publicKeys)
{
    keys() = publicKeys;
}
