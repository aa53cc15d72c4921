/*
 * Tests BatchQueueManager by submitting jobs whose preset is a test callback, then checking the
 * returned ExecutionReport, the items' final states in activeJobs(), and what the status, log and
 * output listeners receive. ScriptedPreset routes each item's process() call to a lambda, so each
 * test decides per item whether to succeed, skip, throw or block. makeJob builds the job and
 * Recorder captures listener traffic. Gate or a local condition variable holds items inside
 * process(), so tests can see how many run at once and can cancel mid-run. submitAndStart is
 * called directly, and tests read results as soon as it returns; a test that must act during the
 * run calls it on its own thread.
 */
#include "core/BatchQueueManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace lw;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Each instance owns a folder under the system temp path whose name comes from a new Uuid, so
// separate tests and repeated loop rounds do not share output folders.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("lw_queue_" + Uuid().toString());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        // The error_code overload of remove_all reports failure through ec instead of throwing, so
        // the destructor cannot throw during unwinding.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A preset whose behaviour per item is a callback.
class ScriptedPreset : public BatchPreset {
public:
    using Script = std::function<std::vector<fs::path>(const BatchItem&, const ProcessingContext&)>;
    // The script is stored by value, and every process() call forwards to it with the manager's
    // item and context unchanged.
    explicit ScriptedPreset(Script script) : script_(std::move(script)) {}
    std::string id() const override { return "com.example.scripted"; }
    std::string displayName() const override { return "Scripted"; }
    std::string verticalName() const override { return "Test"; }
    std::string description() const override { return ""; }
    std::string systemIconName() const override { return "gear"; }
    std::set<std::string> supportedExtensions() const override { return {"txt"}; }
    std::string defaultNamingPattern() const override { return "{name}"; }
    std::vector<fs::path> process(const BatchItem& item, const ProcessingContext& context) const override {
        return script_(item, context);
    }

private:
    Script script_;
};

// Inputs are placed beside the output folder (out.parent_path() / n), so with out = dir/"out" an
// item "ok.txt" reads dir/"ok.txt". Every item starts as completed, at progress 0.7, with the
// error text "stale". The cancellation test relies on this: items that never run are later seen as
// pending at 0.0 with no error, which shows submission resets them.
ProcessingJob makeJob(const fs::path& out, const std::vector<std::string>& names, int concurrency) {
    std::vector<BatchItem> items;
    for (const auto& n : names)
        items.emplace_back(Uuid(), out.parent_path() / n, std::nullopt, ProcessingStatus::completed, 0.7,
                           std::string("stale"), StringMap{});
    BatchConfiguration config(out, true, "{name}", false, concurrency, false, true, {});
    return ProcessingJob(Uuid(), "com.example.scripted", "Scripted", std::move(items), config);
}

// One status-listener call, copied whole so tests can check the job id, status, progress and error
// text for each item.
struct StatusEvent {
    Uuid job, item;
    ProcessingStatus status;
    double progress;
    std::optional<std::string> error;
};

// Records everything the listeners receive and checks that calls never overlap.
struct Recorder {
    std::mutex mutex;
    std::vector<StatusEvent> statuses;
    std::vector<std::string> lines;
    std::vector<std::pair<Uuid, std::vector<fs::path>>> outputs;
    // Counts the listener calls in progress across all three listener kinds. enter() and leave()
    // sit outside the mutex, so two concurrent calls are still seen as overlapping rather than
    // being serialised by the lock itself.
    std::atomic<int> inside{0};
    // Latched: once any call begins while another is running it stays true, so one overlap
    // anywhere in a job fails the check at the end.
    std::atomic<bool> overlapped{false};

