// The texture road end to end: each mode on small generated maps, with its names, skips,
// log lines and failures.
#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "core/BatchQueueManager.h"
#include "image/Image.h"
#include "image/TextureImage.h"
#include "presets/MapforgePreset.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Mode = MapforgePreset::OperationalMode;
using ScaleMode = PowerOfTwoScaler::ScaleMode;
using Convention = ChannelPacker::NormalConvention;

// A valid 8-bit grey PNG of 65535 x 8192 pixels (537 megapixels, over the 400 megapixel limit)
// in about 200 KB: every row is one 64 KiB run of zeros, and deflate with a sync flush gives the
// same bytes for each run, so the stream is built without compressing half a gigabyte. A cut
// file holds the first rows only: a reader that decodes before it checks the size calls it
// damaged, one that checks the header first calls it too large.
void writeHugeGreyPng(const fs::path& file, bool cut = false) {
    // A width of 65535 makes each row, with its leading filter byte, exactly 65536 bytes. That is
    // why one deflate block per row can repeat byte for byte; 8192 such rows put the image over
    // the limit.
    constexpr std::uint32_t width = 65535, height = 8192;
    constexpr std::size_t rowBytes = width + 1;  // filter byte + samples: exactly 64 KiB
    const std::vector<std::uint8_t> row(rowBytes, 0);
    z_stream z{};
    // Negative window bits make zlib write raw deflate with no wrapper. The two header bytes and
    // the Adler-32 trailer are added by hand below, so the repeated row block can be copied any
    // number of times.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Compresses one whole row per call, or with Z_FINISH no input, only the end of the stream.
    // The buffer is a row plus 1024 bytes so one call has room, and it is trimmed to what deflate
    // wrote.
    const auto chunk = [&](int flush) {
        std::vector<std::uint8_t> out(rowBytes + 1024);
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(row.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    // The first row has nothing before it to refer back to, so its block differs. From the second
    // row on each row can refer to the zeros before it; the assertion checks that two such blocks
    // match before the second is reused for every later row.
    const auto first = chunk(Z_SYNC_FLUSH), second = chunk(Z_SYNC_FLUSH), third = chunk(Z_SYNC_FLUSH);
    ASSERT_EQ(second, third);
    const auto end = chunk(Z_FINISH);
    deflateEnd(&z);
    std::vector<std::uint8_t> stream = {0x78, 0xDA};
    stream.insert(stream.end(), first.begin(), first.end());
    // Starts at 1 because the first row is already in. A cut file stops after 100 rows, though its
    // header still claims 8192 and its trailer still holds the checksum of the full image.
    for (std::uint32_t y = 1; y < (cut ? 100 : height); ++y) stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), end.begin(), end.end());
    const std::uint64_t total = static_cast<std::uint64_t>(rowBytes) * height;  // all zeros: a = 1, b = n
    // Worked number: n = 65536 x 8192 = 536,870,912 and 536,870,912 - 8193 x 65521 = 57,359, so
    // the trailer is 57359 << 16 | 1.
    const std::uint32_t adler = static_cast<std::uint32_t>((total % 65521) << 16 | 1);
    // Appends a 32-bit value most significant byte first, the order PNG and the zlib trailer use
    // for integers.
    const auto be32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
    };
    be32(stream, adler);
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A PNG chunk is its data length, then the four type letters and the data, then a CRC-32 over
    // type and data together. That is why body holds both before the checksum is taken.
    const auto putChunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(png, static_cast<std::uint32_t>(data.size()));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        be32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<std::uint8_t> ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    // Bit depth 8, then colour type, compression, filter and interlace all zero: greyscale, not
    // interlaced.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    putChunk("IHDR", ihdr);
    putChunk("IDAT", stream);
    // The cut file also lacks IEND, so only its header and the shortened IDAT are there.
    if (!cut) putChunk("IEND", {});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
}

// command -v exits with 0 only when convert is found on the PATH, and std::system returns that
// status.
bool haveConvert() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

// A PNG as ImageMagick decodes it: RGBA samples at the given depth (8 or 16 bits).
struct Decoded {
    int width = 0, height = 0;
    std::vector<double> samples;
    // Samples are interleaved RGBA, four per pixel, row after row. There is no bounds check, so
    // callers keep x and y inside width and height.
    double at(int x, int y, int c) const { return samples[(static_cast<std::size_t>(y) * width + x) * 4 + c]; }
};

// Asks identify for the size first, so the raw buffer can be sized and a short read detected. A
// failed size parse leaves 0 x 0 and an empty result.
Decoded decodeWithMagick(const fs::path& file, int depth = 8) {
    Decoded image;
    const std::string quoted = "'" + file.string() + "'";
    if (FILE* p = ::popen(("identify -format '%w %h' " + quoted).c_str(), "r")) {
        if (std::fscanf(p, "%d %d", &image.width, &image.height) != 2) image.width = image.height = 0;
        ::pclose(p);
    }
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height * 4;
    // Bytes per sample: 1 at depth 8, 2 at depth 16.
    const std::size_t bytes = depth / 8;
    std::vector<unsigned char> raw(count * bytes);
    // -endian MSB fixes the byte order of 16-bit samples, so each is rebuilt below as high byte x
    // 256 + low byte. Samples keep the file's scale, 0..255 or 0..65535.
    if (FILE* p = ::popen(("convert " + quoted + " -depth " + std::to_string(depth) + " -endian MSB rgba:-").c_str(), "r")) {
        raw.resize(std::fread(raw.data(), 1, raw.size(), p));
        ::pclose(p);
    }
    // A read of any length other than width x height x 4 samples gives an empty Decoded, which
    // expectMips catches with its width assertion.
    if (raw.size() != count * bytes) return {};
    for (std::size_t i = 0; i < count; ++i)
        image.samples.push_back(bytes == 1 ? raw[i] : raw[2 * i] * 256.0 + raw[2 * i + 1]);
    return image;
}

// What a mip texel should hold: the mean of the 2x2 texels above it, plain for data maps, colour
// weighted by alpha for a picture with transparency.
double blockMean(const Decoded& above, int ox, int oy, int c, bool coverage) {
    double sum = 0, weighted = 0, alpha = 0;
    int count = 0;
    // The loops clamp to the level above, so a block on an odd edge averages only the one or two
    // texels that exist.
    for (int y = 2 * oy; y < std::min(above.height, 2 * oy + 2); ++y)
        for (int x = 2 * ox; x < std::min(above.width, 2 * ox + 2); ++x) {
            sum += above.at(x, y, c);
            weighted += above.at(x, y, c) * above.at(x, y, 3);
            alpha += above.at(x, y, 3);
            ++count;
        }
    // Colour is weighted by alpha only when coverage is asked and some texel in the block has
    // alpha. A fully transparent block, and the alpha channel itself, use the plain mean. Example:
    // the sprite's top-left block has one opaque red texel and three with alpha 0, so red is 255 x
    // 255 / 255 = 255 and alpha 255 / 4 = 63.75, checked as 64 at the end of
    // PowerOfTwoMipsWeightByAlphaOnlyForPictures.
    return coverage && c < 3 && alpha > 0 ? weighted / alpha : sum / count;
}

