#pragma once

#include "connectionstate.h"
#include "httpserver.h"

#include <microhttpd.h>

namespace shop {

// Every answer leaves through here, the shop's own and libmicrohttpd's (see the MHD_queue_response
// override), so that each names its type and none can be framed.
class ResponseWriter
{
public:
    // Queues response on the connection; the request counts as answered from here on.
    static MHD_Result answer(MHD_Connection *connection, ConnectionState *state, HttpResponse &response);
    // Answers with a JSON refusal and closes the connection: what follows the request cannot be
    // trusted to be one.
    static MHD_Result refuse(MHD_Connection *connection, ConnectionState *state, int status, const char *reason);
    static const char *reasonPhrase(int status);
};

} // namespace shop
