#include "testkey.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <vector>

namespace {

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char *bytesOf(const std::string &text) { return reinterpret_cast<const unsigned char *>(text.data()); }

} // namespace

void TestKey::Free::operator()(EVP_PKEY *pkey) const { EVP_PKEY_free(pkey); }

TestKey TestKey::readPrivate(const std::string &path)
{
    TestKey read;
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (file)
        read.key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), Free());
    return read;
}

TestKey TestKey::readPublic(const std::string &path)
{
    TestKey read;
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (file)
        read.key.reset(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), Free());
    return read;
}

TestKey TestKey::generate()
{
    TestKey made;
    made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048)), Free());
    return made;
}

int TestKey::bits() const { return key ? EVP_PKEY_get_bits(key.get()) : 0; }

bool TestKey::matches(const TestKey &other) const
{
    return key && other.key && EVP_PKEY_eq(key.get(), other.key.get()) == 1;
}

std::string TestKey::sign(const std::string &message) const
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, bytesOf(message), message.size()) != 1)
        return {};
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, bytesOf(message),
            message.size())
        != 1)
        return {};
    signature.resize(length);
    return toBase64(signature);
}

bool TestKey::verify(const std::string &message, const std::string &base64Signature) const
{
    std::string signature;
    if (!key || !fromBase64(base64Signature, signature))
        return false;
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
}

std::string TestKey::toBase64(const std::string &bytes)
{
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(text.data(), bytesOf(bytes), int(bytes.size()));
    return std::string(reinterpret_cast<const char *>(text.data()), std::size_t(length));
}

bool TestKey::fromBase64(const std::string &text, std::string &bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::vector<unsigned char> decoded(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(decoded.data(), bytesOf(text), int(text.size()));
    if (length < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    bytes.assign(reinterpret_cast<const char *>(decoded.data()), std::size_t(length) - padding);
    return true;
}

bool TestKey::openAesGcm(const std::string &key, const std::string &nonce, const std::string &associatedData,
    const std::string &sealed, std::string &plain)
{
    if (key.size() != 32 || sealed.size() < 16)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::size_t cipherLength = sealed.size() - 16;
    std::string tag = sealed.substr(cipherLength);
    plain.assign(cipherLength, '\0');
    int length = 0;
    int finalLength = 0;
    return EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(associatedData), int(associatedData.size())) == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(plain.data()), &length, bytesOf(sealed),
               int(cipherLength))
        == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char *>(plain.data()) + length, &finalLength)
        == 1;
}
