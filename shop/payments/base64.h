#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shop::payments {

// Standard base64 (RFC 4648 section 4, with padding), the encoding of both providers' signatures and ciphertexts.
class Base64
{
public:
    static std::string encode(std::string_view bytes);

    // Nothing unless the text is canonical base64: the alphabet, a length that is a multiple of four, and '='
    // only as padding at the end. No whitespace.
    static std::optional<std::string> decode(std::string_view text);
};

} // namespace shop::payments