// Every texel of each level against the level above, both as written.
void expectMips(const std::vector<fs::path>& levels, bool coverage, int depth = 8) {
    // Each level is checked against the level just above it as decoded from disk. Rounding in one
    // level is therefore not carried into the expectation for the next.
    for (std::size_t i = 1; i < levels.size(); ++i) {
        SCOPED_TRACE(levels[i].filename().string());
        const Decoded above = decodeWithMagick(levels[i - 1], depth), level = decodeWithMagick(levels[i], depth);
        ASSERT_GT(above.width, 0);
        // Each side halves, rounding down and never below 1, so an 8 x 4 base goes 4 x 2, 2 x 1, 1
        // x 1.
        ASSERT_EQ(level.width, std::max(1, above.width / 2));
        ASSERT_EQ(level.height, std::max(1, above.height / 2));
        // The 0.5 tolerance allows one rounding step on each written sample, in the 8- or 16-bit
        // scale of the file.
        for (int y = 0; y < level.height; ++y)
            for (int x = 0; x < level.width; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(level.at(x, y, c), blockMean(above, x, y, c, coverage), 0.5)
                        << "texel " << x << "," << y << " channel " << "RGBA"[c];
    }
}

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random folder name per test keeps repeated or parallel runs apart. Only in is created,
        // so out exists only once a road writes to it.
        root = fs::temp_directory_path() / ("lw-texture-road-" + Uuid::random().toString());
        in = root / "in";
        out = root / "out";
        fs::create_directories(in);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    // Every test starts from this preset, with the Unreal ORM profile and nearest power-of-two
    // scaling. Tests then change single fields on the copy they get.
    MapforgePreset preset(Mode mode) const {
        return MapforgePreset(mode, ChannelPacker::EngineProfile::unrealORM, true, ScaleMode::nearestPowerOfTwo(),
                              false, 0, false);
    }
    // Runs one item through the preset as a batch would; an empty pattern means the preset's
    // default naming pattern. logs and progress are cleared first, so checks after a call see only
    // that item's lines.
    std::vector<std::string> run(const MapforgePreset& p, const std::string& file, std::string pattern = {}) {
        logs.clear();
        progress.clear();
        BatchItem item(Uuid::random(), in / file, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
        BatchConfiguration config(out, true, pattern.empty() ? p.defaultNamingPattern() : pattern, false, 2, false,
                                  false, {});
        // Both callbacks append under the mutex, so calls from several threads never push into the
        // vectors at once.
        ProcessingContext context{Uuid::random(), config, 1, 1,
                                  [this](double f, const std::optional<std::string>& m) {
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
        // Each returned path must exist and sit directly in out. Names come back in the order
        // process gives them, which the tests compare exactly.
        for (const auto& path : p.process(item, context)) {
            EXPECT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(path.parent_path(), out);
            names.push_back(path.filename().string());
        }
        return names;
    }
    // Only BatchSkip is caught: any other exception escapes and fails the test. A run that
    // finishes returns a marker string that no road's reason matches.
    std::string skipReason(const MapforgePreset& p, const std::string& file) {
        try {
            run(p, file);
        } catch (const BatchSkip& skip) {
            return skip.reason;
        }
        return "(not skipped)";
    }
    // Turns every outcome into a string: skips get a "skip: " prefix, other exceptions give their
    // message. Several tests call it only to run a road whose result they then read from the
    // files.
    std::string failure(const MapforgePreset& p, const std::string& file, std::string pattern = {}) {
        try {
            run(p, file, pattern);
        } catch (const BatchSkip& skip) {
            return "skip: " + skip.reason;
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // An exact whole-line match, item name prefix included.
    bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
    std::vector<std::string> outputFiles() const {
        std::vector<std::string> names;
        // A missing out folder counts as no outputs, since SetUp never creates it.
        if (!fs::exists(out)) return names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        // Sorted, so comparisons don't depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Tests reassign out, and in, between runs to keep each case's files apart. run and
    // outputFiles always use the current values.
    fs::path root, in, out;
    // Guards logs and progress against callbacks arriving on other threads.
    std::mutex mutex;
    std::vector<std::string> logs;
    std::vector<std::pair<double, std::string>> progress;
};

TEST_F(RoadTest, ChannelPackingWritesTheSetOnceWithMipsAndNormal) {
    writePng(Raster8(8, 6, 1, 255), in / "Wood_AO.png");
    writePng(Raster8(8, 6, 1, 100), in / "Wood_Roughness.png");
    // The height map is 4 x 3, smaller than the others, while the pack is named 8x8 from the 8 x 6
    // maps.
    writePng(Raster8(4, 3, 1, 128), in / "Wood_Height.png");
    writePng(Raster8(8, 6, 3, 50), in / "Wood_Albedo.png");

    auto p = preset(Mode::channelPackingORM);
    p.generateMipmaps = true;
    p.generateMissingNormal = true;
    // The AO map is the item. The Roughness and Height files beside it are found by name, and
    // since no normal map exists one is made from the height map.
    const auto names = run(p, "Wood_AO.png");
    // Three mip levels follow the 8 x 8 pack, then the made normal map comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"Wood_ORM_8x8.png", "Wood_ORM_8x8_mip1_4.png", "Wood_ORM_8x8_mip2_2.png",
                                               "Wood_ORM_8x8_mip3_1.png", "Wood_NormalGL.png"}));
    EXPECT_TRUE(logged("Wood_AO.png: Packing Unreal Engine (ORM): no Metallic map, using engine defaults"));
    EXPECT_TRUE(logged("Wood_AO.png: no normal map found, made Wood_NormalGL.png from the height map"));
    EXPECT_EQ(logs.back(), "Wood_AO.png: Texture processing finished.");
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.2, "Discovering texture channels..."}));
    EXPECT_TRUE(std::count(progress.begin(), progress.end(),
                           std::pair<double, std::string>{0.5, "Compositing Unreal Engine (ORM)"}));
    const ColorRaster packed = loadColorRaster(out / "Wood_ORM_8x8.png");
    const auto& rgba = std::get<Raster8>(packed);
    EXPECT_EQ(rgba.channels, 4);
    // Red holds AO (255) and green Roughness (100), read at a texel inside the packed image.
    EXPECT_EQ(rgba.at(5, 5, 0), 255);
    EXPECT_EQ(rgba.at(5, 5, 1), 100);

    // Sibling maps given as items themselves are skipped, so the set is written once. A colour map
    // is not a channel map at all.
    EXPECT_EQ(skipReason(p, "Wood_Roughness.png"), "Wood_Roughness.png is packed together with Wood_AO.png");
    EXPECT_EQ(skipReason(p, "Wood_Albedo.png"),
              "Wood_Albedo.png isn't an AO / Roughness / Smoothness / Metallic / Height map");

    // With a normal map present none is made; another pattern names the pack.
    writePng(Raster8(4, 3, 3, 128), in / "Wood_NormalDX.png");
    p.generateMipmaps = false;
    p.engineProfile = ChannelPacker::EngineProfile::unityHDRPMaskMap;
    // {index:03} pads the item index to three digits, so the first item gives 001. The profile
    // placeholder gives MaskMap for the Unity HDRP profile.
    EXPECT_EQ(run(p, "Wood_AO.png", "{name}-{profile}-{index:03}"), (std::vector<std::string>{"Wood-MaskMap-001.png"}));
}

