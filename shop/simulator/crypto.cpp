#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace paysim::crypto {

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(count)) != 1)
        throw std::runtime_error("the system gave no random bytes");
    return bytes;
}

std::string randomText(std::size_t count, const std::string &alphabet)
{
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that no
    // character is likelier than another.
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string text;
    while (text.size() < count) {
        for (unsigned char byte : randomBytes(count - text.size())) {
            if (byte < limit)
                text += alphabet[byte % alphabet.size()];
        }
    }
    return text;
}

std::string randomDigits(std::size_t count) { return randomText(count, "0123456789"); }

std::string randomAlphanumeric(std::size_t count)
{
    return randomText(count, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::string base64(const std::string &bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
        reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    text.resize(std::size_t(length));
    return text;
}

bool fromBase64(const std::string &text, std::string &bytes)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return false;
    bytes.clear();
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Only at the end, and at most two.
            if (i + 2 < text.size() || ++padding > 2)
                return false;
            continue;
        }
        if (padding > 0)
            return false;
        const auto digit = alphabet.find(c);
        if (digit == std::string::npos)
            return false;
        value = (value << 6) | unsigned(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += char((value >> bits) & 0xff);
        }
    }
    return true;
}

std::string aes256GcmSeal(
    const std::string &key, const std::string &nonce, const std::string &associatedData, const std::string &plaintext)
{
    if (key.size() != 32 || nonce.size() != 12)
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    auto bytes = [](const std::string &text) { return reinterpret_cast<const unsigned char *>(text.data()); };
    std::string sealed(plaintext.size() + 16, '\0');
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    int length = 0;
    int total = 0;
    const bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && (associatedData.empty()
            || EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associatedData), int(associatedData.size()))
                == 1)
        && EVP_EncryptUpdate(context.get(), out, &length, bytes(plaintext), int(plaintext.size())) == 1
        && (total = length, EVP_EncryptFinal_ex(context.get(), out + total, &length) == 1)
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, out + total + length) == 1;
    if (!ok)
        throw std::runtime_error("AES-256-GCM encryption failed");
    sealed.resize(std::size_t(total + length) + 16);
    return sealed;
}

} // namespace paysim::crypto
