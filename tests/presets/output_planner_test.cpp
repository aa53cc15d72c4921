// The output planner: the names and warnings of a dry run, per vertical, and its conflict pass.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <fstream>

#include "image/TextureImage.h"
#include "presets/CastloomPreset.h"
#include "presets/GablewisePreset.h"
#include "presets/MapforgePreset.h"
#include "presets/OutputPlanner.h"
#include "presets/PresetSettingsCodec.h"
#include "presets/Vertical.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Mode = MapforgePreset::OperationalMode;
using Strings = std::vector<std::string>;

class PlannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // VIPS_INIT has to succeed before png() or photo() can build any vips image. As an ASSERT
        // inside SetUp, a failure ends the test before its body runs.
        ASSERT_EQ(VIPS_INIT("output_planner_test"), 0);
        // A random Uuid in the folder name gives every test its own root, so no test sees files
        // left by another one.
        root = fs::temp_directory_path() / ("lw-planner-" + Uuid::random().toString());
        in = root / "in";
        // Only the input folder is created. The output folder stays absent unless a test makes it,
        // so plans normally see no existing outputs.
        out = root / "out";
        fs::create_directories(in);
    }
    // Uses the error_code overload of remove_all, so a folder that cannot be removed does not
    // throw during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Builds a pending item with a fresh random id. The file it points at need not exist, and
    // several tests plan names that were never written.
    static BatchItem item(const fs::path& file) {
        return BatchItem(Uuid::random(), file, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
    }
    // Each name is taken relative to the input folder and kept in order, so report i from plan()
    // belongs to names[i].
    std::vector<BatchItem> items(const Strings& names) const {
        std::vector<BatchItem> list;
        for (const auto& name : names) list.push_back(item(in / name));
        return list;
    }
    // An empty pattern falls back to the preset's default naming pattern. checkExisting is passed
    // through unchanged and decides whether outputs already on disk are warned of.
    std::vector<SimulatedItemReport> plan(const BatchPreset& preset, const Strings& names, std::string pattern = {},
                                          bool checkExisting = false) const {
        // Every configuration in this file uses the output folder, the chosen pattern, and the
        // same remaining flags and count. Only the folder, the pattern and the checkExisting
        // argument vary between plans.
        BatchConfiguration configuration(out, true, pattern.empty() ? preset.defaultNamingPattern() : pattern, false,
                                         1, false, false, {});
        return OutputPlanner::plan(preset, items(names), configuration, checkExisting);
    }
    // Builds a Mapforge preset from string settings through the codec, which is how these tests
    // choose modes such as "normal", "height", "pot", "sprite" and "tiling".
    static std::unique_ptr<BatchPreset> texture(const StringMap& settings) {
        return PresetSettingsCodec::makePreset(Vertical::mapforge, settings, true);
    }
    // Writes a single-band 8-bit raster filled with 128. Only the size and the file name matter to
    // the planner's texture checks.
    void png(const std::string& name, int width, int height) const {
        writePng(Raster8(width, height, 1, 128), in / name);
    }
    // A grey JPEG with a capture time and an exposure time, so brackets can be told.
    void photo(const std::string& name, const std::string& time, int denominator, double gain) const {
        // A black three-band image plus 100 times the gain: a gain of 0.6 gives pixel value 60,
        // 1.0 gives 100 and 1.6 gives 160. The bracket shots therefore differ in brightness as
        // well as in exposure time.
        vips::VImage grey = vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + 100 * gain;
        grey.cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave((in / name).c_str());
        // Reopens the saved JPEG with Exiv2 to stamp the capture time and an exposure of
        // 1/denominator, then writes the metadata back into the file.
        auto image = Exiv2::ImageFactory::open((in / name).string());
        image->readMetadata();
        image->exifData()["Exif.Photo.DateTimeOriginal"] = time;
        image->exifData()["Exif.Photo.ExposureTime"] = Exiv2::URational(1, denominator);
        image->writeMetadata();
    }

    // in and out both live under root, so removing root in TearDown clears every file a test
    // wrote.
    fs::path root, in, out;
};

