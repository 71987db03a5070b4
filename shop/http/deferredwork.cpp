#include "deferredwork.h"

#include <algorithm>

namespace shop {

DeferredWork::DeferredWork(int threads)
{
    for (int i = 0; i < std::max(1, threads); ++i)
        this->threads.emplace_back([this] { serve(); });
}

DeferredWork::~DeferredWork() { stop(); }

void DeferredWork::post(std::function<void()> work, std::function<void()> dropped)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!stopping) {
            queue.push_back({ std::move(work), std::move(dropped) });
            wake.notify_one();
            return;
        }
    }
    dropped();
}

void DeferredWork::stop()
{
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        left.swap(queue);
    }
    wake.notify_all();
    for (Job &job : left)
        job.dropped();
    for (std::thread &thread : threads)
        if (thread.joinable())
            thread.join();
}

void DeferredWork::serve()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !queue.empty(); });
        if (stopping)
            return;
        Job job = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        job.work();
        guard.lock();
    }
}

} // namespace shop
