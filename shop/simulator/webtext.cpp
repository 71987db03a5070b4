#include "webtext.h"

#include <cctype>

namespace paysim {

namespace {

    int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Length of the UTF-8 sequence starting at text[at], or 0 if none starts there.
    std::size_t sequenceLength(const std::string &text, std::size_t at)
    {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        unsigned codePoint = 0;
        if (lead < 0x80)
            return 1;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            codePoint = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            codePoint = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return 0;
        }
        if (at + length > text.size())
            return 0;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80)
                return 0;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        static const unsigned smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (codePoint < smallest[length] || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff)
            return 0;
        return length;
    }

} // namespace

std::string percentDecode(const std::string &text, bool plusIsSpace)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::string percentEncode(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

void parseForm(const std::string &text, std::map<std::string, std::string> &into)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const auto equals = pair.find('=');
        const std::string name = percentDecode(pair.substr(0, equals), true);
        const std::string value = equals == std::string::npos ? "" : percentDecode(pair.substr(equals + 1), true);
        if (!name.empty())
            into.emplace(name, value);
        start = end + 1;
    }
}

std::string formEncode(const std::map<std::string, std::string> &fields)
{
    std::string form;
    for (const auto &[name, value] : fields) {
        if (!form.empty())
            form += '&';
        form += percentEncode(name) + '=' + percentEncode(value);
    }
    return form;
}

std::string htmlEscape(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

long utf8Length(const std::string &text)
{
    long count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0)
            return -1;
        at += length;
    }
    return count;
}

bool hasFourByteUtf8(const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text, at);
        if (length == 4)
            return true;
        at += length == 0 ? 1 : length;
    }
    return false;
}

} // namespace paysim
