// The threads of --jobs: items handed out in order to as many workers as
// asked, the calling thread among them.
#ifndef PCXHOST_WORKER_POOL_H
#define PCXHOST_WORKER_POOL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pcxhost {

// Runs work(0) to work(count - 1), each once, on up to `jobs` threads. An
// exception that escapes work stops the handing out of items; the first is
// rethrown once every thread has finished.
inline void forEachOnThreads(size_t count, int64_t jobs, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::exception_ptr failure;
    auto worker = [&]() {
        try {
            for (size_t i = next++; i < count; i = next++) work(i);
        } catch (...) {
            next = count;
            std::lock_guard<std::mutex> guard(lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (int64_t t = 1; t < std::min<int64_t>(jobs, int64_t(count)); ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pcxhost

#endif  // PCXHOST_WORKER_POOL_H
