// photo-bench [--work DIR] [--runs N] [--batch N] [--jobs N] [--only road|fusion|batch] [--size WxH] [--keep 1]
//             [--shoot N[,N...]] [--batch-bench PATH]
//
// Times the photo road and exposure fusion on 24-megapixel photos made here (and on real
// photos a Debian package ships, when found), against the peer tools on the same input:
//   - the full road per photo (straighten, watermark, print and web sets, GPS removal) against
//     ImageMagick and libvips doing the plain conversion (auto-orient, print JPEG at quality 92,
//     web JPEG resized to 2048 at quality 85, strip);
//   - fusion of a 3-shot bracket against enfuse with its default weights;
//   - the same for camera RAW: the road on a DNG made here against dcraw_emu's development of it
//     (-W, 16-bit TIFF), and fusion of a DNG bracket (alone, and as a job through batch-bench)
//     against enfuse on those developments;
//   - a batch of photos through batch-bench at 8 concurrent items;
//   - with --shoot, shoots of N small photos of one file size (what uncompressed RAWs of one
//     camera are), planned and run with bracket fusion through batch-bench, against the same
//     photos each of its own size: the bracket lookup's cost grows with the shoot, not its square.
// Every measured run is a child process, so wall time and peak memory (ru_maxrss) are taken the
// same way for us and for the peers. Prints figures and ratios; asserts nothing.
// The work folder is a fresh one of ours, or --work DIR when that is new or empty (else exit 2);
// only what the bench wrote is removed afterwards (unless --keep 1).
#include <exiv2/exiv2.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/JobModel.h"
#include "image/CoreImagePipeline.h"
#include "image/ExposureFusion.h"
#include "presets/GablewisePreset.h"
#include "../../tests/image/DngFixture.h"
#include "CommandLine.h"
#include "MachineLoad.h"
#include "WorkFolder.h"

namespace fs = std::filesystem;
using namespace lw;

namespace {

// Result of one child run: seconds is wall time, peakMB is peak resident memory in MB, and status
// is the exit code, with 128 meaning the child did not exit normally.
struct Measure {
    double seconds = 0;
    double peakMB = 0;
    int status = 0;
};

// Runs argv as a child; wall time and the child's peak resident memory.
Measure runChild(const std::vector<std::string>& argv, bool quiet = true) {
    // execvp needs a null-terminated array of mutable char pointers. The strings stay owned by
    // argv, which outlives the child's exec.
    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    // Buffered output is flushed before fork so the child does not print a second copy of text
    // still waiting in this process's buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // The clock starts before fork, so the figure includes process start-up, exactly as it does
    // for the peer tools.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            // A quiet child writes nothing, so the printed table holds only this tool's rows.
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        execvp(cargs[0], cargs.data());
        // This line is reached only when exec fails. The status 127 then shows in the row as
        // FAILED. _exit skips this process's atexit handlers and stdio flushing in the copy.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the resource usage of this one child alone, so each measurement is separate
    // even though many children run over the tool's life.
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB. For example, 2097152 kB
    // reads as 2048 MB.
    m.peakMB = usage.ru_maxrss / 1024.0;
    // A child killed by a signal has no exit code, so it is recorded as 128. printRow then marks
    // it FAILED like any other non-zero status.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return m;
}

// Best wall time of `runs` runs (peak memory of the worst run).
// The best of `runs` runs of argv (the shortest time, the largest peak); `fresh`, when given, is
// removed before each run, so that each writes its outputs anew.
Measure best(const std::vector<std::string>& argv, int runs, const fs::path& fresh = {}) {
    Measure result;
    // This starts far above any real time, so the first run always replaces it. The argument
    // checks keep runs at 1 or more.
    result.seconds = 1e30;
    for (int i = 0; i < runs; ++i) {
        if (!fresh.empty()) fs::remove_all(fresh);
        const Measure m = runChild(argv);
        result.seconds = std::min(result.seconds, m.seconds);
        result.peakMB = std::max(result.peakMB, m.peakMB);
        // The largest status is kept, so a single failing run marks the whole row as failed.
        result.status = std::max(result.status, m.status);
    }
    return result;
}

// Used for two tools run one after the other. Their times add, but their memory peaks never
// overlap, so the larger peak stands for the pair.
Measure sum(const Measure& a, const Measure& b) {
    return {a.seconds + b.seconds, std::max(a.peakMB, b.peakMB), std::max(a.status, b.status)};
}

// The shell's command -v exits 0 only when the tool is found on PATH. Its output is discarded.
bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

// A facade-like 24 MP scene: noise for texture, vertical edges rolled by about 1.5 degrees.
vips::VImage makeScene(int w, int h, double gain) {
    // xyz gives an image whose two bands hold each pixel's x and y, so the lines below build the
    // scene with arithmetic on pixel coordinates.
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage x = xy[0], y = xy[1];
    // These are dark vertical bars 40 px wide repeating every 373 px, the edges the road
    // straightens. For example, x 0 to 39 is 60 and x 40 to 372 is 170.
    vips::VImage bars = ((x % 373) < 40).ifthenelse(60, 170);
    // The top third is a flat bright sky at 230.
    vips::VImage sky = (y < h / 3).ifthenelse(230, bars);
    vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 18.0));
    // gaussnoise is centred on libvips' default mean of 128, so subtracting 128 leaves zero-mean
    // texture. y / h * 30 adds a gradient from 0 at the top to 30 at the bottom.
    vips::VImage grey = sky + noise - 128 + y / h * 30;
    // The bands are scaled into a warm tint. gain brightens or darkens the whole scene for the
    // bracket shots.
    vips::VImage rgb = (grey * std::vector<double>{1.0, 0.95, 0.85}) * gain;
    // similarity rotates by 1.5 degrees and enlarges the canvas. The crop brings it back to w x h
    // from the top-left corner.
    rgb = rgb.similarity(vips::VImage::option()->set("angle", 1.5))
              .crop(0, 0, w, h)
              .embed(0, 0, w, h, vips::VImage::option()->set("extend", VIPS_EXTEND_MIRROR));
    // Values are clamped to 0 to 255 before the cast so that out-of-range sums saturate instead of
    // wrapping. Tagging the result as sRGB makes the savers treat it as a colour photo.
    return (rgb < 0).ifthenelse(0, (rgb > 255).ifthenelse(255, rgb)).cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Writes camera EXIF into an existing file in place. The GPS tags give the road's GPS removal