    void enter() {
        // fetch_add returns the count before this call, so any nonzero value means another
        // listener was already inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }

    // The vectors are guarded by the mutex because the listeners may be called from the worker
    // threads that run items.
    void attach(BatchQueueManager& queue) {
        queue.addStatusListener([this](const Uuid& j, const Uuid& i, ProcessingStatus s, double p,
                                       const std::optional<std::string>& e) {
            enter();
            {
                std::lock_guard lock(mutex);
                statuses.push_back({j, i, s, p, e});
            }
            leave();
        });
        queue.addLogListener([this](const std::string& line) {
            enter();
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            leave();
        });
        queue.addOutputListener([this](const Uuid&, const Uuid& i, const std::vector<fs::path>& urls) {
            enter();
            {
                std::lock_guard lock(mutex);
                outputs.emplace_back(i, urls);
            }
            leave();
        });
    }
    // Log lines without their "[HH:mm:ss] " prefix.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // The prefix "[12:34:56] " is 11 characters, so substr(11) leaves the message. A line of
        // 11 characters or fewer is kept whole rather than cut to nothing.
        for (const auto& l : lines) out.push_back(l.size() > 11 ? l.substr(11) : l);
        return out;
    }
};

// Checks only the shape: '[' at 0, ':' at 3 and 6, ']' and a space at 9 and 10, and digits at the
// other six places. Digit ranges are not checked, so "[99:99:99] x" passes.
bool hasTimePrefix(const std::string& line) {
    if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']' || line[10] != ' ')
        return false;
    for (int i : {1, 2, 4, 5, 7, 8})
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

