#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shop {

// Prices travel as text ("39.90"); the shop reckons in cents so that no sum ever rounds.
// Returns nothing unless the text is digits with an optional point and one or two decimals.
std::optional<std::int64_t> parsePrice(const std::string &text);
// Always two decimals: 3990 gives "39.90".
std::string formatPrice(std::int64_t cents);

// The catalogue shipped with the repository, for when the operator names none.
std::string demoCataloguePath();

struct Version
{
    std::string id;
    std::string name;
    std::string url; // as the catalogue writes it, relative or absolute
    std::string url2; // empty: the key is left out of answers
    std::int64_t price = 0; // cents, as the customer first sees it
    std::int64_t prePrice = 0; // with the first coupon
    std::int64_t prePrice2 = 0; // the last-chance price
    std::int64_t diffPrice = 0; // what the first coupon saves
    bool cardKeys = true; // false: the version sells a download link only

    // The version item as the client reads it, links as written; ids and prices are strings.
    nlohmann::ordered_json toJson() const;
};

// A file beside the catalogue that the shop serves itself (pictures, demo pages).
struct StaticFile
{
    std::string contentType;
    std::string bytes;
};

// The operator's catalogue file: one product, its versions and the remote configuration.
// Relative links in it name files beside the catalogue, which the shop serves under /static/;
// answers carry them as absolute URLs under the shop's address of the day, so the file (and a
// database of orders) can move between machines and ports unchanged.
class Catalogue
{
public:
    // Throws std::runtime_error with a message naming the file and the offending key.
    static Catalogue load(const std::string &path);
    // The same from text; fileRoot is the folder that relative links are read from.
    static Catalogue parse(const std::string &text, const std::string &fileRoot);

    // Sets the address links are made absolute under ("http://host:port", no trailing slash).
    void bind(const std::string &base);
    // A link of this catalogue, or of an order's version item, as the client must see it.
    std::string absoluteLink(const std::string &link) const;
    // Makes the links of a version item absolute; the item may be one stored with an order.
    nlohmann::ordered_json boundItem(nlohmann::ordered_json item) const;

    const std::string &productId() const { return productIdText; }
    const std::string &productName() const { return productNameText; }
    const Version *version(const std::string &id) const;
    const std::vector<Version> &versions() const { return versionList; }
    int coupon1() const { return firstCoupon; }
    int coupon2() const { return secondCoupon; }
    // The pay-model codes an order may carry: the product's payModel decides which pay
    // channels the client offers, and each channel has its code.
    bool offersPayModelCode(const std::string &code) const;
    // Card keys to invent for each key-selling version when a database starts empty; only a
    // demo catalogue asks for them.
    int demoKeysPerVersion() const { return demoKeys; }

    // Answer documents, ready to send.
    const std::string &productJson() const { return productAnswer; }
    const std::string &versionListJson() const { return versionListAnswer; }
    const std::string &configJson() const { return configAnswer; }
    // Keyed by URL path ("/static/pictures/icon.png").
    const std::map<std::string, StaticFile> &staticFiles() const { return files; }

private:
    void buildAnswers();

    std::string productIdText;
    std::string productNameText;
    nlohmann::ordered_json product;
    nlohmann::ordered_json config;
    std::vector<Version> versionList;
    int firstCoupon = 0;
    int secondCoupon = 0;
    std::string payModel;
    int demoKeys = 0;
    std::map<std::string, StaticFile> files;
    std::string base;
    std::string productAnswer;
    std::string versionListAnswer;
    std::string configAnswer;
};

} // namespace shop
