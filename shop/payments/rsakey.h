#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace shop::payments {

// An RSA key for SHA256withRSA (RSASSA-PKCS1-v1_5 over SHA-256), the signature Alipay (RSA2) and WeChat Pay
// (WECHATPAY2-SHA256-RSA2048) both use. Signatures travel as base64. Safe to use from several threads at once.
class RsaKey
{
public:
    // Shorter keys are refused: both providers issue 2048-bit keys.
    static constexpr int fewestBits = 2048;

    // No key at all: signs nothing, verifies nothing.
    RsaKey() = default;

    // PKCS#8 ("BEGIN PRIVATE KEY") or PKCS#1 ("BEGIN RSA PRIVATE KEY"), unencrypted. Throws std::runtime_error
    // saying what is wrong, never quoting the text.
    static RsaKey fromPrivatePem(std::string_view pem);

    // SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") or an X.509 certificate holding the key. Throws like
    // fromPrivatePem.
    static RsaKey fromPublicPem(std::string_view pem);

    bool valid() const { return key != nullptr; }
    bool hasPrivate() const { return isPrivate; }

    // Base64 signature of the message. Throws std::runtime_error without a private key or if signing fails.
    std::string sign(std::string_view message) const;

    // True only for a good signature of exactly this message; false for bad base64, a signature by another key
    // or of another message, or no key.
    bool verify(std::string_view message, std::string_view base64Signature) const;

private:
    RsaKey(std::shared_ptr<evp_pkey_st> key, bool isPrivate);

    std::shared_ptr<evp_pkey_st> key;
    bool isPrivate = false;
};

} // namespace shop::payments
