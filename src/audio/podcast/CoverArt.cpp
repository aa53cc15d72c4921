#include "audio/podcast/CoverArt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <vips/vips8>

#include "image/VipsLog.h"

namespace fs = std::filesystem;

namespace lw::CoverArt {

namespace {

bool startVips() {
    static const bool ready = [] {
        if (VIPS_INIT("lotwright") != 0) return false;
        routeVipsLog();
        return true;
    }();
    return ready;
}

// FFmpeg refuses pictures whose padded area does not fit its frame buffers (av_image_check_size,
// which would log the refusal itself).
bool ffmpegTakesSize(int width, int height) {
    return width > 0 && height > 0 &&
           static_cast<std::int64_t>(width + 128) * static_cast<std::int64_t>(height + 128) < INT_MAX / 8;
}

// The picture opened for one sequential read that fails on the first decoding error. Built outside
// libvips' operation cache, which keys a load by file name: a file replaced under the same name is
// read again. Throws vips::VError.
vips::VImage openUncached(const fs::path& cover) {
    const char* loader = vips_foreign_find_load(cover.c_str());
    if (!loader) throw vips::VError();
    VipsOperation* operation = vips_operation_new(loader);
    if (!operation) throw vips::VError();
    g_object_set(operation, "filename", cover.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                 nullptr);
    VipsImage* out = nullptr;
    if (vips_object_build(VIPS_OBJECT(operation)) == 0) g_object_get(operation, "out", &out, nullptr);
    vips_object_unref_outputs(VIPS_OBJECT(operation));
    g_object_unref(operation);
    if (!out) throw vips::VError();
    return vips::VImage(out);  // takes the reference g_object_get gave
}

// Every pixel decoded, strip after strip in the calling thread: through libvips' worker threads
// (avg(), a copy to memory) a decoding error is lost in some runs and not in others.
bool decodes(const vips::VImage& image) {
    constexpr int kStripRows = 16;
    VipsRegion* region = vips_region_new(image.get_image());
    if (!region) return false;
    bool decoded = true;
    for (int top = 0; decoded && top < image.height(); top += kStripRows) {
        VipsRect strip{0, top, image.width(), std::min(kStripRows, image.height() - top)};
        decoded = vips_region_prepare(region, &strip) == 0;
    }
    g_object_unref(region);
    if (!decoded) vips_error_clear();
    return decoded;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

Check check(const fs::path& cover, const Uses& uses) {
    Check result;
    if (!uses.rss && !uses.audiogram) return result;
    const std::string name = cover.filename().string();
    const std::string leftOut = "Cover art left out: " + name;

    std::error_code ec;
    if (!fs::exists(cover, ec)) {
        result.problem = "Cover art not found: " + name;
        return result;
    }
    if (fs::is_directory(cover, ec)) {
        result.problem = leftOut + " is a folder, not a picture";
        return result;
    }
    const int descriptor = ::open(cover.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        result.problem = leftOut + " cannot be read (" + std::strerror(errno) + ")";
        return result;
    }
    ::close(descriptor);

    int width = 0, height = 0;
    std::string loader;
    if (!startVips()) {
        result.problem = leftOut + " cannot be read (the picture library did not start)";
        return result;
    }
    // The problem line says what libvips' warnings would.
    ScopedVipsLogSink quiet(nullptr);
    try {
        vips::VImage image = openUncached(cover);
        width = image.width();
        height = image.height();
        if (vips_image_get_typeof(image.get_image(), "vips-loader") != 0) loader = image.get_string("vips-loader");
        if (double(width) * double(height) > kMaxPixels) {
            result.problem = leftOut + " is too large (" + sizeText(width, height) + "; at most " +
                             std::to_string(static_cast<long long>(kMaxPixels / 1e6)) + " megapixels)";
            return result;
        }
        // A picture cut short or damaged after its header would be drawn partly grey, or refused
        // by FFmpeg when the RSS file is tagged.
        if (!decodes(image)) {
            result.problem = leftOut + " is damaged (it does not decode)";
            return result;
        }
    } catch (const vips::VError&) {
        vips_error_clear();
        result.problem = leftOut + " is not a picture";
        return result;
    }
    result.forAudiogram = uses.audiogram;
    if (!uses.rss) return result;

    // Without an audiogram the RSS file is all the cover was for.
    const std::string leftOutOfRSS =
        (uses.audiogram ? "Cover art left out of the RSS file: " : "Cover art left out: ") + name;
    if (uses.rssAsMP3) {
        const bool pngOrJpeg = loader.rfind("pngload", 0) == 0 || loader.rfind("jpegload", 0) == 0;
        if (!pngOrJpeg)
            result.problem = leftOutOfRSS + " is not a PNG or JPEG picture";
        else if (!ffmpegTakesSize(width, height))
            result.problem = leftOutOfRSS + " is too large (" + sizeText(width, height) + "; at most about " +
                             std::to_string(INT_MAX / 8 / 1000000) + " megapixels)";
        else
            result.forRSS = true;
    } else {
        const std::uintmax_t bytes = fs::file_size(cover, ec);
        if (!ec && bytes > kMaxM4ABytes) {
            char size[64];
            std::snprintf(size, sizeof size, "%.1f MB; at most %ju MB", double(bytes) / (1 << 20), kMaxM4ABytes >> 20);
            result.problem = leftOutOfRSS + " is too large (" + size + ")";
        } else {
            result.forRSS = true;
        }
    }
    return result;
}

}  // namespace lw::CoverArt
