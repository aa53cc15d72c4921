/*
 * Maps processing statuses to and from their stored names, builds the per-file BatchItem (deriving
 * its name, lower-cased extension and size from the source path), formats sizes, and clamps a
 * batch configuration's concurrency to the machine. ProcessingJob sums its items' states and
 * progress. ItemSources answers whether a path names one of a job's files by comparing a
 * resolved-folder-plus-file-name identity: folders seen at construction are resolved up front, any
 * other folder is resolved on first query and cached under a lock. ExecutionReport and BatchPreset
 * add a throughput figure and default preset answers.
 */
#include "core/JobModel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace lw {

namespace {

std::string lowerAscii(std::string text) {
    // The cast to unsigned char is needed because std::tolower on a negative char value is
    // undefined; only ASCII letters change.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int activeProcessorCount() {
    // sysconf returns -1 on error, so anything below one falls back to a single processor.
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// The user's download folder as the XDG user-dirs file names it, else ~/Downloads.
std::optional<std::filesystem::path> downloadsDirectory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::filesystem::path homeDir(home);
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config = std::filesystem::path(xdg) / "user-dirs.dirs";
    else
        config = homeDir / ".config" / "user-dirs.dirs";
    std::ifstream in(config);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=";
        // rfind at position 0 is a prefix test: only lines starting with the key are read.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // A leading "$HOME" is replaced by the home folder, so "$HOME/Downloads" becomes
        // "/home/u/Downloads" when HOME is "/home/u".
        if (value.rfind("$HOME", 0) == 0) value = homeDir.string() + value.substr(5);
        // Only an absolute result is accepted; a relative or empty value keeps the scan going, and
        // an unreadable or missing file ends the loop at once.
        if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    }
    return homeDir / "Downloads";
}

}  // namespace

// MARK: ProcessingStatus

std::string rawValue(ProcessingStatus status) {
    switch (status) {
        case ProcessingStatus::pending: return "Pending";
        case ProcessingStatus::processing: return "Processing";
        case ProcessingStatus::completed: return "Completed";
        case ProcessingStatus::failed: return "Failed";
        case ProcessingStatus::skipped: return "Skipped";
        case ProcessingStatus::cancelled: return "Cancelled";
    }
    // Reached only for a value outside the enumerators, which then reads as pending.
    return "Pending";
}

std::string displayName(ProcessingStatus status) { return rawValue(status); }

std::optional<ProcessingStatus> processingStatusFromRawValue(const std::string& raw) {
    // A linear search over the six statuses; the match is exact, so "pending" in lower case gives
    // nullopt.
    for (auto status : allProcessingStatuses())
        if (rawValue(status) == raw) return status;
    return std::nullopt;
}

const std::vector<ProcessingStatus>& allProcessingStatuses() {
    static const std::vector<ProcessingStatus> all{ProcessingStatus::pending,   ProcessingStatus::processing,
                                                   ProcessingStatus::completed, ProcessingStatus::failed,
                                                   ProcessingStatus::skipped,   ProcessingStatus::cancelled};
    return all;
}

bool isTerminal(ProcessingStatus status) {
    return status == ProcessingStatus::completed || status == ProcessingStatus::failed ||
           status == ProcessingStatus::skipped || status == ProcessingStatus::cancelled;
}

// MARK: BatchItem

BatchItem::BatchItem(Uuid id, std::filesystem::path sourceURL, std::optional<std::filesystem::path> destinationURL,
                     ProcessingStatus status, double progress, std::optional<std::string> errorMessage,
                     StringMap metadata)
    : id(id),
      sourceURL(std::move(sourceURL)),
      destinationURL(std::move(destinationURL)),
      status(status),
      progress(progress),
      errorMessage(std::move(errorMessage)),
      metadata(std::move(metadata)),
      queuedAt(std::chrono::system_clock::now()) {
    std::filesystem::path name = this->sourceURL.filename();
    // A path ending in a separator has an empty file name, so the last folder's name is used:
    // "/in/shots/" gives "shots".
    if (name.empty() || name == "." || name == "..") name = this->sourceURL.parent_path().filename();
    originalFileName = name.stem().string();
    std::string ext = name.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    // "/in/Photo.JPG" gives originalFileName "Photo" and fileExtension "jpg".
    fileExtension = lowerAscii(ext);

    std::error_code ec;
    auto size = std::filesystem::file_size(this->sourceURL, ec);
    // A missing or unreadable file records size 0, which formattedFileSize shows as "Zero KB".
    fileSize = ec ? 0 : static_cast<std::int64_t>(size);
}

std::string BatchItem::formattedFileSize() const {
    // Decimal units; KB without decimals, MB with one, GB and above with two, trailing zeros dropped.
    if (fileSize == 0) return "Zero KB";
    const bool negative = fileSize < 0;
    // Negative sizes are formatted by magnitude with a leading "-".
    const double magnitude = std::fabs(static_cast<double>(fileSize));
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        auto n = static_cast<long long>(magnitude);
        return fmt::format("{}{} {}", sign, n, n == 1 ? "byte" : "bytes");
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = magnitude / 1000.0;
    std::size_t unit = 0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        double rounded = std::round(value * scale) / scale;
        // Rounding happens before the unit is chosen, so 999,500 bytes rounds to 1000 KB and moves
        // on: 0.9995 MB at one decimal is "1.0", trimmed to "1 MB". Exabytes is the last unit,
        // however large the value.
        if (rounded >= 1000.0 && unit + 1 < std::size(units)) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        std::string text = fmt::format("{:.{}f}", rounded, decimals[unit]);
        // Zeros are trimmed only after a decimal point, so "100 KB" keeps its zeros while "2.50
        // GB" becomes "2.5 GB".
        if (text.find('.') != std::string::npos) {
            while (text.back() == '0') text.pop_back();
            if (text.back() == '.') text.pop_back();
        }
        return sign + text + " " + units[unit];
    }
}