// something to strip.
void addCameraMetadata(const fs::path& file, const std::string& time, double exposure) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Bench";
    exif["Exif.Image.Model"] = "Synthetic";
    exif["Exif.Photo.DateTimeOriginal"] = time;
    // The exposure is stored as 1 over its rounded reciprocal. For example, 1/125 becomes 1/125,
    // and 1/15 becomes 1/15.
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, static_cast<uint32_t>(std::lround(1 / exposure)));
    exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "47/1 36/1 0/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "W";
    exif["Exif.GPSInfo.GPSLongitude"] = "122/1 19/1 0/1";
    image->writeMetadata();
}

// The scene as a camera RAW (16-bit Bayer DNG) at a linear `exposure`, 1 s after `second`.
void saveDng(const vips::VImage& scene, const fs::path& file, double exposure, int second, double exposureTime) {
    // copy_memory renders the lazy pipeline into one buffer. The scene lambda reads raw pixels
    // from it, and rgb keeps that buffer alive until writeDng returns.
    const vips::VImage rgb = scene.copy_memory();
    const auto* px = static_cast<const unsigned char*>(vips_image_get_data(rgb.get_image()));
    // This is a lookup table for the sRGB-to-linear transfer function, one entry per 8-bit level.
    // For example, level 255 gives 1.0 and level 10 gives about 0.003.
    double linear[256];
    for (int v = 0; v < 256; ++v) {
        const double e = v / 255.0;
        linear[v] = e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
    }
    lw::testing::DngShot shot;
    shot.width = rgb.width();
    shot.height = rgb.height();
    const int w = rgb.width(), bands = rgb.bands();
    shot.scene = [&](int x, int y) -> std::array<double, 3> {
        const unsigned char* p = px + (static_cast<std::size_t>(y) * w + x) * bands;
        // The modulo makes a one-band image read its single band three times.
        return {linear[p[0]], linear[p[1 % bands]], linear[p[2 % bands]]};
    };
    shot.exposure = exposure;
    shot.make = "Bench";
    shot.model = "Synthetic";
    // Only one digit is appended, so second must be 0 to 9. The callers pass 0 to 2, which gives
    // times ending 10:00:00 to 10:00:02.
    shot.time = "2024:05:01 10:00:0" + std::to_string(second);
    shot.exposureTime = exposureTime;
    lw::testing::writeDng(file, shot);
}

void saveJpeg(const vips::VImage& img, const fs::path& file) {
    img.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 92));
}

