/*
 * Tests for RGBAImage and SpriteSheetCompiler, built from deterministic patterns, embedded copies,
 * whole-pixel reads and PNGs written through libvips into throwaway directories. The RGBAImage
 * tests cover opaque bounds, cropping, clockwise rotation, and loading with premultiplication,
 * scaling and rejection of bad files. The compileAtlas tests cover trimming, deduplication,
 * input-order reporting, sort order, size-limit errors, paging and decode failures. A
 * parameterised property test packs random frames and checks bounds, intact pixels and extruded
 * borders, non-overlapping slots and power-of-two pages. The last tests check that oversizedFrame
 * agrees with packing, that pages are written with straight alpha, and the data-format tables.
 */
#include "image/SpriteSheetCompiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <unistd.h>

#include <vips/vips8>

namespace fs = std::filesystem;
using namespace lw;
using SSC = SpriteSheetCompiler;

namespace {

// VIPS_INIT runs during static initialisation of this translation unit, so libvips is started
// before any test body uses it; the flag is kept only so that the call is made.
const bool vipsReady = VIPS_INIT("sprite_test") == 0;

// Opaque-ish pattern unique to `seed`, with a transparent margin of `margin` pixels.
RGBAImage pattern(int w, int h, int seed, int margin = 0) {
    // Pixels inside the margin get alpha 200..255, because (x + y + seed) % 56 is 0..55, so
    // trimming never drops them. Each colour is reduced mod (a + 1), so it stays at or below
    // alpha, which is a valid premultiplied value. Example: x=3, y=4, seed=1 gives a=208 and
    // red=(21+13)%209=34. The margin is left as constructed, which is transparent, as the bounds
    // test shows.
    RGBAImage img(w, h);
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x) {
            const auto a = static_cast<std::uint8_t>(200 + (x + y + seed) % 56);
            img.at(x, y, 0) = static_cast<std::uint8_t>((x * 7 + seed * 13) % (a + 1));
            img.at(x, y, 1) = static_cast<std::uint8_t>((y * 5 + seed * 29) % (a + 1));
            img.at(x, y, 2) = static_cast<std::uint8_t>((seed * 31) % (a + 1));
            img.at(x, y, 3) = a;
        }
    return img;
}

// Copies content row by row onto a transparent w×h canvas at (ox, oy). memcpy has no bounds check,
// so the caller must make the content fit, and each row is width*4 packed bytes.
RGBAImage embedded(const RGBAImage& content, int w, int h, int ox, int oy) {
    RGBAImage img(w, h);
    for (int y = 0; y < content.height; ++y)
        std::memcpy(&img.at(ox, oy + y), content.row(y), static_cast<std::size_t>(content.width) * 4);
    return img;
}

// Reads the four RGBA bytes as one integer so that one EXPECT compares a whole pixel; byte order
// does not matter because both sides are read the same way.
std::uint32_t pixel(const RGBAImage& img, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, &img.at(x, y), 4);
    return v;
}

// The pid plus a random number keeps parallel test processes apart, and the destructor removes the
// tree even when an ASSERT returns early.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("sprite_test_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Writes the bytes as straight (unpremultiplied) RGBA; rgba must hold w*h*4 bytes and stays alive
// in this frame until pngsave has read it.
void writeStraightPNG(const fs::path& file, int w, int h, std::vector<std::uint8_t> rgba) {
    vips::VImage img = vips::VImage::new_from_memory(rgba.data(), rgba.size(), w, h, 4, VIPS_FORMAT_UCHAR);
    img.pngsave(file.c_str());
}

// Scale is fixed at 1.0 so that placed frames keep the patterns' sizes; tests that need another
// scale set it afterwards.
SSC::Options opts(bool trim, int padding, int extrude, int maxSize, bool rotate) {
    SSC::Options o;
    o.trim = trim;
    o.padding = padding;
    o.extrude = extrude;
    o.maxSheetSize = maxSize;
    o.scale = 1.0;
    o.allowRotation = rotate;
    return o;
}

// The names follow the index order of the frames, so the tests can check that reported frames come
// back in input order.
std::vector<std::string> namesFor(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("frame_" + std::to_string(i) + ".png");
    return names;
}

}  // namespace

