#pragma once

#include "notifier.h"
#include "tradebook.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}

namespace paysim {

class Kit;

// WeChat Pay's APIv3 for Native payment: orders, queries and closes by out_trade_no, requests
// checked against the merchant's key, every answer and notification signed with the platform key,
// and notifications encrypted with the APIv3 key.
class WechatpayGateway
{
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    WechatpayGateway(const Kit &kit, TradeBook &book);

    // Where the simulator serves, for the code_url links: "http://HOST:PORT".
    void setBase(const std::string &base) { baseUrl = base; }
    void handle(const httplib::Request &request, httplib::Response &response) const;
    // What WeChat Pay gives a trade when it is paid.
    static void pay(Trade &trade);
    // The notification of a paid trade.
    Delivery notification(const Trade &trade) const;

private:
    struct Answer
    {
        int status = 200;
        nlohmann::ordered_json body; // null for none
    };

    // The reason the request is refused before any business is done, or nothing.
    std::optional<Answer> refusal(const httplib::Request &request) const;
    Answer native(const std::string &body) const;
    Answer query(const std::string &outTradeNo, const std::string &target) const;
    Answer close(const std::string &outTradeNo, const std::string &body) const;
    nlohmann::ordered_json transaction(const Trade &trade) const;
    // Wechatpay-Timestamp, -Nonce, -Signature and -Serial for body, signed now.
    Headers signedHeaders(const std::string &body) const;

    const Kit &kit;
    TradeBook &book;
    std::string baseUrl;
};

} // namespace paysim