// Items run side by side, so each line a road logs starts with its item's name, its last line too.
TEST_F(RoadTest, EveryLogLineNamesItsItem) {
    writePng(Raster8(8, 8, 1, 200), in / "Slab_AO.png");
    writePng(Raster8(8, 8, 3, 90), in / "Tile_NormalDX.png");
    writePng(Raster8(8, 8, 1, 60), in / "bumps.png");
    writePng(Raster8(6, 10, 3, 30), in / "wall.png");
    writePng(Raster8(16, 16, 3, 120), in / "flat.png");
    struct Case {
        Mode mode;
        std::string file;
        std::string line;  // one line the road logs, without the name
    };
    // One logged line per road, each checked for its own file.
    const std::vector<Case> cases{
        {Mode::channelPackingORM, "Slab_AO.png",
         "Packing Unreal Engine (ORM): no Roughness/Metallic/Height map, using engine defaults"},
        {Mode::normalMapConvert, "Tile_NormalDX.png", "Texture processing finished."},
        {Mode::normalFromHeight, "bumps.png", "not named like a height map (_Height, _Disp, _Bump); treated as one"},
        {Mode::powerOfTwoEnforce, "wall.png", "Texture processing finished."},
        {Mode::tilingCheck, "flat.png", "tiles seamlessly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        run(preset(c.mode), c.file);
        // This finds the one expected line. The loop below checks that every line, not only the
        // last, begins with the file name and a colon.
        EXPECT_TRUE(logged(c.file + ": " + c.line)) << ::testing::PrintToString(logs);
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), c.file + ": Texture processing finished.");
        // rfind from position 0 is a starts-with test.
        for (const auto& line : logs) EXPECT_EQ(line.rfind(c.file + ": ", 0), 0u) << line;
    }
}

// A 1 x 1 pack has no smaller level, so mipmaps on yields only the base file. The log names the
// three maps filled with engine defaults.
TEST_F(RoadTest, ChannelPackingOfOnePixelMapHasNoMipLevels) {
    writePng(Raster8(1, 1, 1, 9), in / "Dot_Metallic.png");
    auto p = preset(Mode::channelPackingORM);
    p.generateMipmaps = true;
    EXPECT_EQ(run(p, "Dot_Metallic.png"), (std::vector<std::string>{"Dot_ORM_1x1.png"}));
    EXPECT_TRUE(
        logged("Dot_Metallic.png: Packing Unreal Engine (ORM): no AO/Roughness/Height map, using engine defaults"));
}

// A packed map's channels are data, its alpha too (height or smoothness): each mip level is the
// plain mean of the level above in every channel, for every profile, even where alpha is 0 in
// part of a block.
TEST_F(RoadTest, PackedMipsArePlainMeansOfEveryChannel) {
    if (!haveConvert()) GTEST_SKIP() << "ImageMagick convert not installed";
    // The values vary, with zeros scattered through Height and Smoothness. Any profile that puts
    // one of these in alpha therefore has blocks with alpha 0 in part of them.
    const std::map<std::string, std::vector<std::uint8_t>> maps = {
        {"Rock_AO.png", {0, 255, 40, 90, 0, 0, 200, 120, 30, 250, 10, 60, 70, 180, 220, 140}},
        {"Rock_Roughness.png", {10, 200, 90, 30, 60, 120, 15, 240, 255, 0, 100, 50, 80, 160, 35, 190}},
        {"Rock_Metallic.png", {0, 255, 0, 255, 255, 0, 128, 0, 0, 0, 255, 64, 255, 32, 0, 0}},
        {"Rock_Height.png", {0, 20, 0, 90, 0, 0, 45, 0, 130, 0, 0, 0, 0, 0, 0, 255}},
        {"Rock_Smoothness.png", {0, 0, 200, 0, 100, 0, 0, 50, 0, 220, 0, 0, 0, 10, 180, 0}},
        {"Rock_DetailMask.png", {255, 0, 50, 150, 100, 30, 0, 0, 0, 90, 200, 255, 60, 0, 120, 10}},
    };
    for (const auto& [name, values] : maps) {
        Raster8 map(4, 4, 1);
        map.pixels = values;
        writePng(map, in / name);
    }
    auto p = preset(Mode::channelPackingORM);
    p.generateMipmaps = true;
    // Every engine profile runs on the same set, each into its own out folder so its files don't
    // mix with another profile's. base comes from the profile's file tag.
    for (const auto profile : allEngineProfiles()) {
        SCOPED_TRACE(rawValue(profile));
        p.engineProfile = profile;
        out = root / ("out-" + rawValue(profile));
        const std::string base = "Rock_" + fileTag(profile) + "_4x4";
        ASSERT_EQ(run(p, "Rock_AO.png"),
                  (std::vector<std::string>{base + ".png", base + "_mip1_2.png", base + "_mip2_1.png"}));
        // coverage false: every channel, alpha included, must be the plain 2 x 2 mean.
        expectMips({out / (base + ".png"), out / (base + "_mip1_2.png"), out / (base + "_mip2_1.png")}, false);
    }
}

TEST_F(RoadTest, ChannelPackingNamesAnUnreadablePrimaryMap) {
    // Text under a .png name: the message names the file as unreadable, and nothing at all is
    // written.
    std::ofstream(in / "Stone_AO.png") << "not a png";
    EXPECT_EQ(failure(preset(Mode::channelPackingORM), "Stone_AO.png"),
              "Could not read texture map Stone_AO.png. It is not an image that can be read, or it is damaged.");
    EXPECT_TRUE(outputFiles().empty());
}

