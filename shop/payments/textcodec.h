#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shop::payments {

// The small text conversions the providers' protocols need: URL encoding, form bodies, UTF-8 lengths and the
// China Standard Time (UTC+8) clock both providers read.
class TextCodec
{
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
    static std::string percentEncode(std::string_view text);

    // name=value pairs joined by '&', names and values percent-encoded.
    static std::string formEncode(const Fields &fields);

    // An application/x-www-form-urlencoded body ('+' is a space). Nothing if an escape is broken.
    static std::optional<Fields> formDecode(std::string_view body);

    // %XX escapes as bytes, leaving malformed ones as they stand; with plusIsSpace '+' is a space too.
    // For request targets, which are read leniently: what is not an escape is taken as written.
    static std::string percentDecodeLoose(std::string_view text, bool plusIsSpace);

    // Characters (code points) of well-formed UTF-8, or nothing if the text is not well-formed UTF-8.
    static std::optional<std::size_t> utf8Length(std::string_view text);

    // Cents as yuan with exactly two decimals: 3990 -> "39.90", 1 -> "0.01".
    static std::string yuan(std::int64_t cents);

    // "39.90", "39.9" or "39" as cents; nothing for anything else (signs, exponents, a third decimal).
    static std::optional<std::int64_t> cents(std::string_view yuan);

    // Unix seconds as China Standard Time: "yyyy-MM-dd HH:mm:ss" and RFC 3339 "yyyy-MM-ddTHH:mm:ss+08:00".
    static std::string chinaTime(std::int64_t unixSeconds);
    static std::string chinaTimeRfc3339(std::int64_t unixSeconds);
};

} // namespace shop::payments
