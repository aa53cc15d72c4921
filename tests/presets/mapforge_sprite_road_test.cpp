// The sprite-sheet road: frame sequences, file names, and whole runs in every data format.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <vips/vips8>

#include "core/BatchQueueManager.h"
#include "image/TextureImage.h"
#include "presets/MapforgePreset.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Mode = MapforgePreset::OperationalMode;
using Format = SpriteSheetCompiler::DataFormat;

// Builds a test frame with 4 channels, filling only the pixels at least margin away from each edge
// and leaving the border at the raster's initial value. Red depends on seed and x, so different
// seeds give different frames, while the same seed and margin give byte-identical frames. For
// example, seed 1 at x = 3 gives red 43. The uint8 cast wraps, so seed 7 at x = 0 gives 280,
// stored as 24. With margin 2 on a 20x12 frame, columns 2..17 and rows 2..9 are filled.
Raster8 frame(int w, int h, int seed, int margin = 0) {
    Raster8 r(w, h, 4, 0);
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x) {
            r.at(x, y, 0) = static_cast<std::uint8_t>(seed * 40 + x);
            r.at(x, y, 1) = static_cast<std::uint8_t>(y * 9);
            r.at(x, y, 2) = 200;
            r.at(x, y, 3) = 255;
        }
    return r;
}

