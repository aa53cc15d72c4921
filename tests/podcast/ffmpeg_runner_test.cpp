// The runner against stand-in programs written here: exit codes, both output streams, invalid
// UTF-8, output written just before exit, a flood of output, signals, descriptors, arguments.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "../audio/AudioTestUtil.h"
#include "audio/podcast/FFmpegRunner.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

class FFmpegRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { dir = test::makeTempDir("runner"); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, perms);
        return p;
    }

    // Runs a stand-in with `body`; returns the error text ("" on success) and the logged text.
    std::pair<std::string, std::string> run(const std::string& body, int* exitCode = nullptr) {
        FFmpegRunner runner({script("ffmpeg", body)});
        std::string log;
        int logCalls = 0;
        try {
            // The callback overwrites log on each call. The call count is checked below to be at
            // most one, so log holds the whole output delivered at once.
            runner.execute({"-i", "x"}, [&](const std::string& text) {
                log = text;
                ++logCalls;
            });
        } catch (const FFmpegRunner::FFmpegError& e) {
            EXPECT_EQ(e.kind(), FFmpegRunner::FFmpegError::Kind::executionFailed);
            EXPECT_LE(logCalls, 1);
            if (exitCode) *exitCode = e.exitCode();
            // exitCode is filled only on failure, so callers keep their own value after a success.
            return {e.what(), log};
        }
        EXPECT_LE(logCalls, 1);
        return {"", log};
    }

    fs::path dir;
};

