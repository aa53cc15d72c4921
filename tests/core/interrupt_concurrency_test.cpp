// SIGTERM at random moments of a concurrent run: no temporary file is left, and every item's
// deliverables are all in place or none.
//
// The test starts this same executable again as the run (the Workload test, which does nothing
// unless LW_INTERRUPT_OUT is set): worker threads write items of ten files each through
// StagedOutputs, half of them by our own writer and half by opening the temporary name as a
// library would, and commit them. The parent stops it after a random delay, waits for every
// process of the run to end and inspects the folder.
//
// With LW_INTERRUPT_SLOW set, one more writer is inside the kernel, making its file, when the
// signal comes, and stays there for two seconds (as on a loaded machine or a slow file system):
// it is suspended in a CLONE_VFORK clone whose child makes the file at the end.
#include "core/StagedOutputs.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace lw;
namespace fs = std::filesystem;

namespace {

constexpr int filesPerItem = 10;

std::string itemName(int item, int file) {
    char name[64];
    std::snprintf(name, sizeof name, "item%05d_%d.bin", item, file);
    return name;
}

struct WorkItem {
    WorkItem(const fs::path& out, int k)
        : item(Uuid(), out / ("source" + std::to_string(k) + ".png"), std::nullopt, ProcessingStatus::pending, 0,
               std::nullopt, StringMap{})
        , context{Uuid(), BatchConfiguration(out, false, "{name}", false, 8, false, false, {}), k + 1, 0, {}, {}, nullptr, nullptr} {}
    BatchItem item;
    ProcessingContext context;
};

struct SlowCreation {
    const char* path;
    int readyFd;
};

// The child of the CLONE_VFORK clone: shares the writer's memory, so only raw system calls (no
// sanitizer interceptor, no stack the sanitizers keep per thread).
__attribute__((no_sanitize_address, no_sanitize_thread)) int createSlowly(void* argument) {
    const auto* job = static_cast<const SlowCreation*>(argument);
    static const char c = 1;
    ::syscall(SYS_write, job->readyFd, &c, 1);
    static const struct timespec twoSeconds {2, 0};
    ::syscall(SYS_nanosleep, &twoSeconds, nullptr);
    ::syscall(SYS_openat, AT_FDCWD, job->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ::syscall(SYS_exit, 0);
    return 0;
}

// The C library's own clone(), not a sanitizer's wrapper of it: ThreadSanitizer's treats every
// clone as a fork and runs its after-fork bookkeeping in the child, which here shares our memory
// and so resets the runtime's locks and the writer's state under the threads still running (now
// and then its own check failed, ending the run before the interruption had removed the files).
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction libcClone() {
    static const CloneFunction function = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = libc ? ::dlsym(libc, "clone") : nullptr;
        return symbol ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
    }();
    return function;
}

// Makes a registered temporary file in one system call that lasts two seconds, then reports the
// run as started (the signal comes while the call is under way).
void writeSlowly(const fs::path& out, int readyFd) {
    const WorkItem work(out, 1000000);
    StagedOutputs outputs(work.item, work.context, {work.item.sourceURL});
    AtomicFile& file = outputs.add(out / "slow.bin");
    const std::string path = file.tempPath().string();
    SlowCreation job{path.c_str(), readyFd};
    static char stack[64 * 1024];
    const pid_t child = libcClone()(createSlowly, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
    if (child > 0) ::waitpid(child, nullptr, 0);
    for (;;) ::pause();  // the signal ends the run
}

[[noreturn]] void runWorkload(const fs::path& out, int readyFd, bool slow) {
    std::atomic<int> next{0};
    const std::string bytes(8192, 'x');
    const auto work = [&] {
        for (;;) {
            const int k = next.fetch_add(1);
            const WorkItem work(out, k);
            try {
                StagedOutputs outputs(work.item, work.context, {work.item.sourceURL});
                for (int f = 0; f < filesPerItem; ++f) {
                    AtomicFile& file = outputs.add(out / itemName(k, f));
                    if (f % 2 == 0) {
                        StagedOutputs::writeFile(file, std::string_view(bytes));
                    } else {
                        std::ofstream(file.tempPath(), std::ios::binary) << bytes;  // as a library saves by name
                    }
                }
                outputs.commit();
            } catch (const std::exception&) {
                // a refused write ends this item only
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work);
    while (next.load() < 8) std::this_thread::yield();
    if (slow) {
        threads.emplace_back(writeSlowly, out, readyFd);
    } else {
        const char c = 1;
        (void)!::write(readyFd, &c, 1);
    }
    for (auto& t : threads) t.join();
    std::_Exit(0);
}

TEST(InterruptedRun, Workload) {
    const char* out = std::getenv("LW_INTERRUPT_OUT");
    if (!out) GTEST_SKIP() << "started by InterruptedRun.LeavesNoTemporaryAndNoPartialSet";
    runWorkload(out, std::atoi(std::getenv("LW_INTERRUPT_READY")), std::getenv("LW_INTERRUPT_SLOW") != nullptr);
}

// Reads until the end of the file; a read cut short by a signal is tried again.
void readToEnd(int fd) {
    char rest[64];
    for (ssize_t n; (n = ::read(fd, rest, sizeof rest)) != 0;)
        if (n < 0 && errno != EINTR) return;
}

// Starts this test program again in a child that runs the test `filter` alone with `environment`
// set, and gives it the write end of a pipe in LW_INTERRUPT_READY; `ready` gets the read end.
void startSelf(const char* filter, const std::vector<std::pair<const char*, std::string>>& environment,
               pid_t& child, int& ready) {
    static const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string test = std::string("--gtest_filter=") + filter;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);
        ::setenv("LW_INTERRUPT_READY", std::to_string(fds[1]).c_str(), 1);
        ::execl(self.c_str(), self.c_str(), test.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    ready = fds[0];
}

struct Finding {
    std::vector<std::string> temporaries;
    std::map<int, int> partialSets;  // item -> files in place
    int items = 0;
};

Finding inspect(const fs::path& out) {
    Finding finding;
    std::map<int, int> counts;
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".partial-") != std::string::npos) {
            finding.temporaries.push_back(name + " (" + std::to_string(fs::file_size(entry.path())) + " bytes)");
            continue;
        }
        int item = 0, file = 0;
        if (std::sscanf(name.c_str(), "item%d_%d.bin", &item, &file) == 2) ++counts[item];
    }
    for (const auto& [item, count] : counts)
        if (count != filesPerItem) finding.partialSets[item] = count;
    finding.items = static_cast<int>(counts.size());
    return finding;
}

// Reaps `child` when it ends within `seconds`: waitpid's answer (the child, or -1 when it cannot
// be waited for), or 0 when it is still running then.
pid_t reapWithin(pid_t child, int seconds, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped != 0 || std::chrono::steady_clock::now() > deadline) return reaped;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits for `child` for `seconds` at most; kills it when it is still there then. Its status, or
// -1 when it had to be killed.
int waitFor(pid_t child, int seconds) {
    int status = 0;
    if (reapWithin(child, seconds, status) != 0) return status;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// Sends SIGTERM to `child` and reaps it; the signal goes again every kTermPatienceSeconds while the
// child runs on, since ThreadSanitizer, which hands a signal to its thread at the thread's next
// intercepted call, now and then loses one (neither pending nor handled, the run going on). The
// number of signals sent (0 when the child cannot be waited for); `status` is the child's.
constexpr int kTermPatienceSeconds = 20;
int terminate(pid_t child, int& status) {
    for (int sent = 1;; ++sent) {
        ::kill(child, SIGTERM);
        const pid_t reaped = reapWithin(child, kTermPatienceSeconds, status);
        if (reaped != 0) return reaped == child ? sent : 0;
    }
}

// Interrupts the workload `maxRuns` times (or for `seconds`) and fails on any temporary or partial
// set left behind.
void interruptRepeatedly(bool slow, int maxRuns, int seconds) {
    const fs::path base = fs::temp_directory_path() / ("lw_interrupt_" + Uuid().toString());
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMicroseconds(0, 40000);
    const auto start = std::chrono::steady_clock::now();
    int runs = 0, bad = 0;
    std::string firstFault;
    while (runs < maxRuns && std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        const fs::path out = base / std::to_string(runs);
        fs::create_directories(out);
        std::vector<std::pair<const char*, std::string>> environment{{"LW_INTERRUPT_OUT", out.string()}};
        if (slow) environment.emplace_back("LW_INTERRUPT_SLOW", "1");
        pid_t child = -1;
        int ready = -1;
        ASSERT_NO_FATAL_FAILURE(startSelf("InterruptedRun.Workload", environment, child, ready));
        char c = 0;
        const bool started = ::read(ready, &c, 1) == 1;
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        int status = 0;
        const int sent = terminate(child, status);
        ASSERT_GT(sent, 0) << "the run could not be waited for";
        // Every process of the run holds the pipe: its end says that none of them is left.
        readToEnd(ready);
        ::close(ready);
        ASSERT_TRUE(started) << "the run did not start (status " << status << ")";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
#ifndef __SANITIZE_THREAD__
        EXPECT_EQ(sent, 1) << "the run went on for " << kTermPatienceSeconds << " s after SIGTERM";
#endif
        const Finding finding = inspect(out);
        ++runs;
        if (!finding.temporaries.empty() || !finding.partialSets.empty()) {
            ++bad;
            if (firstFault.empty()) {
                firstFault = "run " + std::to_string(runs) + " (" + std::to_string(finding.items) + " items):";
                for (const auto& t : finding.temporaries) firstFault += " left " + t + ";";
                for (const auto& [item, count] : finding.partialSets)
                    firstFault += " item " + std::to_string(item) + " has " + std::to_string(count) + " of " +
                                  std::to_string(filesPerItem) + " files;";
            }
        }
        fs::remove_all(out);
    }
    fs::remove_all(base);
    EXPECT_EQ(bad, 0) << bad << " of " << runs << " interrupted runs left temporaries or partial sets; first: "
                      << firstFault;
    std::printf("%d interrupted runs\n", runs);
}

TEST(InterruptedRun, LeavesNoTemporaryAndNoPartialSet) { interruptRepeatedly(false, 60, 40); }

// The interruption waits for a writer that is still inside the kernel, however long it takes to
// come out: its file is made only then.
TEST(InterruptedRun, LeavesNoTemporaryOfAWriterSlowInTheKernel) { interruptRepeatedly(true, 3, 60); }


// A stale EINTR in errno does not keep the reading going at the end of the file.
TEST(InterruptedRun, ReadingToTheEndEndsAtTheEnd) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        errno = EINTR;
        readToEnd(pipeFds[0]);
        std::_Exit(0);
    }
    ::close(pipeFds[0]);
    const int status = waitFor(child, 20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "still reading after 20 s";
}

// ---- a thread that keeps the signals blocked when the interruption comes
//
// glibc's pthread_create() blocks every signal around clone(): a thread starting another one when
// SIGTERM comes keeps the stop signal blocked for a moment, and the thread it starts appears only
// then. A library's helper thread may keep every signal blocked for good, and sleep.

enum class Holder {
    startsAThread,    // runs on for 300 ms once sent the stop signal, starts a counting thread,
                      // then unblocks the signals
    sleeps,           // sleeps for good
    wakesNowAndThen,  // runs for a few milliseconds every 100 ms
};

std::atomic<bool> counting{false};
std::atomic<long> counted{0};

// Counts from its start: for 100 ms with every signal blocked, as its creator left them (the
// interruption waits for it), then with the mask its creator had before.
void* countOn(void* mask) {
    counting.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end) counted.fetch_add(1, std::memory_order_relaxed);
    ::pthread_sigmask(SIG_SETMASK, static_cast<const sigset_t*>(mask), nullptr);
    for (;;) {
        counted.fetch_add(1, std::memory_order_relaxed);
        ::usleep(10);  // (a point where ThreadSanitizer's runtime hands over a signal it deferred)
    }
}

void runFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Waits (10 s at most) until a signal is pending for this thread, which blocks them all: the
// interruption has sent it the stop signal.
void waitForAPendingSignal() {
    for (int i = 0; i < 10000; ++i) {
        sigset_t pending;
        ::sigpending(&pending);
        for (int signo = 1; signo <= SIGRTMAX; ++signo)
            if (sigismember(&pending, signo) == 1) return;
        ::usleep(1000);
    }
}

// The program's own SIGTERM handler, which the interruption runs after it has stopped every
// other thread and removed the files: the counting thread, however late it was started, does not
// count on from here.
void checkNothingRunsOn(int) {
    for (int i = 0; i < 5000 && !counting.load(); ++i) ::usleep(1000);
    if (!counting.load()) std::_Exit(2);
    const long before = counted.load();
    ::usleep(300000);
    const long after = counted.load();
    if (after == before) std::_Exit(0);
    char message[128];
    const int length = std::snprintf(message, sizeof message, "the counting thread went on by %ld\n", after - before);
    (void)!::write(2, message, static_cast<std::size_t>(length));
    std::_Exit(1);
}

// Reports on `readyFd` once the holder has blocked the signals; SIGTERM then comes from outside.
[[noreturn]] void runHolder(Holder holder, const fs::path& temporary, int readyFd) {
    if (holder == Holder::startsAThread) {
        struct sigaction own {};
        own.sa_handler = checkNothingRunsOn;
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGTERM, &own, nullptr);
    }
    const TemporaryFiles::Registration registration(temporary);
    std::ofstream(temporary) << "half a render";
    std::atomic<bool> blocked{false};
    std::thread thread([holder, &blocked] {
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
        blocked.store(true);
        switch (holder) {
        case Holder::startsAThread: {
            waitForAPendingSignal();
            runFor(std::chrono::milliseconds(300));
            pthread_t counter;
            ::pthread_create(&counter, nullptr, countOn, &before);
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            break;
        }
        case Holder::sleeps:
            break;
        case Holder::wakesNowAndThen:
            for (;;) {
                ::usleep(100000);
                runFor(std::chrono::milliseconds(3));
            }
        }
        for (;;) ::pause();
    });
    while (!blocked.load()) ::usleep(1000);
    const char c = 1;
    (void)!::write(readyFd, &c, 1);
    thread.join();  // the signal ends the run
    std::_Exit(3);
}