TEST_F(RoadTest, NormalConversionFlipsGreenAndSkipsOthers) {
    Raster8 normal(4, 4, 4, 0);
    // Every texel is R 128, G 60, B 250, A 77.
    for (std::size_t i = 0; i < normal.pixels.size(); i += 4)
        normal.pixels[i] = 128, normal.pixels[i + 1] = 60, normal.pixels[i + 2] = 250, normal.pixels[i + 3] = 77;
    writePng(normal, in / "Brick_NormalDX.png");
    writePng(normal, in / "Brick_NormalGL.png");
    writePng(normal, in / "Brick.png");
    auto p = preset(Mode::normalMapConvert);
    EXPECT_EQ(run(p, "Brick_NormalDX.png"), (std::vector<std::string>{"Brick_NormalGL.png"}));
    const auto flipped = std::get<Raster8>(loadColorRaster(out / "Brick_NormalGL.png"));
    // Conversion flips green, 255 - 60 = 195, while red and alpha stay.
    EXPECT_EQ(flipped.at(1, 1, 1), 195);
    EXPECT_EQ(flipped.at(1, 1, 3), 77);  // alpha kept
    EXPECT_EQ(flipped.at(1, 1, 0), 128);
    EXPECT_EQ(logs.back(), "Brick_NormalDX.png: Texture processing finished.");

    // With the default OpenGL target an OpenGL map is skipped, and so is a file without a
    // normal-map suffix.
    EXPECT_EQ(skipReason(p, "Brick_NormalGL.png"), "Brick_NormalGL.png is already an OpenGL normal map");
    EXPECT_EQ(skipReason(p, "Brick.png"),
              "Brick.png isn't named like a normal map (_Normal, _NormalDX, _NormalGL, _Nrm)");
    // Switching the target to DirectX makes the OpenGL map a source. The expected name pins how
    // each placeholder of this pattern expands on this road.
    p.normalTarget = Convention::directX;
    EXPECT_EQ(run(p, "Brick_NormalGL.png", "{name}_{profile}_{pot}_v{index}"),
              (std::vector<std::string>{"Brick_NormalDX_DX___v1.png"}));
}

TEST_F(RoadTest, NormalFromHeight) {
    Raster16 height(8, 8, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) height.at(x, y) = static_cast<std::uint16_t>(x * 8000);
    writePng(height, in / "Cliff_Height.png");
    auto p = preset(Mode::normalFromHeight);
    p.normalTarget = Convention::directX;
    EXPECT_EQ(run(p, "Cliff_Height.png"), (std::vector<std::string>{"Cliff_NormalDX.png"}));
    // The normal map keeps the height map's 8 x 8 size.
    EXPECT_EQ(readTextureSize(out / "Cliff_NormalDX.png"), (TextureSize{8, 8}));

    // An empty file fails with this road's "Failed to open" message naming the file.
    std::ofstream(in / "Broken_Height.png") << "";
    EXPECT_EQ(failure(p, "Broken_Height.png"),
              "Failed to open texture image at Broken_Height.png. It is not an image that can be read, or it is damaged.");
}

TEST_F(RoadTest, PowerOfTwoWithMipsAndInputProtection) {
    writePng(Raster8(6, 3, 4, 90), in / "icon.png");
    auto p = preset(Mode::powerOfTwoEnforce);
    p.generateMipmaps = true;
    // 6 x 3 becomes 8 x 4, with three mip levels below it.
    EXPECT_EQ(run(p, "icon.png"), (std::vector<std::string>{"icon_POT_8x4.png", "icon_POT_8x4_mip1_4.png",
                                                             "icon_POT_8x4_mip2_2.png", "icon_POT_8x4_mip3_1.png"}));
    EXPECT_EQ(readTextureSize(out / "icon_POT_8x4.png"), (TextureSize{8, 4}));

    // Writing into the input folder under the input's own name is refused; the input stays.
    const auto before = fs::file_size(in / "icon.png");
    // out = in with pattern {name} makes the output icon.png in the input folder, the source
    // itself. The size check after shows the file was not touched.
    out = in;
    EXPECT_EQ(failure(p, "icon.png", "{name}"),
              "icon.png would replace its own source file; choose another output folder or naming pattern.");
    EXPECT_EQ(fs::file_size(in / "icon.png"), before);
}

// On the power-of-two road a picture with transparency keeps colour weighted by alpha in its mips
// (no dark fringe from transparent texels), while a map named as material data (a channel map, a
// packed map, a normal map) gets plain means: its alpha is a value, not coverage.
TEST_F(RoadTest, PowerOfTwoMipsWeightByAlphaOnlyForPictures) {
    if (!haveConvert()) GTEST_SKIP() << "ImageMagick convert not installed";
    // Blocks with alpha 0 in part of them, and a fully transparent one (bottom right).
    const std::vector<int> rgba = {
        255, 0, 0, 255,    0, 0, 0, 0,        20, 200, 90, 30,   100, 50, 0, 0,
        0, 0, 0, 0,        0, 0, 0, 0,        60, 70, 80, 0,     240, 10, 130, 255,
        90, 90, 90, 128,   10, 220, 30, 0,    50, 60, 70, 0,     200, 0, 100, 0,
        0, 255, 255, 0,    180, 20, 40, 64,   0, 30, 250, 0,     255, 255, 0, 0,
    };
    // coverage marks the names of pictures; the rest carry material-data names. deep writes the
    // same values at 16 bits.
    const struct {
        const char* name;
        bool coverage;
        bool deep;  // written with 16 bits
    } cases[] = {
        {"sprite.png", true, false},
        {"decal.png", true, true},
        {"Rock_Roughness.png", false, false},
        {"Rock_ORM.png", false, false},
        {"Rock_MaskMap_512x512.png", false, true},
        {"Rock_NormalGL.png", false, false},
    };
    auto p = preset(Mode::powerOfTwoEnforce);
    p.generateMipmaps = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int depth = c.deep ? 16 : 8;
        if (c.deep) {
            Raster16 image(4, 4, 4);
            // x 257 maps 8-bit 0..255 onto 16-bit 0..65535 exactly (255 x 257 = 65535), so both
            // depths hold the same picture.
            for (std::size_t i = 0; i < rgba.size(); ++i) image.pixels[i] = static_cast<std::uint16_t>(rgba[i] * 257);
            writePng(image, in / c.name);
        } else {
            Raster8 image(4, 4, 4);
            for (std::size_t i = 0; i < rgba.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(rgba[i]);
            writePng(image, in / c.name);
        }
        const auto names = run(p, c.name);
        // 4 x 4 is already a power of two, so each run gives the base and two mips, 2 x 2 and 1 x
        // 1.
        ASSERT_EQ(names.size(), 3u);
        std::vector<fs::path> levels;
        for (const auto& name : names) levels.push_back(out / name);
        expectMips(levels, c.coverage, depth);
    }
    // The coverage-weighted level keeps the one opaque red texel's colour in its block.
    const Decoded mip = decodeWithMagick(out / "sprite_POT_4x4_mip1_2.png");
    ASSERT_EQ(mip.width, 2);
    EXPECT_EQ(mip.at(0, 0, 0), 255);
    EXPECT_EQ(mip.at(0, 0, 3), 64);
}