// MARK: BatchConfiguration

BatchConfiguration::BatchConfiguration(std::filesystem::path outputDirectory, bool createSubfolders,
                                       std::string namingPattern, bool overwriteExisting, int maxConcurrentTasks,
                                       bool deleteSourceAfterSuccess, bool notifyOnCompletion,
                                       StringMap customSettings)
    : outputDirectory(std::move(outputDirectory)),
      createSubfolders(createSubfolders),
      namingPattern(std::move(namingPattern)),
      overwriteExisting(overwriteExisting),
      maxConcurrentTasks(clampConcurrency(maxConcurrentTasks)),
      deleteSourceAfterSuccess(deleteSourceAfterSuccess),
      notifyOnCompletion(notifyOnCompletion),
      customSettings(std::move(customSettings)) {}

int BatchConfiguration::clampConcurrency(int requested) {
    const int n = activeProcessorCount();
    // The request is kept between one and twice the online processors: with eight, 32 becomes 16
    // and 0 becomes 1.
    return std::max(1, std::min(requested, 2 * n));
}

BatchConfiguration BatchConfiguration::defaultConfiguration() {
    std::filesystem::path base;
    // downloadsDirectory gives nothing only when HOME is unset or empty; then the temporary folder
    // is used, and "/tmp" if even that fails.
    if (auto downloads = downloadsDirectory()) {
        base = *downloads;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    // Subfolders on, overwriting off, one task per processor, sources kept, notification on.
    return BatchConfiguration(base / "BatchOutput", true, "{name}_{index:02}", false, activeProcessorCount(), false,
                              true, {});
}

// MARK: ProcessingJob

ProcessingJob::ProcessingJob(Uuid id, std::string presetID, std::string presetName, std::vector<BatchItem> items,
                             BatchConfiguration configuration)
    : id(id),
      presetID(std::move(presetID)),
      presetName(std::move(presetName)),
      items(std::move(items)),
      configuration(std::move(configuration)),
      startedAt(std::chrono::system_clock::now()) {}

std::size_t ProcessingJob::completedItemsCount() const {
    // Skipped and cancelled items are counted by neither this nor failedItemsCount.
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const BatchItem& item) {
        return item.status == ProcessingStatus::completed;
    }));
}

std::size_t ProcessingJob::failedItemsCount() const {
    return static_cast<std::size_t>(std::count_if(
        items.begin(), items.end(), [](const BatchItem& item) { return item.status == ProcessingStatus::failed; }));
}

double ProcessingJob::overallProgress() const {
    // An empty job reports 0 rather than dividing by zero; each item weighs the same whatever its
    // size.
    if (items.empty()) return 0;
    double sum = 0;
    for (const auto& item : items) sum += item.progress;
    return sum / static_cast<double>(items.size());
}

// MARK: ItemSources

namespace {

// A folder with every link resolved, as far as it exists; as spelled when it cannot be resolved.
std::string resolvedFolder(const std::string& folder) {
    std::error_code ec;
    // An empty folder string stands for the current directory; if it cannot be made absolute it is
    // returned as spelled.
    const std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
    if (ec) return folder;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    // When resolving links fails, the absolute path is only cleaned lexically.
    return (ec ? absolute.lexically_normal() : resolved).string();
}

}  // namespace

ItemSources::ItemSources(const std::vector<BatchItem>& items) {
    files_.reserve(items.size());
    for (const BatchItem& item : items) {
        // The key is the lexically normal parent, the same key identity() looks up, so each
        // distinct folder is resolved once here.
        const std::string folder = item.sourceURL.lexically_normal().parent_path().string();
        if (!folders_.count(folder)) folders_.emplace(folder, resolvedFolder(folder));
        files_.insert(identity(item.sourceURL));
    }
}

std::string ItemSources::identity(const std::filesystem::path& file) const {
    const std::filesystem::path normal = file.lexically_normal();
    const std::string folder = normal.parent_path().string();
    std::string resolved;
    // folders_ is written only in the constructor, so it is read without the lock; folders met
    // later are resolved once and kept in otherFolders_ under mutex_.
    if (const auto it = folders_.find(folder); it != folders_.end()) {
        resolved = it->second;
    } else {
        std::lock_guard lock(mutex_);
        auto other = otherFolders_.find(folder);
        if (other == otherFolders_.end()) other = otherFolders_.emplace(folder, resolvedFolder(folder)).first;
        resolved = other->second;
    }
    // Only the folder is resolved: a file that is itself a link keeps its own name in the
    // identity.
    return (std::filesystem::path(resolved) / normal.filename()).string();
}

bool ItemSources::holds(const std::filesystem::path& file) const {
    // An empty set answers false without resolving anything.
    return !files_.empty() && files_.count(identity(file)) > 0;
}

// MARK: ExecutionReport

double ExecutionReport::throughputMegabytesPerSec() const {
    // Bytes are divided by 1,048,576, so 10,485,760 bytes over 4 seconds gives 2.5; a zero or
    // negative duration gives 0.
    if (durationSeconds > 0) return static_cast<double>(bytesProcessed) / 1048576.0 / durationSeconds;
    return 0;
}

// MARK: BatchPreset

bool BatchPreset::canProcess(const BatchItem& item) const {
    // The extension is lowered again, so an item built with a mixed-case extension is compared in
    // lower case.
    return supportedExtensions().count(lowerAscii(item.fileExtension)) > 0;
}

// By default a preset names none of the files in its output folder as its own.
bool BatchPreset::isOwnDeliverable(const std::filesystem::path&) const { return false; }

}  // namespace lw