// Waits (10 s at most) until the main thread of `child` sleeps, in the call where it waits for
// the end: ThreadSanitizer's runtime may lose a signal that comes as a thread enters such a call.
void waitUntilAsleep(pid_t child) {
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        std::string text;
        std::getline(std::ifstream(stat), text);
        const auto name = text.rfind(')');
        if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(InterruptedRun, Holder) {
    const char* holder = std::getenv("LW_INTERRUPT_HOLDER");
    if (!holder) GTEST_SKIP() << "started by InterruptedRun.StopsEveryThreadEvenOneStartedMeanwhile";
    runHolder(static_cast<Holder>(std::atoi(holder)), std::getenv("LW_INTERRUPT_OUT"),
              std::atoi(std::getenv("LW_INTERRUPT_READY")));
}

// Every thread is stopped before the files are removed, one started by a thread that kept the
// signal blocked meanwhile too; a helper that keeps it blocked and sleeps does not hold the
// interruption up (the 30 s limit for threads that do not stop is not reached).
TEST(InterruptedRun, StopsEveryThreadEvenOneStartedMeanwhile) {
    const fs::path temporary = fs::temp_directory_path() / ("lw_holder_" + Uuid().toString() + ".partial");
    const struct {
        Holder holder;
        const char* name;
        std::function<bool(int)> ended;
    } cases[] = {
        {Holder::startsAThread, "a thread that starts another",
         [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }},
        {Holder::sleeps, "a helper that sleeps",
         [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM; }},
        {Holder::wakesNowAndThen, "a helper that wakes now and then",
         [](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM; }},
    };
    for (const auto& c : cases) {
        pid_t child = -1;
        int ready = -1;
        ASSERT_NO_FATAL_FAILURE(startSelf("InterruptedRun.Holder",
                                          {{"LW_INTERRUPT_HOLDER", std::to_string(static_cast<int>(c.holder))},
                                           {"LW_INTERRUPT_OUT", temporary.string()}},
                                          child, ready));
        char byte = 0;
        const bool started = ::read(ready, &byte, 1) == 1;
        ::close(ready);
        waitUntilAsleep(child);
        const auto start = std::chrono::steady_clock::now();
        ::kill(child, SIGTERM);
        // Well under the 30 s limit, and far over what a loaded machine takes.
        const int status = waitFor(child, 20);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(started) << c.name << " did not start";
        EXPECT_TRUE(status != -1 && c.ended(status)) << c.name << ": status " << status << " after " << seconds << " s";
        EXPECT_FALSE(fs::exists(temporary)) << c.name;
        fs::remove(temporary);
        std::printf("%s: ended %.2f s after SIGTERM\n", c.name, seconds);
    }
}

}  // namespace
