#include "notifier.h"

#include "timetext.h"

#include <httplib.h>

#include <algorithm>

namespace paysim {

namespace {

    constexpr std::size_t answerKept = 512;

    // "http://host:port/path?query" into "http://host:port" and "/path?query".
    std::pair<std::string, std::string> splitUrl(const std::string &url)
    {
        const auto scheme = url.find("://");
        if (scheme == std::string::npos)
            return { url, "/" };
        const auto path = url.find('/', scheme + 3);
        if (path == std::string::npos)
            return { url, "/" };
        return { url.substr(0, path), url.substr(path) };
    }

} // namespace

Notifier::Notifier(int tries, int firstRetryMs, Recorder recorder)
    : tries(std::max(1, tries))
    , firstRetryMs(std::max(1, firstRetryMs))
    , recorder(std::move(recorder))
{
}

Notifier::~Notifier() { stop(); }

void Notifier::start()
{
    worker = std::thread([this] { run(); });
}

void Notifier::send(Delivery delivery)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping)
        return;
    queue.push_back({ std::chrono::steady_clock::now(), 0, std::move(delivery) });
    changed.notify_all();
}

void Notifier::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        if (sending)
            sending->stop();
        changed.notify_all();
    }
    if (worker.joinable())
        worker.join();
}

void Notifier::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (queue.empty()) {
            changed.wait(guard);
            continue;
        }
        auto next = std::min_element(
            queue.begin(), queue.end(), [](const Queued &a, const Queued &b) { return a.due < b.due; });
        if (next->due > std::chrono::steady_clock::now()) {
            changed.wait_until(guard, next->due);
            continue;
        }
        Queued item = std::move(*next);
        queue.erase(next);

        guard.unlock();
        const Attempt made = attempt(item.delivery);
        guard.lock();
        if (stopping)
            break;
        ++item.triesMade;
        const bool more = !made.delivered && item.triesMade < tries;
        guard.unlock();
        recorder(item.delivery, made, more);
        guard.lock();
        if (more) {
            const auto wait = std::chrono::milliseconds(std::int64_t(firstRetryMs) << std::min(item.triesMade - 1, 20));
            item.due = std::chrono::steady_clock::now() + wait;
            queue.push_back(std::move(item));
        }
    }
}

Attempt Notifier::attempt(const Delivery &delivery)
{
    Attempt made;
    made.at = nowSeconds();
    const auto [origin, target] = splitUrl(delivery.url);
    httplib::Client client(origin);
    if (!client.is_valid()) {
        made.error = "cannot send to " + delivery.url;
        return made;
    }
    client.set_connection_timeout(3);
    client.set_read_timeout(5);
    client.set_write_timeout(5);
    // Loopback shops run with certificates of their own making.
    client.enable_server_certificate_verification(false);
    httplib::Headers headers { { "User-Agent", "quillmere-paysim" }, { "Accept", "*/*" } };
    if (delivery.headers) {
        for (auto &[name, value] : delivery.headers())
            headers.emplace(name, value);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            made.error = "stopped";
            return made;
        }
        sending = &client;
    }
    const auto result = client.Post(target, headers, delivery.body, delivery.contentType);
    {
        std::lock_guard<std::mutex> guard(lock);
        sending = nullptr;
    }
    if (!result) {
        made.error = httplib::to_string(result.error());
        return made;
    }
    made.status = result->status;
    made.answer = result->body.substr(0, answerKept);
    made.delivered = delivery.accepts && delivery.accepts(result->status, result->body);
    return made;
}

} // namespace paysim
