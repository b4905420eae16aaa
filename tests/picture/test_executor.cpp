// The one pool of threads: a cap of 1 runs every task on the caller, at once;
// a task that waits for tasks of its own (files at once, each PNG compressed
// in stripes) never waits for a thread the cap cannot give, and no more
// threads than the cap ever run them; a group's wait runs what no worker has
// taken; exceptions reach the thread that waits;
// shutting down runs what is queued. scripts/test-threads runs these under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Executor.h"

namespace {

using pcxhost::Executor;
using pcxhost::TaskGroup;

// The threads that ran tasks, by id.
class Threads {
   public:
    void note() {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.insert(std::this_thread::get_id());
    }
    std::set<std::thread::id> seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

   private:
    std::mutex lock_;
    std::set<std::thread::id> seen_;
};

TEST(Executor, ACapOfOneRunsEveryTaskOnTheCallerAtOnceAndStartsNoThread) {
    Executor executor(1);
    TaskGroup group(executor);
    std::vector<int> order;
    Threads threads;
    for (int i = 0; i < 5; ++i) {
        const TaskGroup::Task task = group.run([&, i] {
            threads.note();
            order.push_back(i);
        });
        EXPECT_TRUE(task.done()) << "task " << i << " waits for a thread a cap of 1 has not";
    }
    group.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads.seen(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(executor.workers(), 0u);
}

TEST(Executor, TheSharedCapOfOneRunsABatchInOrderOnTheCaller) {
    Executor& shared = Executor::shared();
    const int before = shared.threads();
    shared.setThreads(1);
    std::vector<size_t> order;
    Threads threads;
    pcxhost::forEachAtOnce(6, 4, [&](size_t i) {
        threads.note();
        order.push_back(i);
    });
    shared.setThreads(before);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(threads.seen(), std::set<std::thread::id>{std::this_thread::get_id()});
}

// Every level's tasks wait for tasks of their own, three levels deep. An
// executor whose waits only blocked would hang here: its threads would all
// wait for tasks that no thread is left to run.
TEST(Executor, NestedWaitsRunTheirOwnTasksAndKeepToTheCap) {
    for (int cap : {1, 2, 3, 8}) {
        SCOPED_TRACE("a cap of " + std::to_string(cap));
        Executor executor(cap);
        Threads threads;
        std::atomic<int> leaves{0};
        std::function<void(int)> level = [&](int depth) {
            threads.note();
            if (depth == 3) {
                ++leaves;
                return;
            }
            TaskGroup group(executor);
            for (int i = 0; i < 4; ++i) group.run([&, depth] { level(depth + 1); });
            group.wait();
        };
        level(0);
        EXPECT_EQ(leaves, 4 * 4 * 4);
        EXPECT_LE(threads.seen().size(), size_t(cap));
        EXPECT_LE(executor.workers(), size_t(cap - 1));
    }
}

// A group's wait runs the tasks no worker has taken while a worker holds
// another: here the one worker holds the first task until the waiter has run
// every other.
TEST(Executor, AGroupsWaitRunsItsTasksNoWorkerHasTaken) {
    Executor executor(2);
    TaskGroup group(executor);
    std::atomic<bool> taken{false};
    std::atomic<int> others{0};
    Threads threads;
    group.run([&] {
        taken = true;
        while (others < 5) std::this_thread::yield();
    });
    while (!taken) std::this_thread::yield();  // the worker has it
    for (int i = 0; i < 5; ++i)
        group.run([&] {
            threads.note();
            ++others;
        });
    group.wait();
    EXPECT_EQ(others, 5);
    EXPECT_EQ(threads.seen(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(executor.workers(), 1u);
}

TEST(Executor, ATasksExceptionReachesItsWaiterAfterTheOtherTasksEnd) {
    for (int cap : {1, 4}) {
        SCOPED_TRACE("a cap of " + std::to_string(cap));
        Executor executor(cap);
        TaskGroup group(executor);
        std::atomic<int> ran{0};
        std::vector<TaskGroup::Task> tasks;
        for (int i = 0; i < 8; ++i)
            tasks.push_back(group.run([&, i] {
                if (i == 3) throw std::runtime_error("stripe 3 failed");
                ++ran;
            }));
        // Handing in never throws; the task's own wait does, every time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                tasks[3].wait();
                ADD_FAILURE() << "the exception was lost";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "stripe 3 failed");
            }
        }
        EXPECT_NO_THROW(tasks[4].wait());
        try {
            group.wait();
            ADD_FAILURE() << "the group's wait lost the exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "stripe 3 failed");
            EXPECT_EQ(ran, 7) << "the group's wait threw before its other tasks ended";
        }
    }
}

// Item 2 fails; the items after it wait for the failure, so that only those
// already handed out can run before the handing out stops. One at a time,
// exactly three items start.
TEST(Executor, ABatchStopsHandingOutItemsAtAnExceptionAndRethrowsTheFirst) {
    constexpr size_t ITEMS = 100000;
    for (int64_t width : {1, 3}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::atomic<size_t> started{0};
        std::atomic<bool> failed{false};
        try {
            pcxhost::forEachAtOnce(ITEMS, width, [&](size_t i) {
                ++started;
                if (i == 2) {
                    failed = true;
                    throw std::runtime_error("file 3 failed");
                }
                if (i > 2)
                    while (!failed) std::this_thread::yield();
            });
            ADD_FAILURE() << "the exception was lost";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "file 3 failed");
        }
        if (width == 1)
            EXPECT_EQ(started, 3u);
        else
            EXPECT_LT(started, ITEMS);
    }
}

