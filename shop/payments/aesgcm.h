#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shop::payments {

// AEAD_AES_256_GCM (RFC 5116), which WeChat Pay uses to seal what its notifications carry.
class AesGcm
{
public:
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t tagBytes = 16;

    // The plaintext of base64(ciphertext || 16-byte tag) under a 32-byte key, a nonce and associated data, all
    // taken as they are (bytes of text). Nothing if the key is not 32 bytes, the base64 is bad or the tag does not
    // match: a ciphertext that fails authentication yields no plaintext at all.
    static std::optional<std::string> decrypt(std::string_view key, std::string_view nonce,
        std::string_view associatedData, std::string_view base64CiphertextAndTag);
};

} // namespace shop::payments
