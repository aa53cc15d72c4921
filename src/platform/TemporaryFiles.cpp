#include "platform/TemporaryFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lw {

namespace {

// Slot states: free, being filled or emptied by its owner, and live (the handler may unlink it).
enum : int { slotFree = 0, slotBusy = 1, slotLive = 2 };

constexpr int slotCount = 1024;

struct Slot {
    std::atomic<int> state{slotFree};
    bool folder;
    char path[PATH_MAX];
};

// Zero-initialised static storage: untouched slots cost no memory.
std::array<Slot, slotCount> slots;
std::atomic<int> liveCount{0};

struct sigaction previousInt, previousTerm;

struct ChildSlot {
    std::atomic<int> state{slotFree};
    pid_t owner;  // the process that started it: a forked copy of the list is not ours
    pid_t pid;
    int pidfd;
};

std::array<ChildSlot, 256> children;

void unlinkAll() noexcept {
    for (Slot& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == slotLive && !slot.folder) ::unlink(slot.path);
    // Folders after their files; later registrations are usually nested deeper, so go backwards.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
        if (it->state.load(std::memory_order_acquire) == slotLive && it->folder) ::rmdir(it->path);
}

// Runs the disposition the signal had before ours; the default one ends the process by it.
void runPrevious(int signo) {
    const struct sigaction& previous = signo == SIGINT ? previousInt : previousTerm;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(signo, nullptr, nullptr);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
        previous.sa_handler(signo);
    } else {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(signo, &dfl, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signo);
    }
}

// ---- the interruption, handled on a thread of its own
//
// The signal handler only writes the signal's number to a pipe. The interrupter thread then
// refuses new set renames and waits for those under way (so no item is left half in place),
// stops every other thread of the process in a handler of its own (so none creates or renames
// a file any more, whether through our writers or a library opening a registered name), removes
// every registered file and ends the process by the signal.

std::atomic<pid_t> interrupterPid{0};  // the process whose interrupter thread is running
std::atomic<int> wakeFd{-1};
int wakeReadFd = -1;

std::mutex gateMutex;
std::condition_variable gateChanged;
bool stopping = false;
int renaming = 0;
int starting = 0;  // child processes being started, not yet listed

constexpr int maxThreads = 4096;

std::atomic<int> parkedCount{0};
std::atomic<pid_t> parkedThreads[maxThreads];  // the first parkedCount (0 while being written)
std::atomic<bool> parkedRelease{false};

// A real-time signal that neither the C library nor the libraries we use take.
int parkSignal() { return SIGRTMAX - 2; }

void onPark(int) {
    const int savedErrno = errno;
    const int index = parkedCount.fetch_add(1, std::memory_order_acq_rel);
    if (index < maxThreads)
        parkedThreads[index].store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
    while (!parkedRelease.load(std::memory_order_acquire)) {
        struct timespec pause {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    errno = savedErrno;
}

// Below, other threads may be stopped anywhere (inside malloc too): only system calls and stack
// memory from here on.

long nowMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// "/proc/self/task/<tid>/<file>" into `path` (room for 64 bytes; `file` up to 16).
void taskPath(pid_t tid, const char* file, char* path) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + tid % 10);
        tid /= 10;
    } while (tid > 0);
    const char prefix[] = "/proc/self/task/";
    std::memcpy(path, prefix, sizeof prefix - 1);
    char* p = path + sizeof prefix - 1;
    while (n > 0) *p++ = digits[--n];
    *p++ = '/';
    std::memcpy(p, file, std::strlen(file) + 1);
}

