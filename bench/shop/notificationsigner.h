#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Payment notifications as Alipay and WeChat Pay post them to a shop, signed (and for WeChat Pay
// sealed) with the providers' own keys. Written here on libcrypto, apart from the shop's payments
// code, so that the benchmarks feed the shop what a provider would and not what the shop expects.
// Everything but the WeChat Pay timestamp follows from the arguments: the same calls make the
// same notifications.
class NotificationSigner
{
public:
    // The merchant's ids and the providers' private keys (PEM); the APIv3 key is 32 bytes.
    struct Keys
    {
        std::string alipayAppId;
        std::string alipaySellerId;
        std::string alipayPrivatePem; // Alipay's own key, which signs its notifications
        std::string wechatAppId;
        std::string wechatMchId;
        std::string platformSerial;
        std::string platformPrivatePem; // WeChat Pay's platform key
        std::string apiV3Key;
    };

    struct Posted
    {
        std::string path; // "/notify/alipay" or "/notify/wechatpay"
        std::vector<std::pair<std::string, std::string>> headers; // Content-Type first
        std::string body;
    };

    explicit NotificationSigner(Keys keys);

    // The keys of a folder made by quillmere-paysim: its payments.json and the providers' private
    // halves it keeps in provider/. Throws std::runtime_error naming a file it cannot use.
    static NotificationSigner fromSimulatorKit(const std::string &folder);

    // A fresh 2048-bit RSA key pair: private key (PKCS#8 PEM) and public key (SubjectPublicKeyInfo PEM).
    static std::pair<std::string, std::string> newRsaKeyPair();

    // TRADE_SUCCESS for the order, amount in cents, as Alipay's asynchronous notification.
    Posted alipayPaid(const std::string &orderNumber, std::int64_t cents, std::int64_t serial) const;
    // trade_state SUCCESS for the order, sealed and signed at unixSeconds.
    Posted wechatpayPaid(
        const std::string &orderNumber, std::int64_t cents, std::int64_t serial, std::int64_t unixSeconds) const;

private:
    Keys keys;
};