// Lets a test hold items inside process() until it opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // The arrival is counted and announced before blocking, so awaitWaiting can see threads that
    // are already parked. A single condition variable serves both directions, which is why
    // notify_all is used.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Returns false after 10 s instead of hanging, so the caller's ASSERT fails cleanly when too
    // few items reach the gate.
    bool awaitWaiting(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    // The gate stays open, so any item that calls pass() after this returns at once.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

// The output path is two folders deep and does not exist yet, so the is_directory check shows the
// manager creates the whole chain even for a job with no items.
TEST(BatchQueueTest, EmptyJobLogsAndReportsZero) {
    TempDir dir;
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    auto out = dir.path / "nested" / "out";
    auto job = makeJob(out, {}, 3);
    auto report = queue.submitAndStart(job, std::make_shared<ScriptedPreset>([](auto&, auto&) {
        return std::vector<fs::path>{};
    }));
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(report.totalProcessed, 0);
    EXPECT_EQ(report.successCount + report.failureCount + report.skippedCount, 0);
    EXPECT_EQ(report.presetID, "com.example.scripted");
    EXPECT_EQ(report.presetName, "Scripted");
    auto messages = rec.messages();
    // An empty job logs exactly a start line, a discovery line and a summary line, with no
    // per-item lines between them.
    ASSERT_EQ(messages.size(), 3u);
    // The start line names the job by the first 8 characters of its id string.
    EXPECT_EQ(messages[0], "Starting batch job [" + job.id.toString().substr(0, 8) + "] for preset: Scripted");
    EXPECT_EQ(messages[1], "Discovered 0 items. Max concurrency: " + std::to_string(job.configuration.maxConcurrentTasks));
    EXPECT_THAT(messages[2], HasSubstr("Successes: 0, Failures: 0, Skipped: 0. Throughput: 0.00 MB/s"));
    EXPECT_EQ(messages[2].rfind("Batch complete in ", 0), 0u);
    for (const auto& l : rec.lines) EXPECT_TRUE(hasTimePrefix(l)) << l;
    EXPECT_FALSE(queue.isProcessing());
    EXPECT_EQ(queue.completedReports().size(), 1u);
}

TEST(BatchQueueTest, OutcomesAreToldApart) {
    TempDir dir;
    {
        // Only ok.txt exists on disk, and it holds 5 bytes; that is the bytesProcessed the report
        // is expected to give.
        std::ofstream(dir.path / "ok.txt") << "12345";
    }
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    auto job = makeJob(dir.path / "out", {"ok.txt", "skip.txt", "lw.txt", "std.txt", "int.txt"}, 2);
    auto preset = std::make_shared<ScriptedPreset>([](const BatchItem& item, const ProcessingContext& ctx) {
        // The preset compares the name without its extension ("skip" for skip.txt). The five items
        // cover success, a BatchSkip, the project's Error, a standard exception with a multi-line
        // message, and a thrown non-exception value.
        const auto& n = item.originalFileName;
        if (n == "skip") throw BatchSkip("covered by ok.txt");
        if (n == "lw") throw Error("The file lw.txt is damaged.");
        if (n == "std") throw std::out_of_range("vector index\n  at frame 3");
        if (n == "int") throw 42;
        return std::vector<fs::path>{ctx.configuration.outputDirectory / "ok_1.jpg",
                                     ctx.configuration.outputDirectory / "ok_2.jpg"};
    });
    auto report = queue.submitAndStart(job, preset);

    EXPECT_EQ(report.totalProcessed, 5);
    EXPECT_EQ(report.successCount, 1);
    EXPECT_EQ(report.skippedCount, 1);
    EXPECT_EQ(report.failureCount, 3);
    EXPECT_EQ(report.bytesProcessed, 5);
    EXPECT_EQ(report.outputFiles,
              (std::vector<std::string>{(dir.path / "out" / "ok_1.jpg").string(), (dir.path / "out" / "ok_2.jpg").string()}));
    ASSERT_EQ(report.errors.size(), 3u);
    EXPECT_EQ(report.errors[0], "The file lw.txt is damaged.");
    // One line without the type's mangled name; the whole text and the type go to the log.
    EXPECT_EQ(report.errors[1], "Unexpected error: vector index");
    // A thrown int carries no text, so only the generic prefix is checked.
    EXPECT_THAT(report.errors[2], HasSubstr("Unexpected error"));

    // A finished job stays in activeJobs(), and that is where the items' final states are read
    // from.
    auto finished = queue.activeJobs().at(job.id);
    ASSERT_TRUE(finished.finishedAt.has_value());
    struct Expect {
        ProcessingStatus status;
        std::optional<std::string> message;
    };
    const Expect expected[] = {{ProcessingStatus::completed, std::nullopt},
                               {ProcessingStatus::skipped, "covered by ok.txt"},
                               {ProcessingStatus::failed, "The file lw.txt is damaged."},
                               {ProcessingStatus::failed, report.errors[1]},
                               {ProcessingStatus::failed, report.errors[2]}};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& item = finished.items[i];
        EXPECT_EQ(item.status, expected[i].status) << i;
        EXPECT_EQ(item.errorMessage, expected[i].message) << i;
        EXPECT_EQ(item.progress, 1.0);
        EXPECT_TRUE(item.completedAt.has_value());
    }

    auto messages = rec.messages();
    EXPECT_THAT(messages, Contains("Skipped item skip.txt: covered by ok.txt"));
    EXPECT_THAT(messages, Contains("Error processing item lw.txt: The file lw.txt is damaged."));
    EXPECT_THAT(messages, Contains("Details of the error in std.txt (std::out_of_range): vector index\n  at frame 3"));
    EXPECT_THAT(messages.back(), HasSubstr("Successes: 1, Failures: 3, Skipped: 1."));

    // Each item: processing at 0.1, then its terminal status with the error text.
    for (std::size_t i = 0; i < 5; ++i) {
        std::vector<StatusEvent> mine;
        for (const auto& e : rec.statuses)
            if (e.item == job.items[i].id) mine.push_back(e);
        ASSERT_EQ(mine.size(), 2u) << i;
        EXPECT_EQ(mine[0].job, job.id);
        EXPECT_EQ(mine[0].status, ProcessingStatus::processing);
        EXPECT_DOUBLE_EQ(mine[0].progress, 0.1);
        EXPECT_EQ(mine[1].status, expected[i].status);
        EXPECT_EQ(mine[1].error, expected[i].message);
    }
    // Only the successful item returned paths, so exactly one output event is expected, carrying
    // both of its paths.
    ASSERT_EQ(rec.outputs.size(), 1u);
    EXPECT_EQ(rec.outputs[0].first, job.items[0].id);
    EXPECT_EQ(rec.outputs[0].second.size(), 2u);
    EXPECT_FALSE(rec.overlapped);
}

