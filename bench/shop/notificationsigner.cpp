/*
 * Turns an order number, an amount and a serial into the path, headers and body that a provider
 * would post. A signature covers exact bytes, so each builder completes the text to be signed
 * before calling rsaSign. Alipay's signature then joins the form body as its last field, while
 * WeChat Pay's goes into a header and covers the finished JSON body. That body already holds the
 * transaction encrypted by aesGcmSeal, so the order there is seal, serialise, sign. The builders
 * only read the keys, which come from the caller or from a simulator's folder.
 */
#include "notificationsigner.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Returns the bytes unchanged, including any newline at the end, which matters for the APIv3 key
// because its length is checked later.
std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string base64(const std::string &bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock adds. A 256-byte signature gets 4 * 86 + 1 = 345, and the resize below keeps
    // 344, since the returned length leaves the NUL out.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
        reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(length));
    return out;
}

// SHA256withRSA (PKCS #1 v1.5) of message, base64: what both providers sign with.
std::string rsaSign(const std::string &privatePem, const std::string &message)
{
    // The BIO reads straight from privatePem without copying it, so the string has to outlive the
    // BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePem.data(), int(privatePem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("not a private key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // No padding is set, so an RSA key signs with libcrypto's default, PKCS #1 v1.5. The first
    // EVP_DigestSign has no output buffer and only reports the room needed, 256 bytes for a
    // 2048-bit key.
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(
               context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(message.data()), message.size())
            != 1)
        throw std::runtime_error("cannot sign");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
            reinterpret_cast<const unsigned char *>(message.data()), message.size())
        != 1)
        throw std::runtime_error("cannot sign");
    // The second call sets length to the bytes really written, which may be fewer than the room
    // first reported.
    signature.resize(length);
    return base64(signature);
}

// AEAD_AES_256_GCM as WeChat Pay seals a notification's resource: ciphertext, then the 16-byte tag.
std::string aesGcmSeal(
    const std::string &key, const std::string &nonce, const std::string &associatedData, const std::string &plaintext)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM ciphertext is as long as its plaintext, so the only extra room needed is for the tag.
    std::string out(plaintext.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    const auto bytes = [](const std::string &text) { return reinterpret_cast<const unsigned char *>(text.data()); };
    auto *into = reinterpret_cast<unsigned char *>(out.data());
    // The steps depend on their order: cipher, nonce length, key and nonce, associated data (no
    // output buffer), plaintext, final, tag. The key's size is checked first because libcrypto
    // reads 32 bytes from the pointer whatever the string holds. Both updates write length, and
    // the later one leaves the ciphertext's size there for the offsets that follow.
    if (key.size() != 32 || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associatedData), int(associatedData.size())) != 1
        || EVP_EncryptUpdate(context.get(), into, &length, bytes(plaintext), int(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), into + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, into + length + finalLength) != 1)
        throw std::runtime_error("cannot seal");
    out.resize(std::size_t(length + finalLength + 16));
    return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes and a space becomes %20. Base64
// signatures depend on it: a bare + in a form body would be decoded as a space.
std::string percentEncoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 and not negative ones.
    // A colon, 0x3A, gives 3 and 10 and so %3A.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Both providers write China Standard Time (UTC+8).
std::string chinaTime(std::int64_t unixSeconds, const char *format)
{
    // The eight hours are added first and the sum is then broken down as UTC, so the result does
    // not depend on the machine's time zone. 1767225600 is midnight UTC and comes out as 08:00:00.
    const std::time_t shifted = std::time_t(unixSeconds + 8 * 3600);
    std::tm parts {};
    gmtime_r(&shifted, &parts);
    // The longest format used here gives 25 characters, as in 2026-01-01T08:00:05+08:00. One that
    // did not fit would leave the buffer's contents unspecified.
    char text[40];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// The width is a minimum: padded(1, 9) is "000000001", but a number with more digits is not cut
// and makes its field longer.
std::string padded(std::int64_t number, int width)
{
    // Holds 31 characters and the NUL, which is just the widest call here, the 31 digits of the
    // WeChat Pay nonce.
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(number));
    return text;
}

// The remainder needs its two digits: 3990 gives "39.90", and 3905 gives "39.05" where plain
// joining would give "39.5".
std::string yuan(std::int64_t cents) { return std::to_string(cents / 100) + "." + padded(cents % 100, 2); }

// A fixed moment for the fields that name the trade's own times; only WeChat Pay's signature time
// must be near the shop's clock.
constexpr std::int64_t tradeTime = 1767225600; // 2026-01-01 08:00 China time

} // namespace

