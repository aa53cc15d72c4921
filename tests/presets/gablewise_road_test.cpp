/*
 * Drives the photo preset along its whole road on synthetic JPEG, PNG and HEIF inputs: decoding,
 * optional straightening and watermark, a full-size print set and a resized web set per portal,
 * metadata stripping, and writing under the output folder. Most tests call process directly with a
 * context from PhotoRoadSupport and inspect the returned paths, the written images and the
 * collected log; two go through BatchQueueManager to see skips and per-item failures as the queue
 * records them. The fixture gives every test a fresh folder, and its helpers build photos carrying
 * camera, serial and GPS metadata. Bracket tests reuse one preset across members in order.
 */
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <cstring>
#include <set>

#include "core/BatchQueueManager.h"
#include "image/ArchitecturalStraightener.h"
#include "image/CoreImagePipeline.h"
#include "image/MetadataStripper.h"
#include "PhotoRoadSupport.h"
#include "presets/GablewisePreset.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Portal = GablewisePreset::Portal;
using PresetError = GablewisePreset::PresetError;

class GablewiseRoadTest : public ::testing::Test {
protected:
    // Same per-test folder scheme as the RAW tests: process id plus test name, cleared before and
    // after.
    void SetUp() override {
        ASSERT_EQ(VIPS_INIT("gablewise_road_test"), 0);
        root = fs::temp_directory_path() /
               ("lw_road_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "in");
        out = root / "out";
    }
    void TearDown() override { fs::remove_all(root); }

    // A noisy photo with camera metadata, a GPS position and a serial number.
    fs::path photo(const std::string& name, int w, int h, double gain = 1.0, const std::string& time = "",
                   int exposureDenominator = 125) {
        vips::VImage xy = vips::VImage::xyz(w, h);
        // Dark stripes 12 pixels wide every 97 columns over a vertical ramp; the Gaussian noise of
        // sigma 25 keeps the JPEG from compressing to almost nothing.
        vips::VImage base = ((xy[0] % 97) < 12).ifthenelse(70, 160) + xy[1] / h * 40;
        vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 25.0));
        vips::VImage rgb = ((base + noise - 128) * std::vector<double>{1.0, 0.9, 0.8}) * gain;
        // Clamped to 0 to 255 before the cast so gain and noise never wrap around.
        rgb = (rgb < 0).ifthenelse(0, (rgb > 255).ifthenelse(255, rgb)).cast(VIPS_FORMAT_UCHAR);
        const fs::path file = root / "in" / name;
        rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(file.c_str(), vips::VImage::option()->set("Q", 90));
        // EXIF is added afterwards with exiv2: make and model that outputs must keep, a serial and
        // GPS position that stripping must drop, and the capture time and exposure the bracket
        // tests vary.
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Make"] = "Acme";
        exif["Exif.Image.Model"] = "X100";
        exif["Exif.Photo.BodySerialNumber"] = "BODY123";
        // An empty time falls back to a fixed capture time.
        exif["Exif.Photo.DateTimeOriginal"] = time.empty() ? "2024:05:01 10:00:00" : time;
        exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, exposureDenominator);
        exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
        exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100);
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = "47/1 36/1 0/1";
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "W";
        exif["Exif.GPSInfo.GPSLongitude"] = "122/1 19/1 0/1";
        image->writeMetadata();
        return file;
    }

    // A white 120 x 40 logo, as a PNG with an opaque alpha band or as a JPEG without one.
    fs::path logo(bool alpha) {
        vips::VImage rgb = vips::VImage::black(120, 40, vips::VImage::option()->set("bands", 3)) + 255;
        if (alpha) rgb = rgb.bandjoin(vips::VImage::black(120, 40) + 255);
        const fs::path file = root / (alpha ? "logo_alpha.png" : "logo.jpg");
        rgb = rgb.cast(VIPS_FORMAT_UCHAR);
        if (alpha)
            rgb.pngsave(file.c_str());
        else
            rgb.jpegsave(file.c_str());
        return file;
    }

    BatchItem item(const fs::path& source) { return testing::photoItem(source); }

    // Defaults to item 3 of 12 so names carry the padded index 03.
    ProcessingContext context(int index = 3, int total = 12) {
        return testing::photoContext(out, index, total, logMutex, logLines);
    }

    // Straightening is off here so geometry stays exactly as generated; only the straightening and
    // thin-photo tests turn it on.
    static GablewisePreset plainPreset() {
        GablewisePreset p;
        p.autoStraightenVerticals = false;
        return p;
    }

    // Paths relative to dir for every regular file below it; an absent folder gives an empty set,
    // and iteration errors are ignored through ec.
    std::set<fs::path> filesUnder(const fs::path& dir) {
        std::set<fs::path> files;
        std::error_code ec;
        if (!fs::exists(dir)) return files;
        for (auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file()) files.insert(fs::relative(e.path(), dir));
        return files;
    }

    // Sequential access suffices because callers read size or average each image in one pass.
    static vips::VImage open(const fs::path& file) {
        return vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    }

    fs::path root, out;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// A 3000 x 2000 photo gives a print at full size and a web image whose long side is 2048: 2000 x
// 2048 / 3000 is 1365.3, so 1365 high. Both outputs must lose GPS and private data but keep the
// camera make.
TEST_F(GablewiseRoadTest, WritesPrintThenWebWithNamesSizesAndNoGPS) {
    const fs::path source = photo("IMG_0001.JPG", 3000, 2000);
    GablewisePreset preset = plainPreset();
    // Item 3 of 12 under the default portal: the print lands in Print_Package and the web image in
    // the default portal's folder, both named by the default pattern with 03 and the set's name.
    const auto written = preset.process(item(source), context());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], out / "Print_Package" / "1042_Maple_Lane_03_Print.jpg");
    EXPECT_EQ(written[1], out / "MLS_Web_Package" / "1042_Maple_Lane_03_Web.jpg");
    EXPECT_EQ(filesUnder(out), (std::set<fs::path>{"Print_Package/1042_Maple_Lane_03_Print.jpg",
                                                   "MLS_Web_Package/1042_Maple_Lane_03_Web.jpg"}));
    const vips::VImage print = open(written[0]), web = open(written[1]);
    EXPECT_EQ(print.width(), 3000);
    EXPECT_EQ(print.height(), 2000);
    EXPECT_EQ(web.width(), 2048);
    EXPECT_EQ(web.height(), 1365);
    EXPECT_LE(fs::file_size(written[1]), 2000u * 1024);
    for (const auto& f : written) {
        EXPECT_FALSE(MetadataStripper::hasLocation(f)) << f;
        EXPECT_FALSE(MetadataStripper::hasPrivateData(f)) << f;
        auto image = Exiv2::ImageFactory::open(f.string());
        image->readMetadata();
        const auto make = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
        ASSERT_NE(make, image->exifData().end()) << f;
        EXPECT_EQ(make->toString(), "Acme");
    }
    // exiftool, when installed, is a second reader for GPS tags besides MetadataStripper's own
    // check.
    if (std::system("command -v exiftool >/dev/null 2>&1") == 0) {
        for (const auto& f : written) {
            std::string output;
            if (FILE* p = popen(("exiftool -s -gps:all '" + f.string() + "'").c_str(), "r")) {
                char line[512];
                while (fgets(line, sizeof line, p)) output += line;
                pclose(p);
            }
            EXPECT_EQ(output.find("GPS"), std::string::npos) << output;
        }
    }
    // One Wrote line per output file.
    EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                            [](const std::string& l) { return l.rfind("Wrote ", 0) == 0; }),
              2);
    // The source is never written.
    EXPECT_TRUE(MetadataStripper::hasLocation(source));
}

