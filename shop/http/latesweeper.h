#pragma once

#include "connectionstate.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace shop {

// The limits on a request that libmicrohttpd leaves to us: a request must be whole within its
// deadline (408), a head must fit the connection's memory (431), and a request dropped without an
// answer still gets a status line. Watches every open connection from a thread of its own.
class LateSweeper
{
public:
    // tls: under TLS the shop cannot write on the socket itself, so it says nothing there.
    LateSweeper(std::size_t memoryPerConnection, int requestTimeoutSeconds, bool tls);
    ~LateSweeper(); // stops and waits for the thread
    LateSweeper(const LateSweeper &) = delete;
    LateSweeper &operator=(const LateSweeper &) = delete;

    // Steady milliseconds by which a request begun now must be whole.
    std::int64_t nextDeadline() const;
    void opened(ConnectionState *state);
    // Gives a request left unanswered its status line, then forgets the connection; called before
    // the descriptor is closed, so the thread never sees a reused one.
    void closing(ConnectionState *state);
    // Notes what had crossed the connection when an answer was sent whole.
    static void answeredWhole(ConnectionState &state);

private:
    void sweep();
    void lastWord(ConnectionState &state);
    bool fillsTheBuffer(std::uint64_t unanswered) const;

    const std::size_t memoryPerConnection;
    const int requestTimeoutSeconds;
    const bool tls;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::unordered_set<ConnectionState *> open;
    std::thread thread;
};

} // namespace shop
