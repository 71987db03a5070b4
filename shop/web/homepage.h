#pragma once

#include <string>
#include <vector>

namespace shop {

// One order on the home page, as the shop fills it in.
struct HomePageOrder
{
    std::string maskedPhone; // "138****5678": the page is open to anyone who reaches the shop
    std::string versionName;
    std::string amount; // "29.90"
    // Where its button posts: names the order's home token, which pays and opens nothing. Never
    // the order number or id, which would let anyone who sees the page read the order.
    std::string payPath;
    // For an order made with a payment provider: the address its QR code holds, when a browser can
    // open it (the provider simulator's scan page). Shown instead of the button, which it has not.
    std::string scanLink;
};

// The orders waiting to be paid, each with a button that pays it, for trying the client on a
// desktop with no phone to scan its code with. The page
// reloads itself every refreshSeconds so that new orders show up.
std::string homePageHtml(const std::vector<HomePageOrder> &orders, int refreshSeconds);

} // namespace shop