// Each portal fixes its web shape and folder. The 2:1 source cropped to 4:3 at its own height of
// 800 gives 800 x 4 / 3 = 1066.7, so 1067 wide; 3:2 gives 1200 x 800. The custom case turns the
// web set off to show the print set alone.
TEST_F(GablewiseRoadTest, PortalShapesAndSwitches) {
    const fs::path source = photo("wide.jpg", 1600, 800);
    struct Case {
        Portal portal;
        bool print, web;
        const char* folder;
        int webWidth, webHeight;
    };
    const Case cases[] = {
        {Portal::zillow, false, true, "Zillow_Package", 1067, 800},    // 4:3, never enlarged
        {Portal::airbnb, true, true, "Airbnb_Package", 1200, 800},     // 3:2
        {Portal::custom, true, false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        GablewisePreset preset = plainPreset();
        preset.setPortal(c.portal);
        preset.exportPrintPackage = c.print;
        preset.exportWebPackage = c.web;
        const auto written = preset.process(item(source), context(1, 1));
        // When on, the print comes first in the returned list and the web image last.
        ASSERT_EQ(written.size(), std::size_t(c.print) + std::size_t(c.web));
        if (c.print) {
            EXPECT_EQ(written[0].parent_path().filename(), "Print_Package");
        }
        if (c.web) {
            EXPECT_EQ(written.back().parent_path().filename(), c.folder);
            const vips::VImage web = open(written.back());
            EXPECT_EQ(web.width(), c.webWidth);
            EXPECT_EQ(web.height(), c.webHeight);
        }
    }
}

// With both sets off nothing would be delivered: each photo is skipped with the plan's reason,
// never counted as done, and nothing is written.
TEST_F(GablewiseRoadTest, BothSetsOffSkipsEveryPhoto) {
    // Runs through the queue manager so the skip is seen as the queue counts and logs it: no
    // success, one skip, and a log line with the item's name and the reason.
    const fs::path source = photo("room.jpg", 320, 240);
    auto preset = std::make_shared<GablewisePreset>(plainPreset());
    preset->exportPrintPackage = preset->exportWebPackage = false;
    BatchConfiguration configuration(out, true, "{name}", false, 1, false, false, {});
    ProcessingJob job(Uuid::random(), preset->id(), preset->displayName(), {item(source)}, configuration);
    BatchQueueManager manager;
    std::vector<std::string> lines;
    manager.addLogListener([&](const std::string& line) { lines.push_back(line); });
    const ExecutionReport report = manager.submitAndStart(std::move(job), preset);
    EXPECT_EQ(report.successCount, 0);
    EXPECT_EQ(report.skippedCount, 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Skipped item room.jpg: Both output sets are turned off") != std::string::npos;
    }));
    EXPECT_TRUE(filesUnder(out).empty());
}

// A web image below Airbnb's minimum is delivered with one line naming the photo and both sizes.
TEST_F(GablewiseRoadTest, AirbnbWebImageBelowTheMinimumIsLogged) {
    // An 800 x 500 source cropped to 3:2 at its height becomes 750 x 500, below the minimum, and
    // yields one line; 1600 x 1000 becomes 1500 x 1000 and yields none, and the other portal has
    // no such check. Any line containing minimum counts, so a second warning also fails.
    struct Case {
        int width, height;
        Portal portal;
        const char* line;  // expected, or none
    };
    const Case cases[] = {
        {800, 500, Portal::airbnb, "small.jpg: the web image is 750 x 500 pixels, below Airbnb's minimum of 1024 x 683"},
        {1600, 1000, Portal::airbnb, nullptr},  // 1500 x 1000
        {800, 500, Portal::zillow, nullptr},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        logLines.clear();
        const fs::path source = photo("small.jpg", c.width, c.height);
        GablewisePreset preset = plainPreset();
        preset.setPortal(c.portal);
        const auto written = preset.process(item(source), context(1, 1));
        ASSERT_EQ(written.size(), 2u);
        const vips::VImage web = open(written.back());
        const auto below = std::count_if(logLines.begin(), logLines.end(), [](const std::string& l) {
            return l.find("minimum") != std::string::npos;
        });
        if (c.line) {
            EXPECT_EQ(web.width(), 750);
            EXPECT_EQ(web.height(), 500);
            EXPECT_EQ(below, 1) << ::testing::PrintToString(logLines);
            EXPECT_NE(std::find(logLines.begin(), logLines.end(), c.line), logLines.end())
                << ::testing::PrintToString(logLines);
        } else {
            EXPECT_EQ(below, 0) << ::testing::PrintToString(logLines);
        }
    }
}

// A 4000 x 3000 noisy photo must come under a 50 KB cap with its metadata kept, so the whole file,
// metadata included, has to fit.
TEST_F(GablewiseRoadTest, WebCapIsMetOrReported) {
    const fs::path source = photo("big.jpg", 4000, 3000);
    GablewisePreset preset = plainPreset();
    preset.exportPrintPackage = false;
    preset.maxWebFileSizeKB = 50;
    preset.stripGPSMetadata = false;  // the carried metadata counts toward the cap too
    const auto written = preset.process(item(source), context());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LE(fs::file_size(written[0]), 50u * 1024);
    EXPECT_TRUE(MetadataStripper::hasLocation(written[0]));  // switch off: metadata carried

    // Only the wording of the size-limit error is pinned here; the next test makes the road raise
    // it.
    EXPECT_STREQ(PresetError::cannotMeetSizeLimit(50).what(), "Could not get the web image under 50 KB");
}