// Each test gets its own temporary root named with a random UUID, so runs never share input or
// output folders. Only the input folder is created here; the output folder is left for the preset
// to create, which is why outputFiles tolerates its absence.
class SpriteRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("lw-sprite-road-" + Uuid::random().toString());
        in = root / "in";
        out = root / "out";
        fs::create_directories(in);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Writes a one-byte placeholder. Only the grouping test uses it, and that test asks for names
    // and order, never pixels.
    void touch(const std::string& name) { std::ofstream(in / name) << "x"; }

    // Sprite-sheet atlas mode with fixed packing options. Only the data format varies per call,
    // and tests adjust further fields on the returned copy before running it.
    MapforgePreset preset(Format format) const {
        MapforgePreset p(Mode::spriteSheetAtlas, ChannelPacker::EngineProfile::unrealORM, false,
                         PowerOfTwoScaler::ScaleMode::nearestPowerOfTwo(), false, 0, false);
        p.spriteFormat = format;
        return p;
    }
    // Runs the preset on one input file and returns the output file names in the order process
    // returned them. Logs and progress are cleared first, so each check sees only the latest run.
    std::vector<std::string> run(const MapforgePreset& p, const std::string& file) {
        logs.clear();
        progress.clear();
        BatchItem item(Uuid::random(), in / file, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
        BatchConfiguration config(out, true, p.defaultNamingPattern(), false, 2, false, false, {});
        ProcessingContext context{Uuid::random(), config, 1, 1,
                                  [this](double f, const std::optional<std::string>& m) {
                                      // Both callbacks lock the fixture mutex, so calls arriving
                                      // from more than one thread cannot interleave their pushes
                                      // onto the shared vectors.
                                      std::lock_guard lock(mutex);
                                      progress.push_back({f, m.value_or("")});
                                  },
                                  [this](const std::string& line) {
                                      std::lock_guard lock(mutex);
                                      logs.push_back(line);
                                  },
                                  {},
                                  {}};
        std::vector<std::string> names;
        // Every returned path must already exist and sit directly in the output folder, not in a
        // subfolder.
        for (const auto& path : p.process(item, context)) {
            EXPECT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(path.parent_path(), out);
            names.push_back(path.filename().string());
        }
        return names;
    }
    // Turns a run's outcome into one comparable string: a skip becomes "skip: " plus its reason,
    // any other standard exception becomes its message, and a run that returns normally becomes
    // "(no failure)". BatchSkip is caught first, so it keeps its prefix even if it derives from
    // std::exception.
    std::string failure(const MapforgePreset& p, const std::string& file) {
        try {
            run(p, file);
        } catch (const BatchSkip& skip) {
            return "skip: " + skip.reason;
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // Sorted, so comparisons do not depend on directory iteration order. It returns an empty list
    // when the output folder was never created, as happens after a failed run.
    std::vector<std::string> outputFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(out)) return names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(out / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    // Matches a whole log line exactly, not a substring.
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

    fs::path root, in, out;
    std::mutex mutex;
    std::vector<std::string> logs;
    std::vector<std::pair<double, std::string>> progress;
};

// Strips folders so sequences can be compared by file name alone.
std::vector<std::string> fileNames(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.filename().string());
    return names;
}

TEST_F(SpriteRoadTest, FrameSequencesGroupByPrefixAndSortByNumber) {
    // The decoys cover a hidden file, a wrong extension, an upper-case prefix and extension,
    // non-ASCII names with spaces, digits-only names, an undigited name, and a number too large
    // for any integer type.
    for (const char* name : {"frame_9.png", "frame_10.png", "frame_009.png", "frame-11.tga", "frame_3.txt", ".frame_1.png",
                             "FRAME_4.PNG", "héllo wörld 01.png", "héllo wörld 02.png", "001.png", "002.png", "logo.png",
                             "frame_99999999999999999999999.png", "frame.png"})
        touch(name);
    fs::create_directory(in / "frame_5.png");  // a folder, not a frame
    // The extension set is lower case, yet FRAME_4.PNG is still accepted as an item.
    const std::set<std::string> ext{"png", "tga"};
    struct Case {
        const char* item;
        const char* name;
        std::vector<std::string> frames;
    };
    // The expected order is numeric, not textual: 009 before 9 before 10, and '-' separates like
    // '_'. The 23-digit number still sorts last. Names made only of digits get the sequence name
    // "Sprite". "frame" without a number stays alone rather than joining the frame_N run.
    const std::vector<Case> cases{
        {"frame_10.png", "frame",
         {"frame_009.png", "frame_9.png", "frame_10.png", "frame-11.tga", "frame_99999999999999999999999.png"}},
        {"FRAME_4.PNG", "FRAME", {"FRAME_4.PNG"}},
        {"héllo wörld 02.png", "héllo wörld", {"héllo wörld 01.png", "héllo wörld 02.png"}},
        {"002.png", "Sprite", {"001.png", "002.png"}},
        {"logo.png", "logo", {"logo.png"}},
        {"frame.png", "frame", {"frame.png"}},
    };
    for (const Case& c : cases) {
        const auto seq = MapforgePreset::frameSequence(in / c.item, ext);
        EXPECT_EQ(seq.name, c.name) << c.item;
        EXPECT_EQ(fileNames(seq.frames), c.frames) << c.item;
        for (const auto& f : seq.frames) EXPECT_EQ(f.parent_path(), in);
    }
    // An unreadable folder leaves the file alone.
    const auto lone = MapforgePreset::frameSequence(root / "missing" / "run_01.png", ext);
    EXPECT_EQ(lone.name, "run");
    EXPECT_EQ(fileNames(lone.frames), std::vector<std::string>{"run_01.png"});
}

// Single-page sheets carry no page index, and multi-page sheets put "-N" before the suffix. Cocos
// and Unity write one data file per page, with Unity's data named after its image plus ".meta".
// JSON and Godot write one data file for all pages.
TEST(SpriteFileNamesTest, NamesPerFormatAndPageCount) {
    struct Case {
        Format format;
        const char* suffix;
        int pages;
        std::vector<std::string> images, data;
    };
    const std::vector<Case> cases{
        {Format::jsonHash, "", 1, {"walk_Atlas.png"}, {"walk_Atlas.json"}},
        {Format::jsonArray, "@1x", 1, {"walk_Atlas@1x.png"}, {"walk_Atlas@1x.json"}},
        {Format::cocos, "", 2, {"walk_Atlas-0.png", "walk_Atlas-1.png"}, {"walk_Atlas-0.plist", "walk_Atlas-1.plist"}},
        {Format::unity, "@1x", 2, {"walk_Atlas-0@1x.png", "walk_Atlas-1@1x.png"},
         {"walk_Atlas-0@1x.png.meta", "walk_Atlas-1@1x.png.meta"}},
        {Format::godot, "", 3, {"walk_Atlas-0.png", "walk_Atlas-1.png", "walk_Atlas-2.png"}, {"walk_Atlas.tres"}},
        {Format::godot, "@1x", 1, {"walk_Atlas@1x.png"}, {"walk_Atlas@1x.tres"}},
    };
    for (const Case& c : cases) {
        const auto names = MapforgePreset::spriteFileNames("walk", c.suffix, c.pages, c.format);
        EXPECT_EQ(names.images, c.images) << rawValue(c.format) << c.pages;
        EXPECT_EQ(names.data, c.data) << rawValue(c.format) << c.pages;
    }
}

TEST_F(SpriteRoadTest, RunsEveryFormatWithHalfScale) {
    // run_01 and run_03 share seed and margin, so they decode to identical pixels and one of them
    // should be reused as a duplicate.
    writePng(frame(20, 12, 1, 2), in / "run_01.png");
    writePng(frame(20, 12, 2, 0), in / "run_02.png");
    writePng(frame(20, 12, 1, 2), in / "run_03.png");  // same as the first
    // Half scale makes every format write two sets of files, one without a suffix and one with
    // "@1x". The expected list is built for both from spriteFileNames with one page.
    for (Format format : allDataFormats()) {
        SCOPED_TRACE(rawValue(format));
        // Cleared per format, so outputFiles reflects only this format's run.
        fs::remove_all(out);
        auto p = preset(format);
        p.spriteHalfScale = true;
        p.spriteRotate = true;
        const auto names = run(p, "run_01.png");
        std::vector<std::string> expected;
        for (const char* suffix : {"", "@1x"}) {
            const auto n = MapforgePreset::spriteFileNames("run", suffix, 1, format);
            expected.insert(expected.end(), n.images.begin(), n.images.end());
            expected.insert(expected.end(), n.data.begin(), n.data.end());
        }
        auto sortedNames = names;
        std::sort(sortedNames.begin(), sortedNames.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sortedNames, expected);
        // Comparing the whole folder, not just the returned names, also proves nothing was left
        // behind.
        EXPECT_EQ(outputFiles(), expected);  // nothing else, no temporary files
        EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.4, "Packing 3 frames..."}));
        EXPECT_EQ(logs.back(), "run_01.png: Texture processing finished.");
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ(logs[0].rfind("run_01.png: Packed 3 frames into ", 0), 0u) << logs[0];
        EXPECT_NE(logs[0].find(", 1 duplicate frames reused"), std::string::npos) << logs[0];
        EXPECT_NE(logs[1].find("at half size (@1x)"), std::string::npos) << logs[1];

        const auto full = readTextureSize(out / "run_Atlas.png");
        const auto half = readTextureSize(out / "run_Atlas@1x.png");
        ASSERT_TRUE(full && half);
        // A power of two has a single set bit, so width & (width - 1) is zero. For example, 32 &
        // 31 = 0, while 24 & 23 = 16.
        EXPECT_EQ(full->width & (full->width - 1), 0);
        EXPECT_LE(half->width * half->height, full->width * full->height);

        const auto data = MapforgePreset::spriteFileNames("run", "", 1, format).data.front();
        const std::string text = read(data);
        switch (format) {
            case Format::jsonHash: {
                const auto j = nlohmann::json::parse(text);
                EXPECT_EQ(j["frames"].size(), 3u);
                // sourceSize is the untrimmed 20x12 even though run_01 has a 2-pixel empty border.
                // The duplicate run_03 points at the same rectangle as run_01.
                EXPECT_EQ(j["frames"]["run_01.png"]["sourceSize"], (nlohmann::json{{"w", 20}, {"h", 12}}));
                EXPECT_EQ(j["frames"]["run_01.png"]["frame"], j["frames"]["run_03.png"]["frame"]);
                EXPECT_EQ(j["meta"]["image"], "run_Atlas.png");
                // The half-size data halves the source size to 10x6.
                EXPECT_EQ(nlohmann::json::parse(read("run_Atlas@1x.json"))["frames"]["run_01.png"]["sourceSize"],
                          (nlohmann::json{{"w", 10}, {"h", 6}}));
                break;
            }
            case Format::jsonArray:
                // Array order follows the sequence order, so index 2 is the third frame.
                EXPECT_EQ(nlohmann::json::parse(text)["frames"][2]["filename"], "run_03.png");
                break;
            case Format::cocos: {
                plist_t root = nullptr;
                plist_from_xml(text.c_str(), static_cast<std::uint32_t>(text.size()), &root);
                ASSERT_NE(root, nullptr);
                EXPECT_EQ(plist_dict_get_size(plist_dict_get_item(root, "frames")), 3u);
                plist_free(root);
                break;
            }
            case Format::unity:
                EXPECT_NE(text.find("spriteMode: 2"), std::string::npos);
                // Unity sprite names drop the file extension.
                EXPECT_NE(text.find("name: \"run_03\""), std::string::npos);
                break;
            case Format::godot:
                EXPECT_NE(text.find("[ext_resource type=\"Texture2D\" path=\"run_Atlas.png\""), std::string::npos);
                EXPECT_NE(text.find("\"name\": &\"run\""), std::string::npos);
                break;
        }
        // Rotation only where the format supports it.
        if (!supportsRotation(format)) {
            EXPECT_NE(logs[0].find(", 0 rotated"), std::string::npos) << logs[0];
        }
    }

    // The other frames are part of the first one's sheet.
    EXPECT_EQ(failure(preset(Format::jsonHash), "run_02.png"), "skip: run_02.png is part of the run sprite sheet");
}