// A shoot of `count` uncompressed 256 x 256 TIFFs with camera EXIF, each of its own pixels,
// 2 s apart at 1/60, 1/15 and 1/250 s in turn (brackets of three), all one file size; with
// `sizesDiffer`, file i has i + 1 bytes more, so no two share a size. Their folder.
fs::path makeShoot(const fs::path& folder, int count, bool sizesDiffer) {
    fs::create_directories(folder);
    constexpr int side = 256;
    const double exposures[] = {1.0 / 60, 1.0 / 15, 1.0 / 250};
    std::vector<std::uint8_t> pixels(side * side * 3);
    // This is a fixed seed for a xorshift32 generator, so the shoots are the same on every run.
    std::uint32_t state = 2463534242u;
    for (int i = 0; i < count; ++i) {
        // Every file gets fresh pixels from the running generator, so no two photos share content
        // even though they share a size.
        for (auto& p : pixels) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            p = static_cast<std::uint8_t>(state);
        }
        char name[32], time[32];
        std::snprintf(name, sizeof name, "RAW_%05d.tif", i);
        const int seconds = 2 * i;
        // The time strings have a fixed length, so the metadata adds the same bytes to each file.
        // For example, i = 2000 gives 4000 s, which reads as 11:06:40. The largest count, 100000,
        // still gives a two-digit hour.
        std::snprintf(time, sizeof time, "2024:05:01 %02d:%02d:%02d", 10 + seconds / 3600, seconds / 60 % 60, seconds % 60);
        const fs::path file = folder / name;
        vips::VImage::new_from_memory(pixels.data(), pixels.size(), side, side, 3, VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .tiffsave(file.c_str());
        addCameraMetadata(file, time, exposures[i % 3]);
        // Appending zero bytes after the TIFF changes only the file size. File i grows by i + 1
        // bytes, so file 0 gets 1 extra byte and file 1 gets 2.
        if (sizesDiffer) std::ofstream(file, std::ios::binary | std::ios::app) << std::string(i + 1, '\0');
    }
    return folder;
}

// ---- child modes (measured in their own process)

