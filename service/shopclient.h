#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <utility>

// The build's product id, sent with the product and version list requests.
extern const QString PRODUCT_ID;

// The discovery document's URL: "http://" + the bootstrap host + "/exe/domain2025.json". The host is
// a build setting; the environment variable QUILLMERE_BOOTSTRAP_HOST overrides it for test runs.
QString bootstrapUrl();

// Returns the shop's base address followed by path (which may carry a query). The first call, and
// every call while discovery has not found an address, runs server discovery. Throws
// std::runtime_error when discovery fails.
QString createUrl(const QString &path);

// A query value ready to append: percent-encoded, so digits and plain ids pass unchanged.
QString percentEncoded(const QString &value);

namespace shopclient_detail {
enum class Kind { Json, Bytes };
// One blocking GET on the calling thread. Throws "请求服务器失败" (Json) or "request server error"
// (Bytes) on a network error, "请求失败!" on a status other than 200.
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