TEST_F(PlannerTest, PhotoNamesAndCollisions) {
    GablewisePreset preset;
    // With the default pattern each item gets a print name and a web name, numbered by position:
    // the first item gets _01 and the second _02.
    auto reports = plan(preset, {"a.jpg", "b.jpg"});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{"Print_Package/1042_Maple_Lane_01_Print.jpg", "MLS_Web_Package/1042_Maple_Lane_01_Web.jpg"}));
    EXPECT_EQ(reports[1].projectedFileNames[1], "MLS_Web_Package/1042_Maple_Lane_02_Web.jpg");
    EXPECT_EQ(reports[0].sourceURL, in / "a.jpg");
    EXPECT_EQ(reports[0].projectedDirectory, out);
    // Every report carries its own id, even though both come from the same preset and
    // configuration.
    EXPECT_NE(reports[0].id, reports[1].id);
    EXPECT_TRUE(reports[0].warnings.empty());
    // Distinct names in every report mean hasCollisions reports false.
    EXPECT_FALSE(OutputPlanner::hasCollisions(reports));

    preset.setPortal(GablewisePreset::Portal::airbnb);
    // A pattern with no per-item part sends both items to the same two output names.
    reports = plan(preset, {"a.jpg", "b.jpg"}, "{address}");
    EXPECT_EQ(reports[1].projectedFileNames, (Strings{"Print_Package/1042_Maple_Lane.jpg", "Airbnb_Package/1042_Maple_Lane.jpg"}));
    // Each colliding name gives one warning per report, naming the other source file. The hint
    // offers both {index} and {name}, since this pattern uses neither.
    EXPECT_EQ(reports[0].warnings,
              (Strings{"Print_Package/1042_Maple_Lane.jpg is also written by b.jpg; add {index} or {name} to the pattern",
                       "Airbnb_Package/1042_Maple_Lane.jpg is also written by b.jpg; add {index} or {name} to the pattern"}));
    EXPECT_EQ(reports[1].warnings[0],
              "Print_Package/1042_Maple_Lane.jpg is also written by a.jpg; add {index} or {name} to the pattern");
    EXPECT_TRUE(OutputPlanner::hasCollisions(reports));

    // The chained assignment turns off both output sets at once.
    preset.exportPrintPackage = preset.exportWebPackage = false;
    reports = plan(preset, {"a.jpg"});
    // With nothing to write, the report lists no names and carries a single warning in place of
    // the collision warnings.
    EXPECT_TRUE(reports[0].projectedFileNames.empty());
    EXPECT_EQ(reports[0].warnings, Strings{"Both output sets are turned off"});
}

TEST_F(PlannerTest, PhotoBracketMembersAreSkipped) {
    // Three shots one second apart with exposures of 1/500, 1/125 and 1/30 form the bracket.
    photo("BRK_1.jpg", "2024:06:01 09:00:00", 500, 0.6);
    photo("BRK_2.jpg", "2024:06:01 09:00:01", 125, 1.0);
    photo("BRK_3.jpg", "2024:06:01 09:00:02", 30, 1.6);
    // Taken hours after the bracket, so the planner keeps this shot apart.
    photo("lone.jpg", "2024:06:01 15:00:00", 125, 1.0);
    GablewisePreset preset;
    preset.mergeBrackets = true;
    // {name}_{size} gives every item distinct outputs, so no collision warnings mix with the
    // bracket notes.
    const auto reports = plan(preset, {"BRK_1.jpg", "BRK_2.jpg", "BRK_3.jpg", "lone.jpg"}, "{name}_{size}");
    // The first member of the bracket keeps both package outputs and reports the exposure count.
    EXPECT_EQ(reports[0].warnings, Strings{"Merges 3 exposures into one photo"});
    EXPECT_EQ(reports[0].projectedFileNames.size(), 2u);
    // The other two members write nothing and point back at the first member's file name.
    for (int i : {1, 2}) {
        EXPECT_TRUE(reports[i].projectedFileNames.empty());
        EXPECT_EQ(reports[i].warnings, Strings{"Skipped: merged into BRK_1.jpg's bracket"});
    }
    // The lone shot plans as a normal photo, with no warning.
    EXPECT_TRUE(reports[3].warnings.empty());
}

TEST_F(PlannerTest, ExistingFilesAreCheckedOnlyWhenAsked) {
    GablewisePreset preset;
    preset.exportWebPackage = false;
    // Creates an existing output at the exact name a.jpg will project, to test the exists check.
    fs::create_directories(out / "Print_Package");
    std::ofstream(out / "Print_Package" / "a_Print.jpg") << "old";
    // With checkExisting true, a.jpg matches the file on disk and warns that it will be replaced.
    // b.jpg's name is free, so it does not warn.
    auto reports = plan(preset, {"a.jpg", "b.jpg"}, "{name}_{size}", true);
    EXPECT_EQ(reports[0].warnings, Strings{"Print_Package/a_Print.jpg already exists and will be replaced"});
    EXPECT_TRUE(reports[1].warnings.empty());
    // With checkExisting false, the same existing file brings no warning.
    reports = plan(preset, {"a.jpg"}, "{name}_{size}", false);
    EXPECT_TRUE(reports[0].warnings.empty());

    // A collision hides the already-exists warning; the same path spelt two ways still collides.
    const auto twice = OutputPlanner::plan(
        preset, {item(in / "a.jpg"), item(in / "sub" / ".." / "a.jpg")},
        BatchConfiguration(out, true, "{name}_{size}", false, 1, false, false, {}), true);
    // Both items resolve to one source, so they share an output. Only the collision warning shows,
    // and its hint offers just {index}, because this pattern already has {name}.
    EXPECT_EQ(twice[0].warnings,
              Strings{"Print_Package/a_Print.jpg is also written by a.jpg; add {index} to the pattern"});
}

