#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace shop {

// Where one request ends and the next begins, read strictly (RFC 9112): what libmicrohttpd let
// through that leaves the framing to guesswork is refused before the request is served.
class RequestFraming
{
public:
    struct Refusal
    {
        int status = 0; // 0: the request may be served
        const char *reason = nullptr;
    };

    // Checks a head that libmicrohttpd has read whole.
    static Refusal check(MHD_Connection *connection, const char *version, std::size_t bodyLimit);
    // The header fields as libmicrohttpd holds them, in the order sent.
    static std::vector<std::pair<std::string, std::string>> headers(MHD_Connection *connection);
    // A Content-Length that libmicrohttpd cannot read: anything but digits, or more than 64 bits
    // hold. Beside a Transfer-Encoding it is not read at all (and check() refuses the pair).
    static bool unreadableLength(MHD_Connection *connection);
};

} // namespace shop
