#pragma once

#include <cstddef>
#include <string>

// The few primitives both providers' protocols are built from, on OpenSSL's libcrypto.
namespace paysim::crypto {

std::string randomBytes(std::size_t count);
// count characters drawn evenly from alphabet.
std::string randomText(std::size_t count, const std::string &alphabet);
std::string randomDigits(std::size_t count);
std::string randomAlphanumeric(std::size_t count);

std::string base64(const std::string &bytes);
// Strict: padded, no line breaks or spaces; false for anything else.
bool fromBase64(const std::string &text, std::string &bytes);

// AEAD_AES_256_GCM as WeChat Pay uses it: a 32-byte key, a 12-byte nonce, and the 16-byte tag
// appended to the ciphertext.
std::string aes256GcmSeal(
    const std::string &key, const std::string &nonce, const std::string &associatedData, const std::string &plaintext);

} // namespace paysim::crypto