TEST_F(PlannerTest, UnknownPresetAndManyCollidingItems) {
    // A minimal BatchPreset subclass that the planner knows nothing about. Its process returns no
    // paths.
    struct Other : BatchPreset {
        std::string id() const override { return "x"; }
        std::string displayName() const override { return "x"; }
        std::string verticalName() const override { return "x"; }
        std::string description() const override { return "x"; }
        std::string systemIconName() const override { return "x"; }
        std::set<std::string> supportedExtensions() const override { return {}; }
        std::string defaultNamingPattern() const override { return "{name}"; }
        std::vector<fs::path> process(const BatchItem&, const ProcessingContext&) const override { return {}; }
    };
    // A preset the planner does not know still yields one report per item, with the source set but
    // no names and no warnings, even when existing files are checked.
    auto reports = plan(Other(), {"a.wav", "b.wav"}, {}, true);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].sourceURL, in / "b.wav");
    EXPECT_TRUE(reports[1].projectedFileNames.empty() && reports[1].warnings.empty());

    Strings names;
    // Ten thousand items, all sent by {address} to the same two names.
    for (int i = 0; i < 10000; ++i) names.push_back("IMG_" + std::to_string(i) + ".jpg");
    reports = plan(GablewisePreset(), names, "{address}", true);
    ASSERT_EQ(reports.size(), 10000u);
    // Each report keeps exactly two warnings, one per output name, each citing a single other
    // writer rather than all 9999. Item 0 cites IMG_1, and every later item cites IMG_0, the first
    // other writer.
    EXPECT_EQ(reports[0].warnings.size(), 2u);
    EXPECT_EQ(reports[0].warnings[0],
              "Print_Package/1042_Maple_Lane.jpg is also written by IMG_1.jpg; add {index} or {name} to the pattern");
    EXPECT_EQ(reports[9999].warnings[1],
              "MLS_Web_Package/1042_Maple_Lane.jpg is also written by IMG_0.jpg; add {index} or {name} to the pattern");
}

TEST_F(PlannerTest, TextureChannelPacking) {
    // Wood_Height.png is written to disk but never listed in the plan. The normal-map output below
    // still appears, so sibling maps are found on disk as well as in the batch.
    png("Wood_AO.png", 300, 200);
    png("Wood_Roughness.png", 300, 200);
    png("Wood_Height.png", 300, 200);
    png("Stone_Albedo.png", 8, 8);
    // With mipmaps on, the chain is projected as one summary entry ending in an ellipsis, not one
    // name per level.
    auto preset = texture({{"mipmaps", "true"}, {"makeNormal", "true"}});
    auto reports = plan(*preset, {"Wood_AO.png", "Wood_Roughness.png", "Stone_Albedo.png"});
    // The 300x200 maps are named 256x256 here. In the later plan with pot set to false they keep
    // 300x200.
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{"Wood_ORM_256x256.png", "Wood_ORM_256x256_mip1\u2026 (mipmap chain)", "Wood_NormalGL.png"}));
    EXPECT_EQ(reports[0].warnings, Strings{"No Metallic map found; Unreal Engine (ORM) defaults will be used"});
    // Roughness is folded into the AO item's packed output, so its own report only says it was
    // skipped.
    EXPECT_EQ(reports[1].warnings, Strings{"Skipped: packed together with Wood_AO.png"});
    // An albedo map cannot go into a packed map, so it is skipped with the list of map kinds that
    // can.
    EXPECT_EQ(reports[2].warnings, Strings{"Skipped: not an AO / Roughness / Smoothness / Metallic / Height map"});

    // A normal map already there is not made again; another profile names its own missing maps.
    png("Wood_Normal.png", 8, 8);
    // With the hdrp profile the packed file gets that profile's name, and the missing-map warning
    // names that profile's own channels. Wood_Normal.png now exists, so makeNormal projects no
    // normal map.
    preset = texture({{"profile", "hdrp"}, {"makeNormal", "true"}, {"pot", "false"}});
    reports = plan(*preset, {"Wood_AO.png"});
    EXPECT_EQ(reports[0].projectedFileNames, Strings{"Wood_MaskMap_300x200.png"});
    EXPECT_EQ(reports[0].warnings,
              Strings{"No Metallic/Detail Mask map found; Unity HDRP Mask Map defaults will be used"});
}

