// The one pool of threads: one lock, one queue of tasks in the order they
// were handed in, and the workers of the cap, started when a task first
// finds no worker waiting for it.
#include "Executor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace pcxhost {

struct TaskGroup::Job {
    enum class Status { Queued, Running, Done };
    std::function<void()> work;
    const TaskGroup* group = nullptr;  // whose task it is
    Status status = Status::Queued;
    std::exception_ptr error;
    std::shared_ptr<Executor::State> state;

    // Runs the work, without the lock, keeping what it throws.
    void execute() {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;  // what it holds goes now, not when the last Task goes
    }
};

using Job = TaskGroup::Job;

struct Executor::State {
    std::mutex lock;
    std::condition_variable work;     // for the workers: a task waits, or shutdown
    std::condition_variable changed;  // for the waiters: a task ended
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::thread> workers;
    int cap = 1;
    int idle = 0;     // workers waiting for a task
    int active = 0;   // workers running one
    int waiting = 0;  // threads waiting in Task::wait
    bool stopped = false;

    // Under the lock: a worker for the tasks queued, one waiting for work;
    // when there is none, every worker the cap allows starts, at once. Started
    // one at a time as the work grew, a worker would meet its first
    // allocation late, in a process whose address space the pictures have
    // taken: under a limit on it (ulimit -v), the C library's heap for the
    // thread may find no room, and every block the thread then allocates
    // costs a mapping of its own. A thread the system will not give leaves
    // the task to the thread that waits for it. True when a waiting worker
    // is to be woken, which the caller does once it has let the lock go.
    bool dispatch() {
        if (queue.empty()) return false;
        const bool wake = idle > 0;
        if (queue.size() <= size_t(idle)) return wake;
        while (!stopped && workers.size() + 1 < size_t(cap)) {
            try {
                workers.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
            ++idle;  // counted before it runs, so that the next task does not start another
        }
        return wake;
    }

    void serve() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // Idle, as dispatch counted it for a new worker.
            work.wait(guard, [&] { return stopped || (!queue.empty() && active + 1 < cap); });
            if (queue.empty()) {
                --idle;
                return;
            }
            --idle;
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            job->status = Job::Status::Running;
            ++active;
            guard.unlock();
            job->execute();
            guard.lock();
            job->status = Job::Status::Done;
            --active;
            ++idle;
            if (waiting > 0) {
                // Woken after the lock is let go, the waiter need not wait for it.
                guard.unlock();
                changed.notify_all();
                guard.lock();
            }
        }
    }

    // Under the lock: the first task of group that no thread has taken.
    std::shared_ptr<Job> take(const TaskGroup* group) {
        const auto found = std::find_if(queue.begin(), queue.end(),
                                        [&](const std::shared_ptr<Job>& job) { return job->group == group; });
        if (found == queue.end()) return nullptr;
        std::shared_ptr<Job> job = std::move(*found);
        queue.erase(found);
        job->status = Job::Status::Running;
        return job;
    }

    // Runs a task taken from the queue on this thread; the lock is held
    // before and after.
    void runHere(std::unique_lock<std::mutex>& guard, Job& job) {
        guard.unlock();
        job.execute();
        guard.lock();
        job.status = Job::Status::Done;
        if (waiting > 0) {
            guard.unlock();
            changed.notify_all();
            guard.lock();
        }
    }

    void shutdown() {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopped = true;
            ending.swap(workers);
        }
        work.notify_all();
        for (std::thread& worker : ending) worker.join();
        // Tasks queued with no worker to take them: run here.
        std::unique_lock<std::mutex> guard(lock);
        while (!queue.empty()) {
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            job->status = Job::Status::Running;
            runHere(guard, *job);
        }
    }
};

namespace {

int clampThreads(int64_t threads) { return int(std::clamp<int64_t>(threads, 1, Executor::MAX_THREADS)); }

#ifndef _WIN32
// A child of fork has none of the workers: it forgets them (their thread
// objects are left, never to be joined) and starts its own as it needs them.
Executor::State* forkable = nullptr;
std::vector<std::thread>* forgotten = nullptr;

void beforeFork() { forkable->lock.lock(); }
void afterForkInParent() { forkable->lock.unlock(); }
void afterForkInChild() {
    Executor::State& s = *forkable;
    if (!s.workers.empty()) {
        if (forgotten == nullptr) forgotten = new std::vector<std::thread>;
        for (std::thread& worker : s.workers) forgotten->push_back(std::move(worker));
        s.workers.clear();
    }
    s.idle = s.active = s.waiting = 0;
    // The condition variables still count the parent's waiting workers, which
    // a signal would wait for: they start afresh (the old ones are left).
    new (&s.work) std::condition_variable;
    new (&s.changed) std::condition_variable;
    s.lock.unlock();
}
#endif

}  // namespace

