#pragma once

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

// An RSA key read from a PEM file, with SHA256withRSA, base64 and AES-256-GCM done here on libcrypto:
// the tests check the simulator's signatures with code of their own, never with the simulator's.
class TestKey
{
public:
    static TestKey readPrivate(const std::string &path); // invalid if the file holds no private key
    static TestKey readPublic(const std::string &path); // "BEGIN PUBLIC KEY" only
    static TestKey generate();

    bool isValid() const { return key != nullptr; }
    int bits() const;
    // Whether this key and other have the same public half.
    bool matches(const TestKey &other) const;

    std::string sign(const std::string &message) const; // base64
    bool verify(const std::string &message, const std::string &base64Signature) const;

    static std::string toBase64(const std::string &bytes);
    static bool fromBase64(const std::string &text, std::string &bytes);
    // AEAD_AES_256_GCM: the tag is the last 16 bytes of sealed. False if it does not open.
    static bool openAesGcm(const std::string &key, const std::string &nonce, const std::string &associatedData,
        const std::string &sealed, std::string &plain);

private:
    struct Free
    {
        void operator()(EVP_PKEY *key) const;
    };
    std::shared_ptr<EVP_PKEY> key;
};