// Nothing is checked here, so an unusable PEM or a key of the wrong length shows up as an
// exception from the first notification that needs it.
NotificationSigner::NotificationSigner(Keys keys)
    : keys(std::move(keys))
{
}

NotificationSigner NotificationSigner::fromSimulatorKit(const std::string &folder)
{
    const std::string paymentsPath = folder + "/payments.json";
    // Exceptions are turned off for the parse, so malformed JSON gives a discarded value. That is
    // not an object and falls into the same check as a file without the two sections.
    const auto payments = nlohmann::json::parse(readFile(paymentsPath), nullptr, false);
    if (!payments.is_object() || !payments.contains("alipay") || !payments.contains("wechatpay"))
        throw std::runtime_error(paymentsPath + " does not name both providers");
    const auto text = [&](const char *section, const char *name) {
        const auto &value = payments[section][name];
        if (!value.is_string())
            throw std::runtime_error(paymentsPath + ": " + section + "." + name + " missing");
        return value.get<std::string>();
    };
    Keys keys;
    keys.alipayAppId = text("alipay", "appId");
    keys.alipaySellerId = text("alipay", "sellerId");
    keys.alipayPrivatePem = readFile(folder + "/provider/alipay-private.pem");
    keys.wechatAppId = text("wechatpay", "appId");
    keys.wechatMchId = text("wechatpay", "mchId");
    keys.platformSerial = text("wechatpay", "platformSerial");
    keys.platformPrivatePem = readFile(folder + "/provider/wechatpay-platform-private.pem");
    // payments.json gives this file's name relative to the folder. The content is taken as it is
    // and must be exactly 32 bytes, without a closing newline, for sealing to work.
    keys.apiV3Key = readFile(folder + "/" + text("wechatpay", "apiV3KeyFile"));
    return NotificationSigner(std::move(keys));
}

std::pair<std::string, std::string> NotificationSigner::newRsaKeyPair()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("cannot make an RSA key");
    const auto pem = [&key](bool privateHalf) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        // Written without a cipher or passphrase, as rsaSign supplies no passphrase when it reads
        // the key back.
        if ((privateHalf ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                         : PEM_write_bio_PUBKEY(bio.get(), key.get()))
            != 1)
            throw std::runtime_error("cannot write an RSA key");
        char *data = nullptr;
        // data points into the BIO's own memory, so the string copies it before the BIO is freed
        // on return.
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, std::size_t(length));
    };
    return { pem(true), pem(false) };
}

// The serial is worked into buyer_id, notify_id and trade_no, so different serials give different
// buyers, notifications and trades. The map's ordering by name is also the order that signing
// needs.
NotificationSigner::Posted NotificationSigner::alipayPaid(
    const std::string &orderNumber, std::int64_t cents, std::int64_t serial) const
{
    const std::string amount = yuan(cents);
    // The fields of the asynchronous notification of a face-to-face payment, in name order.
    const std::map<std::string, std::string> fields {
        { "app_id", keys.alipayAppId },
        { "auth_app_id", keys.alipayAppId },
        { "buyer_id", "2088102" + padded(serial, 9) },
        { "buyer_logon_id", "159****5620" },
        { "buyer_pay_amount", amount },
        { "charset", "utf-8" },
        { "fund_bill_list", "[{\"amount\":\"" + amount + "\",\"fundChannel\":\"ALIPAYACCOUNT\"}]" },
        { "gmt_create", chinaTime(tradeTime, "%Y-%m-%d %H:%M:%S") },
        { "gmt_payment", chinaTime(tradeTime + 5, "%Y-%m-%d %H:%M:%S") },
        { "invoice_amount", amount },
        { "notify_id", "2026010100222" + padded(serial, 21) },
        { "notify_time", chinaTime(tradeTime + 6, "%Y-%m-%d %H:%M:%S") },
        { "notify_type", "trade_status_sync" },
        { "out_trade_no", orderNumber },
        { "point_amount", "0.00" },
        { "receipt_amount", amount },
        { "seller_id", keys.alipaySellerId },
        { "sign_type", "RSA2" },
        { "subject", "benchmark order" },
        { "total_amount", amount },
        { "trade_no", "20260101220014" + padded(serial, 14) },
        { "trade_status", "TRADE_SUCCESS" },
        { "version", "1.0" },
    };
    // Signed: every field but sign and sign_type, sorted by name, values as they are.
    std::string signing;
    // Only sign_type has to be skipped by name, because sign is not in the map; empty values are
    // left out too. The result reads app_id=...&auth_app_id=... with raw values, while the body
    // below carries the same values percent-encoded and includes sign_type.
    for (const auto &[name, value] : fields) {
        if (name == "sign_type" || value.empty())
            continue;
        signing += (signing.empty() ? "" : "&") + name + "=" + value;
    }
    Posted posted;
    posted.path = "/notify/alipay";
    posted.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    for (const auto &[name, value] : fields)
        posted.body += (posted.body.empty() ? "" : "&") + name + "=" + percentEncoded(value);
    // Appended after signing, since it cannot cover itself. Encoding turns the +, / and = of
    // base64 into %2B, %2F and %3D.
    posted.body += "&sign=" + percentEncoded(rsaSign(keys.alipayPrivatePem, signing));
    return posted;
}