// walk.png and walk_01.png... both make the "walk" sheet: the later item of the job fails, naming
// the sheet and the earlier item, and the earlier sheet stays whole.
TEST_F(SpriteRoadTest, TwoSequencesOfOneJobNeverWriteTheSameSheet) {
    // walk.png alone forms a sequence named walk, and walk_01 and walk_02 form another with the
    // same name. The job therefore produces one success, one failure and one skip.
    writePng(frame(8, 8, 1), in / "walk.png");
    writePng(frame(8, 8, 2), in / "walk_01.png");
    writePng(frame(8, 8, 3), in / "walk_02.png");
    std::vector<BatchItem> items;
    for (const char* file : {"walk.png", "walk_01.png", "walk_02.png"})
        items.emplace_back(Uuid::random(), in / file, std::nullopt, ProcessingStatus::pending, 0, std::nullopt,
                           StringMap{});
    const auto p = std::make_shared<MapforgePreset>(preset(Format::jsonHash));
    BatchConfiguration config(out, true, p->defaultNamingPattern(), false, 1, false, false, {});
    BatchQueueManager queue;
    const Uuid jobID = Uuid::random();
    // The report is read straight after submitAndStart, and the job is still listed under
    // activeJobs afterwards.
    const ExecutionReport report = queue.submitAndStart(ProcessingJob(jobID, p->id(), p->displayName(), items, config), p);
    EXPECT_EQ(report.successCount, 1);
    EXPECT_EQ(report.failureCount, 1);
    EXPECT_EQ(report.skippedCount, 1);
    const auto job = queue.activeJobs().at(jobID);
    EXPECT_EQ(job.items[1].status, ProcessingStatus::failed);
    const std::string error = job.items[1].errorMessage.value_or("");
    // The sheet takes the sequence's name whatever the naming pattern, so the advice is to rename frames.
    EXPECT_EQ(error, "walk_Atlas.png was already written in this job from " + (in / "walk.png").string() +
                         "; walk_01.png would replace it. Sprite sheets are named after their frames, and both frame "
                         "sequences are named walk: rename the frames of one of them.");
    // The sorted folder holds the sheet's JSON and PNG; the ternary picks whichever name ends in
    // ".json".
    const auto sheet = nlohmann::json::parse(read(outputFiles().front().ends_with(".json") ? outputFiles().front()
                                                                                           : outputFiles().back()));
    EXPECT_EQ(sheet["frames"].size(), 1u);  // walk.png's own sheet
}