TEST_F(FFmpegRunnerTest, SearchTakesTheFirstExecutableFileInListOrder) {
    fs::path notExecutable = script("resources/ffmpeg", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    fs::path aFolder = dir / "folder/ffmpeg";
    fs::create_directories(aFolder);
    fs::path local = script("usr-local-bin/ffmpeg", "exit 0");
    fs::path system = script("usr-bin/ffmpeg", "exit 0");

    // The missing path, the non-executable file and the folder named ffmpeg are all passed over;
    // local comes before system in the list, so local is chosen.
    FFmpegRunner runner({dir / "missing/ffmpeg", notExecutable, aFolder, local, system});
    EXPECT_EQ(runner.locateFFmpegBinary(), local);
    EXPECT_TRUE(runner.isFFmpegAvailable());

    // Searched afresh on every call: a program installed later is found at once.
    fs::path later = dir / "later/ffmpeg";
    // later does not exist yet and the other entry cannot run, so nothing is available until the
    // script below creates it.
    FFmpegRunner none({later, notExecutable});
    EXPECT_FALSE(none.isFFmpegAvailable());
    script("later/ffmpeg", "exit 0");
    EXPECT_EQ(none.locateFFmpegBinary(), later);
}

TEST_F(FFmpegRunnerTest, MissingProgramStartsNothing) {
    // The only search entry does not exist, so execute must throw before starting any process.
    FFmpegRunner runner({dir / "nothing"});
    try {
        runner.execute({"-version"});
        FAIL() << "expected binaryNotFound";
    } catch (const FFmpegRunner::FFmpegError& e) {
        EXPECT_EQ(e.kind(), FFmpegRunner::FFmpegError::Kind::binaryNotFound);
        EXPECT_STREQ(e.what(),
                     "FFmpeg binary was not found. Please bundle it or install via 'sudo apt install ffmpeg'.");
    }
}

TEST_F(FFmpegRunnerTest, DefaultSearchIsTheDataFolderThenTheFixedPaths) {
    auto list = FFmpegRunner::defaultSearchList();
    // Five entries: the program's own folder first, then four fixed install paths in this order.
    ASSERT_EQ(list.size(), 5u);
    // In the build tree the data folder is the executable's own folder.
    EXPECT_EQ(list[0], fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg");
    EXPECT_EQ(list[1], "/opt/homebrew/bin/ffmpeg");
    EXPECT_EQ(list[2], "/usr/local/bin/ffmpeg");
    EXPECT_EQ(list[3], "/opt/local/bin/ffmpeg");
    EXPECT_EQ(list[4], "/usr/bin/ffmpeg");
    // shared() returns the same instance each time, and it uses the default list.
    EXPECT_EQ(FFmpegRunner::shared().searchList(), list);
    EXPECT_EQ(&FFmpegRunner::shared(), &FFmpegRunner::shared());
}

TEST_F(FFmpegRunnerTest, ArgumentsFollowTheFixedPrefixUntouchedByAnyShell) {
    fs::path out = dir / "args.txt";
    FFmpegRunner runner({script("ffmpeg", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + out.string() + "'")});
    std::vector<std::string> args{"-y", "-i", "a file with 'quotes' and \"double\".wav", "-metadata",
                                  "comment=line one\nline=two; $(touch pwned) `id` *", "", "Ünïcode — 名前"};
    runner.execute(args);
    std::ifstream in(out, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> got;
    std::size_t start = 0;
    // Splits the file at each NUL; a trailing NUL ends the last argument.
    for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
        got.push_back(all.substr(start, nul - start));
    // The runner puts these four arguments before the caller's own.
    std::vector<std::string> expected{"-hide_banner", "-nostdin", "-loglevel", "error"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(got, expected);
    // The relative path "pwned" would appear in the working folder only if a shell had expanded
    // $(touch pwned).
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FFmpegRunnerTest, ExitStatusAndOutputBecomeTheError) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // "" for success
        std::string log;
        int exitCode = 0;
    };
    // The error is "FFmpeg failed (exit N)" followed by up to the last three non-empty lines of
    // both streams joined with " | ". The log keeps the output exactly as written, blank lines
    // included. A death by signal reports 128 plus the signal number (9 gives 137) and adds a line
    // naming the signal.
    const std::vector<Case> cases = {
        {"silent success never logs", "exit 0", "", ""},
        {"output of a success is logged", "echo out; echo err >&2; exit 0", "", "out\nerr\n"},
        {"last three non-empty lines", "printf 'l1\\n\\nl2\\nl3\\n\\n\\nl4\\nl5\\n\\n'; exit 1",
         "FFmpeg failed (exit 1): l3 | l4 | l5", "l1\n\nl2\nl3\n\n\nl4\nl5\n\n", 1},
        {"fewer than three lines", "echo only >&2; exit 3", "FFmpeg failed (exit 3): only", "only\n", 3},
        {"no output", "exit 2", "FFmpeg failed (exit 2)", "", 2},
        {"both streams in one buffer", "echo a; echo b >&2; echo c; exit 255",
         "FFmpeg failed (exit 255): a | b | c", "a\nb\nc\n", 255},
        {"line without a final line feed", "printf 'x\\ny'; exit 1", "FFmpeg failed (exit 1): x | y", "x\ny", 1},
        {"invalid UTF-8 is replaced", "printf 'bad \\377\\376 \\303 ok\\n'; exit 1",
         "FFmpeg failed (exit 1): bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD ok\n",
         1},
        {"killed by a signal", "echo before; kill -KILL $$",
         "FFmpeg failed (exit 137): before | killed by signal 9 (Killed)", "before\n", 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        // run leaves code at 0 on success, which matches the cases' default exitCode.
        auto [error, log] = run(c.body, &code);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(code, c.exitCode);
    }
}

TEST_F(FFmpegRunnerTest, OutputWrittenJustBeforeExitIsKept) {
    // 300 kB is several pipe buffers; the last line is written as the program exits.
    auto [error, log] = run("head -c 300000 /dev/zero | tr '\\0' 'x'; printf '\\nfinal words\\n' >&2; exit 4");
    EXPECT_EQ(error, "FFmpeg failed (exit 4): " + std::string(300000, 'x') + " | final words");
    EXPECT_EQ(log.size(), 300000u + 13u);
}

TEST_F(FFmpegRunnerTest, FloodedOutputKeepsItsBeginningAndItsEnd) {
    // About 100 MB of noise goes to stderr between a first line and three last lines.
    auto [error, log] = run(
        "echo first line >&2; yes 'a line of noise' | head -c 100000000 >&2; "
        "printf 'error one\\nerror two\\nerror three\\n' >&2; exit 1");
    EXPECT_EQ(error, "FFmpeg failed (exit 1): error one | error two | error three");
    // The log is cut to the head and tail byte limits plus a marker line, here allowed up to 100
    // bytes.
    EXPECT_LE(log.size(), FFmpegRunner::kOutputHeadBytes + FFmpegRunner::kOutputTailBytes + 100);
    EXPECT_EQ(log.rfind("first line\na line of noise\n", 0), 0u);
    // The marker reports how many bytes were dropped, and the kept tail resumes after it.
    EXPECT_NE(log.find("bytes of output left out ...]\na line of noise\n"), std::string::npos);
}

TEST_F(FFmpegRunnerTest, ChildGetsNoOtherDescriptorOfOurs) {
    fs::path marker = dir / "open-without-cloexec";
    std::ofstream(marker) << "x";
    // Opened without close-on-exec, so the runner itself must keep this descriptor out of the
    // child.
    int fd = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    auto [error, log] = run("for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 1");
    ::close(fd);
    EXPECT_EQ(log.find(marker.filename().string()), std::string::npos) << log;
    EXPECT_NE(log.find("pipe:"), std::string::npos) << log;
}

TEST_F(FFmpegRunnerTest, ProgramTheSystemRefusesToStartRaisesTheLaunchError) {
    fs::path p = dir / "ffmpeg";
    std::ofstream(p) << "not a program";
    fs::permissions(p, fs::perms::owner_all);
    FFmpegRunner runner({p});
    // The file is executable but not a program the system can start. This surfaces as
    // std::system_error, not as an FFmpegError.
    EXPECT_THROW(runner.execute({}), std::system_error);
}

TEST_F(FFmpegRunnerTest, OverlappingRunsKeepTheirOwnOutput) {
    // Four prefix arguments come first, then "-i" and "in", so $7 is the out<t> argument. Each run
    // prints its own name five times, slowly enough for the runs to overlap.
    FFmpegRunner runner({script("ffmpeg", "for i in 1 2 3 4 5; do echo \"$7 $i\"; sleep 0.01; done; exit 1")});
    std::vector<std::string> errors(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            try {
                runner.execute({"-i", "in", "out" + std::to_string(t)});
            } catch (const std::exception& e) {
                errors[static_cast<std::size_t>(t)] = e.what();
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) {
        std::string o = "out" + std::to_string(t);
        EXPECT_EQ(errors[static_cast<std::size_t>(t)], "FFmpeg failed (exit 1): " + o + " 3 | " + o + " 4 | " + o + " 5");
    }
}

// The run that the test below starts and interrupts.
TEST(InterruptedRunner, Workload) {
    // Runs only in the process started by the test below, which sets this variable.
    const char* program = std::getenv("LW_RUNNER_PROGRAM");
    if (!program) GTEST_SKIP() << "started by FFmpegRunnerTest.AnInterruptionEndsTheChild";
    try {
        FFmpegRunner({program}).execute({});
    } catch (const std::exception&) {
    }
    // _Exit ends the process without gtest's normal exit. If the signal did not kill the run, the
    // parent sees a plain exit 0 and fails its check.
    std::_Exit(0);
}

// SIGINT or SIGTERM during a run ends the running child too, before the process ends by the signal.
TEST_F(FFmpegRunnerTest, AnInterruptionEndsTheChild) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path pidFile = dir / "pid";
    // The pid is written to a .new file and then renamed, so the parent never reads a half-written
    // pid. exec makes the sleep keep that same pid.
    const fs::path program = script("ffmpeg", "echo $$ > '" + pidFile.string() + ".new'; mv '" + pidFile.string() +
                                                  ".new' '" + pidFile.string() + "'; exec sleep 60");
    // The orphaned stand-in comes to us while this lives, whichever way the test ends.
    struct ChildSubreaper {
        const bool set = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        ~ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } subreaper;
    ASSERT_TRUE(subreaper.set);
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        fs::remove(pidFile);
        // The forked process replaces itself with this test binary, filtered to the Workload test.
        const pid_t run = ::fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            ::setenv("LW_RUNNER_PROGRAM", program.c_str(), 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=InterruptedRunner.Workload", static_cast<char*>(nullptr));
            // Reached only if execl fails.
            std::_Exit(127);
        }
        // Polls every 10 ms for up to 10 s, then returns the condition's final value.
        const auto waitFor = [](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }));
        pid_t child = 0;
        std::ifstream(pidFile) >> child;
        ASSERT_GT(child, 0);

        ::kill(run, signo);
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        // The run itself must have died by the same signal that was sent.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        // Reaped by us, or already by nobody's wait (then no such process is left).
        const bool ended = waitFor([&] {
            const pid_t reaped = ::waitpid(child, &status, WNOHANG);
            return reaped == child || (reaped < 0 && errno == ECHILD && ::kill(child, 0) != 0 && errno == ESRCH);
        });
        EXPECT_TRUE(ended) << "the child outlived the interrupted run";
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
}

}  // namespace
}  // namespace lw