TEST_F(PlannerTest, TextureNormalsAndPowerOfTwo) {
    png("Rock_NormalGL.png", 8, 8);
    png("Rock_NormalDX.png", 8, 8);
    png("Rock_Normal.png", 8, 8);
    png("Rock_Albedo.png", 1024, 512);
    png("Rock_Height.png", 8, 8);
    // Rock_Height.png is on disk but left out of this list. It is used only by the height-mode
    // plan below.
    const Strings files{"Rock_NormalGL.png", "Rock_NormalDX.png", "Rock_Normal.png", "Rock_Albedo.png"};

    // In normal mode without a target setting, a map already named GL is skipped.
    auto reports = plan(*texture({{"mode", "normal"}}), files);
    EXPECT_EQ(reports[0].warnings, Strings{"Skipped: already GL"});
    // Both the DX map and the plain _Normal map convert to Rock_NormalGL.png, so the two reports
    // collide on it.
    EXPECT_EQ(reports[1].projectedFileNames, Strings{"Rock_NormalGL.png"});
    EXPECT_EQ(reports[2].projectedFileNames, Strings{"Rock_NormalGL.png"});
    // Both convert to the name of the map that is already GL.
    EXPECT_EQ(reports[1].warnings,
              Strings{"Rock_NormalGL.png is also written by Rock_Normal.png; add {index} or {name} to the pattern"});
    // The albedo map has no normal-map suffix, so it is skipped.
    EXPECT_EQ(reports[3].warnings,
              Strings{"Skipped: not named like a normal map (_Normal, _NormalDX, _NormalGL, _Nrm)"});

    // Targets DX with a pattern that shows the tokens: {profile} becomes "DX" and {pot} becomes
    // "_" in normal mode.
    reports = plan(*texture({{"mode", "normal"}, {"normal", "dx"}}), {"Rock_NormalDX.png", "Rock_NormalGL.png"},
                   "{name}-{profile}-{pot}");
    EXPECT_EQ(reports[0].warnings, Strings{"Skipped: already DX"});
    EXPECT_EQ(reports[1].projectedFileNames, Strings{"Rock_NormalDX-DX-_.png"});

    // Height mode derives a GL normal map from the height map.
    reports = plan(*texture({{"mode", "height"}}), {"Rock_Height.png", "Rock_Albedo.png"});
    EXPECT_EQ(reports[0].projectedFileNames, Strings{"Rock_NormalGL.png"});
    EXPECT_TRUE(reports[0].warnings.empty());
    // A file not named like a height map is still processed as one, with a warning instead of a
    // skip.
    EXPECT_EQ(reports[1].warnings,
              Strings{"Not named like a height map (_Height, _Disp, _Bump); it will be treated as one"});

    std::ofstream(in / "broken.png") << "not a png";
    // In pot mode with square and mipmaps on, 1024x512 becomes 1024x1024, so the plan warns of the
    // stretch.
    reports = plan(*texture({{"mode", "pot"}, {"square", "true"}, {"mipmaps", "true"}}),
                   {"Rock_Albedo.png", "broken.png"});
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{"Rock_Albedo_POT_1024x1024.png", "Rock_Albedo_POT_1024x1024_mip1\u2026 (mipmap chain)"}));
    EXPECT_EQ(reports[0].warnings, Strings{"Will be stretched from 1024x512 to square"});
    // An unreadable file still gets a projected name, with an empty size part, and carries no
    // warning in this mode.
    EXPECT_EQ(reports[1].projectedFileNames[0], "broken_POT__.png");
    EXPECT_TRUE(reports[1].warnings.empty());

    // Written into the input folder under the input's own name: the run refuses, the plan says so.
    const auto own = OutputPlanner::plan(*texture({{"mode", "pot"}}), items({"Rock_Albedo.png"}),
                                         BatchConfiguration(in, true, "{name}", false, 1, false, false, {}), true);
    EXPECT_EQ(own[0].warnings, Strings{"Rock_Albedo.png would replace its own source file; choose another output "
                                       "folder or naming pattern."});
}