Executor::Executor(int threads) : state_(std::make_shared<State>()) { state_->cap = clampThreads(threads); }

Executor::~Executor() { state_->shutdown(); }

Executor& Executor::shared() {
    // Never destroyed: a task may still run while the process exits.
    static Executor* const pool = [] {
        auto* executor = new Executor(defaultThreads());
#ifndef _WIN32
        forkable = executor->state_.get();
        pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
#endif
        return executor;
    }();
    return *pool;
}

int Executor::defaultThreads() {
    if (const char* text = std::getenv("PCX_THREADS"); text != nullptr) {
        const std::string_view value(text);
        uint64_t n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (error == std::errc::result_out_of_range) return MAX_THREADS;
        if (error == std::errc() && end == value.data() + value.size() && n > 0)
            return clampThreads(int64_t(std::min<uint64_t>(n, MAX_THREADS)));
    }
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

int Executor::threads() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->cap;
}

void Executor::setThreads(int threads) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->cap = clampThreads(threads);
        state_->dispatch();
    }
    state_->work.notify_all();
}

size_t Executor::workers() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->workers.size();
}

void Executor::shutdown() { state_->shutdown(); }

TaskGroup::TaskGroup(Executor& executor) : state_(executor.state_), threads_(executor.threads()) {}

TaskGroup::~TaskGroup() {
    cancel();
    for (const std::shared_ptr<Job>& job : jobs_) {
        try {
            Task(job).wait();
        } catch (...) {
        }
    }
}

TaskGroup::Task TaskGroup::run(std::function<void()> task) {
    auto job = std::make_shared<Job>();
    job->work = std::move(task);
    job->group = this;
    job->state = state_;
    Executor::State& s = *state_;
    std::unique_lock<std::mutex> guard(s.lock);
    // Those done go, but for a failure, which the group's wait rethrows.
    std::erase_if(jobs_,
                  [](const std::shared_ptr<Job>& j) { return j->status == Job::Status::Done && !j->error; });
    jobs_.push_back(job);
    if (s.stopped || s.cap <= 1) {
        // No worker would take it: the caller runs it, now.
        job->status = Job::Status::Running;
        s.runHere(guard, *job);
        return Task(job);
    }
    s.queue.push_back(job);
    const bool wake = s.dispatch();
    guard.unlock();
    if (wake) s.work.notify_one();
    return Task(job);
}

void TaskGroup::wait() {
    {
        // The tasks no thread has taken, here, one after another.
        Executor::State& s = *state_;
        std::unique_lock<std::mutex> guard(s.lock);
        while (std::shared_ptr<Job> job = s.take(this)) s.runHere(guard, *job);
    }
    std::exception_ptr first;
    for (const std::shared_ptr<Job>& job : jobs_) {
        try {
            Task(job).wait();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    jobs_.clear();
    if (first) std::rethrow_exception(first);
}

void TaskGroup::cancel() {
    Executor::State& s = *state_;
    std::vector<std::function<void()>> dropped;  // what the tasks hold goes after the lock
    std::lock_guard<std::mutex> guard(s.lock);
    std::erase_if(s.queue, [&](const std::shared_ptr<Job>& job) {
        if (job->group != this) return false;
        job->status = Job::Status::Done;
        dropped.push_back(std::move(job->work));
        return true;
    });
}

void TaskGroup::Task::wait() const {
    if (job_ == nullptr) return;
    Job& job = *job_;
    Executor::State& s = *job.state;
    std::unique_lock<std::mutex> guard(s.lock);
    if (job.status == Job::Status::Queued) {
        s.queue.erase(std::find(s.queue.begin(), s.queue.end(), job_));
        job.status = Job::Status::Running;
        s.runHere(guard, job);
    }
    // Taken by another thread, it ends without waiting for this one: the
    // caller goes on as soon as it does (a writer with the rows that follow),
    // rather than with a task of its own that may take longer.
    while (job.status != Job::Status::Done) {
        ++s.waiting;
        s.changed.wait(guard);
        --s.waiting;
    }
    if (job.error) {
        guard.unlock();
        std::rethrow_exception(job.error);
    }
}

bool TaskGroup::Task::done() const {
    if (job_ == nullptr) return true;
    std::lock_guard<std::mutex> guard(job_->state->lock);
    return job_->status == Job::Status::Done;
}

void forEachAtOnce(size_t count, int64_t width, const std::function<void(size_t)>& work) {
    if (count == 0) return;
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
    {
        TaskGroup group;
        const size_t helpers = size_t(std::clamp<int64_t>(width, 1, int64_t(count))) - 1;
        for (size_t t = 0; t < helpers; ++t) group.run(worker);
        worker();
        group.wait();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pcxhost
