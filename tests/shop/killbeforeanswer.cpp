// Preloaded into the shop program by the notification crash test. It reads along as the shop
// receives requests and, when the shop is about to send the first byte of its answer to a request
// whose target starts with KILL_BEFORE_ANSWER_TO, ends the process with SIGKILL: whatever the
// handler did has been done, and nothing of its answer has left. It depends on the order of the
// shop's own calls only, never on timing. Without the variable every call just passes through.
#include <dlfcn.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// A request line longer than this is not one the test aims at.
constexpr std::size_t headKept = 1024;

struct Connection
{
    std::string head; // the start of the request being read, up to its first line end
    bool decided = false;
    bool doomed = false;
};

std::mutex lock;
std::unordered_map<int, Connection> connections;

const std::string &doomedPrefix()
{
    static const std::string prefix = [] {
        const char *value = std::getenv("KILL_BEFORE_ANSWER_TO");
        return std::string(value ? value : "");
    }();
    return prefix;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void received(int fd, const void *data, ssize_t size)
{
    if (size <= 0 || doomedPrefix().empty())
        return;
    std::lock_guard<std::mutex> guard(lock);
    Connection &connection = connections[fd];
    if (connection.decided)
        return;
    const std::size_t room = headKept - connection.head.size();
    connection.head.append(static_cast<const char *>(data), std::min(room, std::size_t(size)));
    const std::size_t lineEnd = connection.head.find('\n');
    if (lineEnd == std::string::npos && connection.head.size() < headKept)
        return;
    // "METHOD TARGET HTTP/1.1"
    const std::size_t space = connection.head.find(' ');
    const std::string target = space == std::string::npos ? std::string() : connection.head.substr(space + 1);
    connection.doomed = target.compare(0, doomedPrefix().size(), doomedPrefix()) == 0;
    connection.decided = true;
}

// Before anything is written to fd.
void sending(int fd)
{
    if (doomedPrefix().empty())
        return;
    std::lock_guard<std::mutex> guard(lock);
    const auto it = connections.find(fd);
    if (it == connections.end() || !it->second.decided)
        return;
    if (it->second.doomed) {
        ::kill(::getpid(), SIGKILL);
        for (;;)
            ::pause();
    }
    // The answer to another request: a kept-alive connection's next request is read afresh.
    connections.erase(it);
}

void closing(int fd)
{
    if (doomedPrefix().empty())
        return;
    std::lock_guard<std::mutex> guard(lock);
    connections.erase(fd);
}

} // namespace

extern "C" {

ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    const ssize_t got = real(fd, buffer, length, flags);
    received(fd, buffer, got);
    return got;
}

ssize_t send(int fd, const void *buffer, size_t length, int flags)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    sending(fd);
    return real(fd, buffer, length, flags);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    static const auto real = next<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
    sending(fd);
    return real(fd, message, flags);
}

ssize_t writev(int fd, const struct iovec *parts, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    sending(fd);
    return real(fd, parts, count);
}

ssize_t write(int fd, const void *buffer, size_t length)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    sending(fd);
    return real(fd, buffer, length);
}

ssize_t sendfile64(int to, int from, off64_t *offset, size_t count)
{
    static const auto real = next<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64");
    sending(to);
    return real(to, from, offset, count);
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    closing(fd);
    return real(fd);
}

} // extern "C"
