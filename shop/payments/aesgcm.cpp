#include "aesgcm.h"

#include "base64.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace shop::payments {

namespace {

    struct CipherFree
    {
        void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
    };

    const unsigned char *bytes(std::string_view text) { return reinterpret_cast<const unsigned char *>(text.data()); }

} // namespace

std::optional<std::string> AesGcm::decrypt(std::string_view key, std::string_view nonce,
    std::string_view associatedData, std::string_view base64CiphertextAndTag)
{
    if (key.size() != keyBytes || nonce.empty() || nonce.size() > 64 || associatedData.size() > INT_MAX)
        return std::nullopt;
    const auto sealed = Base64::decode(base64CiphertextAndTag);
    if (!sealed || sealed->size() < tagBytes || sealed->size() > INT_MAX)
        return std::nullopt;
    const std::string_view ciphertext(sealed->data(), sealed->size() - tagBytes);
    std::string tag = sealed->substr(ciphertext.size());

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
    std::string plaintext(ciphertext.size(), '\0');
    int length = 0;
    int finalLength = 0;
    const bool opened = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && (associatedData.empty()
            || EVP_DecryptUpdate(
                   context.get(), nullptr, &length, bytes(associatedData), static_cast<int>(associatedData.size()))
                == 1)
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(plaintext.data()), &length,
               bytes(ciphertext), static_cast<int>(ciphertext.size()))
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag.data()) == 1
        && EVP_DecryptFinal_ex(
               context.get(), reinterpret_cast<unsigned char *>(plaintext.data()) + length, &finalLength)
            == 1;
    ERR_clear_error();
    if (!opened)
        return std::nullopt;
    plaintext.resize(std::size_t(length) + std::size_t(finalLength));
    return plaintext;
}

} // namespace shop::payments