TEST_F(GablewiseRoadTest, StraighteningLevelsARolledFacade) {
    // A light facade with dark vertical members, shot with the camera rolled by 3 degrees.
    const int W = 1440, H = 960;
    // Eight dark members, each drawn per row at a centre moved by tan(roll) times the distance
    // from mid-height, so they lean by 3 degrees; cover is full within 3.5 pixels of the centre
    // and fades to 0 at 4.5, giving soft edges.
    const double roll = 3.0 * M_PI / 180.0;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(W) * H * 3, 210);
    for (int i = 0; i < 8; ++i) {
        const double x = W * (0.08 + 0.12 * i);
        for (int y = 0; y < H; ++y) {
            const double centre = x + std::tan(roll) * (y - H / 2.0);
            for (int col = static_cast<int>(centre) - 6; col <= static_cast<int>(centre) + 6; ++col) {
                // Columns beyond the frame are skipped.
                if (col < 0 || col >= W) continue;
                const double cover = std::clamp(4.5 - std::fabs(col + 0.5 - centre), 0.0, 1.0);
                for (int c = 0; c < 3; ++c)
                    px[(static_cast<std::size_t>(y) * W + col) * 3 + c] = static_cast<std::uint8_t>(std::lround(210 - cover * 180));
            }
        }
    }
    const fs::path source = root / "in" / "facade.jpg";
    vips::VImage::new_from_memory(px.data(), px.size(), W, H, 3, VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(source.c_str(), vips::VImage::option()->set("Q", 95));

    GablewisePreset preset = plainPreset();
    preset.autoStraightenVerticals = true;
    preset.exportWebPackage = false;
    const auto written = preset.process(item(source), context());
    ASSERT_EQ(written.size(), 1u);
    // The log must report a correction near -3 degrees, opposite to the drawn roll; both -3.x and
    // -2.9x are accepted to allow for detection error.
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
        return l.rfind("Straightened facade.jpg: roll -3.", 0) == 0 || l.rfind("Straightened facade.jpg: roll -2.9", 0) == 0;
    })) << ::testing::PrintToString(logLines);
    // The written print stands upright.
    auto print = CoreImagePipeline::shared().loadImage(written[0]);
    ASSERT_TRUE(print);
    // Re-analysing the written print must still find the members but measure no rotation, so the
    // straightener would leave it as it is.
    const auto again = ArchitecturalStraightener().analyze(*print);
    EXPECT_GE(again.linesDetected, 4);
    EXPECT_EQ(again.rotationAngleRadians, 0);
}

// Both cases use the custom portal so maxWebDimension is taken as set. 66000 exceeds JPEG's
// 65535-pixel limit on a side, so that case fails as encodingFailed rather than as a size-limit
// failure, and neither writes anything.
TEST_F(GablewiseRoadTest, WebEncoderFailuresReachTheItemAsTheirOwnErrors) {
    // A cap no 256-pixel JPEG meets, and an image wider than JPEG allows (66000 pixels, kept
    // whole by a custom portal's limit): each fails the item with its own kind, writing nothing.
    const fs::path small = photo("small.jpg", 800, 600);
    const fs::path wide = root / "in" / "wide.png";
    (vips::VImage::black(66000, 8, vips::VImage::option()->set("bands", 3)) + 90)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(wide.c_str());
    struct Case {
        fs::path source;
        int capKB;
        double maxSide;
        PresetError::Kind kind;
    };
    const Case cases[] = {{small, 1, 2048, PresetError::Kind::cannotMeetSizeLimit},
                          {wide, 100000, 100000, PresetError::Kind::encodingFailed}};
    for (const auto& c : cases) {
        GablewisePreset preset = plainPreset();
        preset.setPortal(Portal::custom);
        preset.exportPrintPackage = false;
        preset.maxWebFileSizeKB = c.capKB;
        preset.maxWebDimension = c.maxSide;
        try {
            preset.process(item(c.source), context());
            ADD_FAILURE() << c.source.filename() << " accepted";
        } catch (const PresetError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.source.filename() << ": " << e.what();
        }
    }
    EXPECT_TRUE(filesUnder(out).empty());
}

// Photos a few pixels high (or wide) go through every step, the watermark and straightening
// included: the web set keeps their short side at 1 pixel or more.
TEST_F(GablewiseRoadTest, ThinPhotosAreDelivered) {
    // Worked web sizes: 9000 x 1 scaled to a long side of 2048 gives a short side of 0.23, kept at
    // 1; 5000 x 5 at 256 gives 0.26, also 1; 3000 x 40 at 256 gives 3.4, so 3. Prints stay at
    // source size, and the watermark cases put the 120 x 40 logo on images only a few pixels high.
    struct Case {
        int width, height;
        double maxSide;
        int webWidth, webHeight;
        bool watermark;
    };
    const Case cases[] = {
        {9000, 1, 2048, 2048, 1, false},  {1, 9000, 2048, 1, 2048, false}, {20000, 3, 2048, 2048, 1, false},
        {30000, 2, 2048, 2048, 1, false}, {5000, 5, 256, 256, 1, false},   {5000, 5, 256, 256, 1, true},
        {3000, 40, 256, 256, 3, true},
    };
    const fs::path mark = logo(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        fs::remove_all(out);
        const fs::path source = root / "in" / "thin.jpg";
        (vips::VImage::gaussnoise(c.width, c.height) * std::vector<double>{1.0, 0.9, 0.8})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(source.c_str());
        GablewisePreset preset;  // straightening on
        preset.setPortal(Portal::custom);
        preset.maxWebDimension = c.maxSide;
        if (c.watermark) preset.watermarkURL = mark;
        const auto written = preset.process(item(source), context(1, 1));
        ASSERT_EQ(written.size(), 2u);
        const vips::VImage print = open(written[0]), web = open(written[1]);
        EXPECT_EQ(print.width(), c.width);
        EXPECT_EQ(print.height(), c.height);
        EXPECT_EQ(web.width(), c.webWidth);
        EXPECT_EQ(web.height(), c.webHeight);
    }
}

