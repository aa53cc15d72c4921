// Texture engines: material channel discovery, packing, halving, normal maps, power-of-two
// sizing and the tiling check, on small images generated here.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "image/ChannelPacker.h"
#include "image/NormalMapGenerator.h"
#include "image/PowerOfTwoScaler.h"
#include "image/TextureImage.h"
#include "image/TilingChecker.h"
#include "platform/Uuid.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Channel = ChannelPacker::Channel;
using Profile = ChannelPacker::EngineProfile;
using Convention = ChannelPacker::NormalConvention;
using ScaleMode = PowerOfTwoScaler::ScaleMode;

class TempDir {
public:
    // Each instance makes its own folder under the system temp directory, with a random UUID in
    // the name, so tests running at the same time never share files.
    TempDir() : path_(fs::temp_directory_path() / ("lw-texture-" + Uuid::random().toString())) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload of remove_all reports failure instead of throwing, so a folder
        // that cannot be removed never makes this destructor throw.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A one-channel 8-bit raster of the given size with every sample set to value.
Raster8 grey(int w, int h, std::uint8_t value) { return Raster8(w, h, 1, value); }

// Writes a single byte so the file exists; discovery goes by file names only, so these files never
// need to be readable images.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// Asks the shell whether an ImageMagick convert command is on the PATH; exit status 0 means it was
// found.
bool haveConvert() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

TEST(ChannelDiscovery, IdentifyBySuffix) {
    ChannelPacker packer;
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, Channel>> expected;
    };
    // Suffixes match in any letter case, several synonyms map to one channel, and a two-word
    // suffix such as _Detail_Mask still leaves the stem Rock. An empty stem (_Roughness) or a
    // suffix that names no packable channel (Albedo) gives no match.
    const Case cases[] = {
        {"Wall_ao.PNG", std::make_pair(std::string("Wall"), Channel::ambientOcclusion)},
        {"Wall_Occlusion.png", std::make_pair(std::string("Wall"), Channel::ambientOcclusion)},
        {"Wall_Smooth.png", std::make_pair(std::string("Wall"), Channel::smoothness)},
        {"Wall_Gloss.png", std::make_pair(std::string("Wall"), Channel::smoothness)},
        {"Wall_Disp.png", std::make_pair(std::string("Wall"), Channel::height)},
        {"Rock_Detail_Mask.tga", std::make_pair(std::string("Rock"), Channel::detailMask)},
        {"Gold_Metalness.png", std::make_pair(std::string("Gold"), Channel::metallic)},
        {"_Roughness.png", std::nullopt},
        {"Wall_Albedo.png", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(packer.identify(c.name), c.expected) << c.name;

    using N = std::optional<std::pair<std::string, std::optional<Convention>>>;
    // The result is the stem plus an optional convention: a DX or GL ending fixes the convention,
    // a plain Normal or NRM leaves it unset, and an empty stem or a missing suffix gives no match
    // at all.
    EXPECT_EQ(packer.identifyNormal("Brick_NormalDX.png"), N(std::make_pair(std::string("Brick"), Convention::directX)));
    EXPECT_EQ(packer.identifyNormal("brick_normalgl.tga"), N(std::make_pair(std::string("brick"), Convention::openGL)));
    EXPECT_EQ(packer.identifyNormal("Brick_NRM.png"), N(std::make_pair(std::string("Brick"), std::nullopt)));
    EXPECT_EQ(packer.identifyNormal("Brick_Normal.png"), N(std::make_pair(std::string("Brick"), std::nullopt)));
    EXPECT_EQ(packer.identifyNormal("_Normal.png"), N());
    EXPECT_EQ(packer.identifyNormal("Brick.png"), N());

    // Packed-map names are accepted with a trailing size tag such as _64x32 after the packed
    // suffix.
    for (const char* name : {"Rock_ORM.png", "rock_maskmap.tga", "Rock_MetallicSmoothness_64x32.png"})
        EXPECT_TRUE(packer.identifyPacked(name)) << name;
    // These must fail: an empty stem, letters that merely contain "orm" inside a word (Form,
    // Storm), a packed suffix that is not the last one, and a size tag with no packed suffix.
    for (const char* name : {"_ORM.png", "Rock_Form.png", "Rock_ORM_Albedo.png", "Rock_64x32.png", "Storm.png"})
        EXPECT_FALSE(packer.identifyPacked(name)) << name;

    // stem returns the base name and whether a height-type suffix was found and stripped; with no
    // such suffix the whole base name comes back with false.
    EXPECT_EQ(NormalMapGenerator::stem("Cliff_Height.exr"), std::make_pair(std::string("Cliff"), true));
    EXPECT_EQ(NormalMapGenerator::stem("Cliff_DISPLACEMENT.png"), std::make_pair(std::string("Cliff"), true));
    EXPECT_EQ(NormalMapGenerator::stem("Cliff_bump.png"), std::make_pair(std::string("Cliff"), true));
    EXPECT_EQ(NormalMapGenerator::stem("Cliff.png"), std::make_pair(std::string("Cliff"), false));
}

TEST(ChannelDiscovery, ProfilesAndMissingInputs) {
    // Channel entries are joined by a middle dot (U+00B7) with a space on each side.
    EXPECT_EQ(layoutDescription(Profile::unrealORM), "R: AO \u00B7 G: Roughness \u00B7 B: Metallic \u00B7 A: Height");
    EXPECT_EQ(layoutDescription(Profile::gltfORM), "R: AO \u00B7 G: Roughness \u00B7 B: Metallic \u00B7 A: White");
    EXPECT_EQ(layoutDescription(Profile::unityHDRPMaskMap),
              "R: Metallic \u00B7 G: AO \u00B7 B: Detail Mask \u00B7 A: Smoothness");
    // Raw-value lookup is case-sensitive, so HDRP does not match; channel raw value 5 is the
    // detail mask and 6 is out of range.
    EXPECT_EQ(engineProfileFromRawValue("hdrp"), Profile::unityHDRPMaskMap);
    EXPECT_EQ(engineProfileFromRawValue("HDRP"), std::nullopt);
    EXPECT_EQ(channelFromRawValue(5), Channel::detailMask);
    EXPECT_EQ(channelFromRawValue(6), std::nullopt);

    ChannelPacker::ChannelSources s;
    // A smoothness map fills the roughness slot, so unrealORM lacks only Metallic and Height; glTF
    // ORM does not ask for Height because its alpha is always white.
    s.maps = {{Channel::ambientOcclusion, "a"}, {Channel::smoothness, "s"}};
    EXPECT_EQ(s.missingInputs(Profile::unrealORM), (std::vector<std::string>{"Metallic", "Height"}));
    EXPECT_EQ(s.missingInputs(Profile::unityMetallicSmoothness), (std::vector<std::string>{"Metallic"}));
    EXPECT_EQ(s.missingInputs(Profile::gltfORM), (std::vector<std::string>{"Metallic"}));
    s.maps = {{Channel::height, "h"}, {Channel::roughness, "r"}};
    // With both height and roughness present, roughness is chosen as the primary map; empty
    // sources have no primary map.
    EXPECT_EQ(s.primaryURL(), fs::path("r"));
    EXPECT_EQ(ChannelPacker::ChannelSources{}.primaryURL(), std::nullopt);
    // sourceSize on empty sources must throw; ADD_FAILURE records the case where it returns
    // normally instead.
    try {
        ChannelPacker().sourceSize({});
        ADD_FAILURE();
    } catch (const ChannelPacker::PackingError& e) {
        EXPECT_STREQ(e.what(), "No valid source texture maps found for channel packing.");
    }
}

TEST(ChannelDiscovery, GathersSiblings) {
    TempDir dir;
    for (const char* name : {"Wall_AO.png", "Wall_Occlusion.png", "wall_roughness.png", "Wall_Metal.bmp",
                             "Wall_Height.psd", ".Wall_DetailMask.png", "Wall_Smoothness.txt", "Floor_AO.png",
                             "Wall_Albedo.png"})
        touch(dir / name);
    ChannelPacker packer;
    // Matching ignores letter case in the stem (wall_roughness) and accepts bmp and psd. The
    // hidden dot file, the .txt file, the other stem and Albedo are all left out, which leaves
    // four channels.
    auto sources = packer.discoverChannels(dir / "Wall_AO.png");
    ASSERT_TRUE(sources);
    EXPECT_EQ(sources->maps.size(), 4u);
    EXPECT_EQ(sources->maps[Channel::ambientOcclusion].filename(), "Wall_AO.png");
    EXPECT_EQ(sources->maps[Channel::roughness].filename(), "wall_roughness.png");
    EXPECT_EQ(sources->maps[Channel::metallic].filename(), "Wall_Metal.bmp");
    EXPECT_EQ(sources->maps[Channel::height].filename(), "Wall_Height.psd");
    // The dropped file holds its own channel even when another file comes first by name.
    sources = packer.discoverChannels(dir / "Wall_Occlusion.png");
    EXPECT_EQ(sources->maps[Channel::ambientOcclusion].filename(), "Wall_Occlusion.png");
    // Dropping a map of another channel: of several maps of one channel, the first by name.
    for (const char* name : {"Wall_ao.tga", "Wall_AmbientOcclusion.png", "Wall_Rough.png"}) touch(dir / name);
    // Several maps now exist per channel. Under a case-sensitive byte order Wall_AO.png comes
    // before Wall_AmbientOcclusion.png ('O' sorts before 'm'), and Wall_Rough.png comes before
    // wall_roughness.png, which is the order the expectations show.
    for (const char* dropped : {"Wall_Metal.bmp", "Wall_Height.psd"}) {
        sources = packer.discoverChannels(dir / dropped);
        ASSERT_TRUE(sources);
        EXPECT_EQ(sources->maps[Channel::ambientOcclusion].filename(), "Wall_AO.png") << dropped;
        EXPECT_EQ(sources->maps[Channel::roughness].filename(), "Wall_Rough.png") << dropped;
    }
    // The extra maps are removed so the checks that follow see the original set of files.
    for (const char* name : {"Wall_ao.tga", "Wall_AmbientOcclusion.png", "Wall_Rough.png"}) fs::remove(dir / name);
    // Albedo is not a packable channel, so dropping it finds no sources.
    EXPECT_FALSE(packer.discoverChannels(dir / "Wall_Albedo.png"));
    // An unreadable folder still gives the dropped file.
    sources = packer.discoverChannels(dir / "missing" / "Stone_AO.png");
    ASSERT_TRUE(sources);
    EXPECT_EQ(sources->maps.size(), 1u);

    touch(dir / "Wall_NormalGL.tga");
    // The stem matches in any letter case, so WALL finds Wall_NormalGL.tga.
    EXPECT_TRUE(NormalMapGenerator::hasNormalMap("WALL", dir.path()));
    EXPECT_FALSE(NormalMapGenerator::hasNormalMap("Floor", dir.path()));
}

TEST(ChannelPacking, PacksLayoutsWithDefaultsAndResizing) {
    TempDir dir;
    // The AO map is 8x4 at 200, the smoothness map is 16x8 at 100, and the 16-bit height map is at
    // full scale.
    writePng(grey(8, 4, 200), dir / "M_AO.png");
    writePng(grey(16, 8, 100), dir / "M_Smoothness.png");  // other size: resized
    Raster16 height(8, 4, 1, 65535);
    writePng(height, dir / "M_Height.png");

    ChannelPacker packer;
    auto sources = *packer.discoverChannels(dir / "M_AO.png");
    // The size comes out as 8x4, which is the AO map's size and not the larger smoothness map's.
    EXPECT_EQ(packer.sourceSize(sources), (TextureSize{8, 4}));
    const Raster8 orm = packer.pack(sources, Profile::unrealORM, {8, 4});
    ASSERT_EQ(orm.channels, 4);
    EXPECT_EQ(orm.at(3, 2, 0), 200);
    // A smoothness of 100 becomes a roughness of 255 - 100 = 155.
    EXPECT_EQ(orm.at(3, 2, 1), 155);  // roughness = 1 - smoothness
    EXPECT_EQ(orm.at(3, 2, 2), 0);    // metallic default
    // The 16-bit maximum 65535 scales down to the 8-bit maximum 255.
    EXPECT_EQ(orm.at(3, 2, 3), 255);  // 16-bit height, full scale

    // The HDRP mask map is packed at a smaller 4x2 target. R is metallic, absent and so 0; G is AO
    // at 200; B is the detail mask at its default; A is smoothness, written as it is at 100.
    const Raster8 mask = packer.pack(sources, Profile::unityHDRPMaskMap, {4, 2});
    EXPECT_EQ(mask.width, 4);
    EXPECT_EQ(mask.at(1, 1, 0), 0);
    EXPECT_EQ(mask.at(1, 1, 1), 200);
    EXPECT_EQ(mask.at(1, 1, 2), 255);  // detail mask default
    EXPECT_EQ(mask.at(1, 1, 3), 100);

    ChannelPacker::ChannelSources onlyAO;
    onlyAO.maps[Channel::ambientOcclusion] = dir / "M_AO.png";
    const Raster8 gltf = packer.pack(onlyAO, Profile::gltfORM, {2, 2});
    // In the glTF layout the alpha channel is always white.
    EXPECT_EQ(gltf.at(0, 0, 1), 128);  // neither roughness nor smoothness: mid grey
    EXPECT_EQ(gltf.at(0, 0, 3), 255);

    // A colour map is read as luma of the stored values.
    Raster8 colour(2, 2, 3);
    // Only the green sample of each pixel is set to 255, so the luma read as metallic comes from
    // the green weight alone.
    for (std::size_t i = 0; i < colour.pixels.size(); i += 3) colour.pixels[i + 1] = 255;
    writePng(colour, dir / "C_Metallic.png");
    ChannelPacker::ChannelSources metal;
    metal.maps[Channel::metallic] = dir / "C_Metallic.png";
    EXPECT_EQ(packer.pack(metal, Profile::unityMetallicSmoothness, {2, 2}).at(0, 0, 0), 182);  // 0.7152 * 255

    // A zero-byte AO file makes pack throw a cannotRead error whose message names the file.
    std::ofstream(dir / "Bad_AO.png") << "";
    ChannelPacker::ChannelSources bad;
    bad.maps[Channel::ambientOcclusion] = dir / "Bad_AO.png";
    try {
        packer.pack(bad, Profile::unrealORM, {2, 2});
        ADD_FAILURE();
    } catch (const ChannelPacker::PackingError& e) {
        EXPECT_EQ(e.kind, ChannelPacker::PackingError::Kind::cannotRead);
        EXPECT_STREQ(e.what(), "Could not read texture map Bad_AO.png. It is not an image that can be read, or it is damaged.");
    }
}

TEST(ChannelPacking, HalvingAndMipChain) {
    // In the left 2x2 block only pixel (0,0) has any alpha. Coverage averaging gives alpha 255 / 4
    // = 63.75, rounded to 64, and red weighted by alpha stays at 255. The right block is fully
    // opaque green 80, so it averages to 80.
    Raster8 image(4, 2, 4);
    // Left 2x2 block: one opaque red pixel among transparent ones; colour follows the opaque pixel.
    image.at(0, 0, 0) = 255;
    image.at(0, 0, 3) = 255;
    for (int y = 0; y < 2; ++y)
        for (int x = 2; x < 4; ++x) image.at(x, y, 1) = 80, image.at(x, y, 3) = 255;
    const Raster8 half = ChannelPacker::halved(image, AlphaRole::coverage);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    EXPECT_EQ(half.at(0, 0, 0), 255);
    EXPECT_EQ(half.at(0, 0, 3), 64);
    EXPECT_EQ(half.at(1, 0, 1), 80);

    // The chain leaves out the base level and halves each side, never below 1, until the image
    // reaches 1x1. A uniform value of 9 survives every level.
    const auto chain = PowerOfTwoScaler::mipChain(Raster8(16, 4, 4, 9), AlphaRole::coverage);
    ASSERT_EQ(chain.size(), 4u);  // 8x2, 4x1, 2x1, 1x1
    EXPECT_EQ(chain.back().width, 1);
    EXPECT_EQ(chain.back().height, 1);
    EXPECT_EQ(chain.back().at(0, 0, 2), 9);
    // A 3x3 image halves to 1x1 by folding all three texels of each side into one, so a uniform 7
    // stays 7.
    const Raster8 odd = ChannelPacker::halved(Raster8(3, 3, 1, 7), AlphaRole::coverage);
    EXPECT_EQ(odd.width, 1);
    EXPECT_EQ(odd.at(0, 0), 7);
    // A 1x1 image has nothing left to halve, so its chain is empty.
    EXPECT_TRUE(PowerOfTwoScaler::mipChain(Raster8(1, 1, 4), AlphaRole::data).empty());
}

// Data alpha (a packed map's height or smoothness) is averaged as one more channel; coverage
// alpha weights colour. Odd sides fold the same texels either way (3 into 1).
TEST(ChannelPacking, HalvingByAlphaRole) {
    // Builds a four-channel raster filled with 90, then overwrites the red and alpha of the first
    // red.size() pixels in row order; green stays 90 everywhere.
    const auto block = [](int w, int h, std::vector<std::uint8_t> red, std::vector<std::uint8_t> alpha) {
        Raster8 image(w, h, 4, 90);
        for (std::size_t i = 0; i < red.size(); ++i) image.pixels[4 * i] = red[i], image.pixels[4 * i + 3] = alpha[i];
        return image;
    };
    const Raster8 even = block(2, 2, {0, 255, 0, 0}, {0, 20, 0, 0});
    // The 30 at index 3 has alpha 0, so coverage weighting drops it, while data averaging counts
    // it: (255 + 30 + 90) / 9 = 41.7, which rounds to 42.
    const Raster8 odd = block(3, 3, {0, 255, 0, 30, 0, 0, 90, 0, 0}, {0, 20, 0, 0, 0, 0, 40, 0, 0});
    const struct {
        const char* name;
        const Raster8& image;
        AlphaRole role;
        int red, green, alpha;
    } cases[] = {
        {"2x2 data", even, AlphaRole::data, 64, 90, 5},       // 63.75
        {"2x2 coverage", even, AlphaRole::coverage, 255, 90, 5},
        {"3x3 data", odd, AlphaRole::data, 42, 90, 7},        // 375 / 9, 60 / 9
        {"3x3 coverage", odd, AlphaRole::coverage, 145, 90, 7},  // (255 * 20 + 90 * 40) / 60
    };
    for (const auto& c : cases) {
        const Raster8 half = ChannelPacker::halved(c.image, c.role);
        ASSERT_EQ(half.width, 1) << c.name;
        ASSERT_EQ(half.height, 1) << c.name;
        EXPECT_EQ(half.at(0, 0, 0), c.red) << c.name;
        EXPECT_EQ(half.at(0, 0, 1), c.green) << c.name;
        EXPECT_EQ(half.at(0, 0, 3), c.alpha) << c.name;
    }
    // 16 bits and grey + alpha follow the same rule.
    Raster16 deep(2, 1, 2);
    // Grey plus alpha at 16 bits. Data averaging gives grey (0 + 65535) / 2 = 32767.5, rounded to
    // 32768, and alpha 500. Coverage gives all the weight to the only pixel with alpha, so grey is
    // 65535.
    deep.pixels = {0, 0, 65535, 1000};
    EXPECT_EQ(ChannelPacker::halved(deep, AlphaRole::data).pixels, (std::vector<std::uint16_t>{32768, 500}));
    EXPECT_EQ(ChannelPacker::halved(deep, AlphaRole::coverage).pixels, (std::vector<std::uint16_t>{65535, 500}));
    // The whole chain keeps the rule.
    const auto chain = PowerOfTwoScaler::mipChain(ColorRaster(block(2, 2, {0, 255, 0, 0}, {0, 20, 0, 0})), AlphaRole::data);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(std::get<Raster8>(chain[0]).at(0, 0, 0), 64);
}

TEST(PowerOfTwo, Dimensions) {
    struct Case {
        std::int64_t value;
        ScaleMode mode;
        int expected;
    };
    // Nearest picks the closer power: 700 is 188 above 512 and 324 below 1024, so 512. A value of
    // 0 rounds up to the minimum of 1, round-down takes 1023 to 512, and a fixed target ignores
    // the value.
    const Case cases[] = {
        {1000, ScaleMode::nearestPowerOfTwo(), 1024}, {500, ScaleMode::nearestPowerOfTwo(), 512},
        {700, ScaleMode::nearestPowerOfTwo(), 512},   {768, ScaleMode::nearestPowerOfTwo(), 1024},  // tie goes up
        {3, ScaleMode::nearestPowerOfTwo(), 4},       {1, ScaleMode::nearestPowerOfTwo(), 1},
        {0, ScaleMode::roundUpPowerOfTwo(), 1},       {513, ScaleMode::roundUpPowerOfTwo(), 1024},
        {1023, ScaleMode::roundDownPowerOfTwo(), 512}, {1024, ScaleMode::roundDownPowerOfTwo(), 1024},
        {77, ScaleMode::fixedTarget(2048), 2048},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PowerOfTwoScaler::computePOTDimension(c.value, c.mode), c.expected) << c.value;

    Raster8 image(3, 5, 4, 100);
    // A 3x5 image is stretched unevenly to 4x8; a uniform image keeps its value of 100 at every
    // pixel.
    const Raster8 scaled = PowerOfTwoScaler::scale(image, {4, 8}, AlphaRole::coverage);
    EXPECT_EQ(scaled.width, 4);
    EXPECT_EQ(scaled.height, 8);
    EXPECT_EQ(scaled.at(2, 6, 1), 100);
}

TEST(NormalMaps, FromHeightAndGreenFlip) {
    // A ramp rising to the right and downwards.
    RasterF height(8, 8, 1);
    // Height rises 0.05 per step to the right and 0.02 per step downwards, so the x slope is the
    // steeper one.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) height.at(x, y) = 0.05f * x + 0.02f * y;
    const Raster8 gl = NormalMapGenerator::fromHeight(height, 2.0, Convention::openGL, false);
    const Raster8 dx = NormalMapGenerator::fromHeight(height, 2.0, Convention::directX, false);
    ASSERT_EQ(gl.channels, 3);
    EXPECT_LT(gl.at(4, 4, 0), 128);  // tilts away from the rise
    EXPECT_GT(gl.at(4, 4, 1), 128);  // OpenGL: green up, away from the downward rise
    EXPECT_LT(dx.at(4, 4, 1), 128);
    // Red is the same in both conventions; only the sign of green differs.
    EXPECT_EQ(gl.at(4, 4, 0), dx.at(4, 4, 0));
    // The slopes are small, so the normal stays close to vertical and blue stays near the top of
    // the range.
    EXPECT_GT(gl.at(4, 4, 2), 200);
    // Flat: straight up, (128, 128, 255).
    const Raster8 flat = NormalMapGenerator::fromHeight(RasterF(4, 4, 1, 0.5f), 10.0, Convention::openGL, true);
    EXPECT_EQ(flat.at(0, 0, 0), 128);
    EXPECT_EQ(flat.at(3, 3, 2), 255);
    // Wrapping differences at the edge see the far side; clamping does not.
    const Raster8 wrapped = NormalMapGenerator::fromHeight(height, 2.0, Convention::openGL, true);
    // At x = 0, wrapping reads x = 7 (height 0.35 higher) as the left neighbour, which gives a
    // large jump that the clamped map does not see.
    EXPECT_NE(wrapped.at(0, 4, 0), gl.at(0, 4, 0));
    // In a 1x1 image every wrapped neighbour is the pixel itself, so the gradient is zero and blue
    // is 255.
    EXPECT_EQ(NormalMapGenerator::fromHeight(RasterF(1, 1, 1, 0.3f), 2.0, Convention::directX, true).at(0, 0, 2), 255);

    Raster8 normal(2, 1, 4);
    // Two RGBA pixels. Green becomes 255 - g, so 20 becomes 235 and 255 becomes 0, while red, blue
    // and alpha are left untouched.
    normal.pixels = {10, 20, 30, 40, 50, 255, 70, 80};
    NormalMapGenerator::flipGreen(normal);
    EXPECT_EQ(normal.pixels, (std::vector<std::uint8_t>{10, 235, 30, 40, 50, 0, 70, 80}));
    Raster16 deep(1, 1, 3);
    // At 16 bits the flip is 65535 - 1000 = 64535.
    deep.pixels = {1, 1000, 2};
    NormalMapGenerator::flipGreen(deep);
    EXPECT_EQ(deep.pixels[1], 64535);
}

TEST(Tiling, SeamRatiosAndSummary) {
    // Horizontal sine that wraps exactly: seamless both ways.
    RasterF periodic(64, 32, 1);
    // The sine completes exactly one period over 64 columns, so column 63 leads smoothly into
    // column 0; every column is constant from top to bottom.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) periodic.at(x, y) = 0.5f + 0.4f * std::sin(2 * M_PI * x / 64.0);
    auto result = TilingChecker::check(periodic);
    // The seam falls on the steepest slope: 1 / mean|cos| = pi/2.
    EXPECT_NEAR(result.horizontalSeamRatio, M_PI / 2, 0.1);
    // Each column is constant, so the top and bottom rows match exactly and the ratio stays at 1.
    EXPECT_NEAR(result.verticalSeamRatio, 1.0, 0.01);
    EXPECT_TRUE(result.isSeamless());
    // A ramp jumps at the wrap seam.
    RasterF ramp(64, 32, 1);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) ramp.at(x, y) = x / 64.0f;
    result = TilingChecker::check(ramp);
    EXPECT_GT(result.horizontalSeamRatio, 30.0);
    EXPECT_FALSE(result.isSeamless());
    EXPECT_EQ(result.size, (TextureSize{64, 32}));
    TilingChecker::Result r;
    r.horizontalSeamRatio = 4.2;
    r.verticalSeamRatio = 1.06;
    // The summary rounds each ratio to one decimal, so 1.06 prints as 1.1.
    EXPECT_EQ(r.summary(), "Left and right edges differ 4.2x more than neighbouring pixels; top and bottom 1.1x");
    // A single pixel has no seam to measure and counts as seamless.
    EXPECT_TRUE(TilingChecker::check(RasterF(1, 1, 1)).isSeamless());

    TempDir dir;
    Raster8 colour(6, 4, 3, 0);
    // Row 1 gets a red ramp from 0 to 200 in steps of 40; every other sample stays 0.
    for (int x = 0; x < 6; ++x) colour.at(x, 1, 0) = static_cast<std::uint8_t>(40 * x);
    writePng(colour, dir / "t.png");
    // The preview repeats the image two by two, so 6x4 becomes 12x8.
    TilingChecker::writePreview(dir / "t.png", dir / "t_Tiled2x2.png");
    EXPECT_EQ(readTextureSize(dir / "t_Tiled2x2.png"), (TextureSize{12, 8}));
}

TEST(TextureImages, FilesCutShortFailEveryTime) {
    // PNG and JPEG maps missing their last percent, or all but the header, fail in every reader
    // every time, whatever the thread timing of the decoder.
    TempDir dir;
    // Gaussian noise over 512x512 pixels, cast to 8 bits, gives each encoder a file whose image
    // data runs close to the end.
    vips::VImage noise = vips::VImage::gaussnoise(512, 512, vips::VImage::option()->set("sigma", 40.0))
                             .cast(VIPS_FORMAT_UCHAR);
    // Three copies of the band are joined and tagged sRGB, so both files are saved as colour
    // images.
    noise = noise.bandjoin({noise, noise}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    noise.pngsave((dir / "full.png").c_str());
    noise.jpegsave((dir / "full.jpg").c_str());
    std::vector<std::string> names;
    for (const char* ext : {"png", "jpg"}) {
        std::ifstream in(dir / (std::string("full.") + ext), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Each format is cut twice: to 99% of its bytes, and to the first 60 bytes, which keep
        // little more than the header. The byte count goes into the file name.
        for (std::size_t keep : {bytes.size() * 99 / 100, std::size_t{60}}) {
            names.push_back("cut" + std::to_string(keep) + "." + ext);
            std::ofstream(dir / names.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
        }
    }
    // Ten rounds repeat every load; every attempt must throw, not just the first.
    for (int round = 0; round < 10; ++round) {
        for (const auto& name : names) {
            EXPECT_THROW(loadDataMap(dir / name), TextureImageError) << name << " round " << round;
            EXPECT_THROW(loadColorRaster(dir / name), TextureImageError) << name << " round " << round;
        }
    }
}

TEST(TextureImages, ReadsFormatsAndRefusesBadFiles) {
    TempDir dir;
    // Grey + alpha: the first channel.
    Raster8 ga(2, 2, 2);
    // Grey 10 throughout, with alpha 0 on the top row and 255 on the bottom row. The data map
    // takes the grey channel alone, so (1,1) reads 10/255 despite its alpha.
    ga.pixels = {10, 0, 10, 0, 10, 255, 10, 255};
    writePng(ga, dir / "ga.png");
    EXPECT_NEAR(loadDataMap(dir / "ga.png").at(1, 1), 10 / 255.0, 1e-6);
    // 16-bit PNG read back exactly, and through the colour reader as 16 bits.
    Raster16 deep(3, 2, 4, 0);
    // A 16-bit RGBA file: the colour reader keeps the Raster16 alternative and returns 40000
    // exactly.
    deep.at(2, 1, 1) = 40000;
    deep.at(2, 1, 3) = 65535;
    writePng(deep, dir / "deep.png");
    const ColorRaster colour = loadColorRaster(dir / "deep.png");
    ASSERT_TRUE(std::holds_alternative<Raster16>(colour));
    EXPECT_EQ(std::get<Raster16>(colour).at(2, 1, 1), 40000);
    EXPECT_EQ(readTextureSize(dir / "deep.png"), (TextureSize{3, 2}));
    // Resize to a target on load.
    EXPECT_EQ(loadDataMap(dir / "ga.png", TextureSize{5, 3}).width, 5);

    // Three failing inputs: a zero-byte file, the first 60 bytes of a valid 64x64 PNG, and a path
    // that does not exist. Each error message must contain the file name.
    std::ofstream(dir / "empty.png") << "";
    const std::vector<std::uint8_t> bytes = encodePng(Raster8(64, 64, 3, 77));
    std::ofstream(dir / "cut.png", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 60);
    for (const char* name : {"empty.png", "cut.png", "missing.png"}) {
        if (std::string(name) != "cut.png") {  // a truncated file keeps its header
            EXPECT_FALSE(readTextureSize(dir / name)) << name;
        }
        try {
            loadDataMap(dir / name);
            ADD_FAILURE() << name;
        } catch (const TextureImageError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }

    // The remaining files are made with ImageMagick, so the rest of the test is skipped without
    // it.
    if (!haveConvert()) GTEST_SKIP() << "ImageMagick convert not installed";
    const std::string d = dir.path().string();
    // White on the left: ImageMagick 6 stores TGA rows top first under a bottom-left origin, so a
    // top-to-bottom gradient would read upside down.
    ASSERT_EQ(std::system(("convert -size 4x6 gradient:white-black -rotate -90 -compress RLE '" + d + "/rle.tga'").c_str()),
              0);
    // A uniform 16-bit EXR: the loaded height must fall within 0 to 1.
    ASSERT_EQ(std::system(("convert -size 6x4 xc:'rgb(60,60,60)' -depth 16 '" + d + "/h.exr'").c_str()), 0);
    // A palette PNG of gray40 must load as its grey level of about 0.4, not as a palette index.
    ASSERT_EQ(std::system(("convert -size 6x4 xc:gray40 -type palette '" + d + "/pal.png'").c_str()), 0);
    // A PSD built from two stacked images must still load at the 6-pixel width.
    ASSERT_EQ(std::system(("convert -size 6x4 xc:gray20 \\( -size 6x4 xc:gray80 \\) '" + d + "/layers.psd'").c_str()),
              0);
    // After the rotation the left column is white, so (0,0) reads close to 1.0 when the TGA row
    // order is honoured.
    EXPECT_NEAR(loadDataMap(dir / "rle.tga").at(0, 0), 1.0, 0.02);
    EXPECT_NEAR(loadDataMap(dir / "pal.png").at(3, 3), 0.4, 0.01);
    const RasterF exr = loadDataMap(dir / "h.exr");
    EXPECT_EQ(exr.width, 6);
    EXPECT_GE(exr.at(0, 0), 0.0f);
    EXPECT_LE(exr.at(0, 0), 1.0f);
    EXPECT_EQ(loadDataMap(dir / "layers.psd").width, 6);
}

}  // namespace
}  // namespace lw