TEST_F(PlannerTest, TextureSpriteSheetsAndTiling) {
    // Three numbered frames share the base "run". idle.png stands alone.
    for (int i = 1; i <= 3; ++i) png("run_" + std::to_string(i) + ".png", 8, 8);
    png("idle.png", 8, 8);
    auto reports = plan(*texture({{"mode", "sprite"}, {"halfScale", "true"}, {"rotate", "true"}}),
                        {"run_1.png", "run_2.png", "idle.png"});
    // The expected names come from spriteFileNames itself: the full-size set with no suffix, then
    // the half-scale set with "@1x", each listed as images first and data second.
    const auto full = MapforgePreset::spriteFileNames("run", "", 1, SpriteSheetCompiler::DataFormat::jsonHash);
    const auto half = MapforgePreset::spriteFileNames("run", "@1x", 1, SpriteSheetCompiler::DataFormat::jsonHash);
    Strings expected = full.images;
    expected.insert(expected.end(), full.data.begin(), full.data.end());
    expected.insert(expected.end(), half.images.begin(), half.images.end());
    expected.insert(expected.end(), half.data.begin(), half.data.end());
    EXPECT_EQ(reports[0].projectedFileNames, expected);
    EXPECT_TRUE(reports[0].warnings.empty());
    // Later frames of the sheet fold into the first frame's report.
    EXPECT_EQ(reports[1].warnings, Strings{"Skipped: frame of the run sprite sheet"});
    // A single frame still plans a sheet, but with a warning.
    EXPECT_EQ(reports[2].warnings, Strings{"Only one frame found for this sheet"});

    // A frame the sheet limit can't hold fails the run: the plan says so in the run's words, for
    // a frame over the limit itself and for one that only its extruded border takes over.
    png("hero_01.png", 300, 200);
    png("hero_02.png", 300, 200);
    // Each 300x200 frame exceeds a 128 limit on its own. The first frame's report carries the
    // error and the second is folded into it.
    reports = plan(*texture({{"mode", "sprite"}, {"maxSize", "128"}}), {"hero_01.png", "hero_02.png"});
    EXPECT_EQ(reports[0].warnings, Strings{"hero_01.png is larger than the 128x128 sheet limit."});
    EXPECT_EQ(reports[1].warnings, Strings{"Skipped: frame of the hero sprite sheet"});
    png("boss.png", 512, 512);
    // The 512x512 frame equals the limit, but a 1-pixel extrude on each side makes it 514 wide, so
    // it does not fit.
    reports = plan(*texture({{"mode", "sprite"}, {"maxSize", "512"}}), {"boss.png"});
    EXPECT_EQ(reports[0].warnings,
              (Strings{"Only one frame found for this sheet", "boss.png (512x512) does not fit the 512x512 sheet limit "
                                                              "with its 1-pixel extrude on each side."}));
    // With extrude at 0 the same frame fits exactly, and only the single-frame note remains.
    reports = plan(*texture({{"mode", "sprite"}, {"maxSize", "512"}, {"extrude", "0"}}), {"boss.png"});
    EXPECT_EQ(reports[0].warnings, Strings{"Only one frame found for this sheet"});

    // This format turns rotation off even though rotate was asked for, and the plan says so.
    reports = plan(*texture({{"mode", "sprite"}, {"format", "godot"}, {"rotate", "true"}}), {"run_1.png"});
    EXPECT_EQ(reports[0].warnings,
              Strings{"Godot 4 SpriteFrames (.tres) can't use rotated frames; rotation is off for this format"});

    // A flat grey tile has matching edges.
    writePng(Raster8(16, 16, 3, 120), in / "flat.png");
    // Red rises by 16 per column, from 0 on the left to 240 on the right, so the left and right
    // edges differ.
    Raster8 ramp(16, 16, 3);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ramp.at(x, y, 0) = static_cast<std::uint8_t>(x * 16);
    writePng(ramp, in / "ramp.png");
    std::ofstream(in / "broken.png") << "not a png";
    reports = plan(*texture({{"mode", "tiling"}}), {"flat.png", "ramp.png", "broken.png"});
    // The flat tile needs no output and brings no warning.
    EXPECT_TRUE(reports[0].projectedFileNames.empty() && reports[0].warnings.empty());
    EXPECT_EQ(reports[1].projectedFileNames, Strings{"ramp_Tiled2x2.png"});
    ASSERT_EQ(reports[1].warnings.size(), 1u);
    // Only the start of the message is checked with rfind at position 0, since the rest carries
    // measured values.
    EXPECT_EQ(reports[1].warnings[0].rfind("Left and right edges differ ", 0), 0u) << reports[1].warnings[0];
    // In tiling mode an unreadable file warns, unlike in pot mode above.
    EXPECT_EQ(reports[2].warnings, Strings{"Could not read the image"});
}

