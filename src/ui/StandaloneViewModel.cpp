/*
 * Backs a standalone batch window: it keeps the queue of BatchItem entries, the naming pattern,
 * the output folder and the preset, and saves them through a single-shot timer so that bursts of
 * edits end in one write. start() bundles the pending and failed items into one ProcessingJob and
 * runs it on a one-thread pool that calls queueManager_. The manager's status, log and output
 * reports come in on its own threads and are reposted to the main thread, where they update the
 * queue, the per-item progress maps and the capped log. finishInit must run after construction to
 * load the stored values and attach those listeners. The destructor cancels work and waits for it
 * to end.
 */
#include "ui/StandaloneViewModel.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <algorithm>
#include <thread>

#include "core/FileIngest.h"
#include "platform/Paths.h"

namespace lw::ui {

namespace fs = std::filesystem;

// When the environment leaves the settings store or the services null, the standard store and the
// shared desktop services are used, and the update checker is handed the same resolved pair.
StandaloneViewModelBase::StandaloneViewModelBase(Vertical vertical, Product product, ShellEnvironment environment)
    : defaults_(environment.defaults ? environment.defaults : SettingsStore::standard()),
      vertical_(vertical),
      services_(environment.services ? environment.services : &DesktopServices::shared()),
      maxConcurrentTasks_(environment.maxConcurrentTasks),
      updates_(new UpdateChecker(product, defaults_, *services_, std::move(environment.updates), this)) {
    // Each saveSoon() restarts this single-shot timer, so only one save runs, kSaveDelayMs after
    // the last edit.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, &StandaloneViewModelBase::save);
    // A change made within the save delay before quitting would otherwise never be written.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &StandaloneViewModelBase::savePending);
    // A single worker means jobs run one after another in the order start() submits them, and an
    // expiry of -1 keeps that thread alive between jobs.
    jobs_.setMaxThreadCount(1);
    jobs_.setExpiryTimeout(-1);
}

StandaloneViewModelBase::~StandaloneViewModelBase() {
    // Running items finish; queued jobs do not start. Reports still in flight are dropped with
    // this object's posted events.
    closing_ = true;
    // Cancelling again on each 100 ms wait also catches a job that the pool dequeued after the
    // previous cancel, until the pool is empty.
    do {
        queueManager_.cancel();
    } while (!jobs_.waitForDone(100));
}

// Falls back to the passed pattern when no text value is stored, and to the default
// configuration's folder when the stored folder is missing, not text, or empty.
void StandaloneViewModelBase::finishInit(const std::string& passedDefaultNamingPattern) {
    // Only text is a pattern or a folder: a stored number or list would otherwise read as its
    // text form.
    if (auto stored = defaults_->value("namingPattern"); stored && stored->typeId() == QMetaType::QString)
        namingPattern_ = stored->toString();
    else
        namingPattern_ = QString::fromStdString(passedDefaultNamingPattern);

    QString folder;
    if (auto stored = defaults_->value("outputDirectory"); stored && stored->typeId() == QMetaType::QString)
        folder = stored->toString();
    outputDirectory_ = folder.isEmpty() ? BatchConfiguration::defaultConfiguration().outputDirectory
                                        : fs::path(folder.toStdString());

    // Reports arrive on the manager's threads; each is applied on the main thread. The manager
    // only reports while a job of this model runs, and the destructor waits for those.
    queueManager_.addStatusListener([this](const Uuid& jobID, const Uuid& itemID, ProcessingStatus status,
                                           double progress, const std::optional<std::string>& error) {
        // Every argument is captured by value, so the posted call does not depend on the manager's
        // references once the listener returns.
        QMetaObject::invokeMethod(
            this, [=, this] { applyStatus(jobID, itemID, status, progress, error); }, Qt::QueuedConnection);
    });
    queueManager_.addLogListener([this](const std::string& line) {
        QMetaObject::invokeMethod(this, [this, text = QString::fromStdString(line)] { log(text); },
                                  Qt::QueuedConnection);
    });
    // Each report replaces the item's earlier output list, and reveal() later shows whichever of
    // these paths still exist.
    queueManager_.addOutputListener([this](const Uuid&, const Uuid& itemID, const std::vector<fs::path>& urls) {
        QMetaObject::invokeMethod(
            this,
            [this, itemID, urls] {
                itemOutputs_[itemID] = urls;
                emit itemOutputsChanged();
            },
            Qt::QueuedConnection);
    });

    updates_->checkInBackground();
}

// MARK: fields

void StandaloneViewModelBase::setNamingPattern(const QString& pattern) {
    // A change signal is emitted only when the value really differs, but a save is scheduled every
    // time.
    const bool changed = pattern != namingPattern_;
    namingPattern_ = pattern;
    if (changed) emit namingPatternChanged();
    saveSoon();
}

void StandaloneViewModelBase::setOutputDirectory(const fs::path& folder) {
    const bool changed = folder != outputDirectory_;
    outputDirectory_ = folder;
    if (changed) emit outputDirectoryChanged();
    saveSoon();
}

// The preset itself is stored elsewhere, so this only notifies and schedules a save that encodes
// currentPreset().
void StandaloneViewModelBase::presetAssigned() {
    emit presetChanged();
    saveSoon();
}

const BatchItem* StandaloneViewModelBase::item(const Uuid& id) const {
    for (const auto& i : queueItems_)
        if (i.id == id) return &i;
    return nullptr;
}

void StandaloneViewModelBase::setSelection(const std::set<Uuid>& ids) {
    if (ids == selection_) return;
    selection_ = ids;
    emit selectionChanged();
}

void StandaloneViewModelBase::setDropTargeted(bool targeted) {
    if (targeted == isDropTargeted_) return;
    isDropTargeted_ = targeted;
    emit isDropTargetedChanged(targeted);
}

void StandaloneViewModelBase::setShowLog(bool show) {
    if (show == showLog_) return;
    showLog_ = show;
    emit showLogChanged(show);
}

void StandaloneViewModelBase::setProcessing(bool processing) {
    if (processing == isProcessing_) return;
    isProcessing_ = processing;
    emit isProcessingChanged(processing);
}

// Uses the same pending-or-failed rule that start() uses, so it counts exactly the items a start
// would pick up.
int StandaloneViewModelBase::runnableCount() const {
    return static_cast<int>(std::count_if(queueItems_.begin(), queueItems_.end(), [](const BatchItem& i) {
        return i.status == ProcessingStatus::pending || i.status == ProcessingStatus::failed;
    }));
}

// Uses the same completed-or-skipped rule as clearFinished().
bool StandaloneViewModelBase::hasFinishedItems() const {
    return std::any_of(queueItems_.begin(), queueItems_.end(), [](const BatchItem& i) {
        return i.status == ProcessingStatus::completed || i.status == ProcessingStatus::skipped;
    });
}

// MARK: saving

void StandaloneViewModelBase::saveSoon() { saveTimer_.start(); }

// Writes immediately only if a delayed save is still waiting, and stopping the timer keeps it from
// writing a second time.
void StandaloneViewModelBase::savePending() {
    if (!saveTimer_.isActive()) return;
    saveTimer_.stop();
    save();
}

// Writes the encoded preset as string pairs along with the pattern and the folder, then checks the
// store's write failure. A failure is logged only when the previous save did not fail; for example
// fail, fail, succeed, fail logs on the first and fourth saves.
void StandaloneViewModelBase::save() {
    QVariantMap settings;
    for (const auto& [key, value] : PresetSettingsCodec::encode(currentPreset()))
        settings.insert(QString::fromStdString(key), QString::fromStdString(value));
    defaults_->setValue("settings", settings);
    defaults_->setValue("namingPattern", namingPattern_);
    defaults_->setValue("outputDirectory", QString::fromStdString(outputDirectory_.string()));
    const QString failure = defaults_->writeFailure();
    if (!failure.isEmpty() && !saveFailureTold_)
        log(tr("Could not save the settings: %1. Changes last until the application quits.").arg(failure));
    saveFailureTold_ = !failure.isEmpty();
    emit saved();
}

// MARK: queue

void StandaloneViewModelBase::ingest(const std::vector<fs::path>& urls) {
    // Standardized sources already in the queue, so a file dropped again is not queued twice.
    std::set<fs::path> known;
    for (const auto& i : queueItems_) known.insert(standardized(i.sourceURL));
    bool added = false;
    // The output folder's deliverables are not inputs of the next run.
    const BatchPreset& preset = currentPreset();
    // Gives expand the output folder together with the preset's test for its own deliverables, so
    // those files can be left out and reported through namedAsOutputs.
    const FileIngest::OutputFolder output{
        outputDirectory_, [&preset](const fs::path& relative) { return preset.isOwnDeliverable(relative); }};
    std::vector<fs::path> namedAsOutputs;
    std::vector<fs::path> written;  // this window's own deliverables are never inputs again
    std::vector<FileIngest::NotTaken> notTaken;
    // One file named twice in a drop (through a link to its folder, say) is one item.
    for (const auto& url : FileIngest::eachFileOnce(
             FileIngest::expand(urls, preset.supportedExtensions(), output, &namedAsOutputs, &notTaken))) {
        // Files this window's manager has written are collected as paths relative to the output
        // folder and reported in one line, not queued.
        if (known.count(standardized(url))) continue;
        if (queueManager_.hasWritten(url)) {
            written.push_back(relativeWithin(url, outputDirectory_));
            continue;
        }
        queueItems_.emplace_back(Uuid::random(), url, std::nullopt, ProcessingStatus::pending, 0.0, std::nullopt,
                                 StringMap{});
        added = true;
    }
    if (added) emit queueItemsChanged();
    for (const auto& input : notTaken) log(QString::fromStdString(FileIngest::notTakenLine(input)));
    // Adding a file by itself takes it, unless this window wrote it: those are told as written.
    std::erase_if(namedAsOutputs, [&](const fs::path& relative) {
        if (!queueManager_.hasWritten(outputDirectory_ / relative)) return false;
        written.push_back(relative);
        return true;
    });
    // The output names that remain were not written by this window, and an empty line means there
    // is nothing to report.
    if (const std::string line = FileIngest::deliverableNamesLine(namedAsOutputs); !line.empty())
        log(QString::fromStdString(line));
    if (const std::string line = FileIngest::leftOutLine(written, "this window has written"); !line.empty())
        log(QString::fromStdString(line));
}

void StandaloneViewModelBase::browse(QWidget* parent) {
    const auto chosen = services_->chooseFilesAndFolders(parent);
    if (!chosen.empty()) ingest(chosen);
}

void StandaloneViewModelBase::chooseOutputDirectory(QWidget* parent) {
    if (auto folder = services_->chooseFolder(parent, outputDirectory_, tr("Use Folder"))) setOutputDirectory(*folder);
}

// Does nothing while a job runs or when no item is pending or failed. Failed items are reset to
// pending with zero progress and no error before being copied into the job.
void StandaloneViewModelBase::start() {
    if (isProcessing_) return;
    std::set<Uuid> ids;
    for (const auto& i : queueItems_)
        if (i.status == ProcessingStatus::pending || i.status == ProcessingStatus::failed) ids.insert(i.id);
    if (ids.empty()) return;

    std::vector<BatchItem> items;
    for (auto& i : queueItems_) {
        if (!ids.count(i.id)) continue;
        i.status = ProcessingStatus::pending;
        i.progress = 0;
        i.errorMessage.reset();
        items.push_back(i);
    }
    emit queueItemsChanged();
    setProcessing(true);

    const BatchPreset& preset = currentPreset();
    const std::string pattern =
        namingPattern_.isEmpty() ? preset.defaultNamingPattern() : namingPattern_.toStdString();
    // A configured value above zero wins. Otherwise the hardware thread count is used with a floor
    // of 1, so a report of 0 threads gives 1 and a report of 8 gives 8.
    const int concurrency = maxConcurrentTasks_ > 0 ? maxConcurrentTasks_
                                                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    BatchConfiguration configuration(outputDirectory_, true, pattern, false, concurrency, false, true, {});
    ProcessingJob job(Uuid::random(), preset.id(), preset.displayName(), std::move(items), configuration);
    // An item is numbered once in this window, by its source: a retried, resumed or re-added item
    // keeps its number (and so its own file names); a new source takes the next one.
    for (const auto& i : job.items) {
        // Example: with highestNumber_ at 3, a source numbered 2 earlier keeps 2, while a new
        // source takes 4 and raises highestNumber_ to 4, which then becomes numberedTotal.
        const auto [number, isNew] = itemNumbers_.try_emplace(standardized(i.sourceURL), highestNumber_ + 1);
        if (isNew) ++highestNumber_;
        job.itemNumbers[i.id] = number->second;
    }
    job.numberedTotal = highestNumber_;
    // Clearing the map limits overall progress to this job's items. itemJob_ keeps, for each item,
    // the newest job that took it, and applyStatus uses it to drop stale reports.
    jobProgress_.clear();
    for (const auto& i : job.items) {
        itemJob_[i.id] = job.id;
        jobProgress_[i.id] = 0;
    }
    currentJob_ = job.id;
    updateProgress();
    // The preset is captured on the main thread so the worker uses it as it stood at start,
    // whatever later edits do.
    std::shared_ptr<const BatchPreset> snapshot = presetSnapshot();

    // A job queued before the destructor set closing_ returns without running. submitAndStart
    // returns the report once the job ends, and the summary is then posted back to the main
    // thread.
    jobs_.start([this, job = std::move(job), snapshot]() mutable {
        if (closing_) return;
        const Uuid jobID = job.id;
        const ExecutionReport report = queueManager_.submitAndStart(std::move(job), snapshot);
        QMetaObject::invokeMethod(
            this,
            [this, jobID, report] {
                // Only the end of the job the window follows makes it idle.
                if (currentJob_ == jobID) setProcessing(false);
                log(QString::asprintf("Done in %.1fs: %ld finished, %ld failed, %ld skipped.",
                                      report.durationSeconds, static_cast<long>(report.successCount),
                                      static_cast<long>(report.failureCount), static_cast<long>(report.skippedCount)));
                emit jobFinished();
            },
            Qt::QueuedConnection);
    });
}

// With no followed job running, every job the manager holds is cancelled.
void StandaloneViewModelBase::cancel() {
    // By the job's id: a job whose thread has not handed it to the queue yet is cancelled too.
    // The window stays busy until the job has ended, so no second job takes its items.
    if (isProcessing_ && currentJob_) queueManager_.cancel(*currentJob_);
    else queueManager_.cancel();
}

void StandaloneViewModelBase::applyStatus(const Uuid& jobID, const Uuid& itemID, ProcessingStatus status,
                                          double progress, const std::optional<std::string>& error) {
    // A report from an earlier job about an item that a newer job has taken over is stale.
    if (auto it = itemJob_.find(itemID); it != itemJob_.end() && it->second != jobID) return;
    // Only the followed job feeds overall progress. A terminal status counts as 1.0, so failed and
    // skipped items count as done.
    if (auto it = jobProgress_.find(itemID); it != jobProgress_.end() && currentJob_ == jobID)
        it->second = isTerminal(status) ? 1.0 : progress;
    auto it = std::find_if(queueItems_.begin(), queueItems_.end(), [&](const BatchItem& i) { return i.id == itemID; });
    // The item may already be gone, since clearFinished() is allowed while a job runs.
    if (it == queueItems_.end()) return;
    it->status = status;
    it->progress = progress;
    it->errorMessage = error;
    emit queueItemsChanged();
    updateProgress();
}

// Overall progress is the plain mean of the job's items, so items at 1.0, 0.5 and 0 give 0.5. The
// signal is emitted only when the value changes.
void StandaloneViewModelBase::updateProgress() {
    double sum = 0;
    for (const auto& [id, progress] : jobProgress_) sum += progress;
    const double progress = jobProgress_.empty() ? 0.0 : sum / static_cast<double>(jobProgress_.size());
    if (progress == overallProgress_) return;
    overallProgress_ = progress;
    emit overallProgressChanged(progress);
}

// Creates the folder first so a fresh output folder can be shown, and an alert carries the
// system's reason if that fails.
void StandaloneViewModelBase::revealOutput() {
    std::error_code ec;
    fs::create_directories(outputDirectory_, ec);
    const QString message = tr("Could not show the output folder.");
    if (ec) {
        services_->runAlert({message,
                             tr("%1 could not be made: %2.")
                                 .arg(QString::fromStdString(outputDirectory_.string()),
                                      QString::fromStdString(ec.message())),
                             {}});
        return;
    }
    showInFileManager({outputDirectory_}, message);
}

// The files list must be non-empty, since front() is read. When no reveal succeeds, the alert
// names the first path if it is a folder and otherwise its parent.
void StandaloneViewModelBase::showInFileManager(const std::vector<fs::path>& files, const QString& message) {
    if (services_->reveal(files)) return;
    std::error_code ec;
    const fs::path& first = files.front();
    const fs::path folder = fs::is_directory(first, ec) ? first : first.parent_path();
    services_->runAlert({message,
                         tr("No file manager answered, and no program that opens folders was found.\n%1")
                             .arg(QString::fromStdString(folder.string())),
                         {}});
}

// Prefers the recorded outputs that still exist on disk and falls back to the item's source file.
void StandaloneViewModelBase::reveal(const BatchItem& item) {
    std::vector<fs::path> existing;
    if (auto it = itemOutputs_.find(item.id); it != itemOutputs_.end()) {
        std::error_code ec;
        for (const auto& url : it->second)
            if (fs::exists(url, ec)) existing.push_back(url);
    }
    if (existing.empty()) existing.push_back(item.sourceURL);
    showInFileManager(existing, tr("Could not show %1 in the file manager.")
                                    .arg(QString::fromStdString(existing.front().filename().string())));
}

// Ignored while a job runs. The selection is pruned with set_difference, which works here because
// both std::set inputs are sorted the same way.
void StandaloneViewModelBase::remove(const std::set<Uuid>& ids) {
    if (isProcessing_) return;
    const auto before = queueItems_.size();
    std::erase_if(queueItems_, [&](const BatchItem& i) { return ids.count(i.id) > 0; });
    if (queueItems_.size() != before) emit queueItemsChanged();
    std::set<Uuid> kept;
    std::set_difference(selection_.begin(), selection_.end(), ids.begin(), ids.end(), std::inserter(kept, kept.end()));
    setSelection(kept);
}

void StandaloneViewModelBase::clearFinished() {
    const auto before = queueItems_.size();
    std::erase_if(queueItems_, [](const BatchItem& i) {
        return i.status == ProcessingStatus::completed || i.status == ProcessingStatus::skipped;
    });
    if (queueItems_.size() != before) emit queueItemsChanged();
}

// Trimming on every append keeps the log at most one line over kMaxLogLines, so normally only the
// oldest line is dropped.
void StandaloneViewModelBase::log(const QString& line) {
    logLines_.append(line);
    if (logLines_.size() > kMaxLogLines) logLines_.erase(logLines_.begin(), logLines_.end() - kMaxLogLines);
    emit logLineAppended(line);
}

}  // namespace lw::ui
