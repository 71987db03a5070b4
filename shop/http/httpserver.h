#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace shop {

// One request as the transport received it; the shop's routes read nothing else.
struct HttpRequest
{
    std::string method; // "GET", "HEAD", "POST", ...
    std::string version; // "HTTP/1.1" or "HTTP/1.0"
    std::string target; // path and query exactly as sent, still percent-encoded
    std::string clientAddress; // "127.0.0.1", "::1"
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body; // decoded from chunks if it was chunked; at most HttpSettings::bodyLimit

    // The first header of that name, compared without regard to case; empty if none.
    std::string header(const std::string &name) const;
};

struct HttpResponse
{
    int status = 200;
    std::string contentType;
    std::string body;
    // Sent instead of body when set; must outlive the server (files held by the catalogue).
    const std::string *fixedBody = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;

    // Set by a handler whose answer waits on someone else (a payment provider): the server calls it
    // on a thread of its own, away from those serving every connection, and sends the response as
    // it leaves it. Whatever the handler put in the response is there when it is called.
    std::function<void(HttpResponse &)> later;

    void setHeader(const std::string &name, const std::string &value) { headers.emplace_back(name, value); }
};

struct HttpSettings
{
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    // Threads that take turns serving connections; an idle or kept-alive connection holds none.
    int threads = 2;
    // Connections open at once; more wait in the listen queue. Lowered to what the process's
    // file limit allows.
    int connectionLimit = 10000;
    // Connections open at once from one client address; more are closed as they come, so that
    // one client cannot take all of them. Generous, since customers behind one router share it.
    int connectionsPerAddress = 256;
    // Everything one connection may hold while it reads a request: the request line, the
    // headers and the buffers. A request that does not fit is refused with 431 or 414.
    // libmicrohttpd clears the whole of it for every request, so each open connection keeps
    // this much resident: 12 KB lets 5,000 kept-alive clients fit in 60 MB, and still takes a
    // request line of 10 KB (so that the shop itself can answer 414 for one over 8 KB).
    std::size_t memoryPerConnection = 12 * 1024;
    // Each whole request (headers and body) must arrive within this long of the connection
    // opening or of its previous answer; so an idle kept-alive connection closes after it too.
    int requestTimeoutSeconds = 10;
    int listenBacklog = 4096;
    // Larger request bodies are refused with 413; the shop's forms post none.
    std::size_t bodyLimit = 64 * 1024;
    // Threads that run deferred answers (HttpResponse::later); more wait their turn.
    int deferredThreads = 8;
    // PEM text of a certificate (chain) and its private key: both set serves HTTPS, both empty HTTP.
    std::string tlsCertificate;
    std::string tlsKey;
};

// The TLS library refused the certificate or the key (not PEM, or not a pair).
struct TlsRefused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// An HTTP/1.1 server on libmicrohttpd: a few threads poll all connections with epoll, so a
// connection costs memory, not a thread, while it idles, dawdles or is kept alive. The handler
// runs on those threads and must answer quickly, or defer its answer (HttpResponse::later).
class HttpServer
{
public:
    using Handler = std::function<void(const HttpRequest &, HttpResponse &)>;

    HttpServer(HttpSettings settings, Handler handler);
    ~HttpServer(); // stops and waits for the threads
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Opens the listening socket; returns its port. Throws std::runtime_error if it cannot.
    int bind();
    // Starts serving on it: connections are taken from now on. Throws TlsRefused for a certificate
    // or key the TLS library refuses, std::runtime_error for other failures.
    void start();
    // Waits until stop(), then closes every connection; start() first.
    void run();
    // Safe from any thread and before run(); run() returns once every connection is closed.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace shop