TEST(RGBAImageTest, BoundsCropAndRotation) {
    RGBAImage img(4, 3);
    // A fresh image has no pixel with non-zero alpha, so it has no bounds.
    EXPECT_FALSE(img.opaqueBounds().has_value());
    // Alpha 1 already counts for bounds; the expected {1, 1, 2, 2} spans (1,1) to (2,2) as x, y,
    // width, height.
    img.at(1, 1, 3) = 1;
    img.at(2, 2, 3) = 255;
    ASSERT_TRUE(img.opaqueBounds().has_value());
    EXPECT_EQ(*img.opaqueBounds(), (RGBAImage::Bounds{1, 1, 2, 2}));

    RGBAImage p = pattern(3, 2, 5);
    // {1, 0, 2, 2} keeps columns 1–2 and rows 0–1, so c(0,1) is p(1,1).
    RGBAImage c = p.cropped({1, 0, 2, 2});
    ASSERT_EQ(c.width, 2);
    EXPECT_EQ(pixel(c, 0, 1), pixel(p, 1, 1));

    // Turning the 3x2 image gives 2x3, where source (x, y) lands at (h-1-y, x) with h=2, as the
    // three checks below trace.
    RGBAImage r = p.rotatedClockwise();
    ASSERT_EQ(r.width, 2);
    ASSERT_EQ(r.height, 3);
    // Top-left goes to top-right; bottom-left to top-left.
    EXPECT_EQ(pixel(r, 1, 0), pixel(p, 0, 0));
    EXPECT_EQ(pixel(r, 0, 0), pixel(p, 0, 1));
    EXPECT_EQ(pixel(r, 0, 2), pixel(p, 2, 1));
}