// The start of a file of the thread's into `text` (null-terminated); false when the thread has
// ended.
bool readTaskFile(pid_t tid, const char* file, char* text, std::size_t room) {
    char path[64];
    taskPath(tid, file, path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t size = 0;
    for (ssize_t n; size < room - 1 && (n = ::read(fd, text + size, room - 1 - size)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[size] = 0;
    return size > 0;
}

// Whether `signo` is in the hexadecimal signal mask that follows `key` in `text`.
bool inMask(const char* text, const char* key, int signo) {
    const char* line = std::strstr(text, key);
    if (!line) return false;
    const unsigned long long mask = std::strtoull(line + std::strlen(key), nullptr, 16);
    return (mask >> (signo - 1)) & 1;
}

// The processor time the thread has used, in clock ticks (0 when it has ended).
unsigned long long processorTime(pid_t tid) {
    char text[1024];
    if (!readTaskFile(tid, "stat", text, sizeof text)) return 0;
    // After the name (which may hold anything, so from its last ')'): state, then utime and
    // stime as the 12th and 13th fields.
    const char* p = std::strrchr(text, ')');
    if (!p) return 0;
    for (int field = 0; field < 12 && p; ++field) p = std::strchr(p + 1, ' ');
    if (!p) return 0;
    char* end = nullptr;
    const unsigned long long user = std::strtoull(p + 1, &end, 10);
    return user + std::strtoull(end, nullptr, 10);
}

bool parked(pid_t tid) {
    const int count = std::min(parkedCount.load(std::memory_order_acquire), maxThreads);
    for (int i = 0; i < count; ++i)
        if (parkedThreads[i].load(std::memory_order_acquire) == tid) return true;
    return false;
}

// Where a thread that was sent the park signal stands.
enum class Stop {
    done,      // in onPark(), or ended
    runnable,  // waits for a processor, or runs in the kernel
    asleep,    // sleeps in the kernel, perhaps inside a call that makes a file (or the signal
               // was taken but its handler not yet entered: a sanitizer's runtime defers it)
    busy,      // keeps the signal blocked and runs (a thread starting another keeps it blocked
               // for a moment): it may start a thread or make a file before it stops
    idle,      // keeps the signal blocked and sleeps (a library's helper thread may, for good)
};

// `cpu` is the thread's processor time when last looked at; a thread that keeps the signal
// blocked and has used some since is busy, whatever its state at this instant.
Stop stopOf(pid_t tid, int signo, unsigned long long& cpu) {
    if (parked(tid)) return Stop::done;
    char text[4096];
    if (!readTaskFile(tid, "status", text, sizeof text)) return Stop::done;  // ended
    const char* state = std::strstr(text, "State:\t");
    if (!state) return Stop::done;  // ended while we read
    const char letter = state[7];
    if (letter == 'Z' || letter == 'X') return Stop::done;
    const bool pending = inMask(text, "SigPnd:\t", signo);
    if (pending && inMask(text, "SigBlk:\t", signo)) {
        const unsigned long long used = processorTime(tid);
        const bool ran = used != cpu;
        cpu = used;
        if (letter == 'R' || ran) return Stop::busy;
        return letter == 'D' ? Stop::asleep : Stop::idle;
    }
    return pending && letter == 'R' ? Stop::runnable : Stop::asleep;
}

pid_t signalled[maxThreads];
bool settled[maxThreads];
unsigned long long processorTimes[maxThreads];
long lastBusy[maxThreads];  // when it was last seen running or in the kernel (or signalled)

// How long the threads not stopped yet may all sleep in the kernel or keep the signal blocked,
// none of them stopping or running in the kernel, before the interruption goes on without them:
// they are then stuck (in a file system that no longer answers, say, or, under a sanitizer that
// defers the signal, on a lock a stopped thread holds), and ending the process matters more. A
// helper that keeps the signal blocked and wakes now and then does not keep the limit off.
constexpr long stuckMilliseconds = 30000;

// How long a thread that keeps the signal blocked must have slept before the interruption goes on
// without it: one that runs may sleep for a moment (on a lock, say) between its steps.
constexpr long idleMilliseconds = 50;

// Sends the park signal to every thread of the process not sent it yet; whether there was one.
bool signalNewThreads(int& count) {
    const pid_t pid = ::getpid();
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return false;
    bool found = false;
    alignas(8) char buffer[8192];
    for (long n; (n = ::syscall(SYS_getdents64, tasks, buffer, sizeof buffer)) > 0;) {
        for (long offset = 0; offset < n;) {
            struct Entry {
                ino64_t inode;
                off64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
            offset += entry->length;
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->name));
            if (tid <= 0 || tid == self) continue;
            bool seen = false;
            for (int i = 0; i < count && !seen; ++i) seen = signalled[i] == tid;
            if (seen || count == maxThreads) continue;
            if (::syscall(SYS_tgkill, pid, tid, parkSignal()) != 0) continue;
            settled[count] = false;
            processorTimes[count] = processorTime(tid);
            lastBusy[count] = nowMilliseconds();
            signalled[count++] = tid;
            found = true;
        }
    }
    ::close(tasks);
    return found;
}

// Waits until each thread signalled has stopped or ended, or keeps the signal blocked and has
// slept for idleMilliseconds (then it is looked at again on the next call). Whether it waited.
bool waitForSignalled(int count, long& progress) {
    for (bool waited = false;; waited = true) {
        bool waiting = false, moving = false;
        const long now = nowMilliseconds();
        for (int i = 0; i < count; ++i) {
            if (settled[i]) continue;
            switch (stopOf(signalled[i], parkSignal(), processorTimes[i])) {
            case Stop::done:
                settled[i] = true;
                moving = true;
                break;
            case Stop::runnable:
                waiting = moving = true;
                break;
            case Stop::asleep:
            case Stop::busy:
                lastBusy[i] = now;
                waiting = true;
                break;
            case Stop::idle:
                if (now - lastBusy[i] < idleMilliseconds) waiting = true;
                break;
            }
        }
        if (!waiting) return waited;
        if (moving) progress = now;
        if (now - progress > stuckMilliseconds) {
            for (int i = 0; i < count; ++i) settled[i] = true;  // goes on without them
            return true;
        }
        struct timespec pause {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// Stops every other thread in onPark(). A thread not stopped yet may be inside a system call that
// makes a file, which it finishes before it stops, so each is waited for until it has stopped or
// ended, however long it waits for a processor; one that keeps the signal blocked is waited for
// while it runs (up to the limit above). A thread may start another before it stops (one that
// keeps the signal blocked does so as it starts it), so the threads are listed again after each
// wait, until a listing finds no thread that was not signalled and none of them needs waiting for.
void stopOtherThreads() {
    struct sigaction park {};
    park.sa_handler = onPark;
    sigfillset(&park.sa_mask);
    park.sa_flags = SA_RESTART;
    ::sigaction(parkSignal(), &park, nullptr);
    parkedRelease.store(false, std::memory_order_release);
    for (auto& tid : parkedThreads) tid.store(0, std::memory_order_relaxed);
    parkedCount.store(0, std::memory_order_release);

    int count = 0;
    long progress = nowMilliseconds();
    for (;;) {
        const bool found = signalNewThreads(count);
        const bool waited = waitForSignalled(count, progress);
        if (!found && !waited) break;
    }
}

void signalChild(const ChildSlot& child, int signo) {
    if (child.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, child.pidfd, signo, nullptr, 0);
    else
        ::kill(child.pid, signo);
}

// Whether the child has ended (it may be left unreaped: its owner reaps it).
bool childEnded(const ChildSlot& child) {
    if (child.pidfd >= 0) {
        pollfd exit{child.pidfd, POLLIN, 0};
        return ::poll(&exit, 1, 0) != 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

bool listed(const ChildSlot& child, pid_t self) {
    return child.state.load(std::memory_order_acquire) == slotLive && child.owner == self;
}

// Whether every listed child has ended, waiting `milliseconds` at most.
bool childrenEnded(pid_t self, long milliseconds) {
    const long deadline = nowMilliseconds() + milliseconds;
    for (;;) {
        bool all = true;
        for (const ChildSlot& child : children)
            if (listed(child, self) && !childEnded(child)) all = false;
        if (all) return true;
        if (nowMilliseconds() >= deadline) return false;
        struct timespec pause {0, 5000000};
        ::nanosleep(&pause, nullptr);
    }
}

// Asks every listed child to end, then kills those still running after half a second.
void endChildren() {
    const pid_t self = ::getpid();
    for (const ChildSlot& child : children)
        if (listed(child, self)) signalChild(child, SIGTERM);
    if (childrenEnded(self, 500)) return;
    for (const ChildSlot& child : children)
        if (listed(child, self) && !childEnded(child)) signalChild(child, SIGKILL);
    childrenEnded(self, 1000);
}

void* runInterrupter(void*) {
    for (;;) {
        unsigned char signo = 0;
        const ssize_t n = ::read(wakeReadFd, &signo, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return nullptr;
        {
            std::unique_lock lock(gateMutex);
            stopping = true;
            gateChanged.wait(lock, [] { return renaming == 0 && starting == 0; });
        }
        stopOtherThreads();
        endChildren();
        unlinkAll();
        runPrevious(signo);
        // A handler of the program's own that lets it go on: everything resumes.
        parkedRelease.store(true, std::memory_order_release);
        std::lock_guard lock(gateMutex);
        stopping = false;
    }
}

// Starts the interrupter thread, once per process. A child forked after that has none (threads
// after a fork of a threaded process are not to be relied on): its handler removes the files
// itself.
void startInterrupter() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler never waits (a full pipe has woken us already)
    wakeReadFd = fds[0];
    // The thread takes no signal but its own raise(); created with everything blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, runInterrupter, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        ::close(fds[0]);
        ::close(fds[1]);
        wakeReadFd = -1;
        return;
    }
    wakeFd.store(fds[1], std::memory_order_release);
    interrupterPid.store(::getpid(), std::memory_order_release);
}

void onSignal(int signo) {
    const int savedErrno = errno;
    const int fd = wakeFd.load(std::memory_order_acquire);
    if (interrupterPid.load(std::memory_order_acquire) == ::getpid() && fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    } else {
        // No interrupter thread in this process (a forked child).
        endChildren();
        unlinkAll();
        runPrevious(signo);
    }
    errno = savedErrno;
}

// Whether our handler is in place for the signal afterwards.
bool install(int signo, struct sigaction& previous) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) return false;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return false;  // e.g. nohup
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == onSignal) return true;
    previous = current;
    struct sigaction ours {};
    ours.sa_handler = onSignal;
    sigemptyset(&ours.sa_mask);
    sigaddset(&ours.sa_mask, SIGINT);
    sigaddset(&ours.sa_mask, SIGTERM);
    ours.sa_flags = SA_RESTART;
    return ::sigaction(signo, &ours, nullptr) == 0;
}

}  // namespace

TemporaryFiles::Registration::Registration(const std::filesystem::path& path, Kind kind) {
    installSignalHandlers();
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return;  // not tracked; its owner still removes it
    for (int i = 0; i < slotCount; ++i) {
        int expected = slotFree;
        if (!slots[i].state.compare_exchange_strong(expected, slotBusy, std::memory_order_acquire)) continue;
        std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
        slots[i].folder = kind == Kind::folder;
        slots[i].state.store(slotLive, std::memory_order_release);
        liveCount.fetch_add(1, std::memory_order_relaxed);
        slot_ = i;
        return;
    }
}

TemporaryFiles::Registration::~Registration() { release(); }

TemporaryFiles::Registration::Registration(Registration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

TemporaryFiles::Registration& TemporaryFiles::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void TemporaryFiles::Registration::release() noexcept {
    if (slot_ < 0) return;
    slots[slot_].state.store(slotFree, std::memory_order_release);
    liveCount.fetch_sub(1, std::memory_order_relaxed);
    slot_ = -1;
}

TemporaryFiles::SetRename::SetRename() {
    installSignalHandlers();
    std::lock_guard lock(gateMutex);
    if (stopping) throw Interrupted("The run was interrupted before its files were put in place.");
    ++renaming;
}

TemporaryFiles::SetRename::~SetRename() {
    std::lock_guard lock(gateMutex);
    if (--renaming == 0) gateChanged.notify_all();
}

TemporaryFiles::ChildProcess::ChildProcess() {
    installSignalHandlers();
    std::lock_guard lock(gateMutex);
    if (stopping) throw Interrupted("The run was interrupted before its child process started.");
    ++starting;
    holding_ = true;
}

TemporaryFiles::ChildProcess::~ChildProcess() {
    release();
    if (!holding_) return;
    std::lock_guard lock(gateMutex);
    if (--starting == 0) gateChanged.notify_all();
}

void TemporaryFiles::ChildProcess::attach(pid_t pid, int pidfd) noexcept {
    for (std::size_t i = 0; i < children.size() && slot_ < 0; ++i) {
        int expected = slotFree;
        if (!children[i].state.compare_exchange_strong(expected, slotBusy, std::memory_order_acquire)) continue;
        children[i].owner = ::getpid();
        children[i].pid = pid;
        children[i].pidfd = pidfd;
        children[i].state.store(slotLive, std::memory_order_release);
        slot_ = static_cast<int>(i);
    }
    if (!holding_) return;
    holding_ = false;
    std::lock_guard lock(gateMutex);
    if (--starting == 0) gateChanged.notify_all();
}

void TemporaryFiles::ChildProcess::release() noexcept {
    if (slot_ < 0) return;
    children[slot_].state.store(slotFree, std::memory_order_release);
    slot_ = -1;
}

void TemporaryFiles::removeAll() noexcept { unlinkAll(); }

void TemporaryFiles::installSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        const bool interrupt = install(SIGINT, previousInt);
        const bool terminate = install(SIGTERM, previousTerm);
        // A process that ends while items are still being written (the window closed during a
        // cancelled run) leaves none of their temporary files either.
        std::atexit([] { unlinkAll(); });
        if (interrupt || terminate) startInterrupter();
    });
}

int TemporaryFiles::count() noexcept { return liveCount.load(std::memory_order_relaxed); }

}  // namespace lw