// Resizing a data map to a power of two treats its alpha as a value too: colour under alpha 0
// keeps its values instead of turning black.
TEST_F(RoadTest, PowerOfTwoResizeKeepsDataUnderZeroAlpha) {
    if (!haveConvert()) GTEST_SKIP() << "ImageMagick convert not installed";
    Raster8 packed(6, 6, 4);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            // Colour is the same everywhere, so a correct resize gives exactly 200, 100, 50 in
            // every texel. Any weighting by alpha would change the left half.
            packed.at(x, y, 0) = 200, packed.at(x, y, 1) = 100, packed.at(x, y, 2) = 50;
            packed.at(x, y, 3) = x < 3 ? 0 : 180;  // no height on the left half
        }
    auto p = preset(Mode::powerOfTwoEnforce);
    // A packed name and a single-channel name must both count as data.
    for (const char* name : {"Cliff_ORM.png", "Cliff_Metallic.png"}) {
        SCOPED_TRACE(name);
        writePng(packed, in / name);
        const auto names = run(p, name);
        ASSERT_EQ(names.size(), 1u);
        const Decoded resized = decodeWithMagick(out / names[0]);
        // 6 wide becomes 8, so new texels are made between source ones, including across the alpha
        // boundary.
        ASSERT_EQ(resized.width, 8);
        for (int y = 0; y < resized.height; ++y)
            for (int x = 0; x < resized.width; ++x) {
                EXPECT_EQ(resized.at(x, y, 0), 200) << x << "," << y;
                EXPECT_EQ(resized.at(x, y, 1), 100) << x << "," << y;
                EXPECT_EQ(resized.at(x, y, 2), 50) << x << "," << y;
            }
    }
}

TEST_F(RoadTest, PowerOfTwoReadsUprightAndStoresLinearColourAsSRGB) {
    // A 64 x 32 JPEG, red in its stored top-left quadrant, to be shown turned a quarter clockwise
    // (EXIF orientation 6): upright it is 32 x 64 with the red at the top right.
    {
        vips::VImage xy = vips::VImage::xyz(64, 32);
        // Red where stored x < 32 and y < 16, grey 128 elsewhere.
        vips::VImage red = (xy[0] < 32) & (xy[1] < 16);
        vips::VImage rgb = red.ifthenelse(std::vector<double>{255, 0, 0}, std::vector<double>{128, 128, 128})
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // Orientation 6 is metadata only; the pixels stay 64 x 32 in the file.
        rgb.set("orientation", 6);
        rgb.jpegsave((in / "turned.jpg").c_str(), vips::VImage::option()->set("Q", 95));
    }
    auto p = preset(Mode::powerOfTwoEnforce);
    // The output name and size come from the shown 32 x 64, not the stored 64 x 32.
    ASSERT_EQ(run(p, "turned.jpg"), (std::vector<std::string>{"turned_POT_32x64.png"}));
    const auto upright = std::get<Raster8>(loadColorRaster(out / "turned_POT_32x64.png"));
    // Turning clockwise sends stored (x, y) to upright (31 - y, x), so the red quadrant lands at x
    // 16..31, y 0..31. (24, 8) must be red and (8, 8) and (24, 48) grey, with slack for JPEG loss.
    EXPECT_GT(upright.at(24, 8, 0), 200);
    EXPECT_LT(upright.at(24, 8, 1), 60);
    EXPECT_NEAR(upright.at(8, 8, 0), 128, 8);
    EXPECT_NEAR(upright.at(24, 48, 0), 128, 8);

    // Linear float sources: colour is stored with the sRGB curve, data maps keep their values,
    // alpha stays as it was; 16 bits either way.
    vips::VImage half = (vips::VImage::black(8, 4, vips::VImage::option()->set("bands", 3)) + 0.5)
                            .cast(VIPS_FORMAT_FLOAT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_scRGB));
    // Three TIFFs of the same linear 0.5 image that differ only in name: one picture and two data
    // maps.
    half.tiffsave((in / "Sky.tif").c_str());
    half.tiffsave((in / "Rock_Roughness.tif").c_str());
    half.tiffsave((in / "Rock_ORM.tif").c_str());
    struct Case {
        std::string source;
        int colour;
        int alpha;  // -1: no alpha
    };
    // 48192 is linear 0.5 through the sRGB curve: 1.055 x 0.5^(1/2.4) - 0.055 is about 0.7354, and
    // times 65535 about 48192. Data maps keep 0.5, which is 32768 after rounding.
    std::vector<Case> cases = {{"Sky.tif", 48192, -1}, {"Rock_Roughness.tif", 32768, -1}, {"Rock_ORM.tif", 32768, -1}};
    // The EXR cases are added only when ImageMagick lists an EXR format. They give the same image
    // an alpha of 50%.
    if (std::system("convert -list format 2>/dev/null | grep -q EXR") == 0) {
        for (const char* name : {"Sky_Albedo.exr", "Rock_Height.exr"}) {
            const std::string command = "convert '" + (in / "Sky.tif").string() +
                                        "' -alpha set -channel A -evaluate set 50% +channel "
                                        "-define quantum:format=floating-point '" +
                                        (in / name).string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        cases.push_back({"Sky_Albedo.exr", 48192, 32768});
        cases.push_back({"Rock_Height.exr", 32768, 32768});
    }
    for (const auto& c : cases) {
        const auto names = run(p, c.source);
        ASSERT_EQ(names.size(), 1u) << c.source;
        const ColorRaster written = loadColorRaster(out / names[0]);
        // Linear float input must come out as a 16-bit raster in every case.
        ASSERT_TRUE(std::holds_alternative<Raster16>(written)) << c.source;
        const auto& r = std::get<Raster16>(written);
        EXPECT_NEAR(r.at(1, 1, 0), c.colour, 3) << c.source;
        EXPECT_EQ(r.channels, c.alpha < 0 ? 3 : 4) << c.source;
        // Alpha is compared only when the channel count is right, so a missing alpha fails once,
        // not twice.
        if (c.alpha >= 0 && r.channels == 4) {
            EXPECT_NEAR(r.at(1, 1, 3), c.alpha, 3) << c.source;
        }
    }
}

