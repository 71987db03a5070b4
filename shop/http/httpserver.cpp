#include "httpserver.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <mutex>
#include <netdb.h>
#include <stdexcept>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace shop {

std::string HttpRequest::header(const std::string &name) const
{
    for (const auto &[key, value] : headers)
        if (key.size() == name.size() && ::strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

namespace {

    std::int64_t steadyMilliseconds()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::string addressText(const sockaddr *address)
    {
        char text[INET6_ADDRSTRLEN] = {};
        if (address && address->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        else if (address && address->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
        return text;
    }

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

    // A Content-Length that libmicrohttpd cannot read: anything but digits, or more than 64 bits hold.
    // Beside a Transfer-Encoding it is not read at all (and the shop refuses the pair itself).
    bool unreadableLength(MHD_Connection *connection)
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

    // Chunked is the one coding libmicrohttpd decodes; anything else would be read as no body.
    const char *unknownCoding(const std::vector<std::pair<std::string, std::string>> &headers)
    {
        for (const auto &[name, value] : headers)
            if (sameName(name, "Transfer-Encoding") && !sameName(value, "chunked"))
                return "only the chunked transfer coding is understood";
        return nullptr;
    }

    const char *reasonPhrase(int status)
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

    // Bytes the client has sent on the connection, and bytes the shop has written to it (acknowledged
    // or still queued); false if the system does not say.
    bool traffic(int fd, std::uint64_t *received, std::uint64_t *written)
    {
        tcp_info info {};
        socklen_t size = sizeof info;
        int queued = 0;
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
            return false;
        *received = info.tcpi_bytes_received;
        *written = info.tcpi_bytes_acked + std::uint64_t(queued);
        return true;
    }

    // What the server keeps of one TCP connection, from open to close.
    struct Connection
    {
        int fd = -1;
        std::string clientAddress;
        // Steady milliseconds by which the request under way must be whole; 0 while answering.
        std::atomic<std::int64_t> deadline { 0 };
        // The request under way; only the connection's own polling thread touches these.
        std::string target;
        bool answered = false;
        std::size_t bodyBytes = 0;
        // What the status line says if the connection closes with a request unanswered: 0 lets the
        // closing code choose (see lastWord); the sweeper sets 408, an endless body 413.
        std::atomic<int> refusal { 0 };
        // Bytes the client had sent and the shop had written when the last answer was complete.
        // Written by the polling thread, read by the sweeper too.
        std::atomic<std::uint64_t> receivedBefore { 0 };
        std::atomic<std::uint64_t> writtenBefore { 0 };
        // The size of the request's head once it is whole (the access callback has seen it), 0 until
        // then. What arrives after it is body, which the memory limit of a head does not bound. Read
        // by the sweeper too.
        std::atomic<std::size_t> headSize { 0 };
        // Whether the sweeper has looked for a head stuck in a full buffer since the last answer.
        std::atomic<bool> fullnessChecked { false };
    };

    Connection *connectionOf(MHD_Connection *connection)
    {
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection *>(info->socket_context) : nullptr;
    }

} // namespace

class HttpServer::Impl
{
public:
    Impl(HttpSettings settings, Handler handler)
        : settings(std::move(settings))
        , handler(std::move(handler))
    {
        // A client that hangs up mid-answer must cost a write error, not the process.
        std::signal(SIGPIPE, SIG_IGN);
    }

    ~Impl()
    {
        stop();
        shutDown();
        if (listenSocket >= 0)
            ::close(listenSocket);
    }

    int bind()
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo *found = nullptr;
        const std::string port = std::to_string(settings.port);
        if (::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
            throw std::runtime_error("cannot listen on " + settings.host + ":" + port + " (unknown address)");
        for (addrinfo *at = found; at && listenSocket < 0; at = at->ai_next) {
            const int sock = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
            if (sock < 0)
                continue;
            // Not SO_REUSEPORT: a second shop on the same port must fail, not take half the requests.
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(sock, at->ai_addr, at->ai_addrlen) == 0 && ::listen(sock, settings.listenBacklog) == 0) {
                listenSocket = sock;
                ipv6 = at->ai_family == AF_INET6;
            } else {
                ::close(sock);
            }
        }
        ::freeaddrinfo(found);
        if (listenSocket < 0)
            throw std::runtime_error(
                "cannot listen on " + settings.host + ":" + port + " (address in use or not on this machine)");
        sockaddr_storage bound {};
        socklen_t length = sizeof bound;
        ::getsockname(listenSocket, reinterpret_cast<sockaddr *>(&bound), &length);
        return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    }

    // Starts libmicrohttpd on the bound socket, so that a certificate it refuses fails the start
    // before the shop says it listens.
    void start()
    {
        if (listenSocket < 0)
            throw std::runtime_error("bind() before start()");
        const unsigned threads = unsigned(std::max(1, settings.threads));
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO;
        if (ipv6)
            flags |= MHD_USE_IPv6;
        tls = !settings.tlsCertificate.empty() || !settings.tlsKey.empty();
        if (tls)
            flags |= MHD_USE_TLS;
        // libmicrohttpd's own idle timeout is only a backstop: the sweeper, which knows a late request
        // from an idle connection and says 408 to the first, acts before it.
        // Options after the TLS pair end the list early when there is no TLS: MHD_OPTION_END stands
        // in for the certificate's option.
        daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::access, this, MHD_OPTION_LISTEN_SOCKET,
            listenSocket, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, connectionLimit(),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(std::max(1, settings.connectionsPerAddress)),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.memoryPerConnection, MHD_OPTION_CONNECTION_TIMEOUT,
            unsigned(std::max(1, settings.requestTimeoutSeconds) + 2), MHD_OPTION_NOTIFY_CONNECTION,
            &Impl::connectionChanged, this, MHD_OPTION_URI_LOG_CALLBACK, &Impl::requestBegins, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::requestEnded, this, tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END,
            settings.tlsCertificate.c_str(), MHD_OPTION_HTTPS_MEM_KEY, settings.tlsKey.c_str(), MHD_OPTION_END);
        if (!daemon) {
            if (tls)
                throw TlsRefused("the TLS library refused the certificate or the key (not PEM, or not a pair)");
            throw std::runtime_error("cannot start the HTTP server");
        }
        // The daemon owns the socket now and closes it when stopped.
        listenSocket = -1;
        sweeper = std::thread([this] { sweepLateRequests(); });
    }

    void run()
    {
        if (!daemon)
            throw std::runtime_error("start() before run()");
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping; });
        }
        shutDown();
    }

    // Ends the sweeper and the daemon; stop() first.
    void shutDown()
    {
        if (sweeper.joinable())
            sweeper.join();
        if (daemon)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    void stop()
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        wake.notify_all();
    }