TEST_F(SpriteRoadTest, RotationOnlyWhereTheFormatReadsIt) {
    // Wide and tall frames on a small sheet: packed with quarter turns when the format allows.
    for (int i = 1; i <= 4; ++i) {
        writePng(frame(48, 10, i), in / ("spin_0" + std::to_string(i) + ".png"));
        writePng(frame(10, 48, i + 4), in / ("spin_0" + std::to_string(i + 4) + ".png"));
    }
    for (Format format : allDataFormats()) {
        SCOPED_TRACE(rawValue(format));
        fs::remove_all(out);
        auto p = preset(format);
        p.spriteRotate = true;
        p.spriteTrim = false;
        p.maxTextureSize = 64;
        run(p, "spin_01.png");
        ASSERT_FALSE(logs.empty());
        // Formats that read rotation must report a non-zero rotated count. The others must report
        // exactly ", 0 rotated" even with rotation requested.
        if (supportsRotation(format)) {
            EXPECT_EQ(logs[0].find(", 0 rotated"), std::string::npos) << logs[0];
        } else {
            EXPECT_NE(logs[0].find(", 0 rotated"), std::string::npos) << logs[0];
        }
    }
}

TEST_F(SpriteRoadTest, NamesThatAreNotUtf8NameThePagesTheDataFilesPointTo) {
    // 0xFF cannot appear in UTF-8. The page name is expected to carry the Unicode replacement
    // character U+FFFD, encoded as EF BF BD, in its place.
    const std::string stem = "w\xFFlk";
    for (int i = 1; i <= 3; ++i) writePng(frame(16, 16, i), in / (stem + "_0" + std::to_string(i) + ".png"));
    for (Format format : allDataFormats()) {
        SCOPED_TRACE(rawValue(format));
        fs::remove_all(out);
        const auto names = run(preset(format), stem + "_01.png");
        const auto expected = MapforgePreset::spriteFileNames(stem, "", 1, format);
        ASSERT_EQ(expected.images.size(), 1u);
        const std::string page = expected.images.front();
        EXPECT_EQ(page, "w\xEF\xBF\xBDlk_Atlas.png");
        EXPECT_TRUE(fs::exists(out / page)) << page;
        for (const auto& data : expected.data) {
            ASSERT_TRUE(fs::exists(out / data)) << data;
            // Unity's data file names its page through its own file name. Every other format must
            // mention the page name inside its text.
            if (format == Format::unity)
                EXPECT_EQ(data, page + ".meta");
            else
                EXPECT_NE(read(data).find(page), std::string::npos) << data << " does not name " << page;
        }
        std::vector<std::string> all = expected.images;
        all.insert(all.end(), expected.data.begin(), expected.data.end());
        std::sort(all.begin(), all.end());
        // Exactly the images and data files exist: no file under the raw, non-UTF-8 name.
        EXPECT_EQ(outputFiles(), all);
    }
}

