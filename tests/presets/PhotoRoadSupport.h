#pragma once
// An item and a context for driving the photo road directly, as the queue would.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/JobModel.h"
#include "platform/Uuid.h"

namespace lw::testing {

inline BatchItem photoItem(const std::filesystem::path& source) {
    return BatchItem(Uuid::random(), source, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
}

// Item `index` of `total`, writing into `out`, its log lines collected in `lines`.
inline ProcessingContext photoContext(const std::filesystem::path& out, int index, int total, std::mutex& mutex,
                                      std::vector<std::string>& lines) {
    BatchConfiguration configuration(out, true, "{address}_{index:02}_{size}", false, 1, false, false, {});
    ProcessingContext c{Uuid::random(), configuration, index, total, {}, {}, {}, {}};
    c.log = [&mutex, &lines](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    return c;
}

}  // namespace lw::testing
