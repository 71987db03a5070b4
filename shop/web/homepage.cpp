#include "homepage.h"

#include "paypage.h"

namespace shop {

std::string homePageHtml(const std::vector<HomePageOrder> &orders, int refreshSeconds)
{
    std::string body = "<h1>模拟收银台 · 待支付订单</h1><p class=\"muted\">这是演示商店，不会真实扣款。本页每 "
        + std::to_string(refreshSeconds) + " 秒刷新一次。</p>";
    for (const auto &order : orders) {
        body += "<div class=\"order\"><div>" + escapeHtml(order.versionName) + " · ￥" + escapeHtml(order.amount)
            + "</div><div class=\"muted\">手机号：" + escapeHtml(order.maskedPhone) + "</div>";
        if (!order.scanLink.empty())
            body += "<p><a href=\"" + escapeHtml(order.scanLink) + "\">扫码支付</a></p></div>";
        else if (!order.payPath.empty())
            body += "<form method=\"post\" action=\"" + escapeHtml(order.payPath) + "\"><button type=\"submit\">确认支付 ￥"
                + escapeHtml(order.amount) + "</button></form></div>";
        else
            body += "</div>";
    }
    if (orders.empty())
        body += "<p class=\"note\">暂无待支付订单。在客户端选好版本、输入手机号后，订单会出现在这里。</p>";
    return htmlPage("待支付订单", body, refreshSeconds);
}

} // namespace shop
