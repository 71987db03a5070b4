#include "latesweeper.h"

#include "responsewriter.h"

#include <chrono>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace shop {

namespace {

    std::int64_t steadyMilliseconds()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    // Bytes the client has sent on the connection, and bytes the shop has written to it (acknowledged
    // or still queued); false if the system does not say.
    bool traffic(int fd, std::uint64_t *received, std::uint64_t *written)
    {
        tcp_info info {};
        socklen_t size = sizeof info;
        int queued = 0;
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
            return false;
        *received = info.tcpi_bytes_received;
        *written = info.tcpi_bytes_acked + std::uint64_t(queued);
        return true;
    }

    // Writes a refusal on the socket itself, then shuts it (see lastWord).
    void sayAndClose(int fd, int status, int how)
    {
        const char *reason = status == 408 ? "the request took too long to arrive"
            : status == 413                ? "request body too large"
            : status == 431                ? "request head too large"
                                           : "malformed request";
        const std::string body = std::string("{\"error\":\"") + reason + "\"}";
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ResponseWriter::reasonPhrase(status)
            + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        // What the client is still sending would turn the close into a reset that can overtake the
        // answer: take what has arrived first.
        char sink[16384];
        for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) { }
        ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, how);
    }

} // namespace

LateSweeper::LateSweeper(std::size_t memoryPerConnection, int requestTimeoutSeconds, bool tls)
    : memoryPerConnection(memoryPerConnection)
    , requestTimeoutSeconds(requestTimeoutSeconds)
    , tls(tls)
    , thread([this] { sweep(); })
{
}

LateSweeper::~LateSweeper()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

std::int64_t LateSweeper::nextDeadline() const { return steadyMilliseconds() + requestTimeoutSeconds * 1000LL; }

void LateSweeper::opened(ConnectionState *state)
{
    std::lock_guard<std::mutex> guard(lock);
    open.insert(state);
}

void LateSweeper::closing(ConnectionState *state)
{
    if (!tls)
        lastWord(*state);
    std::lock_guard<std::mutex> guard(lock);
    open.erase(state);
}

void LateSweeper::answeredWhole(ConnectionState &state)
{
    std::uint64_t received = 0;
    std::uint64_t written = 0;
    if (traffic(state.fd, &received, &written)) {
        state.receivedBefore = received;
        state.writtenBefore = written;
    }
}

// Unanswered bytes that fill the connection's memory but for the room an answer needs.
bool LateSweeper::fillsTheBuffer(std::uint64_t unanswered) const { return unanswered + 512 >= memoryPerConnection; }

// A status line for a request that libmicrohttpd dropped without one (a head that filled the
// connection's memory, an endless body) or that the sweeper cut off. The connection is closing
// and the polling thread is done with it, so the shop writes on the socket itself, but only if
// the client sent something since the last answer and nothing has been written for it since
// (libmicrohttpd's own error pages count). Plain HTTP only: under TLS these would be raw bytes.
void LateSweeper::lastWord(ConnectionState &state)
{
    std::uint64_t received = 0;
    std::uint64_t written = 0;
    if (state.fd < 0 || !traffic(state.fd, &received, &written) || received <= state.receivedBefore
        || written != state.writtenBefore)
        return;
    int status = state.refusal;
    const std::int64_t deadline = state.deadline;
    // libmicrohttpd's own timeout (a backstop) may close an overdue request before the sweeper.
    if (status == 0 && deadline != 0 && deadline < steadyMilliseconds())
        status = 408;
    // Once the head is whole, the body is bounded by its own limit: only the head counts here.
    const std::size_t head = state.headSize;
    if (status == 0)
        status = fillsTheBuffer(head != 0 ? head : received - state.receivedBefore) ? 431 : 400;
    sayAndClose(state.fd, status, SHUT_WR);
}

// Closes connections whose request is overdue: a client that sends its headers a line at a
// time, or opens a connection and says nothing, costs at most one timeout of a socket.
void LateSweeper::sweep()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        wake.wait_for(guard, std::chrono::milliseconds(250));
        const std::int64_t now = steadyMilliseconds();
        const std::int64_t timeout = requestTimeoutSeconds * 1000LL;
        for (ConnectionState *state : open) {
            const std::int64_t deadline = state->deadline;
            // A request line that fills the buffer can leave libmicrohttpd waiting, reading
            // nothing more, until its timeout: a second after the request began, a connection
            // whose unanswered bytes fill its memory is refused with 431 there and then (plain
            // HTTP; libmicrohttpd, stuck, writes nothing on it meanwhile). One look per request,
            // so an idle connection costs one call. Only a head can be stuck so: a body passes
            // through the buffer as it arrives.
            if (!tls && deadline != 0 && now >= deadline - timeout + 1000 && !state->fullnessChecked
                && state->headSize == 0 && state->fd >= 0) {
                state->fullnessChecked = true;
                std::uint64_t received = 0;
                std::uint64_t written = 0;
                if (traffic(state->fd, &received, &written) && written == state->writtenBefore
                    && fillsTheBuffer(received - state->receivedBefore)) {
                    sayAndClose(state->fd, 431, SHUT_RDWR);
                    continue;
                }
            }
            if (deadline != 0 && deadline < now && state->fd >= 0) {
                // The polling thread sees the end of the stream and closes the connection, and
                // a request under way gets its 408 (see lastWord).
                state->refusal = 408;
                ::shutdown(state->fd, SHUT_RD);
                state->deadline = now + 1000;
            }
        }
    }
}

} // namespace shop
