// Arbitrary requests through the sandbox shop's routes, below the HTTP transport. An input is a request
// line, "METHOD TARGET" or just a target for GET, then header lines "Name: value". "$ID" and "$NUMBER" stand
// for the id and the order number of the newest order the shop has answered with, so that the order routes
// see real orders. The shop's clock moves a second a request, so orders age and expire as the run goes on.
// Every answer must carry a status below 500, and every JSON answer must be valid JSON.

#include "catalogue.h"
#include "httpserver.h"
#include "shoproutes.h"
#include "shopserver.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::filesystem::path folder;
std::unique_ptr<shop::Store> store;
std::unique_ptr<shop::ShopRoutes> routes;
std::int64_t shopClock = 1'765'000'000'000;
std::string lastLogLine;
std::string lastId;
std::string lastNumber;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "fuzz_shoprequests: %s\n", what.c_str());
    if (!lastLogLine.empty())
        std::fprintf(stderr, "fuzz_shoprequests: the shop's last log line: %s\n", lastLogLine.c_str());
    std::abort();
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

shop::HttpRequest requestOf(std::string input)
{
    replaceAll(input, "$ID", lastId);
    replaceAll(input, "$NUMBER", lastNumber);
    shop::HttpRequest request;
    request.clientAddress = "127.0.0.1";
    size_t lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const size_t space = line.find(' ');
    request.method = space == std::string::npos ? "GET" : line.substr(0, space);
    request.target = space == std::string::npos ? line : line.substr(space + 1);
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 1;
        lineEnd = input.find('\n', start);
        const std::string header = input.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
        const size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t value = header.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
    }
    return request;
}

// Answers one request and checks the answer.
void serve(const shop::HttpRequest &request)
{
    shopClock += 1000;
    shop::HttpResponse response;
    routes->handle(request, response);

    if (response.status < 100 || response.status >= 500)
        fail("status " + std::to_string(response.status) + " for " + request.method + " " + request.target);
    if (response.contentType.rfind("application/json", 0) == 0) {
        const auto document = nlohmann::json::parse(response.body, nullptr, false);
        if (document.is_discarded())
            fail("a JSON answer that is not JSON for " + request.method + " " + request.target);
        if (response.status == 200 && document.is_object() && document.contains("id") && document["id"].is_string()
            && document.contains("orderId") && document["orderId"].is_string()) {
            lastId = document["id"].get<std::string>();
            lastNumber = document["orderId"].get<std::string>();
        }
    }
}

void cleanUp()
{
    // The routes and the store go before their folder does.
    routes.reset();
    store.reset();
    std::filesystem::remove_all(folder);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/fuzz-shop-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("cannot make a folder for the database");
    folder = pattern;
    std::atexit(cleanUp);

    auto catalogue = shop::Catalogue::load(shop::demoCataloguePath());
    store = std::make_unique<shop::Store>((folder / "shop.db").string());
    shop::seedDemoKeys(catalogue, *store, shopClock);
    shop::ServerSettings settings;
    settings.clock = [] { return shopClock; };
    settings.log = [](const std::string &line) { lastLogLine = line; };
    routes = std::make_unique<shop::ShopRoutes>(std::move(catalogue), *store, settings);
    routes->bind("http://127.0.0.1:8848");
    // An order from the start, so that "$ID" and "$NUMBER" name one in every input.
    serve(requestOf("/public/order.json?phone=13812345678&versionId=1&useCoupon=false&useCoupon2=false&payModel=1"));
    if (lastId.empty())
        fail("the shop made no order for the client's own request");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    serve(requestOf(std::string(reinterpret_cast<const char *>(data), size)));
    return 0;
}
