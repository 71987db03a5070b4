// The shop's checks on what the payment providers post, alone, on one thread: an Alipay notification
// (RSA2 over its sorted form) and a WeChat Pay one (the headers' signature, AES-256-GCM opening of
// the resource, then the merchant, app and amount), each genuine and forged. Notifications are
// signed by NotificationSigner with keys made for the run. Pin it to one core for figures per core:
//   taskset -c 0 bench_notifications

#include "alipay.h"
#include "notificationsigner.h"
#include "wechatpay.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using shop::payments::Alipay;
using shop::payments::AlipaySettings;
using shop::payments::HttpHeaders;
using shop::payments::ProviderHttp;
using shop::payments::RsaKey;
using shop::payments::WechatPay;
using shop::payments::WechatPaySettings;

namespace {

// Goes both into the WeChat Pay signature and into verifyNotification as the time to check it
// against, so the two stay equal however late the benchmark is run.
constexpr std::int64_t signedAt = 1767225600;
// Posted by Alipay as the text "39.90" and by WeChat Pay as the integer 3990, and also the order
// amount each verdict is judged against.
constexpr std::int64_t amountCents = 3990;
const char *const orderNumber = "2026010108000012345678";

// Built once by providers() and then only read, so all four benchmarks share the same keys and the
// same posted bytes.
struct Providers
{
    std::unique_ptr<Alipay> alipay;
    std::unique_ptr<WechatPay> wechatpay;
    NotificationSigner::Posted alipayGenuine;
    NotificationSigner::Posted alipayForged; // signed by a key that is not Alipay's
    NotificationSigner::Posted wechatpayGenuine;
    // Sealed with the same APIv3 key and nonce as the genuine one, so the bodies are equal and
    // only the Wechatpay-Signature header differs.
    NotificationSigner::Posted wechatpayForged;
};

// The ids, serial and APIv3 key here repeat the settings in providers() and must change together
// with them. Only the two private keys vary, so a forger's notification names the right merchant
// and fails on its signature alone.
NotificationSigner signerWith(const std::string &alipayPem, const std::string &platformPem)
{
    NotificationSigner::Keys keys;
    keys.alipayAppId = "2021000000000001";
    keys.alipaySellerId = "2088000000000001";
    keys.alipayPrivatePem = alipayPem;
    keys.wechatAppId = "wx0000000000000001";
    keys.wechatMchId = "1900000001";
    keys.platformSerial = "PUB_KEY_ID_0114232934";
    keys.platformPrivatePem = platformPem;
    // Must be exactly 32 bytes, or aesGcmSeal throws while the notifications are being made.
    keys.apiV3Key = "0123456789abcdefghijABCDEFGHIJ01";
    return NotificationSigner(keys);
}

const Providers &providers()
{
    // A local static is made on the first call. The benchmarks call providers() before their
    // timing loop, so making four RSA key pairs and signing stay out of the figures.
    static const Providers made = [] {
        const auto alipayKeys = NotificationSigner::newRsaKeyPair();
        const auto platformKeys = NotificationSigner::newRsaKeyPair();
        // The merchant's own key fills the privateKey of both settings; none of the notifications
        // is signed with it.
        const auto merchantKeys = NotificationSigner::newRsaKeyPair();
        const auto strangerKeys = NotificationSigner::newRsaKeyPair();
        const auto http = std::make_shared<ProviderHttp>();

        AlipaySettings alipay;
        alipay.gateway = "http://127.0.0.1:9/gateway.do";
        alipay.appId = "2021000000000001";
        alipay.privateKey = RsaKey::fromPrivatePem(merchantKeys.first);
        // The public half of the pair whose private half signs the genuine notifications; the
        // forger signs with strangerKeys, which neither provider is given.
        alipay.alipayPublicKey = RsaKey::fromPublicPem(alipayKeys.second);
        alipay.sellerId = "2088000000000001";
        alipay.notifyUrl = "http://127.0.0.1:8848/notify/alipay";
        WechatPaySettings wechatpay;
        wechatpay.gateway = "http://127.0.0.1:9";
        wechatpay.appId = "wx0000000000000001";
        wechatpay.mchId = "1900000001";
        wechatpay.merchantSerial = "5157F09EFDC096DE15EBE81A47057A7232F1B8E1";
        wechatpay.privateKey = RsaKey::fromPrivatePem(merchantKeys.first);
        wechatpay.apiV3Key = "0123456789abcdefghijABCDEFGHIJ01";
        wechatpay.platformPublicKey = RsaKey::fromPublicPem(platformKeys.second);
        // The forger sends this serial too, so its notification still names the configured
        // platform key.
        wechatpay.platformSerial = "PUB_KEY_ID_0114232934";
        wechatpay.notifyUrl = "http://127.0.0.1:8848/notify/wechatpay";

        Providers providers;
        providers.alipay = std::make_unique<Alipay>(alipay, http);
        providers.wechatpay = std::make_unique<WechatPay>(wechatpay, http);
        const auto genuine = signerWith(alipayKeys.first, platformKeys.first);
        const auto forger = signerWith(strangerKeys.first, strangerKeys.first);
        providers.alipayGenuine = genuine.alipayPaid(orderNumber, amountCents, 1);
        providers.alipayForged = forger.alipayPaid(orderNumber, amountCents, 1);
        providers.wechatpayGenuine = genuine.wechatpayPaid(orderNumber, amountCents, 1, signedAt);
        providers.wechatpayForged = forger.wechatpayPaid(orderNumber, amountCents, 1, signedAt);
        return providers;
    }();
    return made;
}

// As the shop's route does it: verify, then judge against the order's amount.
void alipayNotification(benchmark::State &state, bool genuine)
{
    const Providers &p = providers();
    const auto &posted = genuine ? p.alipayGenuine : p.alipayForged;
    for (auto _ : state) {
        const auto checked = p.alipay->verifyNotification(posted.body);
        // The order's amount is handed over only once the signature has held; a notification that
        // failed gets nullopt, so there is no amount for it to match.
        const auto verdict
            = checked.checkAgainst(checked.verified ? std::optional<std::int64_t>(amountCents) : std::nullopt);
        // Paid must be true for the genuine case and false for the forged one. Any other verdict
        // ends the run with an error, so a speed is not reported for a wrong answer.
        if (verdict.paid != genuine) {
            state.SkipWithError(genuine ? "a genuine notification was refused" : "a forged notification paid");
            break;
        }
        // Keeps the optimiser from dropping a verdict that nothing else uses.
        benchmark::DoNotOptimize(verdict);
    }
    // One iteration is one notification, so items per second reads as notifications per second.
    state.SetItemsProcessed(state.iterations());
}

void wechatpayNotification(benchmark::State &state, bool genuine)
{
    const Providers &p = providers();
    const auto &posted = genuine ? p.wechatpayGenuine : p.wechatpayForged;
    for (auto _ : state) {
        // Filled anew in each iteration, so the cost of building the header collection is part of
        // the WeChat Pay figure; Alipay needs none, as its signature travels in the body.
        HttpHeaders headers;
        for (const auto &[name, value] : posted.headers)
            headers.add(name, value);
        const auto checked = p.wechatpay->verifyNotification(headers, posted.body, signedAt);
        const auto verdict
            = checked.checkAgainst(checked.verified ? std::optional<std::int64_t>(amountCents) : std::nullopt);
        if (verdict.paid != genuine) {
            state.SkipWithError(genuine ? "a genuine notification was refused" : "a forged notification paid");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The middle argument only names the case in the report; the last is the genuine flag, which picks
// the notification and the verdict expected of it.
BENCHMARK_CAPTURE(alipayNotification, genuine, true);
BENCHMARK_CAPTURE(alipayNotification, forged, false);
BENCHMARK_CAPTURE(wechatpayNotification, genuine, true);
BENCHMARK_CAPTURE(wechatpayNotification, forged, false);

BENCHMARK_MAIN();
