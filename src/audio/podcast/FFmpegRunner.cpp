/*
 * Finds an ffmpeg executable from a fixed search list and runs it with the caller's arguments,
 * collecting its combined stdout and stderr. execute spawns the child onto one pipe, then polls
 * that pipe together with a pidfd, so the child's end is noticed even while the pipe stays open.
 * OutputCollector keeps only the head and tail of the output and repairs its UTF-8. The child
 * stays registered with TemporaryFiles::ChildProcess until just before it is reaped. A failed exit
 * or a signal becomes an FFmpegError carrying the last output lines; failing system calls become
 * std::system_error.
 */
#include "audio/podcast/FFmpegRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "platform/TemporaryFiles.h"

// The process environment, handed unchanged to the child.
extern char** environ;

namespace fs = std::filesystem;

namespace lw {

// text goes to the base Error; message keeps the ffmpeg output alone for callers.
FFmpegRunner::FFmpegError::FFmpegError(Kind kind, std::int32_t exitCode, std::string message, const std::string& text)
    : Error(text), kind_(kind), exitCode_(exitCode), message_(std::move(message)) {}

// Exit 1 with output "a | b" reads "FFmpeg failed (exit 1): a | b"; without output the colon is
// left off.
FFmpegRunner::FFmpegError FFmpegRunner::FFmpegError::executionFailed(std::int32_t exitCode, const std::string& message) {
    std::string text = "FFmpeg failed (exit " + std::to_string(exitCode) + ")";
    if (!message.empty()) text += ": " + message;
    return FFmpegError(Kind::executionFailed, exitCode, message, text);
}

FFmpegRunner::FFmpegError FFmpegRunner::FFmpegError::binaryNotFound() {
    return FFmpegError(Kind::binaryNotFound, 0, {},
                       "FFmpeg binary was not found. Please bundle it or install via 'sudo apt install ffmpeg'.");
}

// A function-local static, built once on first use with the default search list.
FFmpegRunner& FFmpegRunner::shared() {
    static FFmpegRunner runner(defaultSearchList());
    return runner;
}

FFmpegRunner::FFmpegRunner(std::vector<fs::path> searchList) : searchList_(std::move(searchList)) {}

// Resolves the running executable through /proc/self/exe; when it sits in a bin folder and
// ../share/lotwright exists, that folder is used, else the executable's own folder. Empty when the
// link cannot be read.
fs::path FFmpegRunner::dataFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path folder = exe.parent_path();
    if (folder.filename() == "bin") {
        fs::path installed = folder.parent_path() / "share" / "lotwright";
        if (fs::is_directory(installed, ec)) return installed;
    }
    return folder;
}

// The bundled copy comes first, then fixed system locations in order; locateFFmpegBinary takes the
// first executable one.
std::vector<fs::path> FFmpegRunner::defaultSearchList() {
    std::vector<fs::path> list;
    fs::path data = dataFolder();
    if (!data.empty()) list.push_back(data / "ffmpeg");
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
        list.emplace_back(p);
    return list;
}

namespace {

// stat follows symlinks, so a link to an executable file counts while a directory never does.
bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Keeps the first and the last bytes of a stream that may be far larger than memory should hold.
class OutputCollector {
public:
    // head_ fills first, up to kOutputHeadBytes; tail_ is cut back to kOutputTailBytes only once
    // it passes twice that, so trimming is not an erase on every read.
    void append(const char* bytes, std::size_t n) {
        if (head_.size() < FFmpegRunner::kOutputHeadBytes) {
            std::size_t take = std::min(n, FFmpegRunner::kOutputHeadBytes - head_.size());
            head_.append(bytes, take);
            bytes += take;
            n -= take;
        }
        if (n == 0) return;
        tail_.append(bytes, n);
        if (tail_.size() > 2 * FFmpegRunner::kOutputTailBytes) {
            std::size_t drop = tail_.size() - FFmpegRunner::kOutputTailBytes;
            tail_.erase(0, drop);
            dropped_ += drop;
        }
    }

    // UTF-8 with invalid sequences replaced by U+FFFD.
    std::string text() const {
        // Works on copies so the collector is unchanged; the tail is trimmed to exactly
        // kOutputTailBytes here, because append lets it grow to twice that.
        std::string raw = head_;
        std::string_view tail = tail_;
        std::size_t dropped = dropped_;
        if (tail.size() > FFmpegRunner::kOutputTailBytes) {
            dropped += tail.size() - FFmpegRunner::kOutputTailBytes;
            tail.remove_prefix(tail.size() - FFmpegRunner::kOutputTailBytes);
        }
        if (dropped > 0) {
            // Restart the tail at a line start so the gap never splits a line or a character.
            auto nl = tail.find('\n');
            // A tail with no newline, or one only at its very end, is kept whole.
            if (nl != std::string_view::npos && nl + 1 < tail.size()) {
                dropped += nl + 1;
                tail.remove_prefix(nl + 1);
            }
            // The marker sits on its own line and counts both trimmed and skipped bytes.
            if (!raw.empty() && raw.back() != '\n') raw += '\n';
            raw += "[... " + std::to_string(dropped) + " bytes of output left out ...]\n";
        }
        raw.append(tail);
        return repairUtf8(raw);
    }

private:
    // The lead byte sets the length: 110xxxxx starts 2 bytes, 1110xxxx 3, 11110xxx 4; a stray
    // continuation byte or 0xF8 and above gets len 0 and is replaced. Overlong forms, values past
    // U+10FFFF and surrogates are refused too, so C0 80 is replaced although its bits give 0.
    static std::string repairUtf8(const std::string& in) {
        static constexpr char kReplacement[] = "\xEF\xBF\xBD";
        std::string out;
        out.reserve(in.size());
        const auto* s = reinterpret_cast<const unsigned char*>(in.data());
        std::size_t n = in.size(), i = 0;
        while (i < n) {
            unsigned char c = s[i];
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            std::size_t len = 0;
            std::uint32_t cp = 0, min = 0;
            if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
            else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
            else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
            bool ok = len != 0 && i + len <= n;
            for (std::size_t k = 1; ok && k < len; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) ok = false;
                else cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
            if (ok) {
                out.append(in, i, len);
                i += len;
            } else {
                out += kReplacement;
                // Skip the lead byte and any continuation bytes that belonged to it.
                ++i;
                while (i < n && (s[i] & 0xC0) == 0x80 && len > 1) ++i, --len;
            }
        }
        return out;
    }