int childRoad(const fs::path& input, const fs::path& out, const fs::path& logo) {
    // Runs the preset in this process as a child. The parent times it like any peer tool.
    GablewisePreset preset;
    preset.watermarkURL = logo;
    BatchConfiguration configuration(out, true, preset.defaultNamingPattern(), false, 1, false, false, {});
    BatchItem item(Uuid::random(), input, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
    ProcessingContext context{Uuid::random(), configuration, 1, 1, {}, {}, {}, {}};
    try {
        const auto written = preset.process(item, context);
        // Success means exactly two outputs, the print set and the web set. Any other count exits
        // 1, so the row shows FAILED.
        return written.size() == 2 ? 0 : 1;
    } catch (const std::exception& e) {
        // The message goes to stderr, which the parent silences for quiet children.
        std::cerr << e.what() << "\n";
        return 1;
    }
}

int childFusion(const std::vector<fs::path>& inputs, const fs::path& out) {
    try {
        // All the inputs are fused in one call. The result is written as 16-bit RGBA sRGB, the
        // file the difference check below reads back.
        const Image fused = ExposureFusion().fuseFiles(inputs);
        CoreImagePipeline::shared().write(fused, out, PixelFormat::RGBA16, ColorSpace::sRGB, 1.0, std::nullopt);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

// This is the canonical path of this executable. The parent runs it again with --child-road or
// --child-fusion to measure its own work in a separate process.
std::string self;

const char* const kUsage =
    "usage: photo-bench [--work DIR] [--runs N] [--batch N] [--jobs N] [--only road|fusion|batch] [--size WxH]\n"
    "                   [--keep 0|1] [--shoot N[,N...]] [--batch-bench PATH]\n"
    "  --work DIR   folder for the photos and results, new or empty (default: a fresh one in the\n"
    "               temporary folder)\n"
    "  --runs N     best of N runs, 1 to 1000 (default 3)\n"
    "  --batch N    photos in the batch part, 0 to 100000; 0 leaves it out (default 64)\n"
    "  --jobs N     concurrent items of the batch part, 1 to 4096; more than twice the processors is\n"
    "               lowered to that, with a line saying so (default 8)\n"
    "  --only PART  road, fusion or batch alone (default: all three)\n"
    "  --size WxH   size of the made photos (default 6000x4000; a side under 64 counts as 64)\n"
    "  --keep 0|1   1 keeps the work folder afterwards (default 0)\n"
    "  --shoot N[,N...]  with the batch part, also plan and run shoots of N photos of one file size\n"
    "               with bracket fusion, against the same photos of sizes that differ; N from 3 to\n"
    "               100000 (default: none)\n"
    "  --batch-bench PATH  the batch-bench the batch part runs, such as another build's (default: the\n"
    "               one beside this tool)\n";

// These are the options that take a value. main reads arguments in pairs, option then value.
bool isOption(const std::string& a) {
    for (const char* o : {"--work", "--runs", "--batch", "--jobs", "--only", "--keep", "--size", "--shoot", "--batch-bench"})
        if (a == o) return true;
    return false;
}

void printRow(const std::string& name, const Measure& m) {
    // The name is padded to 44 columns so that the figures line up. FAILED appears when any run's
    // status was non-zero.
    std::printf("  %-44s %8.2f s  %8.0f MB%s\n", name.c_str(), m.seconds, m.peakMB, m.status ? "  (FAILED)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // libvips must be started before either child mode, because both decode and write images.
    if (VIPS_INIT(argv[0])) return 1;
    self = fs::canonical("/proc/self/exe").string();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The child modes are chosen only by an exact first argument and argument count. Any other use
    // falls through to the normal option parsing.
    if (!args.empty() && args[0] == "--child-road" && args.size() == 4) return childRoad(args[1], args[2], args[3]);
    if (!args.empty() && args[0] == "--child-fusion" && args.size() >= 3) {
        // Every argument between the mode and the last one is an input, and the last is the
        // output. A size of at least 3 guarantees at least one input.
        std::vector<fs::path> inputs(args.begin() + 1, args.end() - 1);
        return childFusion(inputs, args.back());
    }

    fs::path work;  // a fresh folder of our own unless --work names one
    int W = 6000, H = 4000;
    bool keep = false;
    int runs = 3, batch = 64, jobs = 8;
    std::string only;
    std::vector<int> shoots;
    // The batch part may run another build's batch-bench; the RAW rows measure this build's.
    const fs::path ownBatchTool = fs::path(self).parent_path() / "batch-bench";
    fs::path batchTool = ownBatchTool;
    // Arguments are read in pairs. A later occurrence of an option overrides an earlier one.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (bench::isHelp(args[i])) return bench::printHelp(kUsage);
        const std::string& option = args[i];
        if (!isOption(option)) return bench::refuse("photo-bench", "unknown option '" + option + "'", kUsage);
        if (i + 1 >= args.size()) return bench::refuse("photo-bench", option + " needs a value", kUsage);
        const std::string& value = args[i + 1];
        // The field is set only when the value parses within lo to hi. Otherwise the field keeps
        // its default and the caller refuses.
        const auto whole = [&](int& field, long long lo, long long hi) {
            const auto n = bench::wholeNumber(value, lo, hi);
            if (n) field = static_cast<int>(*n);
            return n.has_value();
        };
        const auto bad = [&](const std::string& allowed) {
            return bench::refuse("photo-bench", option + " takes " + allowed + ", not '" + value + "'", kUsage);
        };
        if (args[i] == "--work") work = args[i + 1];
        else if (option == "--runs" && !whole(runs, 1, 1000)) return bad("a whole number from 1 to 1000");
        else if (option == "--batch" && !whole(batch, 0, 100000)) return bad("a whole number from 0 to 100000");
        else if (option == "--jobs" && !whole(jobs, 1, 4096)) return bad("a whole number from 1 to 4096");
        else if (option == "--only") {
            if (value != "road" && value != "fusion" && value != "batch") return bad("road, fusion or batch");
            only = value;
        } else if (option == "--keep") {
            if (value != "0" && value != "1") return bad("0 or 1");
            keep = value == "1";
        } else if (option == "--shoot") {
            // The list is cleared first, so a repeated --shoot replaces the earlier list instead
            // of adding to it.
            shoots.clear();
            // The loop runs while from is at most the length. This means a trailing comma yields
            // an empty last piece, which is refused. For example, with "1500,2000", the first
            // piece ends at the comma at 4, from becomes 5, the next find falls back to 9, and
            // from becomes 10, which ends the loop.
            for (std::size_t from = 0; from <= value.size();) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                const auto n = bench::wholeNumber(value.substr(from, comma - from), 3, 100000);
                if (!n) return bad("whole numbers from 3 to 100000 joined by commas, such as 1500,2000");
                shoots.push_back(static_cast<int>(*n));
                from = comma + 1;
            }
        } else if (option == "--batch-bench") {
            std::error_code ec;
            // The path is accepted only if it is a regular file this process may execute. It is
            // made absolute so children can find it whatever the working directory.
            if (!fs::is_regular_file(value, ec) || ::access(value.c_str(), X_OK) != 0)
                return bad("the path of a batch-bench program");
            batchTool = fs::absolute(value);
        } else if (option == "--size") {
            const auto x = value.find('x');
            const auto w = bench::wholeNumber(value.substr(0, x), 1, 65535);
            // With no x, the height stays empty and the value is refused. For example, "6000x"
            // gives an empty height piece.
            const auto h = x == std::string::npos ? std::nullopt : bench::wholeNumber(value.substr(x + 1), 1, 65535);
            if (!w || !h) return bad("a width and a height in pixels joined by x, such as 6000x4000");
            W = static_cast<int>(*w);
            H = static_cast<int>(*h);
        }
    }
    // An over-large --jobs is not refused. It is lowered to what the batch configuration allows,
    // and a note goes to stderr.
    if (BatchConfiguration::clampConcurrency(jobs) != jobs) {
        std::fprintf(stderr, "photo-bench: --jobs %d is lowered to %d, twice this machine's processors\n", jobs,
                     BatchConfiguration::clampConcurrency(jobs));
        jobs = BatchConfiguration::clampConcurrency(jobs);
    }
    // Sides under 64 are raised to 64 after parsing, so even --size 1x1 makes 64 x 64 photos.
    W = std::max(W, 64);
    H = std::max(H, 64);
    std::string refusal;
    const bench::WorkFolder workFolder = work.empty() ? bench::WorkFolder::fresh("lw-photo-bench")
                                                      : bench::WorkFolder::named(work, refusal);
    // A non-empty refusal means the named folder was not new or empty. The tool exits 2 before it
    // writes anything.
    if (!refusal.empty()) {
        std::cerr << "photo-bench: --work " << refusal << "\n";
        return 2;
    }
    work = workFolder.path();

    bench::printMachineLoad("photo-bench");
    std::printf("photo-bench: %.0f MP (%d x %d) photos in %s, best of %d runs\n", W * double(H) / 1e6, W, H, work.c_str(), runs);
    const fs::path photo = work / "facade.jpg";
    // The made photo carries the EXIF that the road reads and strips, including the GPS tags.
    saveJpeg(makeScene(W, H, 1.0), photo);
    addCameraMetadata(photo, "2024:05:01 10:00:00", 1.0 / 125);
    const fs::path logo = work / "logo.png";
    {
        // The logo is 600 x 200 of light grey, 240 in each band.
        vips::VImage rgb = vips::VImage::black(600, 200, vips::VImage::option()->set("bands", 3)) + 240;
        // The alpha channel is opaque on 70 of every 100 columns, so the watermark has hard
        // transparent gaps.
        vips::VImage a = (vips::VImage::xyz(600, 200)[0] % 100 < 70).ifthenelse(255, 0);
        rgb.bandjoin(a).cast(VIPS_FORMAT_UCHAR).pngsave(logo.c_str());
    }

    std::vector<fs::path> photos{photo};
    // Real photos are taken from system folders when those exist. A missing folder sets ec, so its
    // loop never runs.
    for (const char* dir : {"/usr/share/backgrounds", "/usr/share/wallpapers", "/usr/share/pixmaps"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const auto ext = it->path().extension().string();
            if (ext != ".jpg" && ext != ".jpeg" && ext != ".JPG") continue;
            try {
                vips::VImage header = vips::VImage::new_from_file(it->path().c_str());
                // Only JPEGs of 8 MP or more are listed. Files libvips cannot open are skipped.
                if (static_cast<double>(header.width()) * header.height() >= 8e6) photos.push_back(it->path());
            } catch (const vips::VError&) {
            }
            // Scanning this folder stops once three photos are listed.
            if (photos.size() >= 3) break;
        }
    }

    // ---- full road against the plain conversions
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    for (const fs::path& input : photos) {
        if (!part("road")) break;
        std::printf("\nroad: %s\n", input.filename().c_str());
        const fs::path ours = work / "road";
        // The output folder is cleared once before timing. The later runs write over the earlier
        // outputs.
        fs::remove_all(ours);
        const Measure road = best({self, "--child-road", input.string(), ours.string(), logo.string()}, runs);
        printRow("ours: full road (straighten, logo, print, web)", road);
        Measure magick{}, vipsPlain{};
        bool haveMagick = have("convert"), haveVips = have("vips") && have("vipsthumbnail");
        if (haveMagick) {
            // The clone writes the print JPEG and is then dropped, and the web copy is resized to
            // fit within 2048 x 2048. The source is decoded only once.
            magick = best({"convert", input.string(), "-auto-orient", "-strip", "(", "+clone", "-quality", "92",
                           "-write", (work / "im_print.jpg").string(), "+delete", ")", "-resize", "2048x2048",
                           "-quality", "85", (work / "im_web.jpg").string()},
                          runs);
            printRow("ImageMagick: plain conversion", magick);
        }
        if (haveVips) {
            const Measure print = best({"vips", "autorot", input.string(), (work / "vips_print.jpg[Q=92,strip]").string()}, runs);
            const Measure web = best({"vipsthumbnail", input.string(), "-s", "2048", "-o",
                                      (work / "vips_web.jpg[Q=85,strip]").string()},
                                     runs);
            // libvips needs two commands for the two sets, so their times are added to form one
            // plain-conversion figure.
            vipsPlain = sum(print, web);
            printRow("libvips: plain conversion (autorot + thumbnail)", vipsPlain);
        }
        // The ratio divides by vipsPlain.seconds, which is set only when libvips was found. That
        // is why this line has the same condition as the block above.
        if (haveVips) std::printf("  ratio ours / libvips plain      : %.2fx (goal <= 1.3x)%s\n", road.seconds / vipsPlain.seconds,
                                 bench::busyNote());
        if (haveMagick) std::printf("  ratio ImageMagick / ours        : %.2fx faster (goal >= 3x)%s\n", magick.seconds / road.seconds,
                                   bench::busyNote());
    }

    // ---- camera RAW through the road against libraw's own development of it
    const bool haveDcraw = have("dcraw_emu");
    // A development goes into the work folder and not beside the DNG, so it never lands in the RAW
    // photo or bracket folders.
    const auto developed = [&](const fs::path& dng) { return work / (dng.stem().string() + "_dcraw.tiff"); };
    const auto dcrawArgs = [&](const fs::path& dng) {
        // The dcraw_emu flags here are -w camera white balance, -W no auto-brightening, -6 16-bit,
        // -T TIFF, and -Z the output file.
        return std::vector<std::string>{"dcraw_emu", "-w", "-W", "-6", "-T", "-Z", developed(dng).string(), dng.string()};
    };
    // The RAW photos have folders of their own: no other shot is part of their brackets.
    const fs::path rawPhotoFolder = work / "raw_photo", rawBracketFolder = work / "raw_bracket";
    if (part("road")) {
        fs::create_directories(rawPhotoFolder);
        const fs::path dng = rawPhotoFolder / "facade.dng";
        // A linear exposure of 0.5 and 1/125 s is used for the single RAW photo.
        saveDng(makeScene(W, H, 1.0), dng, 0.5, 0, 1.0 / 125);
        std::printf("\nroad: %s (camera RAW)\n", dng.filename().c_str());
        const fs::path ours = work / "road";
        fs::remove_all(ours);
        const Measure road = best({self, "--child-road", dng.string(), ours.string(), logo.string()}, runs);
        printRow("ours: full road (straighten, logo, print, web)", road);
        // The development with the two sets alone, through batch-bench.
        const fs::path setsOut = work / "raw_sets";
        // setsOut is passed as fresh, so it is removed before each run and every run writes its
        // outputs from scratch.
        const Measure sets = best({ownBatchTool.string(), "photo", "straighten=false", "--out", setsOut.string(), dng.string()},
                                  runs, setsOut);
        printRow("ours: print and web sets only, via batch-bench", sets);
        if (haveDcraw) {
            const Measure plain = best(dcrawArgs(dng), runs);
            printRow("dcraw_emu -W: development to 16-bit TIFF", plain);
            std::printf("  peak memory ours / dcraw_emu    : %.2f full road, %.2f sets only (goal <= 1.5)%s\n",
                        road.peakMB / plain.peakMB, sets.peakMB / plain.peakMB, bench::busyNote());
        }
    }

    // ---- fusion against enfuse
    if (part("fusion")) {
        std::printf("\nfusion: 3-shot bracket of %d x %d\n", W, H);
        std::vector<std::string> shots;
        // The gains make a dark shot, a normal shot and a bright shot.
        const double gains[] = {0.45, 1.0, 1.8};
        for (int k = 0; k < 3; ++k) {
            const fs::path p = work / ("bracket_" + std::to_string(k) + ".jpg");
            vips::VImage scene = makeScene(W, H, gains[k]);
            // The bright shot is moved 3 px right and 2 px up, with edge pixels copied in. This
            // gives the alignment step a real offset to find.
            if (k == 2) scene = scene.embed(3, -2, W, H, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
            saveJpeg(scene, p);
            shots.push_back(p.string());
        }
        std::vector<std::string> oursArgs{self, "--child-fusion"};
        oursArgs.insert(oursArgs.end(), shots.begin(), shots.end());
        oursArgs.push_back((work / "fused.tif").string());
        const Measure ours = best(oursArgs, runs);
        printRow("ours: align + Mertens fusion, 16-bit TIFF", ours);
        if (have("enfuse")) {
            std::vector<std::string> enfuseArgs{"enfuse", "-o", (work / "enfused.tif").string()};
            enfuseArgs.insert(enfuseArgs.end(), shots.begin(), shots.end());
            // enfuse is run only once, whatever --runs says.
            const Measure enfuse = best(enfuseArgs, 1);
            printRow("enfuse (default weights)", enfuse);
            std::printf("  ratio enfuse / ours             : %.2fx faster (goal >= 3x)%s\n", enfuse.seconds / ours.seconds,
                        bench::busyNote());
            try {
                // Distance from enfuse's result in 8-bit terms (ours is 16-bit, enfuse's 8-bit).
                vips::VImage a = vips::VImage::new_from_file((work / "fused.tif").c_str()).cast(VIPS_FORMAT_DOUBLE) / 257.0;
                vips::VImage b = vips::VImage::new_from_file((work / "enfused.tif").c_str());
                // Only the first three bands of enfuse's output are kept. A 16-bit enfuse output
                // is scaled the same way as ours.
                if (b.bands() > 3) b = b.extract_band(0, vips::VImage::option()->set("n", 3));
                if (b.format() == VIPS_FORMAT_USHORT) b = b.cast(VIPS_FORMAT_DOUBLE) / 257.0;
                std::printf("  mean abs difference from enfuse : %.3f (8-bit levels)\n", (a - b).abs().avg());
            } catch (const vips::VError& e) {
                std::printf("  mean abs difference from enfuse : unavailable (%s)\n", e.what());
            }
            std::printf("  peak memory ours / enfuse       : %.2f (goal <= 1)%s\n", ours.peakMB / enfuse.peakMB, bench::busyNote());
        }
    }

    // ---- a RAW bracket against enfuse on libraw's developments of it
    if (part("fusion")) {
        std::printf("\nfusion: 3-shot camera RAW bracket of %d x %d\n", W, H);
        std::vector<std::string> shots, developments;
        // The exposures step by a factor of 4, two stops apart, and are paired with times 1/500,
        // 1/125 and 1/30.
        const double exposures[] = {0.125, 0.5, 2.0};
        const double times[] = {1.0 / 500, 1.0 / 125, 1.0 / 30};
        const vips::VImage scene = makeScene(W, H, 1.0);
        fs::create_directories(rawBracketFolder);
        for (int k = 0; k < 3; ++k) {
            const fs::path p = rawBracketFolder / ("bracket_" + std::to_string(k) + ".dng");
            saveDng(scene, p, exposures[k], k, times[k]);
            shots.push_back(p.string());
            developments.push_back(developed(p).string());
        }
        std::vector<std::string> oursArgs{self, "--child-fusion"};
        oursArgs.insert(oursArgs.end(), shots.begin(), shots.end());
        oursArgs.push_back((work / "raw_fused.tif").string());
        const Measure ours = best(oursArgs, runs);
        printRow("ours: develop + align + Mertens fusion, 16-bit TIFF", ours);
        // Its three photos as one job (the items side by side, as the application runs them).
        const fs::path jobOut = work / "raw_bracket_out";
        std::vector<std::string> jobArgs{ownBatchTool.string(), "photo", "brackets=true", "watermark=" + logo.string(),
                                         "--out", jobOut.string()};
        jobArgs.insert(jobArgs.end(), shots.begin(), shots.end());
        // jobOut is removed before each run.
        const Measure road = best(jobArgs, runs, jobOut);
        printRow("ours: the bracket as a job (fused, print, web)", road);
        bool developedAll = haveDcraw && have("enfuse");
        // Once a development fails, or a tool is missing, the remaining developments are skipped
        // and enfuse is not run.
        for (const std::string& shot : shots)
            if (developedAll) developedAll = runChild(dcrawArgs(shot)).status == 0;
        if (developedAll) {
            std::vector<std::string> enfuseArgs{"enfuse", "-o", (work / "raw_enfused.tif").string()};
            enfuseArgs.insert(enfuseArgs.end(), developments.begin(), developments.end());
            const Measure enfuse = best(enfuseArgs, 1);
            printRow("enfuse on dcraw_emu -W developments", enfuse);
            std::printf("  peak memory ours / enfuse       : %.2f fusion, %.2f job (goal <= 1.2)%s\n",
                        ours.peakMB / enfuse.peakMB, road.peakMB / enfuse.peakMB, bench::busyNote());
        }
    }

    // ---- shoots of one file size through the queue, planned and run
    for (const int count : shoots) {
        if (!part("batch")) break;
        const fs::path same = makeShoot(work / ("shoot_" + std::to_string(count)), count, false);
        const fs::path apart = makeShoot(work / ("shoot_" + std::to_string(count) + "_sizes"), count, true);
        std::error_code ec;
        // The first file's size is the reference. If it cannot be read, oneSize starts false and
        // the heading says NOT all of one size.
        const auto size = fs::file_size(same / "RAW_00000.tif", ec);
        bool oneSize = !ec;
        for (const auto& entry : fs::directory_iterator(same)) oneSize = oneSize && entry.file_size() == size;
        std::printf("\nshoot: %d photos of 256 x 256 (uncompressed TIFF, EXIF, %s), brackets=true, through %s\n", count,
                    oneSize ? "all of one file size" : "NOT all of one size", batchTool.c_str());
        const fs::path out = work / "shoot_out";
        // One timed pass of batch-bench over a folder, with plan adding --plan. The output folder
        // is removed before each run and again afterwards, so the four passes do not see each
        // other's results.
        const auto timed = [&](const fs::path& folder, bool plan) {
            std::vector<std::string> argv{batchTool.string(), "photo", "brackets=true"};
            if (plan) argv.push_back("--plan");
            argv.insert(argv.end(), {"--jobs", std::to_string(jobs), "--out", out.string(), folder.string()});
            const Measure result = best(argv, runs, out);
            fs::remove_all(out);
            return result;
        };
        const Measure planSame = timed(same, true), planApart = timed(apart, true);
        const Measure runSame = timed(same, false), runApart = timed(apart, false);
        printRow("plan, all of one size", planSame);
        printRow("plan, sizes differ", planApart);
        printRow("run at " + std::to_string(jobs) + " concurrent items, all of one size", runSame);
        printRow("run at " + std::to_string(jobs) + " concurrent items, sizes differ", runApart);
        // A ratio near 1 means that photos all of one file size cost no more to plan or run than
        // photos of distinct sizes.
        std::printf("  one size / sizes differ          : plan %.2fx, run %.2fx (goal about 1)%s\n",
                    planSame.seconds / planApart.seconds, runSame.seconds / runApart.seconds, bench::busyNote());
        if (!keep) {
            fs::remove_all(same);
            fs::remove_all(apart);
        }
    }

    // ---- a batch through the queue
    if (batch > 0 && part("batch")) {
        const fs::path folder = work / "batch";
        fs::create_directories(folder);
        for (int i = 0; i < batch; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
            // Hard links make the batch cost no extra disk space, and every item has the same
            // content as the made photo.
            fs::create_hard_link(photo, folder / name);
        }
        // The batch is timed with a single run, not the best of --runs.
        const Measure m = runChild({batchTool.string(), "photo", "watermark=" + logo.string(), "--jobs",
                                    std::to_string(jobs), "--out", (work / "batch_out").string(), folder.string()});
        std::printf("\nbatch: %d photos at %d concurrent items through batch-bench\n", batch, jobs);
        printRow("ours: batch", m);
        // batch is above 0 inside this block, so the per-photo division is defined.
        std::printf("  per photo                       : %.2f s; peak memory %.0f MB (goal < 3072 MB)%s\n",
                    m.seconds / batch, m.peakMB, bench::busyNote());
    }
    // Only the files the bench wrote are removed, as the work folder records them. Shoot folders
    // were already removed inside their own loop.
    if (!keep) workFolder.removeOwn();
    return 0;
}
