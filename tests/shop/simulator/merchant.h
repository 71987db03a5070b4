#pragma once

#include "notifyreceiver.h"
#include "testkey.h"

#include <QString>
#include <QTest>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The shop's side of both providers as a test plays it: the kit read from payments.json, requests
// signed and answers checked by code of the test's own.
class Merchant
{
public:
    using Fields = std::map<std::string, std::string>;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Answer
    {
        int status = 0; // 0: no answer
        std::string body;
        std::map<std::string, std::string> headers; // names in lower case
        nlohmann::json json; // discarded unless the body is JSON
    };

    // Reads folder/payments.json and the files it names; the simulator listens on port.
    Merchant(const QString &folder, int port);
    QString problem; // what could not be read, or empty
    nlohmann::json payments;
    TestKey alipayAppKey;
    TestKey alipayPublicKey;
    TestKey merchantKey;
    TestKey platformPublicKey;
    std::string apiV3Key;
    int port = 0;
    int readTimeoutMs = 10000;

    std::string alipay(const char *name) const { return payments.at("alipay").value(name, ""); }
    std::string wechatpay(const char *name) const { return payments.at("wechatpay").value(name, ""); }

    Answer get(const std::string &target, const Headers &headers = {}) const;
    Answer post(const std::string &target, const std::string &body = "", const std::string &contentType = "",
        const Headers &headers = {}) const;
    // Sends exactly these request lines (no header is added but Host and "Connection: close") and the body.
    Answer exchange(const std::string &method, const std::string &target, const std::vector<std::string> &headerLines,
        const std::string &body) const;

    // Alipay. Times in Beijing time, "yyyy-MM-dd HH:mm:ss".
    static std::string beijingTime(qint64 secondsFromNow = 0);
    // The common parameters of a call, unsigned; notify_url only if given.
    Fields alipayFields(const std::string &method, const nlohmann::json &biz, const std::string &notifyUrl = "") const;
    // Fields sorted by name, empty values and the names left out skipped, as name=value joined by '&'.
    static std::string alipaySigningText(const Fields &fields, const std::set<std::string> &leftOut);
    void signAlipay(Fields &fields) const;
    Answer postAlipay(const Fields &fields) const; // the form in the body
    Answer getAlipay(const Fields &fields) const; // every field in the query string
    Answer callAlipay(const std::string &method, const nlohmann::json &biz, const std::string &notifyUrl = "") const;
    // The exact text of the answer's node object as the body holds it.
    static std::string nodeText(const std::string &body, const std::string &node);
    bool alipayAnswerVerifies(const Answer &answer, const std::string &node) const;
    bool alipayNotificationVerifies(const Fields &form) const;
    static std::string formEncode(const Fields &fields);
    static Fields parseForm(const std::string &text);
    Answer precreate(const std::string &outTradeNo, const std::string &amount, const std::string &subject,
        const std::string &notifyUrl) const;

    // WeChat Pay.
    std::string wechatAuthorization(const std::string &method, const std::string &target, const std::string &body,
        qint64 timestamp, const TestKey *key = nullptr) const;
    // With Accept, User-Agent, Content-Type for a body, and a fresh Authorization.
    Answer callWechat(const std::string &method, const std::string &target, const std::string &body = "") const;
    // The answer's Wechatpay-Signature checks against the platform key and its serial is the kit's.
    bool wechatAnswerVerifies(const Answer &answer) const;
    bool wechatNotificationVerifies(const NotifyReceiver::Received &received) const;
    // The resource of a notification, opened with the APIv3 key; null if it does not open.
    nlohmann::json openResource(const nlohmann::json &resource) const;
    Answer nativeOrder(const std::string &outTradeNo, int totalFen, const std::string &description,
        const std::string &notifyUrl) const;
    Answer queryOrder(const std::string &outTradeNo) const;

private:
    Answer send(const std::string &method, const std::string &target, const std::string &body,
        const std::string &contentType, const Headers &headers) const;
};

namespace QTest {
template <> inline char *toString(const nlohmann::json &value) { return qstrdup(value.dump().c_str()); }
template <> inline char *toString(const std::string &value) { return qstrdup(value.c_str()); }
} // namespace QTest