TEST(RGBAImageTest, LoadPremultipliesScalesAndRejectsBadFiles) {
    TempDir dir;
    // 3x3, one half-transparent red pixel at the centre.
    std::vector<std::uint8_t> px(3 * 3 * 4, 0);
    // (row * width + column) * 4 + channel addresses the centre pixel (1,1) in the packed buffer.
    px[(1 * 3 + 1) * 4 + 0] = 200;
    px[(1 * 3 + 1) * 4 + 3] = 128;
    writeStraightPNG(dir.path / "a.png", 3, 3, px);
    auto img = RGBAImage::load(dir.path / "a.png", 1.0);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->at(1, 1, 0), 100);  // 200 * 128 / 255, rounded
    EXPECT_EQ(img->at(1, 1, 3), 128);
    // Back to straight alpha within one step of rounding.
    EXPECT_NEAR(img->unpremultipliedPixels()[(1 * 3 + 1) * 4], 200, 1);

    auto half = RGBAImage::load(dir.path / "a.png", 0.5);
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(half->width, 2);  // 1.5 rounds up
    EXPECT_EQ(half->height, 2);
    // Resampling premultiplied data must keep every colour channel at or below its alpha.
    for (std::size_t i = 0; i < half->pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) EXPECT_LE(half->pixels[i + c], half->pixels[i + 3]);
    // At scale 0.01 the width would be 0.03, yet the result is still one pixel wide.
    auto tiny = RGBAImage::load(dir.path / "a.png", 0.01);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->width, 1);

    // Grey without alpha becomes opaque RGBA.
    vips::VImage grey = vips::VImage::black(5, 4) + 77;
    // A one-band 8-bit image with no alpha.
    grey.cast(VIPS_FORMAT_UCHAR).pngsave((dir.path / "g.png").c_str());
    auto g = RGBAImage::load(dir.path / "g.png", 1.0);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->at(2, 2, 0), 77);
    EXPECT_EQ(g->at(2, 2, 3), 255);

    // 16 bits a sample and grey with alpha become 8-bit premultiplied RGBA.
    vips::VImage deep = (vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 4)) +
                         std::vector<double>{65535, 0, 32896, 32896})
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // The 16-bit samples 65535, 0, 32896 and 32896 become 255, 0, 128 and 128 (÷257).
    // Premultiplying gives red 255*128/255=128 and blue 128*128/255≈64.
    deep.pngsave((dir.path / "deep.png").c_str());
    auto d = RGBAImage::load(dir.path / "deep.png", 1.0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->at(1, 1, 3), 128);
    EXPECT_EQ(d->at(1, 1, 0), 128);  // 255 premultiplied by 128
    EXPECT_EQ(d->at(1, 1, 1), 0);
    EXPECT_EQ(d->at(1, 1, 2), 64);
    vips::VImage greyAlpha = (vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 2)) +
                              std::vector<double>{100, 51})
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    // The grey value is copied to all three colour channels, and each is premultiplied by alpha
    // 51.
    greyAlpha.pngsave((dir.path / "ga.png").c_str());
    auto ga = RGBAImage::load(dir.path / "ga.png", 1.0);
    ASSERT_TRUE(ga.has_value());
    EXPECT_EQ(ga->at(0, 0, 3), 51);
    EXPECT_EQ(ga->at(0, 0, 0), 20);  // 100 * 51 / 255
    EXPECT_EQ(ga->at(0, 0, 2), 20);

    // Not an image, truncated, missing.
    std::ofstream(dir.path / "text.png") << "not a picture";
    {
        // Keeps the first half of a valid PNG, so the header looks right but the data ends early.
        std::ifstream in(dir.path / "a.png", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(dir.path / "cut.png", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    EXPECT_FALSE(RGBAImage::load(dir.path / "text.png", 1.0).has_value());
    EXPECT_FALSE(RGBAImage::load(dir.path / "cut.png", 1.0).has_value());
    EXPECT_FALSE(RGBAImage::load(dir.path / "missing.png", 1.0).has_value());
}

TEST(SpriteSheetCompilerTest, TrimsDeduplicatesAndReportsInInputOrder) {
    std::vector<RGBAImage> frames;
    // Expected results: frame 0 is trimmed, frame 1 is empty, frames 2 and 3 are duplicates of
    // frame 0 (frame 3 only once trimmed), and frame 4 is the same size with different pixels.
    frames.push_back(pattern(10, 8, 1, 2));  // trimmed to 6x4 at (2,2)
    frames.push_back(RGBAImage(7, 5));       // fully transparent
    frames.push_back(pattern(10, 8, 1, 2));  // same as the first
    frames.push_back(embedded(pattern(10, 8, 1, 2).cropped({2, 2, 6, 4}), 6, 4, 0, 0));  // same kept pixels, untrimmed
    frames.push_back(embedded(pattern(6, 4, 2), 9, 9, 1, 3));  // same kept size, other pixels
    SSC compiler;
    // Trim on, padding 2, extrude 1, limit 256, no rotation; the final true lets the atlas use
    // more than one page, which later tests show.
    SSC::Atlas atlas = compiler.compileAtlas(namesFor(frames.size()), frames, opts(true, 2, 1, 256, false), true);
    ASSERT_EQ(atlas.pages.size(), 1u);
    const auto& page = atlas.pages[0];
    ASSERT_EQ(page.frames.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(page.frames[i].name, "frame_" + std::to_string(i) + ".png");

    EXPECT_EQ(page.frames[0].spriteSourceSize, (SSC::Rect{2, 2, 6, 4}));
    EXPECT_EQ(page.frames[0].sourceSize, (SSC::Size{10, 8}));
    EXPECT_TRUE(page.frames[0].trimmed);

    // A fully transparent frame is kept as a 1x1 slot rather than dropped, so every input still
    // has an entry.
    EXPECT_EQ(page.frames[1].spriteSourceSize, (SSC::Rect{0, 0, 1, 1}));
    EXPECT_EQ(page.frames[1].frame.width, 1);
    EXPECT_TRUE(page.frames[1].trimmed);

    EXPECT_TRUE(page.frames[2].isDuplicate);
    EXPECT_EQ(page.frames[2].frame, page.frames[0].frame);
    // Frame 3 is a duplicate of frame 0 although it was never trimmed: duplicates are matched on
    // the kept pixels. Its trimmed flag stays false because nothing was cut away.
    EXPECT_TRUE(page.frames[3].isDuplicate);
    EXPECT_EQ(page.frames[3].frame, page.frames[0].frame);
    EXPECT_FALSE(page.frames[3].trimmed);
    EXPECT_EQ(page.frames[3].spriteSourceSize, (SSC::Rect{0, 0, 6, 4}));
    EXPECT_FALSE(page.frames[4].isDuplicate);
    EXPECT_NE(page.frames[4].frame, page.frames[0].frame);
    // Two duplicates, frames 2 and 3; the transparent frame counts as unique.
    EXPECT_EQ(page.duplicateCount, 2);
    EXPECT_EQ(atlas.duplicateCount(), 2);
    EXPECT_EQ(atlas.frameCount(), 5);

    // Trimming off keeps whole frames, and the transparent frame no longer equals a 1x1.
    SSC::Atlas untrimmed = compiler.compileAtlas(namesFor(frames.size()), frames, opts(false, 0, 0, 256, false), true);
    EXPECT_EQ(untrimmed.pages[0].frames[0].frame.width, 10);
    EXPECT_FALSE(untrimmed.pages[0].frames[0].trimmed);
    // Without trimming, frame 3 is 6x4 and frame 0 is 10x8, so they no longer match.
    EXPECT_FALSE(untrimmed.pages[0].frames[3].isDuplicate);
}

TEST(SpriteSheetCompilerTest, EqualLongerSidesKeepInputOrder) {
    // Both frames have a longer side of 8: the first in input order is placed first, at the origin.
    for (bool thinFirst : {true, false}) {
        std::vector<RGBAImage> frames{pattern(8, 2, 1), pattern(8, 8, 2)};
        if (!thinFirst) std::swap(frames[0], frames[1]);
        // The final false keeps the atlas on one page; with a 64 limit both frames fit.
        SSC::Atlas atlas = SSC().compileAtlas(namesFor(2), frames, opts(false, 0, 0, 64, false), false);
        EXPECT_EQ(atlas.pages[0].frames[0].frame.x, 0);
        EXPECT_EQ(atlas.pages[0].frames[0].frame.y, 0);
    }
    // Longest side first: the 16-wide frame takes the origin although it comes last.
    std::vector<RGBAImage> frames{pattern(8, 4, 1), pattern(4, 8, 2), pattern(16, 2, 3)};
    // Frame 2's longest side, 16, beats the other frames' 8, so it is sorted first and takes the
    // origin.
    SSC::Atlas atlas = SSC().compileAtlas(namesFor(3), frames, opts(false, 0, 0, 64, false), false);
    EXPECT_EQ(atlas.pages[0].frames[2].frame, (SSC::Rect{0, 0, 16, 2}));
}

// One packing setup: whether rotation is allowed, the gap between slots, the width of the repeated
// edge border, the page side limit, and how many random frames to pack.
struct PackCase {
    const char* label;
    bool rotate;
    int padding;
    int extrude;
    int maxSize;
    int count;
};

// Makes gtest print the label for a failing parameter instead of the struct's raw bytes.
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.label; }

class PackingProperties : public ::testing::TestWithParam<PackCase> {};

// Every frame lands inside its page, slots don't overlap, the pixels and their extruded borders
// are on the page as they were in the frame, and pages are powers of two.
TEST_P(PackingProperties, FramesArePlacedIntactWithoutOverlap) {
    const PackCase pc = GetParam();
    // A fixed seed keeps the frame sizes reproducible: 1–40 wide and 1–70 tall, so with a 128
    // limit the frames spill onto several pages.
    std::mt19937 rng(42);
    std::vector<RGBAImage> frames;
    for (int i = 0; i < pc.count; ++i) {
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 70);
        frames.push_back(pattern(w, h, i));
    }
    // A separate copy to compare the page pixels against.
    const std::vector<RGBAImage> originals = frames;
    SSC::Atlas atlas =
        SSC().compileAtlas(namesFor(frames.size()), frames, opts(false, pc.padding, pc.extrude, pc.maxSize, pc.rotate), true);
    int seen = 0;
    bool anyRotated = false;
    for (const auto& page : atlas.pages) {
        // n & (n - 1) is zero only for powers of two (given n > 0): 256 & 255 = 0, but 96 & 95 =
        // 64.
        EXPECT_EQ(page.sheetWidth & (page.sheetWidth - 1), 0) << page.sheetWidth;
        EXPECT_EQ(page.sheetHeight & (page.sheetHeight - 1), 0) << page.sheetHeight;
        EXPECT_LE(page.sheetWidth, pc.maxSize);
        EXPECT_LE(page.sheetHeight, pc.maxSize);
        std::vector<SSC::Rect> slots;
        for (const auto& f : page.frames) {
            ++seen;
            anyRotated = anyRotated || f.rotated;
            const int idx = f.sequenceIndex;
            // A rotated frame is stored turned clockwise, so the expected pixels come from
            // rotating the original.
            const RGBAImage src = f.rotated ? originals[idx].rotatedClockwise() : originals[idx];
            ASSERT_EQ(f.frame.width, src.width);
            ASSERT_EQ(f.frame.height, src.height);
            const int e = pc.extrude;
            // Extruded pixels lie outside the frame rectangle, so the rectangle must sit at least
            // e pixels inside every page edge.
            ASSERT_GE(f.frame.x - e, 0);
            ASSERT_GE(f.frame.y - e, 0);
            ASSERT_LE(f.frame.x + f.frame.width + e, page.sheetWidth);
            ASSERT_LE(f.frame.y + f.frame.height + e, page.sheetHeight);
            // Covers the frame plus its e-wide border. Clamping makes the border repeat the
            // nearest edge pixel: with e=2, x=-2 reads source column 0.
            for (int y = -e; y < src.height + e; ++y)
                for (int x = -e; x < src.width + e; ++x) {
                    const int sx = std::clamp(x, 0, src.width - 1), sy = std::clamp(y, 0, src.height - 1);
                    ASSERT_EQ(pixel(page.image, f.frame.x + x, f.frame.y + y), pixel(src, sx, sy))
                        << pc.label << " frame " << idx << " at " << x << "," << y;
                }
            // A slot is the extruded rectangle plus padding on the right and bottom only, so
            // neighbours keep the gap but the page edges need none.
            slots.push_back({f.frame.x - e, f.frame.y - e, f.frame.width + 2 * e + pc.padding,
                             f.frame.height + 2 * e + pc.padding});
        }
        for (std::size_t a = 0; a < slots.size(); ++a)
            for (std::size_t b = a + 1; b < slots.size(); ++b) {
                const auto &r = slots[a], &s = slots[b];
                // Half-open intersection test: rectangles that only touch at an edge do not
                // overlap.
                const bool overlap = r.x < s.x + s.width && s.x < r.x + r.width && r.y < s.y + s.height &&
                                     s.y < r.y + r.height;
                ASSERT_FALSE(overlap) << pc.label << " slots " << a << " and " << b;
            }
    }
    EXPECT_EQ(seen, pc.count);
    // With this seed and 60 or more frames, the packer is expected to rotate at least one frame
    // whenever rotation is allowed.
    EXPECT_EQ(anyRotated, pc.rotate) << "rotation used only where allowed, and used there";
    EXPECT_EQ(atlas.rotatedCount() > 0, anyRotated);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackingProperties,
                         ::testing::Values(PackCase{"plain", false, 0, 0, 1024, 60},
                                           PackCase{"padded", false, 2, 1, 1024, 60},
                                           PackCase{"rotated", true, 2, 1, 1024, 60},
                                           PackCase{"wide extrude", true, 3, 4, 1024, 30},
                                           PackCase{"many pages", false, 2, 1, 128, 80},
                                           PackCase{"many pages rotated", true, 1, 2, 128, 80}),
                         [](const auto& info) {
                             // gtest parameter names may contain only letters, digits and
                             // underscores, so spaces in the labels become underscores.
                             std::string s = info.param.label;
                             for (char& c : s)
                                 if (c == ' ') c = '_';
                             return s;
                         });

TEST(SpriteSheetCompilerTest, SizeLimits) {
    const int limit = 64, extrude = 2;
    // Exactly at the limit fits, even with padding (padding is only needed between neighbours).
    SSC::Atlas fits = SSC().compileAtlas({"big.png"}, {pattern(limit - 2 * extrude, 10, 1)},
                                         opts(false, 4, extrude, limit, false), false);
    // 60 + 2*2 extrude is exactly 64, and padding is not added at the page edge, so the frame
    // starts at x = extrude.
    EXPECT_EQ(fits.pages[0].sheetWidth, limit);
    EXPECT_EQ(fits.pages[0].frames[0].frame.x, extrude);

    // A frame over the limit itself, and one within it that its extruded border takes over.
    struct Over {
        int height;
        const char* text;
    };
    // The heights are 65 (over the limit by itself), 61 (65 with extrude) and 64 (equal to the
    // limit). Only a frame strictly over the limit gets the shorter message; the others name their
    // size and the extrude.
    for (const Over& c : {Over{limit + 1, "big one.png is larger than the 64x64 sheet limit."},
                          Over{limit - 2 * extrude + 1, "big one.png (10x61) does not fit the 64x64 sheet limit with "
                                                        "its 2-pixel extrude on each side."},
                          Over{limit, "big one.png (10x64) does not fit the 64x64 sheet limit with its 2-pixel "
                                      "extrude on each side."}}) {
        try {
            // small.png comes first, so the error must name the oversized frame rather than the
            // first one.
            SSC().compileAtlas({"small.png", "big one.png"}, {pattern(4, 4, 1), pattern(10, c.height, 2)},
                               opts(false, 4, extrude, limit, false), true);
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const SSC::AtlasError& e) {
            EXPECT_EQ(e.kind, SSC::AtlasError::Kind::frameTooLarge);
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    // Four 30x30 frames with padding 4 fill a 64x64 page (no padding at the page edge)...
    std::vector<RGBAImage> four{pattern(30, 30, 1), pattern(30, 30, 2), pattern(30, 30, 3), pattern(30, 30, 4)};
    // 30 + 4 + 30 = 64, so the second row and column start at 34 and end exactly at the page edge.
    SSC::Atlas full = SSC().compileAtlas(namesFor(4), four, opts(false, 4, 0, 64, false), false);
    EXPECT_EQ(full.pages.size(), 1u);
    EXPECT_EQ(full.pages[0].frames[3].frame, (SSC::Rect{34, 34, 30, 30}));
    // ...four 31x31 frames need a page each; on one page they fail.
    for (int i = 0; i < 4; ++i) four[static_cast<std::size_t>(i)] = pattern(31, 31, i);
    SSC::Atlas paged = SSC().compileAtlas(namesFor(4), four, opts(false, 4, 0, 64, false), true);
    EXPECT_EQ(paged.pages.size(), 4u);
    EXPECT_EQ(paged.frameCount(), 4);
    try {
        // With a single page required, the frames that needed four pages raise sheetTooLarge
        // instead.
        SSC().compileAtlas(namesFor(4), four, opts(false, 4, 0, 64, false), false);
        FAIL() << "no error";
    } catch (const SSC::AtlasError& e) {
        EXPECT_EQ(e.kind, SSC::AtlasError::Kind::sheetTooLarge);
        EXPECT_STREQ(e.what(), "The frames don't fit on a 64x64 sheet. Split the sequence or scale it down.");
    }

    // A limit that isn't a power of two caps the page side.
    SSC::Atlas capped = SSC().compileAtlas({"a.png"}, {pattern(90, 20, 1)}, opts(false, 0, 0, 100, false), false);
    // 90 would round up to 128, but the page side is held to the 100 limit.
    EXPECT_EQ(capped.pages[0].sheetWidth, 100);
}

TEST(SpriteSheetCompilerTest, ManySmallFramesAndOneFrame) {
    std::vector<RGBAImage> frames;
    // 2000 frames of 3–7 by 2–8 pixels, packed with trimming, rotation and paging all on.
    for (int i = 0; i < 2000; ++i) frames.push_back(pattern(3 + i % 5, 2 + i % 7, i));
    SSC::Atlas atlas = SSC().compileAtlas(namesFor(frames.size()), frames, opts(true, 1, 0, 512, true), true);
    EXPECT_EQ(atlas.frameCount(), 2000);

    SSC::Atlas one = SSC().compileAtlas({"solo.png"}, {pattern(5, 3, 1)}, opts(true, 2, 1, 8192, false), false);
    EXPECT_EQ(one.pages[0].sheetWidth, 16);  // 5 + 2 + 2 = 9 -> 16
    // The height, 3 with the same additions, comes to 7, which rounds up to 8.
    EXPECT_EQ(one.pages[0].sheetHeight, 8);
}

TEST(SpriteSheetCompilerTest, FilesDecodeAndFailuresAreReported) {
    TempDir dir;
    std::vector<std::uint8_t> px(4 * 4 * 4, 255);
    writeStraightPNG(dir.path / "walk_01.png", 4, 4, px);
    writeStraightPNG(dir.path / "walk_02.png", 4, 4, px);
    std::ofstream(dir.path / "walk_03.png") << "garbage";
    SSC::Options o = opts(true, 2, 1, 256, false);
    // The garbage file is skipped and listed in unreadableFrames instead of failing the whole
    // atlas. The two all-white frames make one duplicate, and walk_02 becomes frame 1 because the
    // unreadable file leaves no entry.
    SSC::Atlas atlas = SSC().compileAtlas({dir.path / "walk_01.png", dir.path / "walk_03.png", dir.path / "walk_02.png"}, o, true);
    EXPECT_EQ(atlas.frameCount(), 2);
    EXPECT_EQ(atlas.duplicateCount(), 1);
    ASSERT_EQ(atlas.unreadableFrames.size(), 1u);
    EXPECT_EQ(atlas.unreadableFrames[0].filename(), "walk_03.png");
    EXPECT_EQ(atlas.pages[0].frames[1].name, "walk_02.png");

    // compile returns a flat result whose frames list has one entry per readable input.
    SSC::AtlasResult single = SSC().compile({dir.path / "walk_01.png"}, o);
    EXPECT_EQ(single.frames.size(), 1u);

    struct ErrCase {
        std::vector<fs::path> urls;
        SSC::AtlasError::Kind kind;
        const char* text;
    };
    // An empty list and a list where nothing decodes give two different errors; one readable file
    // among bad ones is enough to avoid the second.
    for (const ErrCase& c : {ErrCase{{}, SSC::AtlasError::Kind::emptyFrameList,
                                     "No animation frames provided for sprite-sheet compilation."},
                             ErrCase{{dir.path / "walk_03.png", dir.path / "nope.png"},
                                     SSC::AtlasError::Kind::failedToLoadFrames,
                                     "Failed to decode frame images from provided URLs."}}) {
        try {
            SSC().compileAtlas(c.urls, o, true);
            ADD_FAILURE() << c.text;
        } catch (const SSC::AtlasError& e) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// The check from the files, before any packing, gives the error packing gives: the frame with the
// longest kept side (the first of equals), measured as packing measures it.
TEST(SpriteSheetCompilerTest, OversizedFrameFromTheFilesAgreesWithPacking) {
    TempDir dir;
    const auto file = [&](const char* name, const RGBAImage& image) {
        image.writePNG(dir.path / name);
        return dir.path / name;
    };
    const fs::path small = file("small.png", pattern(20, 20, 1));
    // With trimming the frame keeps 60x20, and 60 + 2*2 = 64 fits; untrimmed, its width of 70 is
    // over the limit.
    const fs::path margin = file("margin.png", pattern(70, 30, 2, 5));  // 60x20 inside a transparent margin
    const fs::path edge = file("edge.png", pattern(62, 62, 3));
    const fs::path edge2 = file("edge2.png", pattern(62, 62, 4));
    const fs::path wide = file("wide.png", pattern(80, 10, 5));
    std::ofstream(dir.path / "broken.png") << "not a png";
    const fs::path broken = dir.path / "broken.png";
    const std::string edgeText =
        "edge.png (62x62) does not fit the 64x64 sheet limit with its 2-pixel extrude on each side.";
    struct Case {
        std::vector<fs::path> files;
        bool trim;
        double scale;
        std::string text;  // empty: no frame over the limit
    };
    // edge is 62 + 4 = 66 with extrude. wide's 80 is the longest kept side, so it is reported.
    // edge comes before edge2 when both are listed, so edge is named. At 0.5 every frame fits. The
    // broken file is skipped rather than reported.
    const std::vector<Case> cases{
        {{small, margin}, true, 1.0, ""},
        {{small, margin}, false, 1.0, "margin.png is larger than the 64x64 sheet limit."},
        {{small, edge}, true, 1.0, edgeText},
        {{small, edge2, edge, wide}, true, 1.0, "wide.png is larger than the 64x64 sheet limit."},
        {{edge, small, edge2}, true, 1.0, edgeText},
        {{small, edge, wide}, true, 0.5, ""},
        {{small, broken}, false, 1.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.back().filename().string() + (c.trim ? " trimmed" : "") + " at " +
                     std::to_string(c.scale));
        SSC::Options o = opts(c.trim, 2, 2, 64, false);
        o.scale = c.scale;
        std::string packed;
        try {
            SSC().compileAtlas(c.files, o, true);
        } catch (const SSC::AtlasError& e) {
            EXPECT_EQ(e.kind, SSC::AtlasError::Kind::frameTooLarge);
            packed = e.what();
        }
        EXPECT_EQ(packed, c.text);
        // oversizedFrame measures the files without packing and returns the error, if any, that
        // packing would throw.
        const auto checked = SSC().oversizedFrame(c.files, o);
        EXPECT_EQ(checked ? std::string(checked->what()) : std::string(), c.text);
    }
}

TEST(SpriteSheetCompilerTest, PageWritesStraightAlphaPNG) {
    TempDir dir;
    RGBAImage page(2, 1);
    page.at(0, 0, 0) = 64;
    page.at(0, 0, 3) = 128;  // premultiplied: straight red is 127.5
    page.at(1, 0, 1) = 255;
    page.at(1, 0, 3) = 255;
    page.writePNG(dir.path / "p.png");
    vips::VImage back = vips::VImage::new_from_file((dir.path / "p.png").c_str());
    ASSERT_EQ(back.bands(), 4);
    // The PNG holds straight alpha: 64*255/128 ≈ 127.5, which rounds to 128.
    EXPECT_NEAR(back(0, 0)[0], 128, 1);
    EXPECT_EQ(back(0, 0)[3], 128);
    EXPECT_EQ(back(1, 0)[1], 255);
    // Loading premultiplies again, giving back about 64.
    auto again = RGBAImage::load(dir.path / "p.png", 1.0);
    ASSERT_TRUE(again.has_value());
    EXPECT_NEAR(again->at(0, 0, 0), 64, 1);
}

TEST(SpriteSheetDataFormatTest, NamesWordsAndRotation) {
    using F = SSC::DataFormat;
    // The order of allDataFormats is fixed; the loop below pairs each format with its index.
    ASSERT_EQ(allDataFormats(), (std::vector<F>{F::jsonHash, F::jsonArray, F::cocos, F::godot, F::unity}));
    const std::vector<std::string> words{"json", "json-array", "cocos", "godot", "unity"};
    const std::vector<std::string> names{"JSON Hash (Phaser, PixiJS)", "JSON Array (Phaser, generic)", "Cocos2d (.plist)",
                                         "Godot 4 SpriteFrames (.tres)", "Unity sliced sprite (.png.meta)"};
    for (std::size_t i = 0; i < 5; ++i) {
        const F f = allDataFormats()[i];
        EXPECT_EQ(rawValue(f), words[i]);
        EXPECT_EQ(dataFormatFromRawValue(words[i]), f);
        EXPECT_EQ(displayName(f), names[i]);
        // Only the first three, jsonHash, jsonArray and cocos, support rotation.
        EXPECT_EQ(supportsRotation(f), i < 3);
    }
    // Parsing takes only the exact lowercase words; a different case or the enum's own name is
    // rejected.
    EXPECT_FALSE(dataFormatFromRawValue("JSON").has_value());
    EXPECT_FALSE(dataFormatFromRawValue("jsonHash").has_value());
}
