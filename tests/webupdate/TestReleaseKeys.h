#pragma once
// The trusted release keys of test programs: the test key unless a test says otherwise.

#include <QByteArray>
#include <QList>

namespace updatetest {
inline constexpr const char* TestPublicKeyHex = "60a948ce648770acd58c076dde3cf427a3b8bfcf28305f068fa1d6ef61e9dc65";
// What webupdate::trustedReleaseKeys() returns from now on in this process.
void setTrustedKeys(const QList<QByteArray>& publicKeys);
} // namespace updatetest
