#include "rsakey.h"

#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace paysim {

namespace {

    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

    std::string drain(BIO *bio)
    {
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        return length > 0 ? std::string(data, std::size_t(length)) : std::string();
    }

} // namespace

void RsaKey::Free::operator()(EVP_PKEY *pkey) const { EVP_PKEY_free(pkey); }

RsaKey::RsaKey() = default;
RsaKey::~RsaKey() = default;
RsaKey::RsaKey(RsaKey &&) noexcept = default;
RsaKey &RsaKey::operator=(RsaKey &&) noexcept = default;

RsaKey RsaKey::generate(int bits)
{
    RsaKey made;
    made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(bits)));
    if (!made.key)
        throw std::runtime_error("could not make an RSA key");
    return made;
}

RsaKey RsaKey::readPrivate(const std::string &path)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    RsaKey read;
    read.key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!read.key || EVP_PKEY_get_base_id(read.key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error(path + " holds no RSA private key in PEM");
    return read;
}

int RsaKey::bits() const { return key ? EVP_PKEY_get_bits(key.get()) : 0; }

std::string RsaKey::privatePem() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("could not write a private key");
    return drain(bio.get());
}

std::string RsaKey::publicPem() const
{
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        throw std::runtime_error("could not write a public key");
    return drain(bio.get());
}

std::string RsaKey::sign(const std::string &message) const
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(
               context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(message.data()), message.size())
            != 1)
        throw std::runtime_error("could not sign");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
            reinterpret_cast<const unsigned char *>(message.data()), message.size())
        != 1)
        throw std::runtime_error("could not sign");
    signature.resize(length);
    return crypto::base64(signature);
}

bool RsaKey::verify(const std::string &message, const std::string &base64Signature) const
{
    std::string signature;
    if (!key || !crypto::fromBase64(base64Signature, signature) || signature.empty())
        return false;
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char *>(message.data()), message.size())
        == 1;
}

} // namespace paysim
