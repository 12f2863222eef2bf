/*
 * Wraps OpenSSL's EVP interface for SHA-256 hashing and Ed25519 keys. Keys, contexts and BIOs are
 * held in unique_ptrs whose deleters call the matching free function, so every early return
 * releases them. Verification takes raw 32-byte public keys and 64-byte signatures. Signing and
 * key generation use PEM private keys, and a signature file is the base64 of the raw signature
 * plus a newline.
 */
#include "Signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace webupdate {

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey readPrivate(const QByteArray& pem)
{
    // The BIO reads pem's memory in place, so pem must outlive it; it does, within this function.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return {};
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A PEM holding a key of another type is refused like an unreadable one.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return {};
    return key;
}
} // namespace

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    // The context is held as an untyped pointer and cast back in every method.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256::addData(const char* data, qint64 size)
{
    if (size > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size_t(size));
}

QByteArray Sha256::result()
{
    // A SHA-256 digest is 32 bytes.
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 32;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
}

QByteArray Sha256::hash(const QByteArray& data)
{
    // One-shot hash of a whole buffer.
    Sha256 h;
    h.addData(data);
    return h.result();
}

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // Wrong sizes fail before any OpenSSL call; decodeSignatureFile returns empty for a bad file,
    // and an empty signature fails here.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()), 32));
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest and the one-shot DigestVerify over
    // the whole message.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()), 64,
               reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
        == 1;
}

bool verifyEd25519(const QList<QByteArray>& publicKeys, const QByteArray& message, const QByteArray& signature)
{
    // Accepts as soon as any key verifies; an empty list never does.
    for (const QByteArray& key : publicKeys)
        if (verifyEd25519(key, message, signature))
            return true;
    return false;
}

QByteArray decodeSignatureFile(const QByteArray& text)
{
    // The same 1024-byte limit that stage::load uses when it reads the signature file.
    if (text.size() > 1024)
        return {};
    // Surrounding whitespace, such as the newline encodeSignatureFile adds, is trimmed. Any
    // invalid base64 character aborts, and the result must be exactly 64 bytes, which is 88 base64
    // characters.
    const auto r = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r || r.decoded.size() != 64)
        return {};
    return r.decoded;
}

QByteArray encodeSignatureFile(const QByteArray& signature)
{
    return signature.toBase64() + '\n';
}

QByteArray signEd25519(const QByteArray& privateKeyPem, const QByteArray& message, QString* error)
{
    Pkey key = readPrivate(privateKeyPem);
    if (!key) {
        if (error)
            *error = QStringLiteral("not an Ed25519 private key in PEM form");
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // len starts as the buffer size and must come back as 64.
    size_t len = 64;
    QByteArray sig(64, Qt::Uninitialized);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
               reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
            != 1
        || len != 64) {
        if (error)
            *error = QStringLiteral("signing failed");
        return {};
    }
    return sig;
}

QByteArray publicKeyOfPrivatePem(const QByteArray& privateKeyPem)
{
    Pkey key = readPrivate(privateKeyPem);
    if (!key)
        return {};
    QByteArray pub(32, Qt::Uninitialized);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
        return {};
    return pub;
}

QByteArray generatePrivateKeyPem()
{
    // The new key is the caller's to free; it is handed to Pkey at once.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw)
        return {};
    Pkey key(raw);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Written unencrypted, with no cipher and no passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    // The BIO owns the text, so it is copied into the QByteArray before bio is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

} // namespace webupdate
