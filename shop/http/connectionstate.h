#pragma once

#include "httpserver.h"

#include <microhttpd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace shop {

// What the server keeps of one TCP connection, from open to close.
struct ConnectionState
{
    int fd = -1;
    std::string clientAddress;
    // Steady milliseconds by which the request under way must be whole; 0 while answering.
    std::atomic<std::int64_t> deadline { 0 };
    // The request under way; only the connection's own polling thread touches these.
    std::string target;
    bool answered = false;
    std::string body; // as it arrives, up to the body limit
    // The answer a deferred handler left, once its worker is done; the polling thread takes it
    // when the connection is resumed.
    std::unique_ptr<HttpResponse> deferred;
    // What the status line says if the connection closes with a request unanswered: 0 lets the
    // closing code choose (see LateSweeper::lastWord); the sweeper sets 408, an endless body 413.
    std::atomic<int> refusal { 0 };
    // Bytes the client had sent and the shop had written when the last answer was complete.
    // Written by the polling thread, read by the sweeper too.
    std::atomic<std::uint64_t> receivedBefore { 0 };
    std::atomic<std::uint64_t> writtenBefore { 0 };
    // The size of the request's head once it is whole (the access callback has seen it), 0 until
    // then. What arrives after it is body, which the memory limit of a head does not bound. Read by
    // the sweeper too.
    std::atomic<std::size_t> headSize { 0 };
    // Whether the sweeper has looked for a head stuck in a full buffer since the last answer.
    std::atomic<bool> fullnessChecked { false };
};

inline ConnectionState *connectionStateOf(MHD_Connection *connection)
{
    const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
}

} // namespace shop