TEST(BatchQueueTest, ContextCarriesIndexTotalAndProgress) {
    TempDir dir;
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    // Concurrency 1 runs items one at a time in order, which makes the sequence of (index, total)
    // pairs checked below exact.
    auto job = makeJob(dir.path / "out", {"a.txt", "b.txt", "c.txt"}, 1);
    std::mutex m;
    std::vector<std::pair<int, int>> seen;
    std::function<void(double, const std::optional<std::string>&)> leaked;
    auto preset = std::make_shared<ScriptedPreset>([&](const BatchItem&, const ProcessingContext& ctx) {
        EXPECT_EQ(ctx.jobID, job.id);
        EXPECT_EQ(ctx.configuration, job.configuration);
        {
            std::lock_guard lock(m);
            seen.emplace_back(ctx.itemIndex, ctx.totalItems);
            // The progress callback is kept so it can be called after the job has ended, to check
            // that late reports are ignored.
            leaked = ctx.onProgressUpdate;
        }
        ctx.onProgressUpdate(0.5, std::string("half"));
        ctx.onProgressUpdate(7.0, std::nullopt);  // clamped
        ctx.log("from preset");
        ctx.log("Skipped item new\nline\t1.jpg");
        return std::vector<fs::path>{};
    });
    queue.submitAndStart(job, preset);
    // itemIndex counts from 1, so three items give 1, 2 and 3, each with total 3.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    std::vector<double> progress;
    for (const auto& e : rec.statuses)
        if (e.item == job.items[0].id) progress.push_back(e.progress);
    // Item 0's events in order: 0.1 when it starts processing, 0.5 from the preset, 7.0 clamped to
    // 1.0, then 1.0 with the completed status.
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.5, 1.0, 1.0}));
    EXPECT_THAT(rec.messages(), Contains("from preset"));
    // A control character in a quoted name never splits a log line.
    EXPECT_THAT(rec.messages(), Contains("Skipped item new_line_1.jpg"));

    // A late progress report from a finished item changes nothing.
    auto before = rec.statuses.size();
    // Item 2's progress callback, called after submitAndStart has returned.
    leaked(0.3, std::nullopt);
    EXPECT_EQ(rec.statuses.size(), before);
    EXPECT_EQ(queue.activeJobs().at(job.id).items[2].status, ProcessingStatus::completed);
}

TEST(BatchQueueTest, ConcurrencyIsBoundedAndFilled) {
    struct Case {
        int items;
        int maxConcurrent;
        int expectedPeak;
    };
    // {12, 3, 3} fills every slot; {4, 8, 4} peaks at the item count because there are fewer items
    // than slots; {5, 1, 1} never runs two at once.
    const Case cases[] = {{12, 3, 3}, {4, 8, 4}, {5, 1, 1}};
    for (const auto& c : cases) {
        TempDir dir;
        BatchQueueManager queue;
        std::vector<std::string> names;
        for (int i = 0; i < c.items; ++i) names.push_back(std::to_string(i) + ".txt");
        auto job = makeJob(dir.path / "out", names, c.maxConcurrent);
        std::mutex m;
        std::condition_variable cv;
        int inside = 0, peak = 0;
        auto preset = std::make_shared<ScriptedPreset>([&](const BatchItem&, const ProcessingContext&) {
            std::unique_lock lock(m);
            // The pre-increment records how many items are inside at the moment this one enters,
            // and peak keeps the largest such count.
            peak = std::max(peak, ++inside);
            cv.notify_all();
            // Hold each item until the expected number run together (or a timeout).
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return peak >= c.expectedPeak; });
            --inside;
            return std::vector<fs::path>{};
        });
        auto report = queue.submitAndStart(job, preset);
        // If the manager underfills, every item waits the full 30 s and the peak stays low. If it
        // overfills, the peak goes above the expected value. Either way this check fails.
        EXPECT_EQ(peak, c.expectedPeak) << c.items << "/" << c.maxConcurrent;
        EXPECT_EQ(report.successCount, c.items);
    }
}