TEST_F(SpriteRoadTest, BadFramesAndLimits) {
    writePng(frame(8, 8, 1), in / "bad_01.png");
    // Its contents are not PNG data, so this frame fails to decode while the other two still pack.
    std::ofstream(in / "bad_02.png") << "not a png";
    writePng(frame(6, 6, 2), in / "bad_03.png");
    auto p = preset(Format::jsonHash);
    EXPECT_EQ(run(p, "bad_01.png"), (std::vector<std::string>{"bad_Atlas.png", "bad_Atlas.json"}));
    EXPECT_TRUE(logged("bad_01.png: bad_02.png could not be decoded and was left out of the bad sprite sheet"));
    EXPECT_EQ(nlohmann::json::parse(read("bad_Atlas.json"))["frames"].size(), 2u);
    // Items run side by side: each line names the item first.
    for (const auto& line : logs) EXPECT_EQ(line.rfind("bad_01.png: ", 0), 0u) << line;

    // None decodes: the atlas error, and nothing is written.
    fs::remove_all(out);
    std::ofstream(in / "junk_01.png") << "a";
    std::ofstream(in / "junk_02.png") << "b";
    // With no decodable frame, the item fails with the atlas error. The single log line lists
    // every frame it tried.
    EXPECT_EQ(failure(p, "junk_01.png"), "Failed to decode frame images from provided URLs.");
    EXPECT_EQ(logs, std::vector<std::string>{"junk_01.png: None of the frames of the junk sprite sheet could be "
                                             "decoded: junk_01.png, junk_02.png"});
    EXPECT_TRUE(outputFiles().empty());

    // A frame over the sheet limit fails the item with nothing written.
    writePng(frame(40, 10, 1), in / "big_01.png");
    writePng(frame(8, 8, 2), in / "big_02.png");
    p.maxTextureSize = 32;
    // The 40-pixel-wide frame exceeds a 32-pixel limit outright.
    EXPECT_EQ(failure(p, "big_01.png"), "big_01.png is larger than the 32x32 sheet limit.");
    EXPECT_TRUE(outputFiles().empty());
    // At the limit itself the extruded border is what does not fit, and the message says so.
    p.maxTextureSize = 40;
    // At a 40-pixel limit the frame itself fits, but the 1-pixel extrude on both sides makes 42.
    EXPECT_EQ(failure(p, "big_01.png"),
              "big_01.png (40x10) does not fit the 40x40 sheet limit with its 1-pixel extrude on each side.");
    EXPECT_TRUE(outputFiles().empty());
    p.spriteHalfScale = true;
    p.maxTextureSize = 64;
    // 40 + 2 * 11 = 62 fits under 64. At half size 20 + 22 = 42 also fits, giving two images and
    // two data files.
    p.spriteExtrude = 11;  // 40 + 22 fits 64; at half size too
    EXPECT_EQ(run(p, "big_01.png").size(), 4u);
}

