#include "httpserver.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netdb.h>
#include <stdexcept>
#include <strings.h>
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
        const bool tls = !settings.tlsCertificate.empty() || !settings.tlsKey.empty();
        if (tls)
            flags |= MHD_USE_TLS;
        // Options after the TLS pair end the list early when there is no TLS: MHD_OPTION_END stands
        // in for the certificate's option.
        daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::access, this, MHD_OPTION_LISTEN_SOCKET,
            listenSocket, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, connectionLimit(),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(std::max(1, settings.connectionsPerAddress)),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.memoryPerConnection, MHD_OPTION_CONNECTION_TIMEOUT,
            unsigned(std::max(1, settings.requestTimeoutSeconds)), MHD_OPTION_NOTIFY_CONNECTION,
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
        bool reading = false;
        std::size_t bodyBytes = 0;
    };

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

    static Connection *connectionOf(MHD_Connection *connection)
    {
        const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection *>(info->socket_context) : nullptr;
    }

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
            state->reading = false;
            state->bodyBytes = 0;
        }
        return state;
    }

    static void requestEnded(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode)
    {
        auto *self = static_cast<Impl *>(cls);
        if (auto *state = static_cast<Connection *>(*context)) {
            state->deadline = self->nextDeadline();
            // A 10 KB target must not stay with a connection that polls for hours.
            if (state->target.capacity() > 1024)
                std::string().swap(state->target);
        }
        *context = nullptr;
    }

    // The shop's forms post nothing it reads, so a body is counted and dropped.
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *, const char *method, const char *,
        const char *, std::size_t *uploadSize, void **context)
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
        if (!state->reading) {
            state->reading = true;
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
            if (state->bodyBytes > self->settings.bodyLimit)
                return self->answerTooLarge(connection, state);
            return MHD_YES;
        }

        HttpRequest request;
        request.method = method;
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
        HttpResponse response;
        response.status = 413;
        response.contentType = "application/json; charset=utf-8";
        response.body = "{\"error\":\"request body too large\"}";
        response.setHeader("Connection", "close");
        return answer(connection, state, response);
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

    // Closes connections whose request is overdue: a client that sends its headers a line at a
    // time, or opens a connection and says nothing, costs at most one timeout of a socket.
    void sweepLateRequests()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping) {
            wake.wait_for(guard, std::chrono::milliseconds(250));
            const std::int64_t now = steadyMilliseconds();
            for (Connection *state : open) {
                const std::int64_t deadline = state->deadline;
                if (deadline != 0 && deadline < now && state->fd >= 0) {
                    // The polling thread sees the end of the stream and closes the connection.
                    ::shutdown(state->fd, SHUT_RDWR);
                    state->deadline = now + 1000;
                }
            }
        }
    }

    HttpSettings settings;
    Handler handler;
    int listenSocket = -1;
    bool ipv6 = false;
    MHD_Daemon *daemon = nullptr;
    std::thread sweeper;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::unordered_set<Connection *> open;
};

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