TEST_F(GablewiseRoadTest, PhotoCutShortFailsEveryTime) {
    // A baseline JPEG missing its last percent decodes with its last rows black unless the
    // decoding error reaches the road; the outcome must not depend on thread timing.
    const fs::path good = photo("good.jpg", 1600, 1200);
    const fs::path cut = root / "in" / "cut.jpg";
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Keeps 99 percent of the bytes, so only the last rows lose their data.
        bytes.resize(bytes.size() * 99 / 100);
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    GablewisePreset preset = plainPreset();
    // Twelve rounds on the same preset, because a failure that depends on decode timing would pass
    // in some rounds; every round must raise cannotDecodeImage and nothing may be written.
    for (int round = 0; round < 12; ++round) {
        try {
            preset.process(item(cut), context());
            ADD_FAILURE() << "round " << round << ": the cut photo was accepted";
        } catch (const PresetError& e) {
            EXPECT_EQ(e.kind, PresetError::Kind::cannotDecodeImage) << e.what();
        }
    }
    EXPECT_TRUE(filesUnder(out).empty());
    // libvips' own words about the damage are in the photo's log.
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(),
                            [](const std::string& l) { return l.rfind("cut.jpg: libvips: ", 0) == 0; }))
        << ::testing::PrintToString(logLines);

    // Missing only its end marker, the photo has all its pixels and is delivered.
    const fs::path unended = root / "in" / "unended.jpg";
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Two bytes is the size of the JPEG end-of-image marker.
        bytes.resize(bytes.size() - 2);
        std::ofstream(unended, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto written = preset.process(item(unended), context());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(open(written[0]).width(), 1600);
    EXPECT_EQ(open(written[0]).height(), 1200);
}

// Each bad input must fail as cannotDecodeImage carrying its path, with a message of fixed prefix,
// file name and cause; the text file named .png has no cause suffix. A file never created, an
// empty file and a halved PNG are covered as well.
TEST_F(GablewiseRoadTest, BadInputFailsByNameAndWritesNothing) {
    const fs::path good = photo("good.jpg", 800, 600);
    // Truncated JPEG.
    const fs::path truncated = root / "in" / "truncated.jpg";
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        bytes.resize(bytes.size() / 3);
        std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path empty = root / "in" / "empty.jpg";
    std::ofstream(empty).close();
    const fs::path text = root / "in" / "notes.png";
    std::ofstream(text) << "not an image";
    // A PNG without its last chunks, and a photo deleted after it was added.
    const fs::path png = root / "in" / "cut.png";
    vips::VImage::new_from_file(good.c_str()).pngsave(png.c_str());
    // Halving the PNG cuts into its image data and drops its final chunks.
    fs::resize_file(png, fs::file_size(png) / 2);
    const fs::path gone = root / "in" / "gone.jpg";

    GablewisePreset preset = plainPreset();
    const std::pair<fs::path, const char*> cases[] = {
        {truncated, ": the file is cut short"}, {png, ": the file is cut short"}, {empty, ": the file is empty"},
        {gone, ": the file does not exist"},     {text, ""},
    };
    for (const auto& [bad, cause] : cases) {
        try {
            preset.process(item(bad), context());
            ADD_FAILURE() << bad << " accepted";
        } catch (const PresetError& e) {
            EXPECT_EQ(e.kind, PresetError::Kind::cannotDecodeImage);
            EXPECT_EQ(e.url, bad);
            EXPECT_STREQ(e.what(), ("Could not decode architectural image at " + bad.filename().string() + cause).c_str());
        }
    }
    // A logo that is not an image.
    preset.watermarkURL = text;
    try {
        preset.process(item(good), context());
        ADD_FAILURE() << "bad logo accepted";
    } catch (const PresetError& e) {
        EXPECT_STREQ(e.what(), "Could not read watermark image notes.png");
    }
    EXPECT_TRUE(filesUnder(out).empty());

    // An output folder that cannot be created (a file is in the way).
    std::ofstream(root / "blocker").close();
    // A regular file where the output folder's parent should be makes directory creation fail; the
    // error must name the blocking path, and no out folder may appear under root.
    GablewisePreset ok = plainPreset();
    BatchConfiguration blocked(root / "blocker" / "out", true, "{name}", false, 1, false, false, {});
    ProcessingContext c{Uuid::random(), blocked, 1, 1, {}, {}, {}, {}};
    try {
        ok.process(item(good), c);
        ADD_FAILURE() << "wrote under a file";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
    }
    for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().filename(), "out");
}

// An output never replaces the item's own input, however the output folder is spelled.
TEST_F(GablewiseRoadTest, AnOutputNeverReplacesItsOwnInput) {
    // The source sits in a folder named like the web package, so with pattern {name} its web
    // output would be that same file. The output folder is spelt four ways that all resolve to it:
    // plain, with a dot, through sub and .., and through a symlink; each must be refused before
    // writing, leaving size, time and file count as they were.
    fs::create_directories(root / "in" / "MLS_Web_Package");
    fs::create_directories(root / "in" / "sub");
    const fs::path source = root / "in" / "MLS_Web_Package" / "house.jpg";
    fs::rename(photo("house.jpg", 600, 400), source);
    fs::create_symlink(root / "in", root / "link");
    const auto before = fs::file_size(source);
    const auto beforeTime = fs::last_write_time(source);
    GablewisePreset preset = plainPreset();
    preset.exportPrintPackage = false;
    for (const fs::path& folder : {root / "in", root / "in" / ".", root / "in" / "sub" / "..", root / "link"}) {
        BatchConfiguration configuration(folder, true, "{name}", false, 1, false, false, {});
        ProcessingContext c{Uuid::random(), configuration, 1, 1, {}, {}, {}, {}};
        try {
            preset.process(item(source), c);
            ADD_FAILURE() << "re-encoded its own input through " << folder;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "house.jpg would replace its own source file; choose another output folder or "
                                   "naming pattern.");
        }
    }
    EXPECT_EQ(fs::file_size(source), before);
    EXPECT_EQ(fs::last_write_time(source), beforeTime);
    EXPECT_EQ(filesUnder(root / "in").size(), 1u);
}

// A name longer than the file system allows says so; a long name within the limit is written.
TEST_F(GablewiseRoadTest, LongAddressesAreWrittenOrRefusedWithTheReason) {
    const fs::path source = photo("house.jpg", 600, 400);
    GablewisePreset preset = plainPreset();
    preset.exportWebPackage = false;
    preset.propertyAddress = std::string(240, 'A');  // + "_03_Print.jpg": 253 bytes
    const auto written = preset.process(item(source), context());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].filename().string().size(), 253u);
    EXPECT_TRUE(fs::exists(written[0]));

    // 300 + 13 = 313 bytes exceeds 255, so the write fails with a message naming the file and
    // folder and then the length and limit; the first print stays the only file.
    preset.propertyAddress = std::string(300, 'B');
    try {
        preset.process(item(source), context());
        ADD_FAILURE() << "a 313-byte name was accepted";
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Could not write " + std::string(300, 'B') + "_03_Print.jpg in " +
                                    (out / "Print_Package").string() + ": ",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find("longer than the file system allows (313 bytes; at most 255)"), std::string::npos);
    }
    EXPECT_EQ(filesUnder(out).size(), 1u);
}