private:
    unsigned connectionLimit() const
    {
        // Each connection is a descriptor; keep some for the database and the listening socket.
        rlimit files {};
        unsigned limit = unsigned(std::max(1, settings.connectionLimit));
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 64)
            limit = std::min<unsigned>(limit, unsigned(files.rlim_cur - 64));
        return limit;
    }

    std::int64_t nextDeadline() const { return steadyMilliseconds() + settings.requestTimeoutSeconds * 1000LL; }

    static void connectionChanged(
        void *cls, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<Impl *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *state = new Connection;
            if (const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                state->fd = info->connect_fd;
            if (const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                state->clientAddress = addressText(info->client_addr);
            state->deadline = self->nextDeadline();
            std::lock_guard<std::mutex> guard(self->lock);
            self->open.insert(state);
            *context = state;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) {
            auto *state = static_cast<Connection *>(*context);
            if (!self->tls)
                self->lastWord(*state);
            {
                // Called before the descriptor is closed, so the sweeper never sees a reused one.
                std::lock_guard<std::mutex> guard(self->lock);
                self->open.erase(state);
            }
            delete state;
            *context = nullptr;
        }
    }

    // Called with the request line, before the headers are read: the target as sent.
    static void *requestBegins(void *, const char *uri, MHD_Connection *connection)
    {
        Connection *state = connectionOf(connection);
        if (state) {
            state->target = uri ? uri : "";
            state->answered = false;
            state->headSize = 0;
            state->bodyBytes = 0;
        }
        return state;
    }

    static void requestEnded(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode how)
    {
        auto *self = static_cast<Impl *>(cls);
        if (auto *state = static_cast<Connection *>(*context)) {
            state->deadline = self->nextDeadline();
            // Only an answer sent whole counts as one; a request dropped on error is still owed one.
            if (how == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
                std::uint64_t received = 0;
                std::uint64_t written = 0;
                if (traffic(state->fd, &received, &written)) {
                    state->receivedBefore = received;
                    state->writtenBefore = written;
                }
                // The next request's head is under way. A request dropped on error closes the
                // connection, and its last word still needs to know whether a head or a body was cut.
                state->headSize = 0;
            }
            state->fullnessChecked = false;
            // A 10 KB target must not stay with a connection that polls for hours.
            if (state->target.capacity() > 1024)
                std::string().swap(state->target);
        }
        *context = nullptr;
    }

    // The shop's forms post nothing it reads, so a body is counted and dropped.
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *, const char *method,
        const char *version, const char *, std::size_t *uploadSize, void **context)
    {
        auto *self = static_cast<Impl *>(cls);
        auto *state = static_cast<Connection *>(*context);
        if (!state)
            return MHD_NO;
        if (state->answered) {
            // The rest of a body that was refused; the connection closes after the answer.
            *uploadSize = 0;
            return MHD_YES;
        }
        if (state->headSize == 0) {
            const auto *head = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            state->headSize = head && head->header_size > 0 ? head->header_size : 1;
            const char *malformed = nullptr;
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &checkField, &malformed);
            if (malformed)
                return self->refuse(connection, state, 400, malformed);
            std::vector<std::pair<std::string, std::string>> headers;
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &Impl::collectHeader, &headers);
            if (const char *host = ambiguousHost(headers))
                return self->refuse(connection, state, 400, host);
            if (const char *framing = ambiguousFraming(headers, version))
                return self->refuse(connection, state, 400, framing);
            if (const char *coding = unknownCoding(headers))
                return self->refuse(connection, state, 501, coding);
            const std::size_t tooLong = self->settings.bodyLimit + 1;
            const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
            const std::size_t announced = announcedLength(length, tooLong);
            if (announced > self->settings.bodyLimit)
                return self->answerTooLarge(connection, state);
            // Answered on the next call, once libmicrohttpd has the whole request: an answer
            // queued now would make it close the connection instead of keeping it alive.
            return MHD_YES;
        } else if (*uploadSize > 0) {
            state->bodyBytes += *uploadSize;
            *uploadSize = 0;
            if (state->bodyBytes > self->settings.bodyLimit) {
                // A chunked body has no length to refuse up front, and libmicrohttpd takes no answer
                // while a body arrives: the connection closes and its last word is the 413.
                state->refusal = 413;
                return MHD_NO;
            }
            return MHD_YES;
        }

        // Whole: from here the deadline no longer applies, however long the handler takes.
        state->deadline = 0;

        HttpRequest request;
        request.method = method;
        request.version = version ? version : "";
        request.target = state->target;
        request.clientAddress = state->clientAddress;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &Impl::collectHeader, &request.headers);
        HttpResponse response;
        try {
            self->handler(request, response);
        } catch (const std::exception &) {
            response = HttpResponse();
            response.status = 500;
            response.contentType = "text/plain; charset=utf-8";
            response.body = "internal error\n";
        }
        return self->answer(connection, state, response);
    }

    static MHD_Result collectHeader(
        void *cls, MHD_ValueKind, const char *key, std::size_t keySize, const char *value, std::size_t valueSize)
    {
        auto *headers = static_cast<std::vector<std::pair<std::string, std::string>> *>(cls);
        headers->emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
        return MHD_YES;
    }

    MHD_Result answerTooLarge(MHD_Connection *connection, Connection *state)
    {
        return refuse(connection, state, 413, "request body too large");
    }

    // Answers and closes the connection: what follows the request cannot be trusted to be one.
    MHD_Result refuse(MHD_Connection *connection, Connection *state, int status, const char *reason)
    {
        HttpResponse response;
        response.status = status;
        response.contentType = "application/json; charset=utf-8";
        response.body = std::string("{\"error\":\"") + reason + "\"}";
        response.setHeader("Connection", "close");
        return answer(connection, state, response);
    }

    // A status line for a request that libmicrohttpd dropped without one (a head that filled the
    // connection's memory, an endless body) or that the sweeper cut off. The connection is closing
    // and the polling thread is done with it, so the shop writes on the socket itself, but only if
    // the client sent something since the last answer and nothing has been written for it since
    // (libmicrohttpd's own error pages count). Plain HTTP only: under TLS these would be raw bytes.
    void lastWord(Connection &state)
    {
        std::uint64_t received = 0;
        std::uint64_t written = 0;
        if (state.fd < 0 || !traffic(state.fd, &received, &written) || received <= state.receivedBefore
            || written != state.writtenBefore)
            return;
        int status = state.refusal;
        const std::int64_t deadline = state.deadline;
        // libmicrohttpd's own timeout (a backstop) may close an overdue request before the sweeper.
        if (status == 0 && deadline != 0 && deadline < steadyMilliseconds())
            status = 408;
        // Once the head is whole, the body is bounded by its own limit: only the head counts here.
        const std::size_t head = state.headSize;
        if (status == 0)
            status = fillsTheBuffer(head != 0 ? head : received - state.receivedBefore) ? 431 : 400;
        sayAndClose(state.fd, status, SHUT_WR);
    }

    // Writes a refusal on the socket itself, then shuts it (see lastWord).
    static void sayAndClose(int fd, int status, int how)
    {
        const char *reason = status == 408 ? "the request took too long to arrive"
            : status == 413                ? "request body too large"
            : status == 431                ? "request head too large"
                                           : "malformed request";
        const std::string body = std::string("{\"error\":\"") + reason + "\"}";
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status)
            + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        // What the client is still sending would turn the close into a reset that can overtake the
        // answer: take what has arrived first.
        char sink[16384];
        for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) { }
        ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, how);
    }

    MHD_Result answer(MHD_Connection *connection, Connection *state, HttpResponse &response)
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

    // Unanswered bytes that fill the connection's memory but for the room an answer needs.
    bool fillsTheBuffer(std::uint64_t unanswered) const { return unanswered + 512 >= settings.memoryPerConnection; }

    // Closes connections whose request is overdue: a client that sends its headers a line at a
    // time, or opens a connection and says nothing, costs at most one timeout of a socket.
    void sweepLateRequests()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping) {
            wake.wait_for(guard, std::chrono::milliseconds(250));
            const std::int64_t now = steadyMilliseconds();
            const std::int64_t timeout = settings.requestTimeoutSeconds * 1000LL;
            for (Connection *state : open) {
                const std::int64_t deadline = state->deadline;
                // A request line that fills the buffer can leave libmicrohttpd waiting, reading
                // nothing more, until its timeout: a second after the request began, a connection
                // whose unanswered bytes fill its memory is refused with 431 there and then (plain
                // HTTP; libmicrohttpd, stuck, writes nothing on it meanwhile). One look per request,
                // so an idle connection costs one call. Only a head can be stuck so: a body passes
                // through the buffer as it arrives.
                if (!tls && deadline != 0 && now >= deadline - timeout + 1000 && !state->fullnessChecked
                    && state->headSize == 0 && state->fd >= 0) {
                    state->fullnessChecked = true;
                    std::uint64_t received = 0;
                    std::uint64_t written = 0;
                    if (traffic(state->fd, &received, &written) && written == state->writtenBefore
                        && fillsTheBuffer(received - state->receivedBefore)) {
                        sayAndClose(state->fd, 431, SHUT_RDWR);
                        continue;
                    }
                }
                if (deadline != 0 && deadline < now && state->fd >= 0) {
                    // The polling thread sees the end of the stream and closes the connection, and
                    // a request under way gets its 408 (see lastWord).
                    state->refusal = 408;
                    ::shutdown(state->fd, SHUT_RD);
                    state->deadline = now + 1000;
                }
            }
        }
    }

    HttpSettings settings;
    Handler handler;
    int listenSocket = -1;
    bool ipv6 = false;
    bool tls = false;
    MHD_Daemon *daemon = nullptr;
    std::thread sweeper;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::unordered_set<Connection *> open;
};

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
        && shop::unreadableLength(connection)) {
        if (shop::Connection *state = shop::connectionOf(connection))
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

namespace shop {

HttpServer::HttpServer(HttpSettings settings, Handler handler)
    : impl(std::make_unique<Impl>(std::move(settings), std::move(handler)))
{
}

HttpServer::~HttpServer() = default;

int HttpServer::bind() { return impl->bind(); }

void HttpServer::start() { impl->start(); }

void HttpServer::run() { impl->run(); }

void HttpServer::stop() { impl->stop(); }

} // namespace shop
