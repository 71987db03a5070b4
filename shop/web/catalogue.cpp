#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace shop {

namespace {

    using ordered_json = nlohmann::ordered_json;

    const char *const productLinkFields[] = {
        "icon",
        "backgroundImage",
        "couponPng",
        "scanPng",
        "customServiceUrl",
        "customServiceUrl2",
    };
    const char *const productTextFields[] = { "name", "serviceContent", "installContent" };

    [[noreturn]] void fail(const std::string &where, const std::string &what)
    {
        throw std::runtime_error(where + ": " + what);
    }

    std::string readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool isAbsoluteLink(const std::string &link)
    {
        return link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0;
    }

    // Relative links become URL paths and file names at once, so only a tame alphabet passes:
    // no "..", no query, nothing that needs escaping.
    bool isTameRelativeLink(const std::string &link)
    {
        if (link.empty() || link.size() > 200 || link.front() == '/' || link.back() == '/')
            return false;
        if (link.find("..") != std::string::npos || link.find("//") != std::string::npos)
            return false;
        return std::all_of(link.begin(), link.end(),
            [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/'; });
    }

    std::string contentTypeFor(const std::string &name)
    {
        static const std::pair<const char *, const char *> types[] = {
            { ".png", "image/png" },
            { ".jpg", "image/jpeg" },
            { ".jpeg", "image/jpeg" },
            { ".gif", "image/gif" },
            { ".html", "text/html; charset=utf-8" },
            { ".txt", "text/plain; charset=utf-8" },
            { ".json", "application/json; charset=utf-8" },
        };
        for (const auto &[suffix, type] : types) {
            const std::string s(suffix);
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
                return type;
        }
        return "application/octet-stream";
    }

    bool isPlainId(const std::string &id)
    {
        return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-';
        });
    }

    const ordered_json &member(const ordered_json &object, const char *key, const std::string &where)
    {
        auto it = object.find(key);
        if (it == object.end())
            fail(where, std::string("\"") + key + "\" is missing");
        return *it;
    }

    std::string requireString(const ordered_json &object, const char *key, const std::string &where)
    {
        const auto &value = member(object, key, where);
        if (!value.is_string())
            fail(where, std::string("\"") + key + "\" must be a string");
        return value.get<std::string>();
    }

    std::string optionalString(const ordered_json &object, const char *key, const std::string &where)
    {
        return object.contains(key) ? requireString(object, key, where) : std::string();
    }

    int optionalInt(const ordered_json &object, const char *key, int low, int high, const std::string &where)
    {
        if (!object.contains(key))
            return 0;
        const auto &value = object.at(key);
        if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high)
            fail(where,
                std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to "
                    + std::to_string(high));
        return value.get<int>();
    }

    std::int64_t requirePrice(const std::string &text, const char *key, const std::string &where)
    {
        auto cents = parsePrice(text);
        if (!cents || *cents <= 0)
            fail(where, std::string("\"") + key + "\" must be a positive price such as \"39.90\"");
        return *cents;
    }

} // namespace

std::optional<std::int64_t> parsePrice(const std::string &text)
{
    // Nine digits of yuan keep every sum far inside 64 bits.
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    auto digits = [](const std::string &s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(fraction) || fraction.size() > 2)
        return std::nullopt;
    if (point != std::string::npos && fraction.empty())
        return std::nullopt;
    std::int64_t cents = std::stoll(whole) * 100;
    if (fraction.size() == 1)
        cents += (fraction[0] - '0') * 10;
    else if (fraction.size() == 2)
        cents += (fraction[0] - '0') * 10 + (fraction[1] - '0');
    return cents;
}

