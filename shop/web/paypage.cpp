#include "paypage.h"

namespace shop {

namespace {

    std::string channelName(const std::string &payModel) { return payModel == "2" ? "微信支付" : "支付宝"; }

} // namespace

std::string htmlPage(const std::string &title, const std::string &body, int refreshSeconds)
{
    const std::string refresh = refreshSeconds > 0
        ? "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshSeconds) + "\">"
        : std::string();
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        + refresh + "<title>" + escapeHtml(title)
        + "</title><style>"
          "body{font-family:sans-serif;background:#f2f4f7;margin:0;padding:24px;color:#333}"
          ".card{max-width:420px;margin:0 auto;background:#fff;border-radius:12px;padding:24px;"
          "box-shadow:0 2px 8px rgba(0,0,0,.08)}"
          "h1{font-size:20px;margin:0 0 16px}.amount{font-size:36px;color:#e64340;margin:16px 0}"
          ".muted{color:#888;font-size:14px}.note{font-size:18px;margin:16px 0}"
          "button{width:100%;font-size:18px;padding:14px;border:0;border-radius:8px;background:#1677ff;color:#fff}"
          ".order{border-top:1px solid #eee;padding:12px 0}.order form{margin:8px 0 0}"
          ".order button{font-size:16px;padding:10px}"
          "</style></head><body><div class=\"card\">"
        + body + "</div></body></html>\n";
}

std::string escapeHtml(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string payPageHtml(const PayPageView &view)
{
    const std::string channel = channelName(view.payModel);
    std::string body = "<h1>" + escapeHtml(channel) + " · 模拟收银台</h1>" + "<div>" + escapeHtml(view.productName)
        + "</div>" + "<div class=\"muted\">" + escapeHtml(view.versionName) + "</div>" + "<div class=\"amount\">￥"
        + escapeHtml(view.amount) + "</div>" + "<div class=\"muted\">订单号：" + escapeHtml(view.number) + "</div>";
    switch (view.state) {
    case PayPageView::State::Open:
        if (view.throughProvider) {
            body += "<p class=\"note\">请用" + escapeHtml(channel) + "扫描客户端上的二维码支付。</p>";
            break;
        }
        body += "<form method=\"post\" action=\"/pay/" + escapeHtml(view.number) + "\">"
            + "<p class=\"muted\">这是演示商店，不会真实扣款。</p>" + "<button type=\"submit\">确认支付 ￥"
            + escapeHtml(view.amount) + "</button></form>";
        break;
    case PayPageView::State::Paid:
        body += "<p class=\"note\">支付成功，请回到电脑上的客户端查看卡密。</p>";
        break;
    case PayPageView::State::NotEffective:
        body += "<p class=\"note\">订单已失效，请在客户端重新获取二维码。</p>";
        break;
    }
    return htmlPage(channel + " · " + view.amount, body);
}

std::string unknownOrderHtml()
{
    return htmlPage("订单不存在", "<h1>订单不存在</h1><p class=\"note\">请在客户端重新获取二维码。</p>");
}

std::string refusedPaymentHtml()
{
    return htmlPage("支付被拒绝", "<h1>支付被拒绝</h1><p class=\"note\">请在本商店的支付页上确认支付。</p>");
}

std::string endedOrderHtml()
{
    return htmlPage("订单已失效", "<h1>订单已失效</h1><p class=\"note\">请在客户端重新获取二维码。</p>");
}

} // namespace shop