// A map over the pixel limit is refused from its header, before any pixel is decoded, on every
// road and for every sibling map of a pack; the item's error keeps the road's own text first.
TEST_F(RoadTest, DecompressionBombsAreRefusedFromTheHeader) {
    writeHugeGreyPng(in / "Bomb_Height.png");
    // The cut copy would read as damaged if decoded, so only a check of the header can give it the
    // too-large message.
    writeHugeGreyPng(in / "Cut_Height.png", true);
    // The full size is read from the header alone, without decoding.
    ASSERT_EQ(readTextureSize(in / "Bomb_Height.png"), (TextureSize{65535, 8192}));
    writePng(Raster8(8, 8, 1, 200), in / "Tile_AO.png");
    // The cut file under a Roughness name is a sibling of Tile_AO's pack, so the pack road must
    // check its siblings' headers too.
    fs::copy_file(in / "Cut_Height.png", in / "Tile_Roughness.png");
    fs::copy_file(in / "Bomb_Height.png", in / "Bomb_NormalDX.png");
    const std::string tooLarge = " It is larger than 400 megapixels.";
    const struct {
        Mode mode;
        const char* file;
        std::string error;
    } cases[] = {
        {Mode::normalFromHeight, "Bomb_Height.png", "Failed to open texture image at Bomb_Height.png." + tooLarge},
        {Mode::normalFromHeight, "Cut_Height.png", "Failed to open texture image at Cut_Height.png." + tooLarge},
        {Mode::normalMapConvert, "Bomb_NormalDX.png", "Failed to open texture image at Bomb_NormalDX.png." + tooLarge},
        {Mode::powerOfTwoEnforce, "Bomb_Height.png", "Failed to open texture image at Bomb_Height.png." + tooLarge},
        {Mode::tilingCheck, "Bomb_Height.png", "Failed to open texture image at Bomb_Height.png." + tooLarge},
        {Mode::channelPackingORM, "Tile_AO.png", "Could not read texture map Tile_Roughness.png." + tooLarge},
    };
    // Every case must fail with its road's text, and the pack's error names the sibling that is
    // too large, not the item's own map.
    for (const auto& c : cases) {
        EXPECT_EQ(failure(preset(c.mode), c.file), c.error) << rawValue(c.mode);
        // Nothing is written for any case, the pack included.
        EXPECT_TRUE(outputFiles().empty()) << rawValue(c.mode);
    }
    // The height map of a pack that makes its normal map is refused the same way.
    fs::remove(in / "Tile_Roughness.png");
    fs::copy_file(in / "Bomb_Height.png", in / "Tile_Height.png");
    auto p = preset(Mode::channelPackingORM);
    // Height is now the only sibling and it is over the limit, so the same refusal names the
    // height map.
    EXPECT_EQ(failure(p, "Tile_AO.png"), "Could not read texture map Tile_Height.png." + tooLarge);
}

// A failed item removes only its own temporary files: a file of the same name written before it
// (by another item or an earlier run) stays as it was.
TEST_F(RoadTest, AFailedItemNeverRemovesAFileItDidNotWrite) {
    writePng(Raster8(8, 8, 1, 255), in / "Wood_AO.png");
    std::ofstream(in / "Wood_Height.png") << "not a png";  // read for the normal map, after the pack
    fs::create_directories(out);
    // A file already in out under the name the pack will get.
    std::ofstream(out / "Wood_Pack.png") << "written by another item";
    auto p = preset(Mode::channelPackingORM);
    p.engineProfile = ChannelPacker::EngineProfile::gltfORM;  // no height channel in the pack
    p.generateMipmaps = true;
    p.generateMissingNormal = true;
    // The pattern names the pack Wood_Pack.png, the file already there. The failure comes later,
    // when the unreadable height map is read for the normal map.
    const std::string message = failure(p, "Wood_AO.png", "{name}_Pack");
    EXPECT_EQ(message.rfind("Could not read texture map Wood_Height.png.", 0), 0u) << message;
    // Only the earlier file remains, so the item's mip levels are gone, and that file's text is
    // unchanged.
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"Wood_Pack.png"}));
    std::ifstream kept(out / "Wood_Pack.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "written by another item");
}

// Something that is not a regular file under an output's name is never replaced.
TEST_F(RoadTest, DestinationsThatAreNotRegularFilesAreRefused) {
    writePng(Raster8(6, 3, 4, 90), in / "icon.png");
    fs::create_directories(out);
    // A FIFO under the name the power-of-two output will get. The message must name the file, the
    // folder and the kind of thing in the way.
    ASSERT_EQ(::mkfifo((out / "icon_POT_8x4.png").c_str(), 0600), 0);
    const std::string message = failure(preset(Mode::powerOfTwoEnforce), "icon.png");
    EXPECT_NE(message.find("Could not write icon_POT_8x4.png in " + out.string()), std::string::npos) << message;
    EXPECT_NE(message.find("(a named pipe)"), std::string::npos) << message;
    // The FIFO stays, and it is still the only entry in out.
    EXPECT_TRUE(fs::is_fifo(out / "icon_POT_8x4.png"));
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"icon_POT_8x4.png"}));
}

// Two items of one job that would write the same deliverable: the later one fails, naming the
// file and the earlier item, and writes nothing.
TEST_F(RoadTest, TwoItemsOfOneJobNeverWriteTheSameTexture) {
    fs::create_directories(in / "a");
    fs::create_directories(in / "b");
    // Same file name in two folders, so the default pattern gives both the same output name.
    writePng(Raster8(4, 4, 1, 10), in / "a" / "Cliff_Height.png");
    writePng(Raster8(4, 4, 1, 200), in / "b" / "Cliff_Height.png");
    std::vector<BatchItem> items;
    for (const char* file : {"a/Cliff_Height.png", "b/Cliff_Height.png"})
        items.emplace_back(Uuid::random(), in / file, std::nullopt, ProcessingStatus::pending, 0, std::nullopt,
                           StringMap{});
    const auto p = std::make_shared<MapforgePreset>(preset(Mode::normalFromHeight));
    BatchConfiguration config(out, true, p->defaultNamingPattern(), false, 2, false, false, {});
    BatchQueueManager queue;
    const Uuid jobID = Uuid::random();
    // Both items run as one job through the queue, which lets the second see what the first wrote.
    const ExecutionReport report = queue.submitAndStart(ProcessingJob(jobID, p->id(), p->displayName(), items, config), p);
    // Exactly one item writes. Which one depends on the run, so the test finds the failed item
    // rather than assuming its position.
    EXPECT_EQ(report.successCount, 1);
    EXPECT_EQ(report.failureCount, 1);
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"Cliff_NormalGL.png"}));
    const auto job = queue.activeJobs().at(jobID);
    const auto failed = std::find_if(job.items.begin(), job.items.end(),
                                     [](const BatchItem& i) { return i.status == ProcessingStatus::failed; });
    ASSERT_NE(failed, job.items.end());
    // With two items, the winner is whichever one is not the failed one.
    const auto winner = failed == job.items.begin() ? job.items[1] : job.items[0];
    EXPECT_EQ(failed->errorMessage.value_or(""),
              "Cliff_NormalGL.png was already written in this job from " + winner.sourceURL.string() +
                  "; Cliff_Height.png would replace it. Choose a naming pattern that gives every item its own name.");
}

TEST_F(RoadTest, TilingCheckPassesOrFailsWithPreview) {
    writePng(Raster8(16, 16, 3, 120), in / "flat.png");
    // Red rises 16 per column, from 0 at the left edge to 240 at the right. Left and right edges
    // differ while top and bottom match.
    Raster8 ramp(16, 16, 3);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ramp.at(x, y, 0) = static_cast<std::uint8_t>(x * 16);
    writePng(ramp, in / "ramp.png");
    auto p = preset(Mode::tilingCheck);
    // A passing check returns no paths and writes nothing; it only logs.
    EXPECT_TRUE(run(p, "flat.png").empty());
    EXPECT_TRUE(logged("flat.png: tiles seamlessly"));

    const std::string message = failure(p, "ramp.png");
    // A failing check throws with a message that starts with the left/right finding, reports top
    // and bottom as 1.0x, and names the preview. The preview is 2 x 2 copies of the 16 x 16 input.
    EXPECT_EQ(message.rfind("Left and right edges differ ", 0), 0u) << message;
    EXPECT_NE(message.find("x more than neighbouring pixels; top and bottom 1.0x. Preview: ramp_Tiled2x2.png"),
              std::string::npos)
        << message;
    EXPECT_EQ(readTextureSize(out / "ramp_Tiled2x2.png"), (TextureSize{32, 32}));
}