TEST(BatchQueueTest, CancelLetsRunningItemsFinishAndLeavesTheRestPending) {
    TempDir dir;
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    // With concurrency 2, the gate lets exactly items 1 and 2 in before cancel() is called. Item 2
    // then skips on release, and items 3 to 6 must never start.
    auto job = makeJob(dir.path / "out", {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}, 2);
    Gate gate;
    auto preset = std::make_shared<ScriptedPreset>([&](const BatchItem& item, const ProcessingContext&) {
        gate.pass();
        if (item.originalFileName == "2") throw BatchSkip("duplicate");
        return std::vector<fs::path>{};
    });
    ExecutionReport report;
    // submitAndStart blocks until the job ends, so it runs on its own thread while this thread
    // waits at the gate, cancels, and then releases.
    std::thread runner([&] { report = queue.submitAndStart(job, preset); });
    ASSERT_TRUE(gate.awaitWaiting(2));
    EXPECT_TRUE(queue.isProcessing());
    queue.cancel();
    gate.release();
    runner.join();

    // Only the two items that were already running count as processed; the four never started are
    // not counted.
    EXPECT_EQ(report.totalProcessed, 2);
    EXPECT_EQ(report.successCount, 1);
    EXPECT_EQ(report.skippedCount, 1);
    auto finished = queue.activeJobs().at(job.id);
    EXPECT_EQ(finished.items[0].status, ProcessingStatus::completed);
    EXPECT_EQ(finished.items[1].status, ProcessingStatus::skipped);
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(finished.items[i].status, ProcessingStatus::pending) << i;
        EXPECT_EQ(finished.items[i].progress, 0.0);
        EXPECT_FALSE(finished.items[i].errorMessage.has_value());  // reset at submission
    }
    auto messages = rec.messages();
    EXPECT_THAT(messages, Contains("Cancellation requested."));
    EXPECT_THAT(messages, Contains("Batch cancelled by user. Waiting for running items to finish."));

    // The next job starts with the flag cleared.
    auto again = queue.submitAndStart(makeJob(dir.path / "out", {"a.txt", "b.txt", "c.txt"}, 1),
                                      std::make_shared<ScriptedPreset>([](auto&, auto&) { return std::vector<fs::path>{}; }));
    EXPECT_EQ(again.successCount, 3);
    EXPECT_EQ(queue.completedReports().size(), 2u);
}

// Cancelling by id works even before the job exists in the manager: the job is then submitted but
// starts no item.
TEST(BatchQueueTest, AJobCancelledByIdBeforeItIsSubmittedStartsNoItem) {
    TempDir dir;
    BatchQueueManager queue;
    const auto preset = std::make_shared<ScriptedPreset>([](auto&, auto&) { return std::vector<fs::path>{}; });
    const auto cancelled = makeJob(dir.path / "out", {"1.txt", "2.txt"}, 1);
    queue.cancel(cancelled.id);
    const auto none = queue.submitAndStart(cancelled, preset);
    EXPECT_EQ(none.totalProcessed, 0);
    const auto jobs = queue.activeJobs();
    for (const auto& item : jobs.at(cancelled.id).items) EXPECT_EQ(item.status, ProcessingStatus::pending);

    // Only that job: another job, and the same items submitted again under a new id, run.
    const auto other = queue.submitAndStart(makeJob(dir.path / "out", {"1.txt", "2.txt"}, 1), preset);
    EXPECT_EQ(other.successCount, 2);
}