// Two items of one job whose deliverables would share a name: the later one fails naming the
// file and the earlier item, and the earlier deliverable stays; files from before the job are
// still replaced.
TEST_F(GablewiseRoadTest, TwoItemsOfOneJobNeverWriteTheSameDeliverable) {
    // Two sources named house in different folders both map to Print_Package/house_Print.jpg under
    // {name}_{size}. Item a is processed first here: it replaces the file left by an earlier run,
    // b then fails naming a's source, and the print kept is a's 600-pixel one.
    fs::create_directories(root / "in" / "a");
    fs::create_directories(root / "in" / "b");
    fs::rename(photo("house.jpg", 600, 400), root / "in" / "a" / "house.jpg");
    fs::rename(photo("house.jpg", 500, 400), root / "in" / "b" / "house.jpg");
    fs::create_directories(out / "Print_Package");
    std::ofstream(out / "Print_Package" / "house_Print.jpg") << "from an earlier run";

    auto preset = std::make_shared<GablewisePreset>(plainPreset());
    preset->exportWebPackage = false;
    std::vector<BatchItem> items{item(root / "in" / "a" / "house.jpg"), item(root / "in" / "b" / "house.jpg")};
    BatchConfiguration configuration(out, true, "{name}_{size}", false, 1, false, false, {});
    BatchQueueManager queue;
    const Uuid jobID = Uuid::random();
    const ExecutionReport report =
        queue.submitAndStart(ProcessingJob(jobID, preset->id(), preset->displayName(), items, configuration), preset);
    EXPECT_EQ(report.successCount, 1);
    EXPECT_EQ(report.failureCount, 1);
    // The job is read back from activeJobs after the run to see each item's status and message.
    const auto job = queue.activeJobs().at(jobID);
    EXPECT_EQ(job.items[1].status, ProcessingStatus::failed);
    EXPECT_EQ(job.items[1].errorMessage.value_or(""),
              "house_Print.jpg was already written in this job from " + (root / "in" / "a" / "house.jpg").string() +
                  "; house.jpg would replace it. Choose a naming pattern that gives every item its own name.");
    EXPECT_EQ(filesUnder(out), (std::set<fs::path>{"Print_Package/house_Print.jpg"}));
    EXPECT_EQ(open(out / "Print_Package" / "house_Print.jpg").width(), 600);
}

// A destination that is not a regular file is never replaced.
TEST_F(GablewiseRoadTest, DestinationsThatAreNotRegularFilesAreRefused) {
    // A folder at the print's exact path must be refused with an error mentioning a folder, the
    // folder must survive, and no file may appear anywhere under out.
    const fs::path source = photo("house.jpg", 600, 400);
    fs::create_directories(out / "Print_Package" / "house_Print.jpg");
    GablewisePreset preset = plainPreset();
    BatchConfiguration configuration(out, true, "{name}_{size}", false, 1, false, false, {});
    ProcessingContext c{Uuid::random(), configuration, 1, 1, {}, {}, {}, {}};
    try {
        preset.process(item(source), c);
        ADD_FAILURE() << "replaced a folder";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("(a folder)"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(out / "Print_Package" / "house_Print.jpg"));
    EXPECT_TRUE(filesUnder(out).empty());
}

TEST_F(GablewiseRoadTest, WatermarkWithAndWithoutAlpha) {
    // A dark room at gain 0.3 under a white logo at full opacity: the checked patch lies where the
    // logo is expected in the bottom-right corner and must be near white, while a top-left patch
    // stays dark, with and without alpha.
    const fs::path source = photo("room.jpg", 1200, 900, 0.3);
    for (bool alpha : {true, false}) {
        fs::remove_all(out);
        GablewisePreset preset = plainPreset();
        preset.exportWebPackage = false;
        preset.watermarkURL = logo(alpha);
        preset.watermarkOpacity = 1.0;
        const auto written = preset.process(item(source), context());
        ASSERT_EQ(written.size(), 1u);
        const vips::VImage print = vips::VImage::new_from_file(written[0].c_str());
        // The bottom-right corner is white where the logo sits; the top-left is the dark room.
        const double cornerMean = print.extract_area(1200 - 27 - 80, 900 - 27 - 20, 40, 10).avg();
        EXPECT_GT(cornerMean, 240) << alpha;
        EXPECT_LT(print.extract_area(10, 10, 40, 40).avg(), 120) << alpha;
    }

    // Logos in any band layout: grey, grey with alpha, palette, 16-bit grey with alpha.
    struct Layout {
        const char* name;
        int bands;
        bool sixteen;
        bool palette;
    };
    const Layout layouts[] = {{"grey.png", 1, false, false},
                              {"grey_alpha.png", 2, false, false},
                              {"palette.png", 3, false, true},
                              {"palette_alpha.png", 4, false, true},
                              {"grey16_alpha.png", 2, true, false}};
    for (const auto& l : layouts) {
        fs::remove_all(out);
        // White is the format's maximum, 65535 for the 16-bit logo.
        const double white = l.sixteen ? 65535 : 255;
        vips::VImage px = vips::VImage::black(120, 40, vips::VImage::option()->set("bands", l.bands)) + white;
        // One- and two-band images are tagged grey, the 16-bit one as GREY16, three and four bands
        // as sRGB; with palette set, pngsave writes indexed files, so the logo reader meets each
        // PNG layout.
        px = px.cast(l.sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR)
                 .copy(vips::VImage::option()->set(
                     "interpretation", l.bands <= 2 ? (l.sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                                    : VIPS_INTERPRETATION_sRGB));
        const fs::path file = root / l.name;
        px.pngsave(file.c_str(), vips::VImage::option()->set("palette", l.palette));
        GablewisePreset preset = plainPreset();
        preset.exportWebPackage = false;
        preset.watermarkURL = file;
        preset.watermarkOpacity = 1.0;
        std::vector<fs::path> written;
        // A failure is recorded with the layout name and the loop moves on, so one bad layout does
        // not hide the others.
        try {
            written = preset.process(item(source), context());
        } catch (const std::exception& e) {
            ADD_FAILURE() << l.name << ": " << e.what();
            continue;
        }
        ASSERT_EQ(written.size(), 1u) << l.name;
        const vips::VImage print = vips::VImage::new_from_file(written[0].c_str());
        // Whatever the logo's bands, the print keeps three.
        EXPECT_EQ(print.bands(), 3) << l.name;
        EXPECT_GT(print.extract_area(1200 - 27 - 80, 900 - 27 - 20, 40, 10).avg(), 240) << l.name;
        EXPECT_LT(print.extract_area(10, 10, 40, 40).avg(), 120) << l.name;
    }
}

TEST_F(GablewiseRoadTest, BracketIsFusedByItsFirstMemberAndTheOthersAreSkipped) {
    // Three shots a second apart with exposures from 1/500 to 1/30 form one bracket. Processing
    // the first fuses all three and writes both sets; the others raise BatchSkip naming the first.
    // With merging off, the second member gives its own two outputs.
    const fs::path a = photo("IMG_0101.JPG", 640, 480, 0.4, "2024:05:01 10:00:00", 500);
    const fs::path b = photo("IMG_0102.JPG", 640, 480, 1.0, "2024:05:01 10:00:01", 125);
    const fs::path c = photo("IMG_0103.JPG", 640, 480, 1.8, "2024:05:01 10:00:02", 30);
    GablewisePreset preset = plainPreset();
    preset.mergeBrackets = true;
    const auto written = preset.process(item(a), context(1, 3));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(),
                            [](const std::string& l) { return l.find("Merged 3 exposures") != std::string::npos; }));
    for (const fs::path& other : {b, c}) {
        try {
            preset.process(item(other), context(2, 3));
            ADD_FAILURE() << other << " not skipped";
        } catch (const BatchSkip& skip) {
            EXPECT_EQ(skip.reason, other.filename().string() + " is merged into IMG_0101.JPG's bracket");
        }
    }
    // Without merging every member is its own photo.
    preset.mergeBrackets = false;
    EXPECT_EQ(preset.process(item(b), context(2, 3)).size(), 2u);
}


