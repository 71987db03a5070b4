#pragma once

#include "alipaynotification.h"
#include "paymentresults.h"
#include "paymentsconfig.h"
#include "providerhttp.h"
#include "textcodec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shop::payments {

// Alipay face-to-face payment through the open platform's gateway.do: a QR code for an order
// (alipay.trade.precreate), its state (alipay.trade.query), closing it (alipay.trade.close), and the
// notifications Alipay posts when a trade changes. Requests are signed RSA2 with the application's key; every
// answer must carry a good signature by Alipay's key, or the call fails. Safe from several threads at once.
class Alipay
{
public:
    using Clock = std::function<std::int64_t()>; // Unix seconds

    // Throws std::invalid_argument if the notify URL has a query: Alipay takes none there.
    Alipay(AlipaySettings settings, std::shared_ptr<const ProviderHttp> http);

    void setClock(Clock clock);

    // orderNumber: 1 to 64 letters, digits or '_'. The QR code expires after qrExpiry, whole minutes from 1 minute
    // to 15 days; a remainder is dropped so that the code never outlives the order.
    QrCodeResult precreate(const std::string &orderNumber, std::int64_t amountCents, const std::string &subject,
        std::chrono::seconds qrExpiry) const;

    // A QR code nobody has scanned yet has no trade at Alipay: that answers ok, not existing, unpaid.
    TradeQueryResult query(const std::string &orderNumber) const;

    // Closing a trade that does not exist is ok: there is nothing left to pay.
    CloseResult close(const std::string &orderNumber) const;

    // A notification as posted (an application/x-www-form-urlencoded body), checked for its signature, app and
    // seller. Then AlipayNotification::checkAgainst with the order's amount decides.
    AlipayNotification verifyNotification(std::string_view formBody) const;

    // The text Alipay signs: every parameter but sign, empty values left out, sorted by name (bytes), joined as
    // name=value with '&', values as they are (not URL-encoded).
    static std::string signingString(const TextCodec::Fields &parameters);

    // The exact text of a member of a JSON object, as it stands in the body. Alipay signs the text of its
    // xxx_response member, so the text is verified as received, never re-serialised. Nothing if the body is not
    // a JSON object, or the member is missing or appears twice.
    static std::optional<std::string> memberText(std::string_view body, std::string_view name);

private:
    AlipaySettings settings;
    std::shared_ptr<const ProviderHttp> http;
    Clock clock;
};

} // namespace shop::payments
