#include "httpserver.h"

#include "connectionstate.h"
#include "deferredwork.h"
#include "latesweeper.h"
#include "requestframing.h"
#include "responsewriter.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <netdb.h>
#include <stdexcept>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace shop {

std::string HttpRequest::header(const std::string &name) const
{
    for (const auto &[key, value] : headers)
        if (key.size() == name.size() && ::strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

namespace {

    std::string addressText(const sockaddr *address)
    {
        char text[INET6_ADDRSTRLEN] = {};
        if (address && address->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        else if (address && address->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
        return text;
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
        // Suspending a connection lets a deferred answer wait without holding a polling thread.
        unsigned flags
            = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME;
        if (ipv6)
            flags |= MHD_USE_IPv6;
        const bool tls = !settings.tlsCertificate.empty() || !settings.tlsKey.empty();
        if (tls)
            flags |= MHD_USE_TLS;
        sweeper = std::make_unique<LateSweeper>(settings.memoryPerConnection, settings.requestTimeoutSeconds, tls);
        deferred = std::make_unique<DeferredWork>(settings.deferredThreads);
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

    // Ends the deferred answers, the daemon and the sweeper; stop() first. Deferred answers not yet
    // begun are answered 503; those under way are waited for, so that no connection stays suspended
    // (libmicrohttpd cannot stop with one).
    void shutDown()
    {
        if (deferred)
            deferred->stop();
        if (daemon)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
        sweeper.reset();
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

    static void connectionChanged(
        void *cls, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<Impl *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *state = new ConnectionState;
            if (const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                state->fd = info->connect_fd;
            if (const auto *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                state->clientAddress = addressText(info->client_addr);
            state->deadline = self->sweeper->nextDeadline();
            self->sweeper->opened(state);
            *context = state;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) {
            auto *state = static_cast<ConnectionState *>(*context);
            self->sweeper->closing(state);
            delete state;
            *context = nullptr;
        }
    }

    // Called with the request line, before the headers are read: the target as sent.
    static void *requestBegins(void *, const char *uri, MHD_Connection *connection)
    {
        ConnectionState *state = connectionStateOf(connection);
        if (state) {
            state->target = uri ? uri : "";
            state->answered = false;
            state->headSize = 0;
            state->body.clear();
        }
        return state;
    }

    static void requestEnded(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode how)
    {
        auto *self = static_cast<Impl *>(cls);
        if (auto *state = static_cast<ConnectionState *>(*context)) {
            state->deadline = self->sweeper->nextDeadline();
            // Only an answer sent whole counts as one; a request dropped on error is still owed one.
            if (how == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
                LateSweeper::answeredWhole(*state);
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

    // A body is kept, up to the body limit, for the handler (payment notifications are posted).
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *, const char *method,
        const char *version, const char *uploadData, std::size_t *uploadSize, void **context)
    {
        auto *self = static_cast<Impl *>(cls);
        auto *state = static_cast<ConnectionState *>(*context);
        if (!state)
            return MHD_NO;
        if (state->deferred) {
            // Resumed: the deferred answer is ready.
            const std::unique_ptr<HttpResponse> ready = std::move(state->deferred);
            return ResponseWriter::answer(connection, state, *ready);
        }
        if (state->answered) {
            // The rest of a body that was refused; the connection closes after the answer.
            *uploadSize = 0;
            return MHD_YES;
        }
        if (state->headSize == 0) {
            const auto *head = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            state->headSize = head && head->header_size > 0 ? head->header_size : 1;
            const auto refusal = RequestFraming::check(connection, version, self->settings.bodyLimit);
            if (refusal.status != 0)
                return ResponseWriter::refuse(connection, state, refusal.status, refusal.reason);
            // Answered on the next call, once libmicrohttpd has the whole request: an answer
            // queued now would make it close the connection instead of keeping it alive.
            return MHD_YES;
        } else if (*uploadSize > 0) {
            const std::size_t arrived = *uploadSize;
            *uploadSize = 0;
            if (state->body.size() + arrived > self->settings.bodyLimit) {
                // A chunked body has no length to refuse up front, and libmicrohttpd takes no answer
                // while a body arrives: the connection closes and its last word is the 413.
                state->refusal = 413;
                return MHD_NO;
            }
            state->body.append(uploadData, arrived);
            return MHD_YES;
        }

        // Whole: from here the deadline no longer applies, however long the handler takes.
        state->deadline = 0;

        HttpRequest request;
        request.method = method;
        request.version = version ? version : "";
        request.target = state->target;
        request.clientAddress = state->clientAddress;
        request.headers = RequestFraming::headers(connection);
        request.body = std::move(state->body);
        state->body = std::string();
        HttpResponse response;
        if (!handle(self->handler, request, response))
            return ResponseWriter::answer(connection, state, response);
        self->defer(connection, state, std::move(response));
        return MHD_YES;
    }

    // Runs handler; false when it answered, true when it left its answer for later.
    static bool handle(const Handler &handler, const HttpRequest &request, HttpResponse &response)
    {
        try {
            handler(request, response);
            return static_cast<bool>(response.later);
        } catch (const std::exception &) {
            answerInternalError(response);
            return false;
        }
    }

    static void answerInternalError(HttpResponse &response)
    {
        response = HttpResponse();
        response.status = 500;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "internal error\n";
    }

    // Suspends the connection while a worker finishes the answer; resuming it brings the polling
    // thread back to access(), which sends what the worker left.
    void defer(MHD_Connection *connection, ConnectionState *state, HttpResponse response)
    {
        auto pending = std::make_shared<HttpResponse>(std::move(response));
        auto finish = [connection, state, pending] {
            pending->later = nullptr;
            state->deferred = std::make_unique<HttpResponse>(std::move(*pending));
            MHD_resume_connection(connection);
        };
        MHD_suspend_connection(connection);
        deferred->post(
            [pending, finish] {
                try {
                    pending->later(*pending);
                } catch (const std::exception &) {
                    answerInternalError(*pending);
                }
                finish();
            },
            [pending, finish] {
                *pending = HttpResponse();
                pending->status = 503;
                pending->contentType = "application/json; charset=utf-8";
                pending->body = "{\"error\":\"the shop is stopping\"}";
                pending->setHeader("Connection", "close");
                finish();
            });
    }

    HttpSettings settings;
    Handler handler;
    int listenSocket = -1;
    bool ipv6 = false;
    MHD_Daemon *daemon = nullptr;
    std::unique_ptr<LateSweeper> sweeper;
    std::unique_ptr<DeferredWork> deferred;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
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