// One bad member of a bracket loses only itself: one cut short fails alone and the others are
// fused without it (by the first one that decodes), one turned the other way or of another size is
// a photo of its own with a line saying why, and the others are fused without it.
TEST_F(GablewiseRoadTest, ABadBracketMemberFailsAloneAndTheRestAreDelivered) {
    // Per case, a cut member fails as X and the first member that still decodes fuses the rest, so
    // a cut first member moves the fusing to B2. A turned or smaller member is P, developed alone
    // with one log line comparing its size with the first shot's 480 x 320; orientation 6 makes a
    // 480 x 320 file count as 320 x 480.
    enum class Bad { cutShort, turned, smaller };
    struct Case {
        int bad;  // 0-based member
        Bad how;
        const char* outcomes;  // per member: F fused output, S skipped, X failed, P photo of its own
    };
    const Case cases[] = {
        {1, Bad::cutShort, "FXS"},
        {0, Bad::cutShort, "XFS"},
        {2, Bad::cutShort, "FSX"},
        {1, Bad::turned, "FPS"},
        {2, Bad::turned, "FSP"},
        {1, Bad::smaller, "FPS"},
    };
    const double gains[] = {0.4, 1.0, 1.8};
    const int denominators[] = {500, 125, 30};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how == Bad::cutShort ? "cut short " : c.how == Bad::turned ? "turned " : "smaller ") +
                     std::to_string(c.bad));
        fs::remove_all(root / "in");
        fs::remove_all(out);
        fs::create_directories(root / "in");
        std::vector<fs::path> shots;
        for (int k = 0; k < 3; ++k)
            shots.push_back(photo("B" + std::to_string(k + 1) + ".jpg", k == c.bad && c.how == Bad::smaller ? 360 : 480,
                                  k == c.bad && c.how == Bad::smaller ? 240 : 320, gains[k],
                                  "2024:05:01 10:00:0" + std::to_string(k), denominators[k]));
        const fs::path& bad = shots[static_cast<std::size_t>(c.bad)];
        if (c.how == Bad::cutShort) {
            std::ifstream in(bad, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
            in.close();
            // Halving the bytes cuts the JPEG inside its scan data.
            bytes.resize(bytes.size() / 2);
            std::ofstream(bad, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else if (c.how == Bad::turned) {
            auto image = Exiv2::ImageFactory::open(bad.string());
            image->readMetadata();
            image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
            image->writeMetadata();
        }
        GablewisePreset preset = plainPreset();
        preset.mergeBrackets = true;
        preset.exportWebPackage = false;
        std::string outcomes;
        std::vector<fs::path> fused;
        for (int k = 0; k < 3; ++k) {
            try {
                const auto written = preset.process(item(shots[static_cast<std::size_t>(k)]), context(k + 1, 3));
                ASSERT_EQ(written.size(), 1u);
                const vips::VImage print = open(written[0]);
                const bool alone = c.outcomes[k] == 'P';
                // The turned member's print is 320 wide because its orientation is applied; a cut
                // member never reaches this line.
                EXPECT_EQ(print.width(), k != c.bad ? 480 : c.how == Bad::turned ? 320 : c.how == Bad::smaller ? 360 : 480);
                if (!alone) fused.push_back(written[0]);
                outcomes += alone ? 'P' : 'F';
            } catch (const BatchSkip&) {
                outcomes += 'S';
            } catch (const PresetError& e) {
                EXPECT_STREQ(e.what(), ("Could not decode architectural image at " + bad.filename().string() +
                                        ": the file is cut short")
                                           .c_str());
                outcomes += 'X';
            }
        }
        EXPECT_EQ(outcomes, c.outcomes);
        if (c.how != Bad::cutShort) {
            const std::string why = "Left " + bad.filename().string() + " out of B1.jpg's bracket: Bracket member " +
                                    bad.filename().string() + (c.how == Bad::turned ? " is 320 x 480" : " is 360 x 240") +
                                    " pixels, but the first shot of its bracket is 480 x 320";
            EXPECT_EQ(std::count(logLines.begin(), logLines.end(), why), 1) << ::testing::PrintToString(logLines);
        }
        logLines.clear();
        // The fused print is brighter than its darkest member and darker than its brightest.
        for (const fs::path& print : fused) {
            const double mean = open(print).avg();
            // The references are the darkest and brightest members other than the bad one, with a
            // margin of 3 levels.
            EXPECT_GT(mean, open(shots[c.bad == 0 ? 1 : 0]).avg() + 3) << print;
            EXPECT_LT(mean, open(shots[c.bad == 2 ? 1 : 2]).avg() - 3) << print;
        }
    }
}

// Brackets as folders hold them: two cameras bracketing two scenes at the same moments, and a
// byte-identical copy of a member. Each camera's bracket is fused alone; the copy is skipped with
// the file it repeats.
TEST_F(GablewiseRoadTest, BracketsKeepToOneCameraAndSkipCopies) {
    // Shots are processed in the order written with one preset; outcome F expects a single print
    // and a log line that three exposures were merged into that file, and any other outcome is the
    // expected skip reason. The copy is made with copy_file after every shot exists, so it matches
    // its original byte for byte.
    struct Shot {
        const char* name;
        int second, denominator;
        bool otherCamera;
        const char* outcome;  // "F" fused output, or the reason it is skipped
    };
    struct Case {
        const char* what;
        std::vector<Shot> shots;
        const char* copied;  // a copy of this one is added as "<stem> copy.jpg"
        const char* copyOutcome;
    };
    const Case cases[] = {
        {"two cameras",
         {{"IMG_A0.jpg", 0, 500, false, "F"},
          {"IMG_A1.jpg", 1, 125, false, "IMG_A1.jpg is merged into IMG_A0.jpg's bracket"},
          {"IMG_A2.jpg", 2, 30, false, "IMG_A2.jpg is merged into IMG_A0.jpg's bracket"},
          {"DSC_B0.jpg", 0, 500, true, "F"},
          {"DSC_B1.jpg", 1, 125, true, "DSC_B1.jpg is merged into DSC_B0.jpg's bracket"},
          {"DSC_B2.jpg", 2, 30, true, "DSC_B2.jpg is merged into DSC_B0.jpg's bracket"}},
         nullptr, nullptr},
        {"a copy",
         {{"m0.jpg", 0, 500, false, "F"},
          {"m1.jpg", 1, 125, false, "m1.jpg is merged into m0.jpg's bracket"},
          {"m2.jpg", 2, 30, false, "m2.jpg is merged into m0.jpg's bracket"}},
         "m1.jpg", "m1 copy.jpg repeats m1.jpg byte for byte"},
    };
    const double gains[] = {0.4, 1.0, 1.8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "in");
        fs::remove_all(out);
        fs::create_directories(root / "in");
        logLines.clear();
        std::vector<std::pair<fs::path, std::string>> expected;
        for (const Shot& shot : c.shots) {
            // Brightness and capture second both follow the shot's position in its bracket, so the
            // two cameras' brackets share their times.
            const fs::path file = photo(shot.name, 240, 160, gains[shot.second],
                                        "2024:05:01 10:00:0" + std::to_string(shot.second), shot.denominator);
            if (shot.otherCamera) {
                auto image = Exiv2::ImageFactory::open(file.string());
                image->readMetadata();
                image->exifData()["Exif.Image.Make"] = "Brightline";
                image->exifData()["Exif.Image.Model"] = "B7";
                image->exifData()["Exif.Photo.BodySerialNumber"] = "SN-0042";
                image->writeMetadata();
            }
            expected.emplace_back(file, shot.outcome);
        }
        if (c.copied) {
            const fs::path copy = root / "in" / (fs::path(c.copied).stem().string() + " copy.jpg");
            fs::copy_file(root / "in" / c.copied, copy);
            expected.emplace_back(copy, c.copyOutcome);
        }
        GablewisePreset preset = plainPreset();
        preset.mergeBrackets = true;
        preset.exportWebPackage = false;
        std::set<fs::path> prints;
        int index = 0;
        for (const auto& [file, outcome] : expected) {
            try {
                const auto written =
                    preset.process(item(file), context(++index, static_cast<int>(expected.size())));
                EXPECT_EQ(outcome, std::string("F")) << file;
                ASSERT_EQ(written.size(), 1u);
                prints.insert(written[0]);
                EXPECT_TRUE(std::count(logLines.begin(), logLines.end(),
                                       "Merged 3 exposures into " + file.filename().string()))
                    << ::testing::PrintToString(logLines);
            } catch (const BatchSkip& skip) {
                EXPECT_EQ(skip.reason, outcome) << file;
            }
        }
        // One fused print per camera, or one for the single bracket whose copy is skipped.
        EXPECT_EQ(prints.size(), c.copied ? 1u : 2u);
    }
}

