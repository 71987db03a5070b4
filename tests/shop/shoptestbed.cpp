#include "shoptestbed.h"

#include "catalogue.h"
#include "shopserver.h"
#include "store.h"

#include <QByteArray>
#include <QDir>
#include <httplib.h>

#include <fstream>
#include <stdexcept>

namespace {

const char *const testCatalogue = R"json({
    "product": {
        "id": "449",
        "name": "测试商品",
        "icon": "pictures/icon.png",
        "backgroundImage": "",
        "serviceContent": "永久授权",
        "installContent": "下载后输入卡密",
        "customServiceUrl": "https://service.example/kefu",
        "payModel": "1",
        "coupon1": 10,
        "coupon2": 15,
        "couponPng": "",
        "scanPng": ""
    },
    "versions": [
        {"id": "1", "name": "标准版", "url": "https://download.example/1", "price": "39.90"},
        {"id": "2", "name": "专业版", "url": "https://download.example/2", "price": "69.90",
         "prePrice": "49.90", "prePrice2": "19.90", "diffPrice": "20.00"},
        {"id": "3", "name": "便携版", "url": "pages/download.html", "url2": "https://mirror.example/3",
         "price": "25.90", "delivery": "link"}
    ],
    "config": {
        "showKefuBtn": true,
        "text1": {"text": "请扫码支付", "r": 51, "g": 51, "b": 51},
        "text3": {"text": "原价$price$元", "r": 230, "g": 67, "b": 64}
    }
})json";

// Not a real PNG: the shop serves bytes, it does not read them.
const char *const iconBytes = "\x89PNG\r\n\x1a\n-test-icon-";

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

ShopTestbed::Answer toAnswer(const httplib::Result &result)
{
    ShopTestbed::Answer answer;
    if (!result)
        return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    answer.location = result->get_header_value("Location");
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

httplib::Client clientFor(int port)
{
    httplib::Client client("127.0.0.1", port);
    // Targets arrive encoded; httplib must not encode them a second time.
    client.set_url_encode(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
}

} // namespace

ShopTestbed::ShopTestbed()
    : clock(1'700'000'000'000)
{
    catalogue = nlohmann::ordered_json::parse(testCatalogue);
    const std::string root = folder.path().toStdString();
    QDir(folder.path()).mkpath("pictures");
    QDir(folder.path()).mkpath("pages");
    writeFile(root + "/pictures/icon.png", iconBytes);
    writeFile(root + "/pages/download.html", "<p>download</p>");
}

ShopTestbed::~ShopTestbed() { stop(); }

std::string ShopTestbed::databasePath() const { return folder.path().toStdString() + "/shop.db"; }

void ShopTestbed::start()
{
    const std::string cataloguePath = folder.path().toStdString() + "/catalogue.json";
    writeFile(cataloguePath, catalogue.dump(2));
    openStore = std::make_unique<shop::Store>(databasePath());
    shop::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.orderLifetimeSeconds = lifetimeSeconds;
    settings.threads = 32;
    settings.clock = [this] { return clock.load(); };
    settings.log = [this](const std::string &line) {
        std::lock_guard<std::mutex> guard(logLock);
        logText += line + "\n";
    };
    server = std::make_unique<shop::ShopServer>(shop::Catalogue::load(cataloguePath), *openStore, settings);
    boundPort = server->bind();
    baseUrl = server->baseUrl();
    server->start();
}

void ShopTestbed::stop()
{
    server.reset();
    openStore.reset();
}

ShopTestbed::Answer ShopTestbed::getAt(int port, const std::string &target)
{
    auto client = clientFor(port);
    return toAnswer(client.Get(target.c_str()));
}

ShopTestbed::Answer ShopTestbed::postAt(int port, const std::string &target)
{
    auto client = clientFor(port);
    // What a browser sends for a form without fields.
    return toAnswer(client.Post(target.c_str(), "", "application/x-www-form-urlencoded"));
}

std::string ShopTestbed::encode(const std::string &value)
{
    return QByteArray::fromStdString(value).toPercentEncoding().toStdString();
}

ShopTestbed::Answer ShopTestbed::createOrder(const std::string &phone, const std::string &versionId, bool useCoupon,
    bool useCoupon2, const std::string &payModel) const
{
    return get("/public/order.json?phone=" + encode(phone) + "&versionId=" + encode(versionId)
        + "&useCoupon=" + (useCoupon ? "true" : "false") + "&useCoupon2=" + (useCoupon2 ? "true" : "false")
        + "&payModel=" + encode(payModel));
}

ShopTestbed::Answer ShopTestbed::lookup(const std::string &phone, const std::string &versionId) const
{
    return createOrder(phone, versionId, false, false, "9527");
}

ShopTestbed::Answer ShopTestbed::askOrder(const std::string &id) const
{
    return get("/public/askOrder.json?id=" + encode(id));
}

ShopTestbed::Answer ShopTestbed::queryByOrderNumber(const std::string &number) const
{
    return get("/public/queryByOrderNumber?id=" + encode(number));
}

ShopTestbed::Answer ShopTestbed::pay(const std::string &number) const { return post("/pay/" + encode(number)); }

std::string ShopTestbed::log() const
{
    std::lock_guard<std::mutex> guard(logLock);
    return logText;
}

std::vector<std::string> ShopTestbed::stockKeys(const std::string &versionId, int count)
{
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back("KEY-" + versionId + "-" + std::to_string(++keySerial));
    openStore->addKeys(versionId, keys, clock.load());
    return keys;
}
