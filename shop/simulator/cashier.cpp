#include "cashier.h"

#include "alipaygateway.h"
#include "crypto.h"
#include "timetext.h"
#include "wechatpaygateway.h"

namespace paysim {

namespace {

    // Attempts kept per trade: a shop that never answers must not grow the simulator without end.
    constexpr std::size_t attemptsKept = 100;

    std::string notificationId(Provider provider)
    {
        if (provider == Provider::Alipay)
            return crypto::randomText(34, "0123456789abcdef");
        const std::string hex = crypto::randomText(32, "0123456789abcdef");
        return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
            + hex.substr(20);
    }

} // namespace

Cashier::Cashier(TradeBook &book, const AlipayGateway &alipay, const WechatpayGateway &wechatpay, Notifier &notifier)
    : book(book)
    , alipay(alipay)
    , wechatpay(wechatpay)
    , notifier(notifier)
{
}

std::optional<Trade> Cashier::scan(Provider provider, const std::string &outTradeNo)
{
    const std::int64_t now = nowSeconds();
    return book.update(provider, outTradeNo, [&](Trade &trade) {
        if (provider == Provider::Alipay && trade.state == Trade::State::Waiting && !trade.expired(now))
            AlipayGateway::scan(trade, now);
    });
}

Cashier::Outcome Cashier::pay(Provider provider, const std::string &outTradeNo, bool notify)
{
    const std::int64_t now = nowSeconds();
    Outcome outcome = Outcome::Missing;
    const auto trade = book.update(provider, outTradeNo, [&](Trade &kept) {
        if (kept.state == Trade::State::Paid) {
            outcome = Outcome::AlreadyPaid;
        } else if (kept.state == Trade::State::Closed) {
            outcome = Outcome::Closed;
        } else if (kept.expired(now)) {
            outcome = Outcome::Expired;
        } else {
            outcome = Outcome::Paid;
            if (provider == Provider::Alipay)
                AlipayGateway::scan(kept, now);
            kept.state = Trade::State::Paid;
            kept.paidAt = now;
            if (provider == Provider::Wechatpay)
                WechatpayGateway::pay(kept);
            kept.notificationId = notificationId(provider);
        }
    });
    if (outcome == Outcome::Paid && notify)
        send(*trade);
    return outcome;
}

bool Cashier::notifyAgain(Provider provider, const std::string &outTradeNo)
{
    const auto trade = book.find(provider, outTradeNo);
    if (!trade || trade->state != Trade::State::Paid)
        return false;
    send(*trade);
    return true;
}

bool Cashier::expire(Provider provider, const std::string &outTradeNo)
{
    const std::int64_t now = nowSeconds();
    return book
        .update(provider, outTradeNo,
            [now](Trade &trade) {
                if (trade.expiresAt > now)
                    trade.expiresAt = now;
            })
        .has_value();
}

void Cashier::send(const Trade &trade)
{
    // Alipay sends nothing to a trade made without notify_url.
    if (trade.notifyUrl.empty())
        return;
    book.update(trade.provider, trade.outTradeNo, [](Trade &kept) { ++kept.pendingNotifications; });
    notifier.send(trade.provider == Provider::Alipay ? alipay.notification(trade) : wechatpay.notification(trade));
}

void Cashier::record(const Delivery &delivery, const Attempt &attempt, bool more)
{
    book.update(delivery.provider, delivery.outTradeNo, [&](Trade &trade) {
        if (trade.attempts.size() >= attemptsKept)
            trade.attempts.erase(trade.attempts.begin());
        trade.attempts.push_back(attempt);
        if (!more && trade.pendingNotifications > 0)
            --trade.pendingNotifications;
    });
}

} // namespace paysim