// The largest difference between two images over every band; -1 when their sizes or bands differ.
double largestDifference(const vips::VImage& a, const vips::VImage& b) {
    // Differing sizes or band counts give -1, which fails any comparison with 0.
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands()) return -1;
    // Casting to double first keeps the subtraction from wrapping or clipping in unsigned pixel
    // formats.
    return (a.cast(VIPS_FORMAT_DOUBLE) - b.cast(VIPS_FORMAT_DOUBLE)).abs().max();
}

// Grey maps with and without alpha, 8 and 16 bits, keep their values on the roads that write
// colour: each colour band carries the grey, and alpha stays alpha or stays absent.
TEST_F(RoadTest, GreyMapsKeepTheirValuesOnTheColourRoads) {
    // vips is used directly here, outside the roads, so it must be started first.
    ensureVipsStarted();
    struct Case {
        std::string name;
        int bits;
        int channels;
    };
    const Case cases[] = {{"Plain_Roughness.png", 8, 1}, {"Deep_Height.png", 16, 1}, {"Decal.png", 8, 2},
                          {"DeepDecal.png", 16, 2}};
    for (const auto& c : cases) {
        // A ramp (so the tiling check writes its preview) with alpha falling down the rows.
        const auto sample = [&](int x, int y, int band) {
            // Band 0 runs 10 + 15x, from 10 to 235 across 16 columns. Band 1, the alpha, runs 250
            // - 30y, from 250 to 40 down 8 rows.
            const int value = band == 0 ? 10 + x * 15 : 250 - y * 30;
            // At 16 bits the value is scaled by 257 and x is added, so the low byte varies too and
            // any pass through 8 bits would show. The largest sample is 235 x 257 + 15 = 60410.
            return c.bits == 8 ? value : value * 257 + x;
        };
        if (c.bits == 8) {
            Raster8 r(16, 8, c.channels);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    for (int b = 0; b < c.channels; ++b) r.at(x, y, b) = static_cast<std::uint8_t>(sample(x, y, b));
            writePng(r, in / c.name);
        } else {
            Raster16 r(16, 8, c.channels);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    for (int b = 0; b < c.channels; ++b) r.at(x, y, b) = static_cast<std::uint16_t>(sample(x, y, b));
            writePng(r, in / c.name);
        }
        const vips::VImage source = vips::VImage::new_from_file((in / c.name).c_str());
        ASSERT_EQ(source.bands(), c.channels) << c.name;
        const vips::VImage grey = source[0];
        // The expected image is the grey copied into three colour bands, followed by the alpha
        // band when there is one.
        const vips::VImage expected =
            c.channels == 2 ? vips::VImage::bandjoin({grey, grey, grey, source[1]}) : vips::VImage::bandjoin({grey, grey, grey});

        const std::string stem = fs::path(c.name).stem().string();
        // 16 x 8 is already a power of two, so the output must match the expected image exactly.
        const auto names = run(preset(Mode::powerOfTwoEnforce), c.name);
        ASSERT_EQ(names.size(), 1u) << c.name;
        EXPECT_EQ(largestDifference(vips::VImage::new_from_file((out / names[0]).c_str()), expected), 0) << c.name;

        // The ramp fails the tiling check, but failure only runs it here; the preview is checked
        // below.
        failure(preset(Mode::tilingCheck), c.name);
        const vips::VImage preview = vips::VImage::new_from_file((out / (stem + "_Tiled2x2.png")).c_str());
        // The 16 x 8 area at (16, 8) is the bottom-right copy in the 32 x 16 preview.
        EXPECT_EQ(largestDifference(preview.extract_area(16, 8, 16, 8), expected), 0) << c.name;
    }
}

// A TGA stored from its bottom-left corner, rows bottom first, as the format's default origin has it.
void writeBottomLeftTga(const vips::VImage& picture, const fs::path& file) {
    const int w = picture.width(), h = picture.height();
    std::vector<std::uint8_t> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Width and height follow as 16-bit little-endian values, low byte first.
    for (int v : {w, h}) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    bytes.insert(bytes.end(), {24, 0});  // 24 bits, origin bit clear: bottom-left
    std::size_t size = 0;
    // write_to_memory returns a buffer the caller frees with g_free, done once the pixels are
    // copied. The picture must have three one-byte bands to match the 24-bit header.
    auto* rgb = static_cast<std::uint8_t*>(picture.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size));
    // Rows go out last row first, each pixel as blue, green, red.
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * w + x) * 3;
            bytes.insert(bytes.end(), {p[2], p[1], p[0]});
        }
    g_free(rgb);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Every road reads a file as an image viewer shows it: a bottom-left TGA and a JPEG turned by