TEST_F(PlannerTest, PodcastDeliverables) {
    // Runs the planner with an explicit Environment of two flags. {true, true} gives every
    // deliverable, while {false, false} falls back to M4A and drops transcripts and automatic
    // chapters.
    const auto planWith = [&](const CastloomPreset& preset, OutputPlanner::Environment environment,
                              const Strings& files) {
        return OutputPlanner::plan(preset, items(files),
                                   BatchConfiguration(out, true, preset.defaultNamingPattern(), false, 1, false, false, {}),
                                   false, environment);
    };
    CastloomPreset preset;
    preset.showTitle = "Night Shift";
    preset.episodeNumber = 7;
    preset.generateWhisperReference = true;
    preset.chapterMode = CastloomPreset::ChapterMode::automatic;
    // Episode 7 goes to the first item and rises by one per item, padded to two digits: 07, 08,
    // 09.
    auto reports = planWith(preset, {true, true}, {"pilot.wav", "second.mp3", "third.m4a"});
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{"Night Shift_07_pilot_Master_-16LUFS.wav", "Night Shift_07_pilot_RSS_192k.mp3",
                       "Night Shift_07_pilot_WhisperRef_16k.wav", "Night Shift_07_pilot_Transcript.srt",
                       "Night Shift_07_pilot_Transcript.vtt", "Night Shift_07_pilot_Transcript.txt",
                       "Night Shift_07_pilot_Chapters.json", "Night Shift_07_pilot_Chapters.txt",
                       "Night Shift_07_pilot_Audiogram.mp4"}));
    EXPECT_TRUE(reports[0].warnings.empty());
    EXPECT_EQ(reports[1].projectedFileNames[0], "Night Shift_08_second_Master_-16LUFS.wav");
    EXPECT_EQ(reports[2].projectedFileNames[0], "Night Shift_09_third_Master_-16LUFS.wav");

    // No speech and no ffmpeg: M4A, no transcripts or automatic chapters, filler removal warned.
    preset.removeFillerWords = true;
    // With removeFillerWords on and no speech model, both the transcripts and filler removal warn
    // that they will be skipped. The master, the WhisperRef file and the audiogram stay.
    reports = planWith(preset, {false, false}, {"pilot.wav"});
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{"Night Shift_07_pilot_Master_-16LUFS.wav", "Night Shift_07_pilot_RSS.m4a",
                       "Night Shift_07_pilot_WhisperRef_16k.wav", "Night Shift_07_pilot_Audiogram.mp4"}));
    EXPECT_EQ(reports[0].warnings, (Strings{"Transcripts need an on-device speech model; they will be skipped",
                                            "Filler-word removal needs an on-device speech model; it will be skipped"}));

    // ACX without a master still checks; a manual list that reads gives chapters, one that does not warns.
    CastloomPreset acx;
    acx.setLoudnessStandard(CastloomPreset::LoudnessStandard::acx);
    // Turns off every main deliverable, so only the ACX check and chapter files remain.
    acx.generateMaster = acx.generateRSSMaster = acx.generateTranscripts = acx.generateAudiogram = false;
    acx.chapterMode = CastloomPreset::ChapterMode::manual;
    // A manual list split by semicolons gives chapter files without any master.
    acx.chapterList = "0:00 Intro; 5:30 Interview";
    // The intro exists and the outro does not, so only the outro warns.
    acx.introURL = in / "jingle.wav";
    std::ofstream(in / "jingle.wav") << "x";
    acx.outroURL = in / "gone.wav";
    reports = planWith(acx, {true, true}, {"ep.wav"});
    // The default show title with episode 1 forms the base name.
    const std::string base = acx.showTitle + "_01_ep";
    EXPECT_EQ(reports[0].projectedFileNames,
              (Strings{base + "_ACX_Check.txt", base + "_Chapters.json", base + "_Chapters.txt"}));
    EXPECT_EQ(reports[0].warnings, Strings{"Outro music not found: gone.wav"});
    // Lines split by newlines: "0:00 Intro" is read. A line with no time, a time with no title and
    // a time that is not at the start are each quoted as unread.
    acx.chapterList = "0:00 Intro\ngarbage line\n0:10\nabc 1:00";
    reports = planWith(acx, {true, true}, {"ep.wav"});
    // The chapter warning comes before the outro warning.
    EXPECT_EQ(reports[0].warnings,
              (Strings{"Chapter list lines not read (use lines like \"5:30 Interview\"): \"garbage line\", \"0:10\", "
                       "\"abc 1:00\"",
                       "Outro music not found: gone.wav"}));
    // With no readable line at all, no chapter files are projected and the whole list is reported
    // as unreadable. With the master turned on, it is named _Master_ACX.wav.
    acx.chapterList = "soon: the interview";
    acx.generateMaster = true;
    reports = planWith(acx, {true, true}, {"ep.wav"});
    EXPECT_EQ(reports[0].projectedFileNames, (Strings{base + "_Master_ACX.wav", base + "_ACX_Check.txt"}));
    EXPECT_EQ(reports[0].warnings[0], "Chapter list is empty or unreadable (use lines like \"5:30 Interview\")");
}

