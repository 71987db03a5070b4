#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shop {

// A few threads for answers that wait on someone else (a payment provider), so that the threads
// serving every connection never do.
class DeferredWork
{
public:
    explicit DeferredWork(int threads);
    ~DeferredWork(); // stop()
    DeferredWork(const DeferredWork &) = delete;
    DeferredWork &operator=(const DeferredWork &) = delete;

    // Runs work on one of the threads; once stop() has begun, runs dropped instead, at once.
    void post(std::function<void()> work, std::function<void()> dropped);
    // Drops what has not started (each job's dropped runs here) and waits for what has.
    void stop();

private:
    struct Job
    {
        std::function<void()> work;
        std::function<void()> dropped;
    };

    void serve();

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<Job> queue;
    std::vector<std::thread> threads;
};

} // namespace shop