// A group that goes before its tasks were waited for drops those not taken
// and waits for the one running, whose data it may hold.
TEST(Executor, AGroupGoneDropsItsQueuedTasksAndWaitsForTheRunningOne) {
    Executor executor(2);
    std::atomic<bool> taken{false}, release{false};
    std::atomic<int> ran{0};
    std::thread releaser;
    {
        TaskGroup group(executor);
        group.run([&] {
            taken = true;
            while (!release) std::this_thread::yield();
            ++ran;
        });
        while (!taken) std::this_thread::yield();
        std::vector<TaskGroup::Task> queued;
        for (int i = 0; i < 10; ++i) queued.push_back(group.run([&] { ++ran; }));
        // Once the group has dropped them, the running task may end.
        releaser = std::thread([&release, queued] {
            for (const TaskGroup::Task& task : queued)
                while (!task.done()) std::this_thread::yield();
            release = true;
        });
    }
    EXPECT_EQ(ran, 1);
    releaser.join();
}

// Shutting down while the workers are busy and tasks wait: the queued tasks
// still run, the workers end, and later tasks run on the caller.
TEST(Executor, ShuttingDownRunsTheQueuedTasksAndEndsTheWorkers) {
    Executor executor(2);  // one worker
    TaskGroup group(executor);
    std::atomic<int> ran{0};
    // The worker holds this task until shutdown has begun: a task handed in
    // from it then runs at once, on its own thread.
    group.run([&] {
        for (;;) {
            TaskGroup probe(executor);
            if (probe.run([] {}).done()) break;
            probe.cancel();
            std::this_thread::yield();
        }
        ++ran;
    });
    while (executor.workers() == 0) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) group.run([&] { ++ran; });
    executor.shutdown();
    EXPECT_EQ(ran, 21);
    EXPECT_EQ(executor.workers(), 0u);
    Threads threads;
    const TaskGroup::Task later = group.run([&] { threads.note(); });
    EXPECT_TRUE(later.done());
    EXPECT_EQ(threads.seen(), std::set<std::thread::id>{std::this_thread::get_id()});
    group.wait();
}

#ifndef _WIN32
// A child of fork has none of its parent's workers: the shared executor
// forgets them and starts its own. Had it kept counting them as waiting for
// work, it would start none, and every task would wait for its waiter.
TEST(Executor, AForkedChildStartsWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads after a fork with threads";
#else
    Executor& shared = Executor::shared();
    const int before = shared.threads();
    shared.setThreads(4);
    {
        TaskGroup group;
        for (int i = 0; i < 8; ++i) group.run([] {});
        group.wait();
    }
    ASSERT_GE(shared.workers(), 3u);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int32_t report[3] = {int32_t(shared.workers()), 0, 0};
        std::atomic<int> ran{0};
        TaskGroup group;
        for (int i = 0; i < 8; ++i) group.run([&] { ++ran; });
        group.wait();
        report[1] = ran;
        report[2] = int32_t(shared.workers());
        const bool sent = ::write(channel[1], report, sizeof report) == ssize_t(sizeof report);
        ::_exit(sent ? 0 : 3);
    }
    ::close(channel[1]);
    int32_t report[3] = {-1, -1, -1};
    const ssize_t got = ::read(channel[0], report, sizeof report);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    shared.setThreads(before);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, ssize_t(sizeof report));
    EXPECT_EQ(report[0], 0) << "the child counts its parent's workers";
    EXPECT_EQ(report[1], 8);
    EXPECT_EQ(report[2], 3) << "the child started no worker of its own";
#endif
}
#endif

void setVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");  // "" removes it
#else
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

TEST(Executor, ThreadsFromTheEnvironmentOrTheHardware) {
    const char* saved = std::getenv("PCX_THREADS");
    const std::string keep = saved != nullptr ? saved : "";
    const int hardware = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    const struct {
        const char* value;
        int threads;
    } cases[] = {
        {"1", 1},        {"3", 3},         {"256", 256},     {"300", 256},   {"99999999999999999999999", 256},
        {"0", hardware}, {"-2", hardware}, {"4x", hardware}, {"", hardware}, {" 4", hardware},
    };
    for (const auto& c : cases) {
        setVariable("PCX_THREADS", c.value);
        EXPECT_EQ(Executor::defaultThreads(), c.threads) << "PCX_THREADS=\"" << c.value << "\"";
    }
    setVariable("PCX_THREADS", nullptr);
    EXPECT_EQ(Executor::defaultThreads(), hardware);
    if (saved != nullptr) setVariable("PCX_THREADS", keep.c_str());
}

}  // namespace
