#pragma once

#include <string>

namespace shop {

// What the pay page shows; the shop fills it from the order and its catalogue.
struct PayPageView
{
    enum class State {
        Open, // may be paid: the page offers its confirm button
        Paid,
        NotEffective, // expired or replaced by a newer order
    };

    State state = State::Open;
    std::string productName;
    std::string versionName;
    std::string amount; // "29.90"
    std::string number; // the order number, also the page's address
    std::string payModel; // the order's pay-model code
    // Made with a payment provider: paid through the provider only, never by this page's button.
    bool throughProvider = false;
};

// The simulated payment: a phone that scans the client's QR code opens this page and presses
// confirm, which posts back to the same address.
std::string payPageHtml(const PayPageView &view);
std::string unknownOrderHtml();
// A payment posted from a page of another site.
std::string refusedPaymentHtml();
// A home-page payment of an order that can no longer be paid; names no order.
std::string endedOrderHtml();

std::string escapeHtml(const std::string &text);

// The frame every page of the shop shares: title (escaped here), body (already HTML) and, when
// refreshSeconds is above 0, a reload every that many seconds.
std::string htmlPage(const std::string &title, const std::string &body, int refreshSeconds = 0);

} // namespace shop