TEST(BatchQueueTest, ListenersMayCallBackAndMayThrow) {
    TempDir dir;
    BatchQueueManager queue;
    Recorder rec;
    std::atomic<int> callbacks{0};
    // The listener calls back into the manager (activeJobs, log) and then always throws. The test
    // checks that neither deadlocks nor stops the job or the later listeners.
    queue.addStatusListener([&](const Uuid& jobID, const Uuid&, ProcessingStatus s, double, auto&) {
        // Re-entering the manager from a listener must not deadlock.
        (void)queue.activeJobs().count(jobID);
        // The post-increment means only the first completion writes the log line, even with 8
        // items running at once.
        if (s == ProcessingStatus::completed && callbacks++ == 0) queue.log("listener saw a completion");
        throw std::runtime_error("status listener broke");
    });
    // A thrown int has no message, which is why the expected log text says the log listener
    // "failed with an unknown error".
    queue.addLogListener([](const std::string&) { throw 7; });
    queue.addOutputListener([](auto&, auto&, auto&) { throw std::runtime_error("output listener broke"); });
    rec.attach(queue);  // registered after the throwing ones: still called

    std::vector<std::string> names;
    // Forty items across 8 threads, each with five progress reports and a log line, make many
    // listener calls that could overlap if they were not serialised.
    for (int i = 0; i < 40; ++i) names.push_back(std::to_string(i) + ".txt");
    auto job = makeJob(dir.path / "out", names, 8);
    auto preset = std::make_shared<ScriptedPreset>([](const BatchItem&, const ProcessingContext& ctx) {
        for (int i = 1; i <= 5; ++i) ctx.onProgressUpdate(i / 5.0, std::nullopt);
        ctx.log("working");
        return std::vector<fs::path>{"x"};
    });
    auto report = queue.submitAndStart(job, preset);
    EXPECT_EQ(report.successCount, 40);
    EXPECT_EQ(rec.outputs.size(), 40u);
    EXPECT_FALSE(rec.overlapped);
    auto messages = rec.messages();
    EXPECT_THAT(messages, Contains("listener saw a completion"));
    EXPECT_THAT(messages, Contains("The status listener failed: status listener broke"));
    EXPECT_THAT(messages, Contains("The output listener failed: output listener broke"));
    EXPECT_THAT(messages, Contains("The log listener failed with an unknown error."));
    // The summary still reaches the listeners that work (followed by the log listener's failure).
    EXPECT_THAT(messages, Contains(HasSubstr("Batch complete in ")));
}