    std::string head_;
    std::string tail_;
    std::size_t dropped_ = 0;
};

// Owns one descriptor and closes it on destruction or reset; copying is deleted so nothing is
// closed twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

[[noreturn]] void throwErrno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Drops empty lines, appends extra, and joins the last count pieces: "a\nb\n\nc\nd" with count 3
// gives "b | c | d".
std::string lastLines(const std::string& text, std::size_t count, std::vector<std::string> extra = {}) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.emplace_back(text, start, end - start);
        start = end + 1;
    }
    for (auto& e : extra) pieces.push_back(std::move(e));
    std::string joined;
    std::size_t first = pieces.size() > count ? pieces.size() - count : 0;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (!joined.empty()) joined += " | ";
        joined += pieces[i];
    }
    return joined;
}

// Reads what the pipe holds now; returns false at end of file.
bool drainAvailable(int fd, OutputCollector& collector, bool& eof) {
    // Needs the descriptor non-blocking, or the final read would block until the child writes
    // again or closes the pipe.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            collector.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            eof = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        throwErrno(errno, "reading ffmpeg output");
    }
}

}  // namespace

// Checked on every call, so a binary installed or removed later is found or missed next time.
std::optional<fs::path> FFmpegRunner::locateFFmpegBinary() const {
    for (const auto& candidate : searchList_)
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

void FFmpegRunner::execute(const std::vector<std::string>& arguments, const LogHandler& onLog) const {
    auto binary = locateFFmpegBinary();
    if (!binary) throw FFmpegError::binaryNotFound();

    // -nostdin keeps ffmpeg off the terminal's input and -loglevel error limits output to errors;
    // the binary path is argv[0].
    std::vector<std::string> args{binary->string(), "-hide_banner", "-nostdin", "-loglevel", "error"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of other children; the dup2 copies on the child's stdout and
    // stderr do not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwErrno(errno, "creating a pipe for ffmpeg");
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
    // Descriptors some library opened without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal dispositions and an empty mask, whatever ours are.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    Fd exitFd;
    // Listed from its start until it is reaped, so an interruption of the process ends it too.
    TemporaryFiles::ChildProcess child;
    int spawnError = ::posix_spawn(&pid, binary->c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) throwErrno(spawnError, "starting " + binary->string());
    // The parent's write end must close, or the read end would never reach end of file after the
    // child exits.
    writeEnd.reset();

    // Poll the pipe and the child's exit together, so a grandchild that keeps the pipe open
    // cannot hold the run past the child's end.
    exitFd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child.attach(pid, exitFd.fd);
    ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);

    OutputCollector collector;
    int status = 0;
    bool eof = false, exited = false;
    try {
        while (!eof && !exited) {
            pollfd fds[2] = {{readEnd.fd, POLLIN, 0}, {exitFd.fd, POLLIN, 0}};
            int count = exitFd.fd >= 0 ? 2 : 1;
            // No timeout; an interrupted poll is simply restarted.
            int r = ::poll(fds, count, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                throwErrno(errno, "waiting for ffmpeg");
            }
            if (fds[0].revents) drainAvailable(readEnd.fd, collector, eof);
            // The loop stops once the child ends even if a grandchild still holds the pipe; what
            // is already buffered is read after reaping.
            if (count == 2 && fds[1].revents) exited = true;
        }
    } catch (...) {
        ::kill(pid, SIGKILL);
        child.release();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw;
    }
    // Ended but not reaped, so that its pid names no other process while it is listed.
    siginfo_t ended{};
    // WNOWAIT waits for the end but leaves the child unreaped.
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    child.release();
    // The status filled here decides success below; a failure other than EINTR throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno(errno, "waiting for ffmpeg");
    }
    // Whatever the child wrote just before it ended is still in the pipe.
    if (!eof) drainAvailable(readEnd.fd, collector, eof);

    std::string text = collector.text();
    // onLog gets the output even when ffmpeg succeeds, but only when there is some.
    if (!text.empty() && onLog) onLog(text);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        std::string note = "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
        // Reported as 128 plus the signal number, so SIGKILL gives 137; the note counts as one of
        // the three lines, leaving the last two output lines before it.
        throw FFmpegError::executionFailed(128 + sig, lastLines(text, 3, {note}));
    }
    // A nonzero exit reports its code with the last three nonempty output lines.
    throw FFmpegError::executionFailed(WEXITSTATUS(status), lastLines(text, 3));
}

}  // namespace lw