// A frame whose JPEG data is cut short is left out like any frame that cannot be decoded, with
// libvips' words about it in the item's log rather than on stderr; one missing only its end
// marker holds all its pixels and is kept.
TEST_F(SpriteRoadTest, AJpegFrameCutShortIsLeftOutAndLibvipsWordsGoToTheLog) {
    // Strong Gaussian noise, scaled per band into three channels, makes a JPEG with little
    // compression. A cut at 60% therefore lands inside the pixel data.
    const vips::VImage noise =
        (vips::VImage::gaussnoise(96, 96, vips::VImage::option()->set("sigma", 60.0)) * std::vector<double>{1.0, 0.8, 0.6})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const auto save = [&](const std::string& name, double keep, int cutEnd) {
        const fs::path file = in / name;
        noise.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 90));
        std::ifstream f(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), {});
        f.close();
        // The file keeps the given fraction of its bytes minus cutEnd trailing bytes. A cutEnd of
        // 2 removes exactly JPEG's two-byte end-of-image marker.
        bytes.resize(static_cast<std::size_t>(bytes.size() * keep) - cutEnd);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    save("walk_01.jpg", 1.0, 0);
    save("walk_02.jpg", 0.6, 0);  // pixel data cut short
    save("walk_03.jpg", 1.0, 2);  // only the end marker missing

    ::testing::internal::CaptureStderr();
    const std::vector<std::string> names = run(preset(Format::jsonHash), "walk_01.jpg");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, (std::vector<std::string>{"walk_Atlas.png", "walk_Atlas.json"}));
    EXPECT_TRUE(logged("walk_01.jpg: walk_02.jpg could not be decoded and was left out of the walk sprite sheet"));
    // Two frames remain: the whole file and the one missing only its end marker.
    EXPECT_EQ(nlohmann::json::parse(read("walk_Atlas.json"))["frames"].size(), 2u);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& line) { return line.find("libvips: ") != std::string::npos; }))
        << ::testing::PrintToString(logs);
}

// A frame changed between two runs of one process (the window run again after an edit) is
// packed as it is now, not as an earlier run read it.
TEST_F(SpriteRoadTest, AFrameEditedBetweenRunsIsPackedAsItIsNow) {
    // Sequential access reads the sheet once. The maximum of band 0 gives the frame's red, since
    // the frame is a uniform colour and trimming is off.
    const auto colourOfSheet = [&] {
        const vips::VImage sheet = vips::VImage::new_from_file((out / "edit_Atlas.png").c_str(),
                                                               vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        return sheet.extract_band(0).max();  // the one frame's red
    };
    auto p = preset(Format::jsonHash);
    p.spriteTrim = false;
    writePng(Raster8(8, 8, 3, 40), in / "edit_01.png");
    run(p, "edit_01.png");
    EXPECT_EQ(colourOfSheet(), 40.0);
    // The old sheet is removed, so the second check can only see what the second run wrote.
    fs::remove_all(out);
    // The file is rewritten in place under the same name. The second run must decode it again
    // rather than reuse the first run's pixels.
    writePng(Raster8(8, 8, 3, 200), in / "edit_01.png");
    run(p, "edit_01.png");
    EXPECT_EQ(colourOfSheet(), 200.0);
}

}  // namespace
}  // namespace lw
