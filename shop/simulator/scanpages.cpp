#include "scanpages.h"

#include "cashier.h"
#include "timetext.h"
#include "webtext.h"

#include <httplib.h>

namespace paysim {

namespace {

    constexpr std::size_t indexLength = 50;

    const char *const style = R"(
body { font-family: "Noto Sans CJK SC", "PingFang SC", sans-serif; background: #f2f3f5; margin: 0; color: #222; }
main { max-width: 420px; margin: 40px auto; background: #fff; border-radius: 12px; padding: 28px; }
h1 { font-size: 20px; margin: 0 0 20px; }
.amount { font-size: 36px; font-weight: bold; margin: 8px 0 20px; }
.subject { font-size: 17px; margin: 0; }
.muted { color: #888; font-size: 13px; word-break: break-all; }
.notice { padding: 12px; border-radius: 8px; background: #fff4e5; color: #a15c00; }
.done { padding: 12px; border-radius: 8px; background: #e8f7ee; color: #18794e; }
button { width: 100%; padding: 14px; font-size: 18px; border: 0; border-radius: 8px; color: #fff; cursor: pointer; }
.alipay button { background: #1677ff; }
.wechatpay button { background: #07c160; }
table { border-collapse: collapse; width: 100%; font-size: 14px; }
td, th { padding: 6px 8px; border-bottom: 1px solid #eee; text-align: left; }
.wide { max-width: 960px; }
)";

    std::string providerTitle(Provider provider) { return provider == Provider::Alipay ? "支付宝" : "微信支付"; }

    std::string yuan(std::int64_t fen)
    {
        const std::string cents = std::to_string(fen % 100);
        return "¥" + std::to_string(fen / 100) + "." + (cents.size() == 1 ? "0" + cents : cents);
    }

    std::string page(const std::string &title, const std::string &mainClass, const std::string &content)
    {
        return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>"
            + htmlEscape(title) + "</title><style>" + style + "</style></head><body><main class=\"" + mainClass + "\">"
            + content + "</main></body></html>\n";
    }

    std::string stateText(const Trade &trade, std::int64_t now)
    {
        switch (trade.state) {
        case Trade::State::Paid:
            return "已支付";
        case Trade::State::Closed:
            return "已关闭";
        case Trade::State::Waiting:
            break;
        }
        if (trade.expired(now))
            return "已过期";
        return trade.provider == Provider::Alipay && !trade.scanned ? "待扫码" : "待支付";
    }

    // Why a trade cannot be paid, for the buyer; empty when it can.
    std::string refusal(const Trade &trade, std::int64_t now)
    {
        if (trade.state == Trade::State::Paid)
            return "这笔交易已支付，无需再付。";
        if (trade.state == Trade::State::Closed)
            return "交易已关闭，不能支付。";
        if (trade.expired(now))
            return "二维码已过期，不能支付。";
        return {};
    }

    std::string tradeCard(const Trade &trade)
    {
        return "<h1>模拟支付 · " + providerTitle(trade.provider) + "</h1><p class=\"subject\">"
            + htmlEscape(trade.subject) + "</p><p class=\"amount\">" + yuan(trade.totalFen)
            + "</p><p class=\"muted\">商户订单号 " + htmlEscape(trade.outTradeNo) + "</p>";
    }

    const char *const footer = "<p class=\"muted\">quillmere-paysim 的模拟页面：不会真的扣款。</p>";

    void missing(Provider provider, httplib::Response &response)
    {
        response.status = 404;
        response.set_content(
            page("模拟支付", providerName(provider),
                "<h1>模拟支付 · " + providerTitle(provider) + "</h1><p class=\"notice\">没有这笔交易。</p>"),
            "text/html; charset=utf-8");
    }

} // namespace

ScanPages::ScanPages(TradeBook &book, Cashier &cashier)
    : book(book)
    , cashier(cashier)
{
}

void ScanPages::show(Provider provider, const std::string &outTradeNo, httplib::Response &response) const
{
    const auto trade = cashier.scan(provider, outTradeNo);
    if (!trade)
        return missing(provider, response);
    const std::string why = refusal(*trade, nowSeconds());
    const std::string action = why.empty() ? "<form method=\"post\"><button type=\"submit\">确认支付</button></form>"
                                           : "<p class=\"notice\">" + why + "</p>";
    response.set_content(
        page("模拟支付", providerName(provider), tradeCard(*trade) + action + footer), "text/html; charset=utf-8");
}

void ScanPages::confirm(Provider provider, const std::string &outTradeNo, httplib::Response &response) const
{
    const auto outcome = cashier.pay(provider, outTradeNo, true);
    const auto trade = book.find(provider, outTradeNo);
    if (outcome == Cashier::Outcome::Missing || !trade)
        return missing(provider, response);
    std::string result;
    if (outcome == Cashier::Outcome::Paid) {
        result = "<p class=\"done\">支付成功。"
            + std::string(trade->notifyUrl.empty() ? "这笔交易没有通知地址，商户须自行查询。" : "已通知商户。")
            + "</p>";
    } else {
        response.status = 409;
        result = "<p class=\"notice\">" + refusal(*trade, nowSeconds()) + "</p>";
    }
    response.set_content(
        page("模拟支付", providerName(provider), tradeCard(*trade) + result + footer), "text/html; charset=utf-8");
}

void ScanPages::index(httplib::Response &response) const
{
    const std::int64_t now = nowSeconds();
    std::string rows;
    for (const Trade &trade : book.recent(indexLength)) {
        const std::string link
            = std::string("/scan/") + providerName(trade.provider) + "/" + percentEncode(trade.outTradeNo);
        int delivered = 0;
        for (const Attempt &attempt : trade.attempts)
            delivered += attempt.delivered ? 1 : 0;
        rows += "<tr><td>" + providerTitle(trade.provider) + "</td><td><a href=\"" + htmlEscape(link) + "\">"
            + htmlEscape(trade.outTradeNo) + "</a></td><td>" + htmlEscape(trade.subject) + "</td><td>"
            + yuan(trade.totalFen) + "</td><td>" + stateText(trade, now) + "</td><td>"
            + std::to_string(trade.attempts.size()) + " 次，送达 " + std::to_string(delivered) + " 次</td><td>"
            + beijingTime(trade.createdAt) + "</td></tr>";
    }
    if (rows.empty())
        rows = "<tr><td colspan=\"7\">还没有交易。</td></tr>";
    response.set_content(page("模拟支付 · 交易", "wide",
                             "<h1>模拟支付 · 最近的交易</h1><table><tr><th>渠道</th><th>商户订单号</th><th>商品</th>"
                             "<th>金额</th><th>状态</th><th>通知</th><th>创建时间</th></tr>"
                                 + rows + "</table>" + footer),
        "text/html; charset=utf-8");
}

} // namespace paysim