// its EXIF orientation give exactly the outputs of the same picture stored upright as PNG.
TEST_F(RoadTest, EveryRoadReadsTheSourceAsShown) {
    ensureVipsStarted();
    const vips::VImage xy = vips::VImage::xyz(64, 32);
    // The checker is 1 in alternating 8 x 8 squares, so any flip or turn shows.
    const vips::VImage checker = ((xy[0] / 8).cast(VIPS_FORMAT_INT) + (xy[1] / 8).cast(VIPS_FORMAT_INT)) % 2;
    // Red rises along x, green along y, and blue is the checker, so each axis has its own band.
    const vips::VImage picture =
        vips::VImage::bandjoin({xy[0] * 4, xy[1] * 8, checker * 200})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));

    const fs::path jpegFolder = root / "jpeg", tgaFolder = root / "tga", uprightFolder = root / "upright";
    for (const auto& folder : {jpegFolder, tgaFolder, uprightFolder}) fs::create_directories(folder);
    // The JPEG stores the picture turned a quarter anticlockwise, to be shown turned back (6).
    vips::VImage turned = picture.rot(VIPS_ANGLE_D270);
    // Turned a quarter anticlockwise, the stored image is 32 x 64.
    turned.set("orientation", 6);
    turned.jpegsave((jpegFolder / "stored.jpg").c_str(), vips::VImage::option()->set("Q", 95));
    // The shown JPEG, decoded once and turned by autorot, is the upright reference for the JPEG
    // cases. JPEG loss is then the same on both sides of the comparison.
    const vips::VImage jpegShown = vips::VImage::new_from_file((jpegFolder / "stored.jpg").c_str()).autorot();
    ASSERT_EQ(jpegShown.width(), 64);
    // readTextureSize reports the shown size, 64 x 32, not the stored 32 x 64.
    EXPECT_EQ(readTextureSize(jpegFolder / "stored.jpg"), (TextureSize{64, 32}));

    struct Road {
        Mode mode;
        std::string stem;
    };
    const Road roads[] = {{Mode::powerOfTwoEnforce, "Wall"}, {Mode::tilingCheck, "Wall"},
                          {Mode::normalMapConvert, "Wall_NormalDX"}, {Mode::normalFromHeight, "Wall_Height"},
                          {Mode::channelPackingORM, "Wall_AO"}, {Mode::spriteSheetAtlas, "walk_1"}};
    struct Source {
        std::string extension;
        vips::VImage shown;
    };
    // For the TGA the upright reference is the picture itself, since the TGA holds the bytes as
    // they are.
    for (const auto& [extension, shown] : {Source{"tga", picture}, Source{"jpg", jpegShown}}) {
        for (const auto& road : roads) {
            const std::string label = extension + " " + rawValue(road.mode);
            const auto folder = [&](bool upright) {
                // One folder per source kind, road and orientation, numbered by the mode's value,
                // so no run sees another's files.
                return root / (extension + "-" + std::to_string(static_cast<int>(road.mode)) + (upright ? "-upright" : "-stored"));
            };
            std::vector<std::vector<std::string>> outputs;
            // Runs the upright PNG first, then the stored file under the same stem. failure only
            // runs the road, whatever it returns.
            for (const bool upright : {true, false}) {
                in = folder(upright);
                out = in / "out";
                fs::create_directories(in);
                const std::string file = road.stem + "." + (upright ? std::string("png") : extension);
                if (upright) shown.pngsave((in / file).c_str());
                else if (extension == "tga") writeBottomLeftTga(picture, in / file);
                else fs::copy_file(jpegFolder / "stored.jpg", in / file);
                failure(preset(road.mode), file);
                outputs.push_back(outputFiles());
            }
            // Both runs must give the same output names, so the source's extension never shows in
            // a name, and each road must write something.
            ASSERT_EQ(outputs[0], outputs[1]) << label;
            EXPECT_FALSE(outputs[0].empty()) << label;
            for (const auto& name : outputs[0]) {
                // Only PNG outputs are compared pixel by pixel, and they must be exactly equal.
                if (fs::path(name).extension() != ".png") continue;
                const fs::path stored = folder(false) / "out" / name;
                const fs::path upright = folder(true) / "out" / name;
                EXPECT_EQ(largestDifference(vips::VImage::new_from_file(stored.c_str()),
                                            vips::VImage::new_from_file(upright.c_str())),
                          0)
                    << label << ": " << name;
            }
        }
    }
}


// Images one or a few pixels thin go through every road, the sprite road included: each is
// processed with no side below one pixel, or fails alone with a message that names it.
TEST_F(RoadTest, ThinImagesAreProcessedOrFailAlone) {
    ensureVipsStarted();
    // A horizontal ramp from 0 toward 255 across w columns, one band of bytes.
    const auto ramp = [](int w, int h) {
        return (vips::VImage::xyz(w, h)[0] * (255.0 / w)).cast(VIPS_FORMAT_UCHAR);
    };
    ramp(9000, 1).pngsave((in / "Line_Height.png").c_str());
    ramp(20000, 3).pngsave((in / "Strip_AO.png").c_str());
    // Turned a quarter, this is 1 x 9000.
    ramp(9000, 1).rot(VIPS_ANGLE_D90).pngsave((in / "Post_NormalDX.png").c_str());
    {
        vips::VImage turned = vips::VImage::bandjoin({ramp(9000, 1), ramp(9000, 1), ramp(9000, 1)})
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // Stored as 9000 x 1 and shown, after orientation 6, as 1 x 9000.
        turned.set("orientation", 6);
        turned.jpegsave((in / "wire_1.jpg").c_str());
        vips::VImage::bandjoin({ramp(4000, 1), ramp(4000, 1), ramp(4000, 1), ramp(4000, 1) + 255})
            .pngsave((in / "spark_1.png").c_str());
    }
    struct Case {
        Mode mode;
        std::string file;
        std::int64_t maxSize;
        std::vector<std::pair<std::string, TextureSize>> outputs;  // empty: fails naming the file
    };
    // Sizes are read back from the written files. A case with no outputs must fail, naming its
    // file, and write nothing; the pack of the 20000 x 3 strip must come out 16384 x 4, and a size
    // limit of 1 must give 1 x 1.
    const std::vector<Case> cases = {
        {Mode::powerOfTwoEnforce, "Line_Height.png", 0, {{"Line_Height_POT_8192x1.png", {8192, 1}}}},
        {Mode::powerOfTwoEnforce, "Strip_AO.png", 1000, {{"Strip_AO_POT_512x1.png", {512, 1}}}},
        {Mode::powerOfTwoEnforce, "wire_1.jpg", 1, {{"wire_1_POT_1x1.png", {1, 1}}}},
        {Mode::channelPackingORM, "Strip_AO.png", 0, {{"Strip_ORM_16384x4.png", {16384, 4}}}},
        {Mode::normalFromHeight, "Line_Height.png", 0, {{"Line_NormalGL.png", {9000, 1}}}},
        {Mode::normalMapConvert, "Post_NormalDX.png", 0, {{"Post_NormalGL.png", {1, 9000}}}},
        {Mode::tilingCheck, "Strip_AO.png", 0, {{"Strip_AO_Tiled2x2.png", {8192, 2}}}},
        {Mode::spriteSheetAtlas,
         "spark_1.png",
         0,
         {{"spark_Atlas.png", {4096, 2048}}, {"spark_Atlas@1x.png", {2048, 1024}}}},
        {Mode::spriteSheetAtlas, "wire_1.jpg", 0, {}},
    };
    for (const auto& c : cases) {
        const std::string label = rawValue(c.mode) + " " + c.file;
        // out takes the case's index in the list, so each case has its own folder and outputFiles
        // sees only that case.
        out = root / ("out-" + std::to_string(&c - cases.data()));
        auto p = preset(c.mode);
        p.maxTextureSize = c.maxSize;
        // Mipmaps only on the power-of-two road, so the other roads' output lists stay as given.
        p.generateMipmaps = c.mode == Mode::powerOfTwoEnforce;
        p.spriteHalfScale = true;
        // Runs the road. The message is printed only on a mismatch, except in the failing case,
        // where it must contain the file name.
        const std::string message = failure(p, c.file);
        if (c.outputs.empty()) {
            EXPECT_NE(message.find(c.file), std::string::npos) << label << ": " << message;
            EXPECT_TRUE(outputFiles().empty()) << label;
            continue;
        }
        for (const auto& [name, size] : c.outputs) {
            // ASSERT stops the case at the first missing output and shows the road's message.
            ASSERT_TRUE(fs::exists(out / name)) << label << ": " << name << " (" << message << ")";
            const vips::VImage written = vips::VImage::new_from_file((out / name).c_str());
            EXPECT_EQ(written.width(), size.width) << label << ": " << name;
            EXPECT_EQ(written.height(), size.height) << label << ": " << name;
        }
    }
}

}  // namespace
}  // namespace lw
