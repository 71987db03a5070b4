#pragma once

#include <cstdint>
#include <string>

namespace shop::payments {

// What a provider answered when asked for a payment QR code. ok only with content a buyer can pay.
struct QrCodeResult
{
    bool ok = false;
    std::string content; // what the QR code encodes
    std::string reason; // why not, for the debug log
};

// What a provider knows of one order's trade.
struct TradeQueryResult
{
    bool ok = false; // the provider answered, and its answer was genuine
    bool exists = false; // the provider has a trade for the order (an Alipay QR code not yet scanned has none)
    bool paid = false;
    std::string state; // the provider's own word: TRADE_SUCCESS, NOTPAY, ...
    std::string providerTradeNo; // Alipay's trade_no, WeChat Pay's transaction_id
    std::int64_t amountCents = 0;
    std::string reason;
};

struct CloseResult
{
    bool ok = false; // the trade is closed now, or there never was one
    bool existed = false; // there was a trade to close
    std::string reason;
};

// The decision on one provider notification and what to answer it. The route stores a paid notification first
// and answers only once it is stored; if storing fails, it answers a failure so the provider sends it again.
struct NotificationVerdict
{
    bool verified = false; // genuine, for this shop, about a known order, for that order's amount
    bool paid = false; // verified and the trade is paid: the payment to store
    std::string reason; // why it was refused or pays nothing, for the log
    std::string orderNumber;
    std::string providerTradeNo;
    std::int64_t amountCents = 0;
    int httpStatus = 0;
    std::string contentType;
    std::string answer;
};

} // namespace shop::payments
