#pragma once

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace paysim {

// An RSA key pair, or only its public half, for SHA256withRSA (PKCS #1 v1.5) as both providers sign.
// Signing and checking are safe from several threads at once.
class RsaKey
{
public:
    RsaKey();
    ~RsaKey();
    RsaKey(RsaKey &&) noexcept;
    RsaKey &operator=(RsaKey &&) noexcept;

    static RsaKey generate(int bits);
    // Reads a private key in PEM (PKCS #8 or PKCS #1); throws naming the file if it holds none.
    static RsaKey readPrivate(const std::string &path);

    bool isValid() const { return key != nullptr; }
    int bits() const;
    std::string privatePem() const; // PKCS #8, unencrypted
    std::string publicPem() const; // SubjectPublicKeyInfo, "BEGIN PUBLIC KEY"

    // base64 of the signature over message.
    std::string sign(const std::string &message) const;
    bool verify(const std::string &message, const std::string &base64Signature) const;

private:
    struct Free
    {
        void operator()(EVP_PKEY *key) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key;
};

} // namespace paysim