// A walk of the output folder leaves out the files a preset writes there, known by the fixed parts
// of their names, and nothing a user would bring: the names a plan projects are known, input
// names are not.
TEST_F(PlannerTest, PresetsKnowTheirOwnDeliverablesByName) {
    GablewisePreset photo;
    CastloomPreset podcast;
    // defaultPreset returns an owning pointer. texture only borrows it for the rest of the test.
    const auto textureDefaults = defaultPreset(Vertical::mapforge);
    const BatchPreset& texture = *textureDefaults;
    struct Case {
        const BatchPreset* preset;
        const char* relative;
        bool deliverable;
    };
    // Photo outputs are known by their package folder at any depth, including under Old/. A bare
    // name at the root, a PNG inside a package, or the folder itself is not. Podcast names need
    // text before the fixed suffix and the right extension. Texture sources and frames are not
    // outputs.
    const std::vector<Case> cases{
        {&photo, "Print_Package/1042_Maple_Lane_01_Print.jpg", true},
        {&photo, "MLS_Web_Package/1042_Maple_Lane_01_Web.jpg", true},
        {&photo, "Zillow_Package/x.jpg", true},
        {&photo, "Airbnb_Package/x.jpg", true},
        {&photo, "Old/Print_Package/x.jpg", true},
        {&photo, "IMG_0001.jpg", false},
        {&photo, "1042_Maple_Lane_01_Print.jpg", false},
        {&photo, "Print_Package/notes.png", false},
        {&photo, "Print_Package", false},
        {&podcast, "Show_01_Episode_Master_-16LUFS.wav", true},
        {&podcast, "Show_02_Show_01_Episode_Audiogram_Master_-16LUFS.wav", true},
        {&podcast, "Show_01_Episode_Master_ACX.wav", true},
        {&podcast, "Show_01_Episode_RSS_192k.mp3", true},
        {&podcast, "Show_01_Episode_RSS.m4a", true},
        {&podcast, "Show_01_Episode_WhisperRef_16k.wav", true},
        {&podcast, "Show_01_Episode_Audiogram.mp4", true},
        {&podcast, "Out/Show_01_Episode_Audiogram.mp4", true},
        {&podcast, "Episode 12.wav", false},
        {&podcast, "Interview_Master.wav", false},
        {&podcast, "_Master_-16LUFS.wav", false},
        {&podcast, "Show_01_Episode_Audiogram.mov", false},
        {&texture, "Wood_ORM_64x32.png", true},
        {&texture, "Wood_ORM_64x32_mip1_32.png", true},
        {&texture, "Brick_POT_256x256.png", true},
        {&texture, "Wood_NormalGL.png", true},
        {&texture, "ramp_Tiled2x2.png", true},
        {&texture, "run_Atlas.png", true},
        {&texture, "run_Atlas-1@1x.png", true},
        {&texture, "Wood_NormalDX.png", false},  // a source for the GL target
        {&texture, "Wood_Height.png", false},
        {&texture, "Wood_AO.png", false},
        {&texture, "run_1.png", false},
        {&texture, "Wood_ORM_64x32.tga", false},
    };
    // The failure message names the preset and the path, since every case runs in one loop.
    for (const auto& c : cases)
        EXPECT_EQ(c.preset->isOwnDeliverable(c.relative), c.deliverable) << c.preset->displayName() << ": " << c.relative;

    // Every name a plan projects with the default patterns is known, but for the text files that
    // no preset takes as input.
    photo.setPortal(GablewisePreset::Portal::zillow);
    // Bracket merging is off, so the single take is planned as an ordinary photo.
    photo.mergeBrackets = false;
    // Turning on the WhisperRef file and the audiogram brings more projected names into the check.
    podcast.generateWhisperReference = true;
    podcast.generateAudiogram = true;
    const std::vector<std::pair<const BatchPreset*, const char*>> inputs{{&photo, "take.jpg"}, {&podcast, "take.wav"}};
    for (const auto& [preset, input] : inputs) {
        const BatchConfiguration configuration(out, true, preset->defaultNamingPattern(), false, 1, false, false, {});
        const auto reports =
            OutputPlanner::plan(*preset, {item(in / input)}, configuration, false, OutputPlanner::Environment{true, false});
        // An empty projection would let the loop below pass with nothing checked.
        ASSERT_FALSE(reports.front().projectedFileNames.empty()) << input;
        for (const auto& name : reports.front().projectedFileNames) {
            // Text files are left out, as the comment above says.
            if (fs::path(name).extension() != ".txt") {
                EXPECT_TRUE(preset->isOwnDeliverable(name)) << name;
            }
        }
    }
}