NotificationSigner::Posted NotificationSigner::wechatpayPaid(
    const std::string &orderNumber, std::int64_t cents, std::int64_t serial, std::int64_t unixSeconds) const
{
    // Keeps members in the order they are added, where nlohmann's plain json would sort them by
    // name.
    nlohmann::ordered_json transaction;
    transaction["appid"] = keys.wechatAppId;
    transaction["mchid"] = keys.wechatMchId;
    transaction["out_trade_no"] = orderNumber;
    transaction["transaction_id"] = "42000000002026" + padded(serial, 14);
    transaction["trade_type"] = "NATIVE";
    transaction["trade_state"] = "SUCCESS";
    transaction["trade_state_desc"] = "支付成功";
    transaction["bank_type"] = "OTHERS";
    transaction["attach"] = "";
    transaction["success_time"] = chinaTime(tradeTime + 5, "%Y-%m-%dT%H:%M:%S+08:00");
    transaction["payer"] = { { "openid", "oUpF8uMuAJO_M2pxb1Q9zN" + padded(serial, 6) } };
    // Whole cents as JSON numbers, so 3990 stays 3990, unlike the yuan text in the Alipay form.
    transaction["amount"]
        = { { "total", cents }, { "payer_total", cents }, { "currency", "CNY" }, { "payer_currency", "CNY" } };

    // One letter and 11 digits make 12 bytes, the usual GCM nonce size. It follows the serial
    // because GCM must not seal different texts under one key and nonce; callers should give each
    // transaction its own serial.
    const std::string sealNonce = "s" + padded(serial, 11);
    nlohmann::ordered_json resource;
    resource["original_type"] = "transaction";
    resource["algorithm"] = "AEAD_AES_256_GCM";
    // The associated data is authenticated but not encrypted, so the text passed here and the
    // associated_data member below must stay equal or the resource cannot be opened.
    resource["ciphertext"] = base64(aesGcmSeal(keys.apiV3Key, sealNonce, "transaction", transaction.dump()));
    resource["associated_data"] = "transaction";
    resource["nonce"] = sealNonce;
    nlohmann::ordered_json event;
    event["id"] = "EV-2026010100" + padded(serial, 12);
    event["create_time"] = chinaTime(tradeTime + 6, "%Y-%m-%dT%H:%M:%S+08:00");
    event["resource_type"] = "encrypt-resource";
    event["event_type"] = "TRANSACTION.SUCCESS";
    event["summary"] = "支付成功";
    event["resource"] = resource;

    Posted posted;
    posted.path = "/notify/wechatpay";
    // Serialised once, and this same string is both signed and sent; a change to the body after
    // this point would break the signature.
    posted.body = event.dump();
    const std::string timestamp = std::to_string(unixSeconds);
    const std::string nonce = "N" + padded(serial, 31);
    posted.headers.emplace_back("Content-Type", "application/json");
    posted.headers.emplace_back("Wechatpay-Serial", keys.platformSerial);
    posted.headers.emplace_back("Wechatpay-Timestamp", timestamp);
    posted.headers.emplace_back("Wechatpay-Nonce", nonce);
    // The signed text is timestamp, nonce and body, each followed by a newline, the last one
    // included. The timestamp and nonce must be the very strings sent in the headers.
    posted.headers.emplace_back(
        "Wechatpay-Signature", rsaSign(keys.platformPrivatePem, timestamp + "\n" + nonce + "\n" + posted.body + "\n"));
    posted.headers.emplace_back("Wechatpay-Signature-Type", "WECHATPAY2-SHA256-RSA2048");
    return posted;
}
