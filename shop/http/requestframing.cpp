#include "requestframing.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace shop {

namespace {

    // Body lengths the client announces; anything unreadable counts as too long.
    std::size_t announcedLength(const char *text, std::size_t tooLong)
    {
        if (!text)
            return 0;
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0')
            return tooLong;
        return value > tooLong ? tooLong : std::size_t(value);
    }

    bool sameName(const std::string &a, const char *b) { return ::strcasecmp(a.c_str(), b) == 0; }

    // RFC 9112, 6.3: a length beside a transfer coding, or two lengths, leave it to guesswork where
    // the body ends and the next request starts, which is how requests are smuggled past a check.
    const char *ambiguousFraming(const std::vector<std::pair<std::string, std::string>> &headers, const char *version)
    {
        int lengths = 0;
        int codings = 0;
        for (const auto &[name, value] : headers) {
            lengths += sameName(name, "Content-Length");
            codings += sameName(name, "Transfer-Encoding");
        }
        if (lengths > 0 && codings > 0)
            return "Content-Length and Transfer-Encoding together";
        if (lengths > 1)
            return "more than one Content-Length";
        if (codings > 1)
            return "more than one Transfer-Encoding";
        if (codings > 0 && version && std::strcmp(version, "HTTP/1.0") == 0)
            return "Transfer-Encoding in an HTTP/1.0 request";
        return nullptr;
    }

    // RFC 9112, 3.2: of two Host fields, a proxy and the shop may each believe a different one.
    const char *ambiguousHost(const std::vector<std::pair<std::string, std::string>> &headers)
    {
        int hosts = 0;
        for (const auto &[name, value] : headers)
            hosts += sameName(name, "Host");
        return hosts > 1 ? "more than one Host" : nullptr;
    }

    bool isToken(const char *text, std::size_t size)
    {
        if (size == 0)
            return false;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isalnum(c) && (c == 0 || !std::strchr("!#$%&'*+-.^_`|~", c)))
                return false;
        }
        return true;
    }

    // libmicrohttpd keeps white space before a colon in the name ("Content-Length "), and joins an
    // obs-fold line onto the name, not the value ("Content-Length" and " 5" make "Content-Length5"),
    // in a copy of its own. Either way a framing field goes unread and its body would pass for the
    // next request (RFC 9112, 5.1 and 5.2), so both are refused. A name as sent lies in the request's
    // buffer just before its value, with only the colon and blanks between; a joined one was moved.
    MHD_Result checkField(
        void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value, std::size_t)
    {
        auto *malformed = static_cast<const char **>(cls);
        if (!key || !isToken(key, keySize)) {
            *malformed = "a header field name that is not a token";
            return MHD_NO;
        }
        // Compared as numbers: the two may lie in different blocks of libmicrohttpd's memory.
        const auto keyEnd = reinterpret_cast<std::uintptr_t>(key) + keySize;
        const auto valueAt = reinterpret_cast<std::uintptr_t>(value);
        bool asSent = value && valueAt > keyEnd;
        for (const char *between = key + keySize + 1; asSent && between < value; ++between)
            asSent = *between == ' ' || *between == '\t';
        if (!asSent) {
            *malformed = "a header field folded over more than one line";
            return MHD_NO;
        }
        return MHD_YES;
    }

    // Chunked is the one coding libmicrohttpd decodes; anything else would be read as no body.
    const char *unknownCoding(const std::vector<std::pair<std::string, std::string>> &headers)
    {
        for (const auto &[name, value] : headers)
            if (sameName(name, "Transfer-Encoding") && !sameName(value, "chunked"))
                return "only the chunked transfer coding is understood";
        return nullptr;
    }

    MHD_Result collectHeader(
        void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value, std::size_t valueSize)
    {
        auto *headers = static_cast<std::vector<std::pair<std::string, std::string>> *>(cls);
        headers->emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
        return MHD_YES;
    }

} // namespace

RequestFraming::Refusal RequestFraming::check(MHD_Connection *connection, const char *version, std::size_t bodyLimit)
{
    const char *malformed = nullptr;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &checkField, &malformed);
    if (malformed)
        return { 400, malformed };
    const auto fields = headers(connection);
    if (const char *host = ambiguousHost(fields))
        return { 400, host };
    if (const char *framing = ambiguousFraming(fields, version))
        return { 400, framing };
    if (const char *coding = unknownCoding(fields))
        return { 501, coding };
    const std::size_t tooLong = bodyLimit + 1;
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (announcedLength(length, tooLong) > bodyLimit)
        return { 413, "request body too large" };
    return {};
}

std::vector<std::pair<std::string, std::string>> RequestFraming::headers(MHD_Connection *connection)
{
    std::vector<std::pair<std::string, std::string>> fields;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &fields);
    return fields;
}

bool RequestFraming::unreadableLength(MHD_Connection *connection)
{
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
        return false;
    const char *text = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!text)
        return false;
    if (*text == '\0')
        return true;
    std::uint64_t value = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || value > (UINT64_MAX - std::uint64_t(*text - '0')) / 10)
            return true;
        value = value * 10 + std::uint64_t(*text - '0');
    }
    return false;
}

} // namespace shop
