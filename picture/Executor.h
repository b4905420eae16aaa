// Every thread the picture library, the host and pcxtool start: one pool of
// workers, started as work first needs them and kept for the work after, with
// one cap on how many threads work at once. The cap counts the calling
// thread: a cap of N is the caller and N - 1 workers, and a cap of 1 runs
// every task on the thread that hands it in, at once.
//
// Tasks are handed in through a TaskGroup. A thread that waits for a task
// runs it itself when no worker has taken it yet, and one that waits for a
// whole group runs every task of it that no worker has taken: work nested in
// work (files converted at once, each PNG compressed in stripes) shares the
// threads of the cap and never waits for a thread the cap does not give it.
// A task may wait for tasks it handed in itself, not for others.
#ifndef PCXHOST_EXECUTOR_H
#define PCXHOST_EXECUTOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pcxhost {

class Executor {
   public:
    // The cap's range: 1 .. MAX_THREADS.
    static constexpr int MAX_THREADS = 256;

    explicit Executor(int threads);
    // Shuts down.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The library's pool, its cap from the environment (defaultThreads) until
    // setThreads changes it. It lives as long as the process.
    static Executor& shared();
    // $PCX_THREADS when it is a whole number from 1 (more than MAX_THREADS is
    // MAX_THREADS), else the hardware's threads, from 1 to 8.
    static int defaultThreads();

    int threads() const;
    // A new cap, clamped to 1 .. MAX_THREADS. Workers beyond it take no more
    // tasks; none is started before a task needs it.
    void setThreads(int threads);
    // Workers started so far and not ended.
    size_t workers() const;
    // Runs every task still waiting, ends the workers and waits for them.
    // Tasks handed in afterwards run on the caller at once. Not for a task
    // to call.
    void shutdown();

    struct State;

   private:
    friend class TaskGroup;
    std::shared_ptr<State> state_;
};

// Tasks that belong together: a writer's stripes, a batch of files. Tasks may
// run in any order and on any thread of the executor, the caller's among them.
class TaskGroup {
   public:
    struct Job;
    // A task handed in: its wait returns once it has run, rethrowing what it threw.
    class Task {
       public:
        Task() = default;
        // Runs the task here if no thread has taken it, else waits for it to
        // end; then rethrows its exception, if any. A task the group dropped
        // returns at once.
        void wait() const;
        // Whether it has run (or was dropped).
        bool done() const;

       private:
        friend class TaskGroup;
        explicit Task(std::shared_ptr<Job> job) : job_(std::move(job)) {}
        std::shared_ptr<Job> job_;
    };

    explicit TaskGroup(Executor& executor = Executor::shared());
    // Drops the tasks no thread has taken and waits for the others; their
    // exceptions are lost.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // The executor's cap when the group was made: how many of its tasks can
    // run at once, the waiting thread's among them.
    int threads() const { return threads_; }

    Task run(std::function<void()> task);
    // Runs here every task no thread has taken and waits for the others;
    // then rethrows the first exception one threw.
    void wait();
    // Drops the tasks no thread has taken yet.
    void cancel();

   private:
    std::shared_ptr<Executor::State> state_;
    int threads_;
    std::vector<std::shared_ptr<Job>> jobs_;  // handed in, not yet known to be done
};

// Runs work(0) to work(count - 1), each once, at most width at a time (the
// caller among them), on the shared executor. An exception that escapes work
// stops the handing out of items; the first is rethrown once every running
// item has finished.
void forEachAtOnce(size_t count, int64_t width, const std::function<void(size_t)>& work);

}  // namespace pcxhost

#endif  // PCXHOST_EXECUTOR_H