// The HEIF file of a JPEG, its EXIF block carried by libheif. With `absoluteOffsets`, the item
// locations are rewritten the way phones write them (each extent at its offset in the file, no
// base offsets); libheif itself places items by base offsets.
fs::path heicOf(const fs::path& jpeg, bool absoluteOffsets) {
    // Converts with libvips and removes the JPEG; for the phone layout it then rewrites the iloc
    // box so each extent's offset is absolute and no base offset is used.
    fs::path heic = jpeg;
    heic.replace_extension(".heic");
    vips::VImage::new_from_file(jpeg.c_str()).heifsave(heic.c_str());
    fs::remove(jpeg);
    if (!absoluteOffsets) return heic;
    std::ifstream in(heic, std::ios::binary);
    std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // Big-endian readers over the file bytes, as ISO BMFF stores integers.
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
    };
    const auto u16 = [&](std::size_t at) { return std::uint16_t(d[at] << 8 | d[at + 1]); };
    const auto uN = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | d[at + i];
        return v;
    };
    const auto put32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // Walks sibling boxes between from and end by their 32-bit sizes and returns where the first
    // box of the given type starts, or 0 when none matches.
    const auto find = [&](std::size_t from, std::size_t end, const char* type) {
        for (std::size_t at = from; at + 8 <= end; at += u32(at))
            if (std::memcmp(&d[at + 4], type, 4) == 0) return at;
        return std::size_t(0);
    };
    const std::size_t meta = find(0, d.size(), "meta");
    // meta is a full box, so its children start 12 bytes in, after size, type, version and flags.
    const std::size_t iloc = find(meta + 12, meta + u32(meta), "iloc");
    EXPECT_NE(iloc, 0u);
    // Byte 12 of iloc holds offset size and length size as two nibbles and byte 13 the base offset
    // size in its high nibble; only versions 0 and 1 are handled, version 1 adding a 2-byte
    // construction method per item.
    const int version = d[iloc + 8], offsetSize = d[iloc + 12] >> 4, lengthSize = d[iloc + 12] & 15,
              baseSize = d[iloc + 13] >> 4;
    EXPECT_LE(version, 1);
    const std::size_t methodSize = version == 1 ? 2 : 0;
    struct Extent {
        std::uint64_t offset, length;
    };
    struct Item {
        std::uint16_t id, method;
        std::uint64_t base;
        std::vector<Extent> extents;
    };
    // The item count is 16 bits at byte 14; items start at byte 16.
    std::vector<Item> items(u16(iloc + 14));
    std::size_t at = iloc + 16;
    for (Item& item : items) {
        item.id = u16(at);
        item.method = methodSize ? u16(at + 2) : 0;
        // Skips the item id, the method when present and the 2-byte data reference index.
        at += 4 + methodSize;
        item.base = uN(at, baseSize);
        at += baseSize;
        item.extents.resize(u16(at));
        at += 2;
        for (Extent& e : item.extents) {
            e.offset = uN(at, offsetSize);
            e.length = uN(at + offsetSize, lengthSize);
            at += offsetSize + lengthSize;
        }
    }
    // The new box: 16 header bytes, then per item 2 id bytes, the method if any, 2 data reference
    // bytes and 2 extent count bytes, and 8 bytes per extent for a 4-byte offset and length.
    std::size_t boxSize = 16;
    for (const Item& item : items) boxSize += 6 + methodSize + 8 * item.extents.size();
    // shift is how far every later byte moves once the new box replaces the old one; meta's size
    // changes by the same amount.
    const std::int64_t shift = static_cast<std::int64_t>(boxSize) - static_cast<std::int64_t>(u32(iloc));
    std::vector<std::uint8_t> box;
    put32(box, static_cast<std::uint32_t>(boxSize));
    // 0x44 declares 4-byte offsets and lengths and the zero byte after it no base offsets,
    // matching how the parse above reads these fields and what is written below.
    box.insert(box.end(), {'i', 'l', 'o', 'c', static_cast<std::uint8_t>(version), 0, 0, 0, 0x44, 0x00, static_cast<std::uint8_t>(items.size() >> 8),
                           static_cast<std::uint8_t>(items.size())});
    for (const Item& item : items) {
        box.insert(box.end(), {static_cast<std::uint8_t>(item.id >> 8), static_cast<std::uint8_t>(item.id)});
        if (methodSize) box.insert(box.end(), {0, static_cast<std::uint8_t>(item.method)});
        // Data reference index 0, then the extent count in two bytes with only the low byte set.
        box.insert(box.end(), {0, 0, 0, static_cast<std::uint8_t>(item.extents.size())});
        for (const Extent& e : item.extents) {
            // Items in the file (method 0) lie after the box that changes size; items in 'idat'
            // keep their offsets inside it.
            put32(box, static_cast<std::uint32_t>(item.method == 0 ? item.base + e.offset + shift : item.base + e.offset));
            put32(box, static_cast<std::uint32_t>(e.length));
        }
    }
    // Bytes before iloc, the new box, then everything after the old box; meta's size is patched in
    // place because meta starts before iloc.
    std::vector<std::uint8_t> outBytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(iloc));
    outBytes.insert(outBytes.end(), box.begin(), box.end());
    outBytes.insert(outBytes.end(), d.begin() + static_cast<std::ptrdiff_t>(iloc + u32(iloc)), d.end());
    const std::uint32_t metaSize = static_cast<std::uint32_t>(u32(meta) + shift);
    for (int i = 0; i < 4; ++i) outBytes[meta + i] = static_cast<std::uint8_t>(metaSize >> (24 - 8 * i));
    std::ofstream(heic, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(outBytes.data()), static_cast<std::streamsize>(outBytes.size()));
    return heic;
}

