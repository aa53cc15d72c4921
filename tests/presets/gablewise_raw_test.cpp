/*
 * Runs the photo preset on synthetic camera RAW files written by the DNG fixture, damaging one
 * file in several ways and checking the failure text, the photo's log and the process's standard
 * error. Each item goes through process directly with a context from PhotoRoadSupport, whose log
 * callback collects lines under a mutex. CapturedStderr points file descriptor 2 at a file for the
 * length of a run so anything a decoder prints to the terminal is caught. The bracket cases
 * process members in order with one preset, expecting the first member to fuse the others and
 * later members to be skipped.
 */
#include <gtest/gtest.h>

#include <vips/vips8>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "../image/DngFixture.h"
#include "PhotoRoadSupport.h"
#include "presets/GablewisePreset.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using PresetError = GablewisePreset::PresetError;
using testing::DngShot;

// Reads the whole file as bytes; a missing file yields an empty vector.
std::vector<char> slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates before writing so a shorter buffer leaves no old tail behind.
void spit(const fs::path& file, const std::vector<char>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the process writes to its standard error while alive.
class CapturedStderr {
public:
    // Flushes stdio before swapping descriptors so output buffered earlier lands on the real
    // stderr, keeps a duplicate of descriptor 2 for restore, then points 2 at the file and closes
    // the extra descriptor.
    explicit CapturedStderr(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores first, which flushes and releases the file, so the read sees everything written.
    std::string text() {
        restore();
        const auto bytes = slurp(file_);
        return {bytes.begin(), bytes.end()};
    }
    ~CapturedStderr() { restore(); }

private:
    // saved_ of -1 marks descriptor 2 as already back, so text() and the destructor may both call
    // this and only the first does anything.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

class GablewiseRawTest : public ::testing::Test {
protected:
    // Each test gets its own folder named by process id and test name, cleared before and after,
    // so parallel runs and leftovers of a crashed run do not interfere.
    void SetUp() override {
        ASSERT_EQ(VIPS_INIT("gablewise_raw_test"), 0);
        root = fs::temp_directory_path() / ("lw_raw_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "in");
        out = root / "out";
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes a synthetic DNG into the input folder. The scene is a gradient with an 8-pixel
    // checker in blue; x is divided by 96 whatever the width, so an 80-pixel shot shows a shorter
    // stretch of the same gradient.
    fs::path raw(const std::string& name, double exposure = 1.0, const std::string& time = "2024:05:01 10:00:00",
                 double exposureTime = 1.0 / 125, int width = 96) {
        DngShot shot;
        shot.width = width;
        shot.scene = [](int x, int y) -> std::array<double, 3> {
            return {0.05 + 0.4 * x / 96.0, 0.1 + 0.3 * y / 64.0, (x / 8 + y / 8) % 2 ? 0.3 : 0.08};
        };
        shot.exposure = exposure;
        shot.time = time;
        shot.exposureTime = exposureTime;
        const fs::path file = root / "in" / name;
        testing::writeDng(file, shot);
        return file;
    }

    BatchItem item(const fs::path& source) { return testing::photoItem(source); }

    ProcessingContext context(int index = 1, int total = 1) {
        return testing::photoContext(out, index, total, logMutex, logLines);
    }

    fs::path root, out;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// A damaged camera RAW fails with its cause, in the words the other formats use; libraw's own
// words go to the photo's log, never to the terminal, alone or in a bracket.
TEST_F(GablewiseRawTest, ADamagedRawFailsWithItsCauseAndLibrawWritesOnlyToTheLog) {
    // Each case damages one file and expects exactly one failure, from that file and ending in its
    // cause, and nothing at all on stderr. In the bracket case the damaged file is the middle of
    // three and the other two are still fused.
    enum class Damage { cutShort, widerHeader, jpegInside };
    const struct {
        Damage damage;
        bool inBracket;
        const char* cause;
        const char* logged;  // libraw's words in the log, or nothing
    } cases[] = {
        {Damage::cutShort, false, "the file is cut short", "unexpected end of file"},
        {Damage::widerHeader, false, "its header describes a larger image than its data holds", "unexpected end of file"},
        {Damage::jpegInside, false, "it is not a camera RAW file that can be read", nullptr},
        {Damage::cutShort, true, "the file is cut short", "unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cause) + (c.inBracket ? " in a bracket" : ""));
        // Inputs, outputs and log are reset per case because the same file names are reused.
        fs::remove_all(root / "in");
        fs::remove_all(out);
        fs::create_directories(root / "in");
        logLines.clear();
        // The JPEG case needs a RAW extension so the file is routed to the RAW decoder.
        const std::string ext = c.damage == Damage::jpegInside ? ".NEF" : ".dng";
        std::vector<fs::path> shots;
        const int count = c.inBracket ? 3 : 1;
        const double exposures[] = {0.25, 1.0, 4.0};
        const double times[] = {1.0 / 500, 1.0 / 125, 1.0 / 30};
        for (int k = 0; k < count; ++k)
            shots.push_back(raw("B" + std::to_string(k + 1) + ext, exposures[k], "2024:05:01 10:00:0" + std::to_string(k),
                                times[k]));
        // count / 2 picks the only shot when there is one and the middle one of three.
        const fs::path bad = shots[count / 2];
        std::vector<char> bytes = slurp(bad);
        switch (c.damage) {
            case Damage::cutShort:
                bytes.resize(bytes.size() - 100);
                break;
            case Damage::widerHeader: {
                // ImageWidth (tag 256, a LONG) says 200 pixels; the data holds 96.
                const char entry[] = {0, 1, 4, 0, 1, 0, 0, 0, 96, 0};
                // ASSERT stops the case when the pattern is absent, so at[8] is never written
                // through an end iterator.
                const auto at = std::search(bytes.begin(), bytes.end(), entry, entry + sizeof entry);
                ASSERT_NE(at, bytes.end());
                at[8] = static_cast<char>(200);
                break;
            }
            case Damage::jpegInside: {
                vips::VImage::black(96, 64, vips::VImage::option()->set("bands", 3))
                    .jpegsave((root / "j.jpg").c_str());
                bytes = slurp(root / "j.jpg");
                break;
            }
        }
        spit(bad, bytes);

        GablewisePreset preset;
        preset.autoStraightenVerticals = false;
        preset.mergeBrackets = c.inBracket;
        // Created after the files are prepared so only processing is captured; its destructor
        // restores stderr if an ASSERT leaves the loop early.
        CapturedStderr captured(root / "stderr.txt");
        // Every item that fails, with its error: the damaged file alone, whatever the others do.
        std::vector<std::string> failures;
        for (int k = 0; k < count; ++k) {
            try {
                preset.process(item(shots[k]), context(k + 1, count));
            } catch (const BatchSkip&) {
            } catch (const std::exception& e) {
                failures.push_back(shots[k].filename().string() + ": " + e.what());
            }
        }
        EXPECT_EQ(captured.text(), "");
        // The message joins a fixed prefix, the file name and the cause, and only the damaged file
        // may appear.
        EXPECT_EQ(failures, std::vector<std::string>{bad.filename().string() + ": Could not decode architectural image at " +
                                                     bad.filename().string() + ": " + c.cause});
        if (c.inBracket) {  // the others are fused without it
            EXPECT_NE(std::find(logLines.begin(), logLines.end(), "Merged 2 exposures into B1.dng"), logLines.end())
                << ::testing::PrintToString(logLines);
        }
        if (c.logged) {
            const std::string line = bad.filename().string() + ": libraw: " + c.logged;
            EXPECT_NE(std::find(logLines.begin(), logLines.end(), line), logLines.end())
                << ::testing::PrintToString(logLines);
        }
    }
}


// A bracket of RAWs is fused by its first member; one of another size is a photo of its own,
// developed and delivered at its size; the third is merged.
TEST_F(GablewiseRawTest, ARawBracketMemberOfAnotherSizeIsAPhotoOfItsOwn) {
    // The 80-pixel middle shot cannot join a 96-pixel bracket, so it is developed alone at its own
    // width, while B1 fuses B3 and B3 is skipped, giving FPS.
    const double exposures[] = {0.25, 1.0, 4.0};
    const double times[] = {1.0 / 500, 1.0 / 125, 1.0 / 30};
    std::vector<fs::path> shots;
    for (int k = 0; k < 3; ++k)
        shots.push_back(raw("B" + std::to_string(k + 1) + ".dng", exposures[k], "2024:05:01 10:00:0" + std::to_string(k),
                            times[k], k == 1 ? 80 : 96));
    GablewisePreset preset;
    preset.autoStraightenVerticals = false;
    preset.exportWebPackage = false;
    preset.mergeBrackets = true;
    std::string outcomes;
    for (int k = 0; k < 3; ++k) {
        try {
            const auto written = preset.process(item(shots[k]), context(k + 1, 3));
            ASSERT_EQ(written.size(), 1u);
            const vips::VImage print = vips::VImage::new_from_file(written[0].c_str());
            EXPECT_EQ(print.width(), k == 1 ? 80 : 96);
            outcomes += k == 1 ? 'P' : 'F';
        } catch (const BatchSkip&) {
            outcomes += 'S';
        }
    }
    EXPECT_EQ(outcomes, "FPS");
    EXPECT_NE(std::find(logLines.begin(), logLines.end(), "Merged 2 exposures into B1.dng"), logLines.end())
        << ::testing::PrintToString(logLines);
}

}  // namespace
}  // namespace lw
