#pragma once

#include "notifier.h"
#include "tradebook.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace paysim {

class Kit;

// Alipay's open platform gateway for face-to-face payment: alipay.trade.precreate, .query and
// .close at /gateway.do, RSA2 signatures both ways, and the asynchronous notification.
class AlipayGateway
{
public:
    AlipayGateway(const Kit &kit, TradeBook &book);

    // Where the simulator serves, for the qr_code links: "http://HOST:PORT".
    void setBase(const std::string &base) { baseUrl = base; }
    void handle(const httplib::Request &request, httplib::Response &response) const;
    // What Alipay gives a trade when the buyer scans its code: the trade now exists at Alipay.
    static void scan(Trade &trade, std::int64_t now);
    // The notification of a paid trade.
    Delivery notification(const Trade &trade) const;

private:
    using Params = std::map<std::string, std::string>;

    // The signed answer: {"NODE":{...},"sign":"..."}, signed over the exact text of {...}.
    std::string answer(const std::string &node, const nlohmann::ordered_json &content) const;
    nlohmann::ordered_json precreate(const nlohmann::json &biz, const Params &params) const;
    nlohmann::ordered_json query(const nlohmann::json &biz) const;
    nlohmann::ordered_json close(const nlohmann::json &biz) const;
    // The scanned trade a query or close names, or nothing: an unscanned one does not exist yet.
    std::optional<Trade> named(const nlohmann::json &biz) const;

    const Kit &kit;
    TradeBook &book;
    std::string baseUrl;
};

} // namespace paysim