// One tag of a file as exiftool prints it (value only).
std::string exiftoolTag(const fs::path& file, const std::string& tag) {
    std::string output;
    if (FILE* p = popen(("exiftool -s -s -s -" + tag + " '" + file.string() + "' 2>/dev/null").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) output += line;
        pclose(p);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// HEIC photos keep their capture date, camera and artist (and their position with stripping
// off) in both sets, and their brackets merge, whichever way the file places its EXIF item.
TEST_F(GablewiseRoadTest, HeicPhotosKeepTheirMetadataAndMergeTheirBrackets) {
    // Skipped without exiftool, the reader that checks the outputs. Per layout it builds three
    // HEIF shots with an artist tag added before conversion, checks the source carries its make,
    // processes the middle shot with stripping on and off, then merges the bracket from the first
    // shot.
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
    for (const bool phoneLayout : {false, true}) {
        SCOPED_TRACE(phoneLayout ? "extents at absolute offsets" : "items placed by base offsets");
        fs::remove_all(root / "in");
        fs::remove_all(out);
        fs::create_directories(root / "in");
        logLines.clear();
        std::vector<fs::path> shots;
        const double gains[] = {0.4, 1.0, 1.8};
        const int denominators[] = {500, 125, 30};
        for (int k = 0; k < 3; ++k) {
            const fs::path jpeg = photo("IMG_020" + std::to_string(k + 1) + ".jpg", 320, 240, gains[k],
                                        "2024:05:01 10:00:0" + std::to_string(k), denominators[k]);
            auto image = Exiv2::ImageFactory::open(jpeg.string());
            image->readMetadata();
            image->exifData()["Exif.Image.Artist"] = "Jo Doe";
            image->writeMetadata();
            shots.push_back(heicOf(jpeg, phoneLayout));
        }
        ASSERT_EQ(exiftoolTag(shots[0], "Make"), "Acme");
        if (phoneLayout) {
            // exiv2 reads this layout itself (its own tool says so), once BMFF files are enabled.
            ASSERT_EQ(std::system(("exiv2 -q -g Exif.Image.Make -Pv '" + shots[0].string() + "' | grep -qx Acme").c_str()), 0);
            EXPECT_TRUE(MetadataStripper::hasLocation(shots[0]));
        }
        for (const bool strip : {true, false}) {
            fs::remove_all(out);
            GablewisePreset preset = plainPreset();
            preset.stripGPSMetadata = strip;
            const auto written = preset.process(item(shots[1]), context(2, 3));
            ASSERT_EQ(written.size(), 2u);
            for (const fs::path& f : written) {
                EXPECT_EQ(exiftoolTag(f, "DateTimeOriginal"), "2024:05:01 10:00:01") << f;
                EXPECT_EQ(exiftoolTag(f, "Make"), "Acme") << f;
                EXPECT_EQ(exiftoolTag(f, "Model"), "X100") << f;
                EXPECT_EQ(exiftoolTag(f, "Artist"), "Jo Doe") << f;
                // GPSLatitudeRef is empty exactly when stripping is on.
                EXPECT_EQ(exiftoolTag(f, "GPSLatitudeRef").empty(), strip) << f;
            }
        }
        GablewisePreset preset = plainPreset();
        preset.mergeBrackets = true;
        EXPECT_EQ(preset.process(item(shots[0]), context(1, 3)).size(), 2u);
        EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
            return l.find("Merged 3 exposures into IMG_0201.heic") != std::string::npos;
        })) << ::testing::PrintToString(logLines);
        // The later members must be skipped once the first has fused them.
        for (int k = 1; k < 3; ++k)
            EXPECT_THROW(preset.process(item(shots[k]), context(k + 1, 3)), BatchSkip) << shots[k];
    }
}

}  // namespace
}  // namespace lw
