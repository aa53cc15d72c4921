/*
 * Stores user defaults through the SettingsStore interface: QtSettingsStore writes each value
 * through QSettings at once and, when the write fails, probes the settings file and its folder to
 * put the reason into words. MemorySettingsStore keeps values in a map and counts writes for
 * tests.
 */
#include "ui/SettingsStore.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/FileSafety.h"

namespace lw::ui {

namespace {

namespace fs = std::filesystem;

QString lastErrorOf(const fs::path& path) {
    // Reads errno, so it must be called directly after the failing system call, before anything
    // else can overwrite it.
    const std::error_code code(errno, std::generic_category());
    return QString::fromStdString(path.string() + ": " + writeFailureReason(path, code));
}

// Why QSettings could not write this file, in words.
QString writeFailureOf(const QString& fileName) {
    const fs::path file = fileName.toStdString();
    struct stat st {};
    // Checks in order: the path is not a regular file, it cannot be opened read-write, or stat
    // fails for a reason other than absence; each names the path that failed.
    if (::stat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fileName + " is " + QString::fromStdString(kindOfFile(st.st_mode));
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return lastErrorOf(file);
        ::close(fd);
    } else if (errno != ENOENT) {
        return lastErrorOf(file);
    }
    // The file is written under a temporary name in its folder and renamed into place.
    const fs::path folder = file.parent_path();
    // A missing file or a writable existing one leaves the folder, which needs write access for
    // the temporary file; a writable folder ends in the generic message.
    if (::access(folder.c_str(), W_OK) != 0) return lastErrorOf(folder);
    return fileName + " could not be written";
}

class QtSettingsStore : public SettingsStore {
public:
    QtSettingsStore() : settings_(QSettings::NativeFormat, QSettings::UserScope, "tallymill", "eavesmark") {}

    std::optional<QVariant> value(const QString& key) const override {
        if (!settings_.contains(key)) return std::nullopt;
        return settings_.value(key);
    }
    void setValue(const QString& key, const QVariant& value) override {
        settings_.setValue(key, value);
        // sync() forces the write now, so status() reports this write and failure_ is cleared
        // again after a successful one.
        settings_.sync();
        failure_ = settings_.status() == QSettings::NoError ? QString() : writeFailureOf(settings_.fileName());
    }
    QString writeFailure() const override { return failure_; }

private:
    mutable QSettings settings_;
    QString failure_;
};

}  // namespace

std::shared_ptr<SettingsStore> SettingsStore::standard() { return std::make_shared<QtSettingsStore>(); }

std::optional<QVariant> MemorySettingsStore::value(const QString& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void MemorySettingsStore::setValue(const QString& key, const QVariant& value) {
    // insert replaces an existing key, and every call counts as a write, even one that stores an
    // unchanged value.
    values_.insert(key, value);
    ++writes_;
}

}  // namespace lw::ui