TEST(BatchQueueTest, UnwritableOutputFolderIsLoggedAndItemsStillRun) {
    TempDir dir;
    {
        // "file" is a regular file, so creating file/out as the output folder cannot succeed.
        std::ofstream(dir.path / "file") << "x";
    }
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    auto report = queue.submitAndStart(makeJob(dir.path / "file" / "out", {"a.txt"}, 1),
                                       std::make_shared<ScriptedPreset>([](auto&, auto&) { return std::vector<fs::path>{}; }));
    // The folder error is only logged: the item still runs and succeeds, because the preset writes
    // nothing.
    EXPECT_EQ(report.successCount, 1);
    bool logged = false;
    for (const auto& m : rec.messages()) logged |= m.rfind("Could not create the output folder", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST(BatchQueueTest, UpdateItemStatusIgnoresUnknownIds) {
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    // Neither id is known to the manager, so no listener call is expected.
    queue.updateItemStatus(Uuid(), Uuid(), ProcessingStatus::completed, 1.0);
    EXPECT_TRUE(rec.statuses.empty());
}

TEST(BatchQueueTest, NoItemStartsAfterCancelReturns) {
    // A listener cancels as soon as the first item starts; every processing status must come
    // before the cancellation line. Repeated, since the fault depends on thread timing.
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        BatchQueueManager queue;
        std::mutex m;
        std::vector<std::string> order;
        bool cancelled = false;
        queue.addStatusListener([&](const Uuid&, const Uuid&, ProcessingStatus s, double, auto&) {
            if (s != ProcessingStatus::processing) return;
            bool first;
            {
                std::lock_guard lock(m);
                order.push_back("start");
                // Only the first item to start asks for cancellation; later starts are still
                // recorded so any start after the cancel line is caught.
                first = !cancelled;
                cancelled = true;
            }
            // Called after m is released: cancel() logs "Cancellation requested." through the log
            // listener, which locks the same non-recursive mutex.
            if (first) queue.cancel();
        });
        queue.addLogListener([&](const std::string& line) {
            std::lock_guard lock(m);
            if (line.find("Cancellation requested.") != std::string::npos) order.push_back("cancel");
        });
        std::vector<std::string> names;
        for (int i = 0; i < 16; ++i) names.push_back(std::to_string(i) + ".txt");
        auto report = queue.submitAndStart(
            makeJob(dir.path / "out", names, BatchConfiguration::clampConcurrency(16)),
            std::make_shared<ScriptedPreset>([](auto&, auto&) { return std::vector<fs::path>{}; }));
        auto at = std::find(order.begin(), order.end(), "cancel");
        ASSERT_NE(at, order.end());
        EXPECT_EQ(std::count(at, order.end(), "start"), 0) << "round " << round;
        // Every item that reached processing is counted in totalProcessed, so the two counts must
        // match.
        EXPECT_EQ(report.totalProcessed, std::count(order.begin(), order.end(), "start"));
    }
}

TEST(BatchQueueTest, DecodedConcurrencyAboveTheClampRunsAtMostTheClamp) {
    TempDir dir;
    // Asking for 2^20 returns the clamp's ceiling, which sets both the number of items and the
    // expected peak.
    const int limit = BatchConfiguration::clampConcurrency(1 << 20);
    std::vector<std::string> names;
    for (int i = 0; i < limit + 4; ++i) names.push_back(std::to_string(i) + ".txt");
    auto job = makeJob(dir.path / "out", names, 1);
    // Assigned after construction, so makeJob's 1 does not apply. The run must still stop at the
    // clamp, while the log and the stored configuration keep 10000.
    job.configuration.maxConcurrentTasks = 10000;  // as a decoded bundle may hold it
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, peak = 0;
    auto preset = std::make_shared<ScriptedPreset>([&](const BatchItem&, const ProcessingContext&) {
        std::unique_lock lock(m);
        peak = std::max(peak, ++inside);
        cv.notify_all();
        // Hold every slot until the clamp has been reached (or passed), however slowly the
        // threads start; an underfilled queue fails on the peak after the timeout.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return peak >= limit; });
        --inside;
        return std::vector<fs::path>{};
    });
    BatchQueueManager queue;
    Recorder rec;
    rec.attach(queue);
    auto report = queue.submitAndStart(job, preset);
    EXPECT_EQ(report.successCount, limit + 4);
    // With limit + 4 items, the peak must reach the clamp exactly and never go above it.
    EXPECT_EQ(peak, limit);
    EXPECT_THAT(rec.messages(), Contains("Discovered " + std::to_string(limit + 4) + " items. Max concurrency: 10000"));
    EXPECT_EQ(queue.activeJobs().at(job.id).configuration.maxConcurrentTasks, 10000);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defined when built with AddressSanitizer or ThreadSanitizer, detected through the GCC macros or
// Clang's __has_feature.
#define LW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LW_SANITIZED 1
#endif
#endif

// The child caps its own address space at its current size, read from /proc/self/statm assuming
// 4096-byte pages, plus 24 MiB. It exits 3 if the limit cannot be set, 1 if an item did not
// succeed or the manager still reports processing, and 0 otherwise. std::_Exit ends the child
// without running destructors.
TEST(BatchQueueDeathTest, ThreadsThatCannotStartLeaveTheQueueRunnable) {
#ifdef LW_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // The threadsafe style re-runs the test binary for the child, so the address-space limit and
    // the threads it starts do not affect the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child whose address space leaves room for only a few thread stacks, a job asking for
    // many threads still runs every item and leaves the manager idle.
    EXPECT_EXIT(
        {
            TempDir dir;
            BatchQueueManager queue;
            std::vector<std::string> names;
            const int limit = BatchConfiguration::clampConcurrency(1 << 20);
            for (int i = 0; i < limit; ++i) names.push_back(std::to_string(i) + ".txt");
            auto job = makeJob(dir.path / "out", names, limit);
            auto preset = std::make_shared<ScriptedPreset>([](auto&, auto&) {
                // Each item holds its thread for 20 ms, so many items are in flight together and
                // the manager keeps trying to start more threads than the limit leaves room for.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return std::vector<fs::path>{};
            });
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlimit limitAs{};
            limitAs.rlim_cur = limitAs.rlim_max = static_cast<rlim_t>(pages) * 4096 + (24u << 20);
            if (setrlimit(RLIMIT_AS, &limitAs) != 0) std::_Exit(3);
            ExecutionReport report = queue.submitAndStart(job, preset);
            std::_Exit(report.successCount == limit && !queue.isProcessing() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}
