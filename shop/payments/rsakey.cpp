#include "rsakey.h"

#include "base64.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace shop::payments {

namespace {

    struct BioFree
    {
        void operator()(BIO *bio) const { BIO_free(bio); }
    };
    struct DigestFree
    {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    struct X509Free
    {
        void operator()(X509 *certificate) const { X509_free(certificate); }
    };

    // An encrypted key must fail here rather than ask for a pass phrase on the terminal.
    int noPassphrase(char *, int, int, void *) { return -1; }

    std::unique_ptr<BIO, BioFree> memoryBio(std::string_view text)
    {
        return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }

    std::shared_ptr<evp_pkey_st> owned(EVP_PKEY *key) { return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free); }

    void requireRsa(const std::shared_ptr<evp_pkey_st> &key, const char *what)
    {
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
            throw std::runtime_error(std::string(what) + " is not an RSA key");
        if (EVP_PKEY_get_bits(key.get()) < RsaKey::fewestBits)
            throw std::runtime_error(std::string(what) + " is shorter than 2048 bits");
    }

} // namespace

RsaKey::RsaKey(std::shared_ptr<evp_pkey_st> key, bool isPrivate)
    : key(std::move(key))
    , isPrivate(isPrivate)
{
}

RsaKey RsaKey::fromPrivatePem(std::string_view pem)
{
    auto bio = memoryBio(pem);
    EVP_PKEY *raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    ERR_clear_error();
    if (!raw)
        throw std::runtime_error("holds no unencrypted private key in PEM");
    auto key = owned(raw);
    requireRsa(key, "the private key");
    return RsaKey(std::move(key), true);
}

RsaKey RsaKey::fromPublicPem(std::string_view pem)
{
    auto bio = memoryBio(pem);
    EVP_PKEY *raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!raw) {
        bio = memoryBio(pem);
        std::unique_ptr<X509, X509Free> certificate(
            bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
        if (certificate)
            raw = X509_get_pubkey(certificate.get());
    }
    ERR_clear_error();
    if (!raw)
        throw std::runtime_error("holds no public key (BEGIN PUBLIC KEY) or certificate in PEM");
    auto key = owned(raw);
    requireRsa(key, "the public key");
    return RsaKey(std::move(key), false);
}

std::string RsaKey::sign(std::string_view message) const
{
    if (!key || !isPrivate)
        throw std::runtime_error("signing needs a private key");
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(message.data());
    bool done = context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) == 1;
    std::string signature(length, '\0');
    done = done
        && EVP_DigestSign(
               context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, data, message.size())
            == 1;
    ERR_clear_error();
    if (!done)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return Base64::encode(signature);
}

bool RsaKey::verify(std::string_view message, std::string_view base64Signature) const
{
    if (!key)
        return false;
    const auto signature = Base64::decode(base64Signature);
    if (!signature || signature->empty())
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    const bool good = context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature->data()),
               signature->size(), reinterpret_cast<const unsigned char *>(message.data()), message.size())
            == 1;
    ERR_clear_error();
    return good;
}

} // namespace shop::payments
