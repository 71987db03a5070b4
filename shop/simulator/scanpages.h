#pragma once

#include "tradebook.h"

#include <string>

namespace httplib {
struct Response;
}

namespace paysim {

class Cashier;

// What the buyer's phone would show, as pages any browser opens: opening a trade's page is the
// scan, its button the payment. The index lists recent trades for the demo.
class ScanPages
{
public:
    ScanPages(TradeBook &book, Cashier &cashier);

    void show(Provider provider, const std::string &outTradeNo, httplib::Response &response) const;
    void confirm(Provider provider, const std::string &outTradeNo, httplib::Response &response) const;
    void index(httplib::Response &response) const;

private:
    TradeBook &book;
    Cashier &cashier;
};

} // namespace paysim
