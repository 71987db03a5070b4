#pragma once

#include <string>

// Signing, verifying and sealing done apart from the library under test, straight on libcrypto, so that a
// provider stand-in judges the shop's requests by its own means and answers the way a provider would.
class TestCrypto
{
public:
    struct KeyPair
    {
        std::string privatePem; // PKCS#8
        std::string publicPem; // SubjectPublicKeyInfo
    };

    static KeyPair rsaKeyPair(unsigned bits = 2048);

    // The same private key as PKCS#1 ("BEGIN RSA PRIVATE KEY").
    static std::string pkcs1(const std::string &privatePem);

    // SHA256withRSA, base64.
    static std::string sign(const std::string &privatePem, const std::string &message);
    static bool verify(const std::string &publicPem, const std::string &message, const std::string &base64Signature);

    // base64(AES-256-GCM ciphertext || 16-byte tag).
    static std::string seal(const std::string &key, const std::string &nonce, const std::string &associatedData,
        const std::string &plaintext);

    static std::string toBase64(const std::string &bytes);
    static std::string fromBase64(const std::string &text);
    static std::string fromHex(const std::string &hex);
};
