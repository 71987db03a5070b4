#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <utility>

// The build's product id, sent with the product and version list requests.
extern const QString PRODUCT_ID;

// The discovery document's URL: the bootstrap address + "/exe/domain2025.json". The address is a
// build setting, "https://host[:port]" or a bare "host[:port]" that means "http://host[:port]"; the
// environment variable QUILLMERE_BOOTSTRAP_HOST overrides it, in the same forms, for test runs.
QString bootstrapUrl();

// Returns the shop's base address followed by path (which may carry a query). The first call, and
// every call while discovery has not found an address, runs server discovery. Throws
// std::runtime_error when discovery fails.
QString createUrl(const QString &path);

// A query value ready to append: percent-encoded, so digits and plain ids pass unchanged.
QString percentEncoded(const QString &value);

class QThread;

// No answer completed within this many milliseconds fails the request like a lost connection. The
// environment variable QUILLMERE_REQUEST_TIMEOUT_MS shortens it for test runs.
constexpr int requestTimeoutDefaultMs = 30000;

// Sleeps up to ms on the calling thread, returning early (false) once the application is quitting.
bool pauseUnlessQuitting(unsigned long ms);

// Aborts the requests running on thread and refuses its later ones, until allowRequestsOn(thread).
// For a worker thread of our own that is being stopped; never for pool threads.
void cancelRequestsOn(QThread *thread);
void allowRequestsOn(QThread *thread);

namespace shopclient_detail {
enum class Kind { Json, Bytes };
// One blocking GET on the calling thread. Throws "请求服务器失败" (Json) or "request server error"
// (Bytes) on a network error, a timeout, an abort (quitting, a cancelled thread), a peer that fails
// TLS verification or the pins, a plain http address once https is required or, for Bytes, an
// address other than http or https with a host; "请求失败!" on a status other than 200.
QByteArray fetch(const QString &url, Kind kind);
} // namespace shopclient_detail

// Blocking GET of a shop endpoint; the handler receives the parsed body (a null document when
// the body is not JSON) and its result is returned. Handler exceptions pass through.
template<typename Handler>
auto getJson(const QString &url, Handler &&handler) -> decltype(handler(QJsonDocument()))
{
    const QByteArray body = shopclient_detail::fetch(url, shopclient_detail::Kind::Json);
    return std::forward<Handler>(handler)(QJsonDocument::fromJson(body));
}

// Blocking GET of an absolute URL; the handler receives the raw body.
template<typename Handler>
auto getBytes(const QString &url, Handler &&handler) -> decltype(handler(QByteArray()))
{
    const QByteArray body = shopclient_detail::fetch(url, shopclient_detail::Kind::Bytes);
    return std::forward<Handler>(handler)(body);
}
