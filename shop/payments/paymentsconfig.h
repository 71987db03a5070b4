#pragma once

#include "rsakey.h"

#include <optional>
#include <string>

namespace shop::payments {

struct AlipaySettings
{
    std::string gateway = "https://openapi.alipay.com/gateway.do";
    std::string appId;
    RsaKey privateKey; // the application's key, signs requests
    RsaKey alipayPublicKey; // verifies answers and notifications
    std::string sellerId; // empty: not checked
    std::string notifyUrl; // where Alipay posts notifications
};

struct WechatPaySettings
{
    std::string gateway = "https://api.mch.weixin.qq.com";
    std::string appId;
    std::string mchId;
    std::string merchantSerial; // serial number of the merchant API certificate, named in every request
    RsaKey privateKey; // the merchant API key, signs requests
    std::string apiV3Key; // 32 bytes, opens notifications
    RsaKey platformPublicKey; // verifies answers and notifications
    std::string platformSerial; // the Wechatpay-Serial that goes with platformPublicKey
    std::string notifyUrl;
};

// The providers the shop takes real payments through, from the JSON file given to `serve --payments FILE`:
//
//   { "notifyBase": "https://shop.example.com",
//     "alipay": { "gateway", "appId", "privateKeyFile", "alipayPublicKeyFile", "sellerId" (optional) },
//     "wechatpay": { "gateway", "appId", "mchId", "merchantSerial", "privateKeyFile", "apiV3KeyFile",
//                    "platformPublicKeyFile", "platformSerial" } }
//
// Either provider may be left out, not both. The gateways default to the providers' production ones. Key file
// paths are relative to the file's folder. Notifications go to notifyBase + /notify/alipay and /notify/wechatpay.
class PaymentsConfig
{
public:
    // Throws std::runtime_error naming the file and the field: "payments.json: alipay.appId: missing".
    static PaymentsConfig load(const std::string &path);

    std::string notifyBase;
    std::optional<AlipaySettings> alipay;
    std::optional<WechatPaySettings> wechatpay;
};

} // namespace shop::payments
