#pragma once

#include "rsakey.h"

#include <string>

namespace paysim {

// Everything both sides of the payments share, kept in one folder: the merchant's side as the
// shop reads it (payments.json and the key files it names) and the providers' own private keys in
// provider/. Made on the first start, reused after: the shop's configuration stays valid across
// restarts.
class Kit
{
public:
    // Makes what is missing in folder and reads the rest; throws naming the file that cannot be
    // used. A key file that exists but holds no key is an error, never replaced.
    static Kit open(const std::string &folder);

    // Writes payments.json for a simulator at gatewayBase ("http://HOST:PORT"). An empty
    // notifyBase keeps the one written before (or the default).
    void writePayments(const std::string &gatewayBase, const std::string &notifyBase);

    std::string folder;
    std::string notifyBase;

    std::string alipayAppId;
    std::string alipaySellerId;
    RsaKey alipayAppKey; // the merchant's: its public half checks the shop's requests
    RsaKey alipayKey; // Alipay's own: signs answers and notifications

    std::string wechatAppId;
    std::string wechatMchId;
    std::string merchantSerial;
    std::string platformSerial;
    std::string apiV3Key;
    RsaKey merchantKey; // the merchant's: its public half checks Authorization headers
    RsaKey platformKey; // WeChat Pay's: signs answers and notifications
};

} // namespace paysim
