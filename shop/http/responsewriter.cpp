#include "responsewriter.h"

#include "requestframing.h"

#include <dlfcn.h>
#include <string>

namespace shop {

MHD_Result ResponseWriter::answer(MHD_Connection *connection, ConnectionState *state, HttpResponse &response)
{
    state->answered = true;
    // Sending is bounded by the idle timeout instead: a slow reader is not a slow request.
    state->deadline = 0;
    MHD_Response *reply = nullptr;
    if (response.fixedBody) {
        reply = MHD_create_response_from_buffer(
            response.fixedBody->size(), const_cast<char *>(response.fixedBody->data()), MHD_RESPMEM_PERSISTENT);
    } else {
        auto *body = new std::string(std::move(response.body));
        reply = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void *text) { delete static_cast<std::string *>(text); }, body);
        if (!reply)
            delete body;
    }
    if (!reply)
        return MHD_NO;
    if (!response.contentType.empty())
        MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto &[name, value] : response.headers)
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), reply);
    MHD_destroy_response(reply);
    return queued;
}

MHD_Result ResponseWriter::refuse(MHD_Connection *connection, ConnectionState *state, int status, const char *reason)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json; charset=utf-8";
    response.body = std::string("{\"error\":\"") + reason + "\"}";
    response.setHeader("Connection", "close");
    return answer(connection, state, response);
}

const char *ResponseWriter::reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

} // namespace shop

// libmicrohttpd answers some malformed requests itself (a header line with no colon, a bad chunk
// size, a head too large) with an HTML page that names no type and may be framed. Every response,
// its own included, is queued through MHD_queue_response, which the library calls through its
// procedure linkage table; defined here, it wins over the library's, so those pages get a type and
// refuse frames too. The shop's own answers always name their type and pass through unchanged.
extern "C" MHD_Result MHD_queue_response(MHD_Connection *connection, unsigned int status, MHD_Response *response)
{
    using Queue = MHD_Result (*)(MHD_Connection *, unsigned int, MHD_Response *);
    static const auto library = reinterpret_cast<Queue>(::dlsym(RTLD_NEXT, "MHD_queue_response"));
    if (!library)
        return MHD_NO;
    // For a Content-Length it cannot read, the library queues its page and then carries on as
    // though none were queued, and sends the head of the page twice, the second inside the first
    // one's body. Refused here, the page makes the library close the connection instead, and the
    // shop's last word is the one status line (under TLS the connection closes without one).
    if (response && (status == 400 || status == 413) && !MHD_get_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE)
        && shop::RequestFraming::unreadableLength(connection)) {
        if (shop::ConnectionState *state = shop::connectionStateOf(connection))
            state->refusal = 400;
        return MHD_NO;
    }
    if (response && !MHD_get_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE)) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        MHD_add_response_header(response, "Content-Security-Policy", "frame-ancestors 'none'");
    }
    return library(connection, status, response);
}