std::string formatPrice(std::int64_t cents)
{
    const std::string sign = cents < 0 ? "-" : "";
    const std::int64_t magnitude = cents < 0 ? -cents : cents;
    const std::int64_t fraction = magnitude % 100;
    return sign + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

// An installed shop reads the catalogue its package put in the data folder under its install prefix; a build
// whose prefix holds none (a development build) reads the one in the sources.
std::string demoCataloguePath()
{
    const std::ifstream installed(QUILLMERE_SHOP_INSTALLED_CATALOGUE);
    return installed ? QUILLMERE_SHOP_INSTALLED_CATALOGUE : QUILLMERE_SHOP_DEMO_CATALOGUE;
}

ordered_json Version::toJson() const
{
    ordered_json item;
    item["id"] = id;
    item["name"] = name;
    item["url"] = url;
    if (!url2.empty())
        item["url2"] = url2;
    item["price"] = formatPrice(price);
    item["prePrice"] = formatPrice(prePrice);
    item["prePrice2"] = formatPrice(prePrice2);
    item["diffPrice"] = formatPrice(diffPrice);
    return item;
}

Catalogue Catalogue::load(const std::string &path)
{
    const std::string text = readFile(path);
    const auto slash = path.find_last_of('/');
    const std::string root = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    try {
        return parse(text, root);
    } catch (const std::exception &e) {
        throw std::runtime_error("catalogue " + path + ": " + e.what());
    }
}

Catalogue Catalogue::parse(const std::string &text, const std::string &fileRoot)
{
    ordered_json document;
    try {
        document = ordered_json::parse(text);
    } catch (const ordered_json::parse_error &e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!document.is_object())
        fail("catalogue", "the top level must be an object");

    Catalogue catalogue;
    auto linkFile = [&](const std::string &link, const std::string &where) {
        if (link.empty() || isAbsoluteLink(link))
            return;
        if (!isTameRelativeLink(link))
            fail(where, "\"" + link + "\" is neither an http(s) URL nor a plain relative file name");
        const std::string urlPath = "/static/" + link;
        if (!catalogue.files.count(urlPath))
            catalogue.files[urlPath] = StaticFile { contentTypeFor(link), readFile(fileRoot + "/" + link) };
    };

    const auto &product = member(document, "product", "catalogue");
    if (!product.is_object())
        fail("product", "must be an object");
    catalogue.productIdText = requireString(product, "id", "product");
    if (!isPlainId(catalogue.productIdText))
        fail("product", "\"id\" must be letters, digits, '_' or '-'");
    catalogue.productNameText = requireString(product, "name", "product");
    // Keys in the order of the client's record, which makes logged answers easy to compare.
    for (const char *key : { "id", "icon", "name", "backgroundImage", "serviceContent", "installContent",
             "customServiceUrl", "customServiceUrl2", "payModel", "coupon1", "coupon2", "couponPng", "scanPng" })
        catalogue.product[key] = nullptr;
    catalogue.product["id"] = catalogue.productIdText;
    for (const char *key : productTextFields)
        catalogue.product[key] = optionalString(product, key, "product");
    for (const char *key : productLinkFields) {
        const std::string link = optionalString(product, key, "product");
        linkFile(link, std::string("product.") + key);
        catalogue.product[key] = link;
    }
    catalogue.payModel = requireString(product, "payModel", "product");
    if (catalogue.payModel.size() != 1 || catalogue.payModel[0] < '0' || catalogue.payModel[0] > '3')
        fail("product", "\"payModel\" must be \"0\", \"1\", \"2\" or \"3\"");
    catalogue.product["payModel"] = catalogue.payModel;
    catalogue.firstCoupon = optionalInt(product, "coupon1", 0, 100000, "product");
    catalogue.secondCoupon = optionalInt(product, "coupon2", 0, 100000, "product");
    catalogue.product["coupon1"] = catalogue.firstCoupon;
    catalogue.product["coupon2"] = catalogue.secondCoupon;

    const auto &versions = member(document, "versions", "catalogue");
    if (!versions.is_array() || versions.empty())
        fail("versions", "must be a non-empty array");
    std::set<std::string> seen;
    for (const auto &entry : versions) {
        const std::string where = "versions[" + std::to_string(catalogue.versionList.size()) + "]";
        if (!entry.is_object())
            fail(where, "must be an object");
        Version version;
        version.id = requireString(entry, "id", where);
        if (!isPlainId(version.id))
            fail(where, "\"id\" must be letters, digits, '_' or '-'");
        if (!seen.insert(version.id).second)
            fail(where, "\"id\" " + version.id + " appears twice");
        version.name = requireString(entry, "name", where);
        version.url = requireString(entry, "url", where);
        version.url2 = optionalString(entry, "url2", where);
        linkFile(version.url, where + ".url");
        linkFile(version.url2, where + ".url2");
        version.price = requirePrice(requireString(entry, "price", where), "price", where);

        // Prices the operator leaves out follow from the coupons the client offers: the first
        // takes coupon1 yuan off, the second names the last price outright.
        const std::int64_t coupon = std::int64_t(catalogue.firstCoupon) * 100;
        const std::int64_t lastPrice = std::int64_t(catalogue.secondCoupon) * 100;
        version.prePrice = entry.contains("prePrice")
            ? requirePrice(requireString(entry, "prePrice", where), "prePrice", where)
            : std::max<std::int64_t>(version.price - coupon, 1);
        version.prePrice2 = entry.contains("prePrice2")
            ? requirePrice(requireString(entry, "prePrice2", where), "prePrice2", where)
            : (lastPrice > 0 ? std::min(lastPrice, version.price) : version.prePrice);
        if (entry.contains("diffPrice")) {
            auto diff = parsePrice(requireString(entry, "diffPrice", where));
            if (!diff)
                fail(where, "\"diffPrice\" must be a price such as \"10.00\"");
            version.diffPrice = *diff;
        } else {
            version.diffPrice = version.price - version.prePrice;
        }

        const std::string delivery = entry.contains("delivery") ? requireString(entry, "delivery", where) : "cardKey";
        if (delivery != "cardKey" && delivery != "link")
            fail(where, "\"delivery\" must be \"cardKey\" or \"link\"");
        version.cardKeys = delivery == "cardKey";
        catalogue.versionList.push_back(version);
    }

    if (document.contains("config")) {
        const auto &config = document.at("config");
        if (!config.is_object())
            fail("config", "must be an object");
        if (config.contains("showKefuBtn") && !config.at("showKefuBtn").is_boolean())
            fail("config", "\"showKefuBtn\" must be true or false");
        catalogue.config["showKefuBtn"] = config.value("showKefuBtn", false);
        for (int k = 1; k <= 11; ++k) {
            const std::string key = "text" + std::to_string(k);
            if (!config.contains(key))
                continue;
            const auto &entry = config.at(key);
            const std::string where = "config." + key;
            if (!entry.is_object())
                fail(where, "must be an object with text, r, g and b");
            ordered_json shown;
            shown["text"] = requireString(entry, "text", where);
            for (const char *c : { "r", "g", "b" }) {
                member(entry, c, where);
                shown[c] = optionalInt(entry, c, 0, 255, where);
            }
            catalogue.config[key] = shown;
        }
    } else {
        catalogue.config = ordered_json::object();
    }

    catalogue.demoKeys = optionalInt(document, "demoKeysPerVersion", 0, 1000, "catalogue");
    catalogue.buildAnswers();
    return catalogue;
}

void Catalogue::bind(const std::string &address)
{
    base = address;
    buildAnswers();
}

std::string Catalogue::absoluteLink(const std::string &link) const
{
    if (link.empty() || isAbsoluteLink(link))
        return link;
    return base + "/static/" + link;
}

ordered_json Catalogue::boundItem(ordered_json item) const
{
    for (const char *key : { "url", "url2" })
        if (item.contains(key) && item[key].is_string())
            item[key] = absoluteLink(item[key].get<std::string>());
    return item;
}

const Version *Catalogue::version(const std::string &id) const
{
    for (const auto &v : versionList)
        if (v.id == id)
            return &v;
    return nullptr;
}

bool Catalogue::offersPayModelCode(const std::string &code) const
{
    // The client's pay page: payModel 0 sends code 0 (Alipay); 1 offers Alipay (1) and WeChat
    // (2); 2 offers Alipay (1); 3 offers WeChat (2).
    static const std::map<std::string, std::set<std::string>> codes = {
        { "0", { "0" } },
        { "1", { "1", "2" } },
        { "2", { "1" } },
        { "3", { "2" } },
    };
    auto it = codes.find(payModel);
    return it != codes.end() && it->second.count(code) > 0;
}

void Catalogue::buildAnswers()
{
    const auto dump
        = [](const ordered_json &j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
    ordered_json bound = product;
    for (const char *key : productLinkFields)
        bound[key] = absoluteLink(product[key].get<std::string>());
    productAnswer = dump(bound);
    ordered_json list = ordered_json::array();
    for (const auto &v : versionList)
        list.push_back(boundItem(v.toJson()));
    versionListAnswer = dump(list);
    configAnswer = dump(config);
}

} // namespace shop