// The plan warns about a cover the export would leave out, in the export's words.
TEST_F(PlannerTest, PodcastCoverWarnings) {
    png("cover.png", 8, 8);
    // Writes a valid WebP cover. notes.png holds text, not an image.
    vips::VImage::black(8, 8).cast(VIPS_FORMAT_UCHAR).webpsave((in / "cover.webp").c_str());
    std::ofstream(in / "notes.png") << "not a picture";
    {
        void* bytes = nullptr;
        std::size_t size = 0;
        // Encodes a noise JPEG into a buffer that glib allocated, writes only its first half to
        // disk so it does not decode, then releases the buffer with g_free.
        vips::VImage::gaussnoise(64, 64).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &bytes, &size);
        std::ofstream(in / "cut.jpg", std::ios::binary) << std::string(static_cast<const char*>(bytes), size / 2);
        g_free(bytes);
    }
    struct Case {
        const char* name;
        std::string cover;
        bool mp3, rss, audiogram;
        Strings warnings;
    };
    // The WebP warning depends on what would carry the cover: with an MP3 and an audiogram, only
    // the RSS file loses it; with the MP3 alone, it is left out entirely; an M4A takes it without
    // complaint. A missing cover is silent when neither the RSS file nor the audiogram is made.
    const Case cases[] = {
        {"missing", "gone.png", true, true, true, {"Cover art not found: gone.png"}},
        {"not a picture", "notes.png", true, true, true, {"Cover art left out: notes.png is not a picture"}},
        {"WebP beside an MP3", "cover.webp", true, true, true,
         {"Cover art left out of the RSS file: cover.webp is not a PNG or JPEG picture"}},
        {"WebP for the MP3 alone", "cover.webp", true, true, false,
         {"Cover art left out: cover.webp is not a PNG or JPEG picture"}},
        {"WebP in an M4A", "cover.webp", false, true, true, {}},
        {"PNG", "cover.png", true, true, true, {}},
        {"JPEG cut short", "cut.jpg", false, true, true, {"Cover art left out: cut.jpg is damaged (it does not decode)"}},
        {"nothing carries a cover", "gone.png", true, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CastloomPreset preset;
        // With the master off, only the RSS file and the audiogram decide whether a cover is
        // needed.
        preset.generateMaster = false;
        preset.generateRSSMaster = c.rss;
        preset.generateAudiogram = c.audiogram;
        preset.artworkURL = in / c.cover;
        const BatchConfiguration configuration(out, true, preset.defaultNamingPattern(), false, 1, false, false, {});
        // The case's mp3 flag goes first in the Environment, with the second flag fixed at true.
        const auto reports = OutputPlanner::plan(preset, items({"ep.wav"}), configuration, false, {c.mp3, true});
        EXPECT_EQ(reports[0].warnings, c.warnings);
    }
}

// A loudness target too near its peak ceiling for speech is warned of before the run.
TEST_F(PlannerTest, PodcastTargetTheCeilingHoldsBack) {
    using Standard = CastloomPreset::LoudnessStandard;
    struct Case {
        Standard standard;
        double targetLUFS;
        Strings warnings;
    };
    // Each standard's own target plans with no warning. A custom -11 sits 10 dB under the -1.0
    // dBTP ceiling and passes, while -9 is only 8 dB under it (-1 minus -9) and warns.
    const Case cases[] = {
        {Standard::applePodcasts, -16, {}},
        {Standard::spotify, -14, {}},
        {Standard::acx, -20, {}},
        {Standard::custom, -11, {}},
        {Standard::custom, -9,
         {"The -9.0 LUFS target is only 8.0 dB under the -1.0 dBTP peak ceiling: most recordings will be limited "
          "and end quieter than the target"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targetLUFS);
        CastloomPreset preset;
        // The standard is set before targetLUFS, so each case's own target is the one that gets
        // planned.
        preset.setLoudnessStandard(c.standard);
        preset.targetLUFS = c.targetLUFS;
        const BatchConfiguration configuration(out, true, preset.defaultNamingPattern(), false, 1, false, false, {});
        const auto reports = OutputPlanner::plan(preset, items({"ep.wav"}), configuration, false, {true, true});
        EXPECT_EQ(reports[0].warnings, c.warnings);
    }
}

}  // namespace
}  // namespace lw
