/*
 * Builds sprite sheets from frame images. Each frame is decoded through libvips into premultiplied
 * 8-bit RGBA, its transparent border is trimmed, and it is hashed. Frames with equal hashes are
 * then compared in full so identical ones are drawn once. The unique frames, longest side first,
 * go into a MaxRects packer on power-of-two pages, which are drawn with extruded edges. The frame
 * records come back in input order. Every RGBAImage here holds premultiplied pixels, and only
 * writePNG converts back to straight alpha.
 */
#include "image/SpriteSheetCompiler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include <tbb/parallel_for.h>
#include <vips/vips8>

#include "image/Image.h"
#include "image/JpegEndMarker.h"
#include "image/TextureImage.h"
#include "image/VipsLog.h"

namespace lw {

namespace {

using Rect = SpriteSheetCompiler::Rect;
using DataFormat = SpriteSheetCompiler::DataFormat;

// Applied to the stored size before decoding and again to the scaled target size.
constexpr double kMaxDecodePixels = 400e6;

// The static initialiser runs once, even across threads. A failed initialisation is remembered, so
// every later call throws.
void ensureVips() {
    static const bool ready = [] {
        if (VIPS_INIT("lotwright") != 0) return false;
        routeVipsLog();
        return true;
    }();
    if (!ready) throw Error("The image library could not be initialised.");
}

int roundedSide(int side, double scale) {
    const double v = std::round(static_cast<double>(side) * scale);  // halves away from zero
    if (!(v >= 1.0)) return 1;
    if (v > 1e9) return 1000000000;
    return static_cast<int>(v);
}

// This is c * a / 255 rounded to nearest. For c = 200 and a = 128, (25600 + 127) / 255 = 100.
std::uint8_t premultiplyByte(std::uint8_t c, std::uint8_t a) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(c) * a + 127) / 255);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RGBAImage

std::optional<RGBAImage> RGBAImage::load(const std::filesystem::path& file, double scale) {
    // The negated comparison also rejects NaN, and isfinite rejects infinities, so only a finite
    // positive scale passes.
    if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
    try {
        ensureVips();
        vips::VImage img = vips::VImage::new_from_file(
            file.c_str(),
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        // Reading width and height does not decode pixels yet, so an oversized file is refused
        // cheaply.
        if (static_cast<double>(img.width()) * img.height() > kMaxDecodePixels) return std::nullopt;
        // Decoded here, on this thread, so a frame cut short fails rather than giving rows that
        // were never decoded; a JPEG missing only its end marker is decoded with it put back.
        const std::optional<vips::VImage> completed = decodedWithEndMarker(file);
        img = shownUpright(completed ? *completed : vipsx::decoded(img));
        const int targetW = roundedSide(img.width(), scale);
        const int targetH = roundedSide(img.height(), scale);
        if (static_cast<double>(targetW) * targetH > kMaxDecodePixels) return std::nullopt;

        if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
            img = img.colourspace(VIPS_INTERPRETATION_sRGB);
        // Normalises to four bands. Grey is copied into R, G and B, grey+alpha keeps its alpha,
        // RGB gets an opaque alpha, and anything past four bands is cut to the first four.
        if (img.bands() == 1) img = vips::VImage::bandjoin({img, img, img});
        if (img.bands() == 2) {
            const vips::VImage grey = img.extract_band(0);
            img = vips::VImage::bandjoin({grey, grey, grey, img.extract_band(1)});
        }
        if (img.bands() == 3) img = img.bandjoin_const({255});
        if (img.bands() > 4) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
        // colourspace can leave a non-uchar format, so the cast guarantees one byte per channel.
        if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);

        const bool resize = targetW != img.width() || targetH != img.height();
        if (resize) {
            // Scale in premultiplied space so transparent pixels don't bleed their colour.
            vips::VImage pre = img.premultiply();
            // Horizontal and vertical factors are separate, so both sides aim at their own target.
            pre = pre.resize(static_cast<double>(targetW) / img.width(),
                             vips::VImage::option()->set("vscale", static_cast<double>(targetH) / img.height()));
            // Rounding inside resize can be one pixel off. Embedding at the origin forces the
            // exact target: extra pixels are cut off and a missing edge row or column is copied
            // from its neighbour.
            if (pre.width() != targetW || pre.height() != targetH) {
                pre = pre.embed(0, 0, targetW, targetH, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
            }
            // Adding 0.5 before the cast rounds to nearest instead of truncating. The result stays
            // premultiplied.
            img = (pre + 0.5).cast(VIPS_FORMAT_UCHAR);
        }

        size_t size = 0;
        void* mem = img.write_to_memory(&size);
        RGBAImage out(img.width(), img.height());
        // The bytes written must match the image's own pixel buffer exactly, otherwise the frame
        // is rejected rather than copied short or long.
        if (size != out.pixels.size()) {
            g_free(mem);
            return std::nullopt;
        }
        std::memcpy(out.pixels.data(), mem, size);
        g_free(mem);
        std::uint8_t* p = out.pixels.data();
        // Every output pixel ends premultiplied. Resized pixels already are and only have colour
        // capped at alpha. Unresized pixels are converted here, and opaque ones need no change.
        for (std::size_t i = 0; i < size; i += 4) {
            const std::uint8_t a = p[i + 3];
            if (resize) {  // ringing of the resampling kernel can push colour above alpha
                p[i] = std::min(p[i], a);
                p[i + 1] = std::min(p[i + 1], a);
                p[i + 2] = std::min(p[i + 2], a);
            } else if (a != 255) {
                p[i] = premultiplyByte(p[i], a);
                p[i + 1] = premultiplyByte(p[i + 1], a);
                p[i + 2] = premultiplyByte(p[i + 2], a);
            }
        }
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Each row is scanned from the left to its first non-zero alpha and from the right back to its
// last; rows with none are skipped. Rows run in order, so maxY is simply the latest hit. For a 4x3
// image whose only visible pixel is (1, 2), the result is {1, 2, 1, 1}. A fully transparent image
// gives nullopt.
std::optional<RGBAImage::Bounds> RGBAImage::opaqueBounds() const {
    int minX = width, minY = height, maxX = -1, maxY = -1;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* r = row(y);
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x) {
            if (r[x * 4 + 3] != 0) {
                first = x;
                break;
            }
        }
        if (first < 0) continue;
        for (int x = width - 1; x >= first; --x) {
            if (r[x * 4 + 3] != 0) {
                last = x;
                break;
            }
        }
        minX = std::min(minX, first);
        maxX = std::max(maxX, last);
        minY = std::min(minY, y);
        maxY = y;
    }
    if (maxX < 0) return std::nullopt;
    return Bounds{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// The rectangle is clamped to the image, so no read goes past an edge. A rectangle wholly outside
// gives a 0x0 image.
RGBAImage RGBAImage::cropped(const Bounds& rect) const {
    const int x0 = std::clamp(rect.x, 0, width);
    const int y0 = std::clamp(rect.y, 0, height);
    const int w = std::clamp(rect.width, 0, width - x0);
    const int h = std::clamp(rect.height, 0, height - y0);
    RGBAImage out(w, h);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.row(y), row(y0 + y) + static_cast<std::size_t>(x0) * 4, static_cast<std::size_t>(w) * 4);
    return out;
}

// The output has width and height swapped. With width 3 and height 2, source (0, 0) goes to (1,
// 0), the top-right corner.
RGBAImage RGBAImage::rotatedClockwise() const {
    RGBAImage out(height, width);
    // Source (x, y) lands at (height - 1 - y, x).
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = row(y);
        const int dx = height - 1 - y;
        for (int x = 0; x < width; ++x) std::memcpy(&out.at(dx, x), src + static_cast<std::size_t>(x) * 4, 4);
    }
    return out;
}

// Each colour becomes c * 255 / a rounded, capped at 255, and a fully transparent pixel becomes
// black. For c = 100 and a = 128 this gives 199, so a round trip through premultiplyByte can lose
// a step.
std::vector<std::uint8_t> RGBAImage::unpremultipliedPixels() const {
    std::vector<std::uint8_t> out(pixels);
    for (std::size_t i = 0; i < out.size(); i += 4) {
        const unsigned a = out[i + 3];
        if (a == 255) continue;
        if (a == 0) {
            out[i] = out[i + 1] = out[i + 2] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c)
            out[i + c] = static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
    return out;
}

void RGBAImage::writePNG(const std::filesystem::path& file) const {
    // Called outside the try, so an initialisation Error propagates unchanged rather than being
    // reworded as a write failure.
    ensureVips();
    const std::vector<std::uint8_t> straight = unpremultipliedPixels();
    try {
        // new_from_memory does not copy, so straight has to stay alive until pngsave has finished.
        // It does, as a local of this function.
        vips::VImage img = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(straight.data()), straight.size(),
                                                         width, height, 4, VIPS_FORMAT_UCHAR);
        img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // strip drops metadata from the saved file.
        img.pngsave(file.c_str(), vips::VImage::option()->set("compression", 6)->set("strip", true));
    } catch (const vips::VError& e) {
        vips_error_clear();
        throw Error("Could not write " + file.filename().string() + ": " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Errors and formats

namespace {
std::string atlasMessage(SpriteSheetCompiler::AtlasError::Kind kind, const std::string& name, int n,
                         SpriteSheetCompiler::Size frame, int extrude) {
    using K = SpriteSheetCompiler::AtlasError::Kind;
    const std::string size = std::to_string(n) + "x" + std::to_string(n);
    switch (kind) {
        case K::sheetTooLarge: return "The frames don't fit on a " + size + " sheet. Split the sequence or scale it down.";
        case K::frameTooLarge:
            // The extrude wording is used only when the frame alone fits within n and the extrude
            // pushes it over. For n = 2048, a 2046x100 frame with extrude 2 needs 2050.
            if (extrude > 0 && frame.width > 0 && frame.height > 0 && frame.width <= n && frame.height <= n)
                return name + " (" + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                       ") does not fit the " + size + " sheet limit with its " + std::to_string(extrude) +
                       "-pixel extrude on each side.";
            return name + " is larger than the " + size + " sheet limit.";
        case K::emptyFrameList: return "No animation frames provided for sprite-sheet compilation.";
        case K::failedToLoadFrames: return "Failed to decode frame images from provided URLs.";
        case K::failedToCreateContext: return "Unable to create graphics bitmap context for atlas.";
        case K::failedToCreateImage: return "Failed to render final sprite sheet image.";
    }
    return {};
}
}  // namespace

SpriteSheetCompiler::AtlasError::AtlasError(Kind kind, std::string frameName, int limit)
    : AtlasError(kind, std::move(frameName), limit, Size{}, 0) {}

SpriteSheetCompiler::AtlasError::AtlasError(Kind kind, std::string frameName, int limit, Size frameSize, int extrude)
    : Error(atlasMessage(kind, frameName, limit, frameSize, extrude)),
      kind(kind),
      frameName(std::move(frameName)),
      limit(limit),
      frameSize(frameSize),
      extrude(extrude) {}

// dataFormatFromRawValue matches against these strings, so each must stay unique. An unknown
// string gives nullopt.
std::string rawValue(DataFormat format) {
    switch (format) {
        case DataFormat::jsonHash: return "json";
        case DataFormat::jsonArray: return "json-array";
        case DataFormat::cocos: return "cocos";
        case DataFormat::godot: return "godot";
        case DataFormat::unity: return "unity";
    }
    return {};
}

std::optional<DataFormat> dataFormatFromRawValue(std::string_view raw) {
    for (DataFormat f : allDataFormats())
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

std::string displayName(DataFormat format) {
    switch (format) {
        case DataFormat::jsonHash: return "JSON Hash (Phaser, PixiJS)";
        case DataFormat::jsonArray: return "JSON Array (Phaser, generic)";
        case DataFormat::cocos: return "Cocos2d (.plist)";
        case DataFormat::godot: return "Godot 4 SpriteFrames (.tres)";
        case DataFormat::unity: return "Unity sliced sprite (.png.meta)";
    }
    return {};
}

bool supportsRotation(DataFormat format) {
    return format == DataFormat::jsonHash || format == DataFormat::jsonArray || format == DataFormat::cocos;
}

// Function-local static, built once; dataFormatFromRawValue searches it in this order.
const std::vector<DataFormat>& allDataFormats() {
    static const std::vector<DataFormat> all{DataFormat::jsonHash, DataFormat::jsonArray, DataFormat::cocos,
                                             DataFormat::godot, DataFormat::unity};
    return all;
}

int SpriteSheetCompiler::Atlas::frameCount() const {
    int n = 0;
    for (const auto& p : pages) n += static_cast<int>(p.frames.size());
    return n;
}

int SpriteSheetCompiler::Atlas::duplicateCount() const {
    int n = 0;
    for (const auto& p : pages) n += p.duplicateCount;
    return n;
}

// Duplicates share their owner's slot and rotated flag, so they are left out to count each drawn
// rotation once.
int SpriteSheetCompiler::Atlas::rotatedCount() const {
    int n = 0;
    for (const auto& p : pages)
        for (const auto& f : p.frames) n += (f.rotated && !f.isDuplicate) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Packing

namespace {

// One frame after trimming. trimRect is in the source frame's coordinates. When duplicateOf is set
// it holds the index of the earlier identical frame, and pixels is emptied.
struct Prepared {
    std::string name;
    RGBAImage pixels;  // trimmed
    SpriteSheetCompiler::Size sourceSize;
    Rect trimRect;
    std::size_t hash = 0;  // of the kept size and pixels
    std::optional<std::size_t> duplicateOf;
};

// page indexes the atlas pages. rect is in page coordinates, and when rotated is set its width and
// height are those of the turned slot.
struct Placement {
    int page = 0;
    Rect rect;  // the slot (padding and extrude included), upright or turned
    bool rotated = false;
};

// Rectangles are half-open, so two that only share an edge do not intersect.
bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Maximal rectangles, best short side fit (ties: best long side fit, then upright, then first found).
class MaxRectsPacker {
public:
    MaxRectsPacker(int width, int height) : free_{{0, 0, width, height}} {}

    // Every free rectangle is tried upright and, when rotation is allowed and the slot is not
    // square, turned. The score is the smaller leftover side, then the larger, and strict < keeps
    // the first found on ties. In a 10x8 free rectangle a 6x7 slot leaves (4, 1) upright and (3,
    // 2) turned, so upright wins with short side 1. A slot always sits at a free rectangle's
    // top-left. When nothing fits, the result is nullopt and the free list is unchanged.
    std::optional<std::pair<Rect, bool>> insert(int w, int h, bool allowRotation) {
        long bestShort = -1, bestLong = -1;
        Rect best{};
        bool bestRotated = false;
        auto consider = [&](const Rect& fr, int sw, int sh, bool rotated) {
            if (sw > fr.width || sh > fr.height) return;
            const long dx = fr.width - sw, dy = fr.height - sh;
            const long s = std::min(dx, dy), l = std::max(dx, dy);
            if (bestShort < 0 || s < bestShort || (s == bestShort && l < bestLong)) {
                bestShort = s;
                bestLong = l;
                best = {fr.x, fr.y, sw, sh};
                bestRotated = rotated;
            }
        };
        for (const Rect& fr : free_) {
            consider(fr, w, h, false);
            if (allowRotation && w != h) consider(fr, h, w, true);
        }
        if (bestShort < 0) return std::nullopt;
        place(best);
        return std::make_pair(best, bestRotated);
    }

private:
    // Each free rectangle hit by used is split into up to four maximal pieces: left of, right of,
    // above and below used. Pieces can overlap one another.
    void place(const Rect& used) {
        std::vector<Rect> kept;
        std::vector<Rect> pieces;
        kept.reserve(free_.size());
        for (const Rect& fr : free_) {
            if (!intersects(fr, used)) {
                kept.push_back(fr);
                continue;
            }
            if (used.x > fr.x) pieces.push_back({fr.x, fr.y, used.x - fr.x, fr.height});
            if (used.x + used.width < fr.x + fr.width)
                pieces.push_back({used.x + used.width, fr.y, fr.x + fr.width - used.x - used.width, fr.height});
            if (used.y > fr.y) pieces.push_back({fr.x, fr.y, fr.width, used.y - fr.y});
            if (used.y + used.height < fr.y + fr.height)
                pieces.push_back({fr.x, used.y + used.height, fr.width, fr.y + fr.height - used.y - used.height});
        }
        // Rectangles that were kept were already maximal among themselves, and none of them can
        // lie inside a piece (a piece lies inside a rectangle that was there before), so only the
        // new pieces need pruning.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // A piece is dropped when a kept rectangle or another piece contains it. Without the
            // index tie-break, two equal pieces would remove each other.
            bool redundant = false;
            for (const Rect& k : kept) {
                if (contains(k, pieces[i])) {
                    redundant = true;
                    break;
                }
            }
            for (std::size_t j = 0; j < pieces.size() && !redundant; ++j) {
                if (i == j) continue;
                // Of two equal pieces keep the first.
                if (contains(pieces[j], pieces[i]) && (!(pieces[i] == pieces[j]) || j < i)) redundant = true;
            }
            if (!redundant) kept.push_back(pieces[i]);
        }
        free_ = std::move(kept);
    }

    std::vector<Rect> free_;
};

// Smallest power of two not below v, capped at 2^30. For example, 1500 gives 2048, and 0.5 gives
// 1.
int powerOfTwoAtLeast(double v) {
    long long p = 1;
    while (static_cast<double>(p) < v && p < (1LL << 30)) p <<= 1;
    return static_cast<int>(p);
}

// Draws src with its top-left at (ox, oy) and surrounds it with extrude pixels copied from its
// edges. Clamping sy repeats the first and last rows above and below, and each row's end pixels
// are repeated sideways, so corners take the corner pixel. The page must have extrude pixels free
// on every side.
void blitExtruded(RGBAImage& page, const RGBAImage& src, int ox, int oy, int extrude) {
    const int w = src.width, h = src.height;
    for (int dy = -extrude; dy < h + extrude; ++dy) {
        const int sy = std::clamp(dy, 0, h - 1);
        const std::uint8_t* srow = src.row(sy);
        std::uint8_t* drow = page.row(oy + dy);
        std::memcpy(drow + static_cast<std::size_t>(ox) * 4, srow, static_cast<std::size_t>(w) * 4);
        for (int e = 1; e <= extrude; ++e) {
            std::memcpy(drow + static_cast<std::size_t>(ox - e) * 4, srow, 4);
            std::memcpy(drow + static_cast<std::size_t>(ox + w - 1 + e) * 4, srow + static_cast<std::size_t>(w - 1) * 4, 4);
        }
    }
}

}  // namespace

namespace {

SpriteSheetCompiler::Atlas pack(std::vector<Prepared> prepared, const SpriteSheetCompiler::Options& options,
                                bool allowMultiplePages);

// Trims one decoded frame and hashes the kept pixels.
Prepared prepareFrame(std::string name, RGBAImage image, bool trim) {
    Prepared p;
    p.name = std::move(name);
    p.sourceSize = {image.width, image.height};
    if (trim) {
        // A fully transparent frame keeps a 1x1 area at its origin, so it still takes a slot.
        const RGBAImage::Bounds b = image.opaqueBounds().value_or(RGBAImage::Bounds{0, 0, 1, 1});
        p.trimRect = {b.x, b.y, b.width, b.height};
        p.pixels = (b.width == image.width && b.height == image.height) ? std::move(image) : image.cropped(b);
    } else {
        p.trimRect = {0, 0, image.width, image.height};
        p.pixels = std::move(image);
    }
    // The byte hash is mixed with width and height, so the same bytes in a different shape hash
    // differently. An equal hash is only a hint, and pack compares the pixels.
    std::size_t h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.pixels.pixels.data()), p.pixels.pixels.size()));
    h ^= (static_cast<std::size_t>(p.pixels.width) * 0x9E3779B97F4A7C15ull) +
         (static_cast<std::size_t>(p.pixels.height) << 1);
    p.hash = h;
    return p;
}

}  // namespace

SpriteSheetCompiler::Atlas SpriteSheetCompiler::compileAtlas(const std::vector<std::filesystem::path>& frameURLs,
                                                             const Options& options, bool allowMultiplePages) const {
    if (frameURLs.empty()) throw AtlasError(AtlasError::Kind::emptyFrameList);
    // Decode and trim in parallel; only the kept pixels stay in memory.
    std::vector<std::optional<Prepared>> decoded(frameURLs.size());
    // Log sinks are per thread. The caller's sink is read here and installed on each worker task,
    // so library messages reach the caller's log.
    VipsLogSink* const vipsLog = ScopedVipsLogSink::current();  // the caller's, on every worker
    tbb::parallel_for(std::size_t{0}, frameURLs.size(), [&](std::size_t i) {
        const ScopedVipsLogSink routed(vipsLog);
        std::optional<RGBAImage> image = RGBAImage::load(frameURLs[i], options.scale);
        if (image) decoded[i] = prepareFrame(frameURLs[i].filename().string(), std::move(*image), options.trim);
    });
    std::vector<Prepared> prepared;
    std::vector<std::filesystem::path> unreadable;
    // Readable frames keep input order in prepared. Unreadable ones are reported, not thrown,
    // unless none loads.
    for (std::size_t i = 0; i < frameURLs.size(); ++i) {
        if (decoded[i]) prepared.push_back(std::move(*decoded[i]));
        else unreadable.push_back(frameURLs[i]);
    }
    decoded.clear();
    if (prepared.empty()) throw AtlasError(AtlasError::Kind::failedToLoadFrames);
    Atlas atlas = pack(std::move(prepared), options, allowMultiplePages);
    atlas.unreadableFrames = std::move(unreadable);
    return atlas;
}

// Padding is not counted, only extrude on both sides. long long keeps width plus twice the extrude
// from overflowing. With a limit of 2048 and extrude 2, width 2044 passes and 2045 fails.
std::optional<SpriteSheetCompiler::AtlasError> SpriteSheetCompiler::frameLimitError(const std::string& name, Size size,
                                                                                    const Options& options) {
    const long long extrude = std::max(0, options.extrude);
    const long long maxSide = options.maxSheetSize;
    if (size.width + 2 * extrude <= maxSide && size.height + 2 * extrude <= maxSide) return std::nullopt;
    return AtlasError(AtlasError::Kind::frameTooLarge, name, options.maxSheetSize, size, static_cast<int>(extrude));
}

// Predicts the frameTooLarge error that compileAtlas would raise without packing anything. Header
// sizes serve as a cheap filter, and only frames that could be over the limit are decoded and
// trimmed.
std::optional<SpriteSheetCompiler::AtlasError> SpriteSheetCompiler::oversizedFrame(
    const std::vector<std::filesystem::path>& frameURLs, const Options& options) const {
    // compileAtlas checks the frames longest side first and stops at the first over the limit:
    // the frame with the longest kept side, the earliest of equals.
    std::optional<AtlasError> found;
    int foundSide = -1;
    for (const auto& url : frameURLs) {
        const std::string name = url.filename().string();
        const std::optional<TextureSize> header = readTextureSize(url);
        if (!header) continue;  // left out of the sheet
        const Size scaled{roundedSide(header->width, options.scale), roundedSide(header->height, options.scale)};
        // Trimming only shrinks a frame: one no longer by its header than the one found can't come first.
        if (std::max(scaled.width, scaled.height) <= foundSide || !frameLimitError(name, scaled, options)) continue;
        std::optional<RGBAImage> image = RGBAImage::load(url, options.scale);
        if (!image) continue;
        const Prepared kept = prepareFrame(name, std::move(*image), options.trim);
        const Size size{kept.pixels.width, kept.pixels.height};
        auto error = frameLimitError(name, size, options);
        // Strictly greater keeps the earliest of equal sides, matching pack's stable sort.
        if (error && std::max(size.width, size.height) > foundSide) {
            foundSide = std::max(size.width, size.height);
            found = std::move(error);
        }
    }
    return found;
}

SpriteSheetCompiler::AtlasResult SpriteSheetCompiler::compile(const std::vector<std::filesystem::path>& frameURLs,
                                                              const Options& options) const {
    // Without multiple pages, pack either throws or puts every frame on one page, so front()
    // exists.
    Atlas atlas = compileAtlas(frameURLs, options, false);
    return std::move(atlas.pages.front());
}

SpriteSheetCompiler::Atlas SpriteSheetCompiler::compileAtlas(const std::vector<std::string>& names,
                                                             std::vector<RGBAImage> images, const Options& options,
                                                             bool allowMultiplePages) const {
    if (images.empty()) throw AtlasError(AtlasError::Kind::emptyFrameList);
    std::vector<Prepared> prepared;
    prepared.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Missing names become empty strings.
        prepared.push_back(prepareFrame(i < names.size() ? names[i] : std::string(), std::move(images[i]), options.trim));
        images[i] = RGBAImage();
    }
    return pack(std::move(prepared), options, allowMultiplePages);
}

namespace {

SpriteSheetCompiler::Atlas pack(std::vector<Prepared> prepared, const SpriteSheetCompiler::Options& options,
                                bool allowMultiplePages) {
    using AtlasError = SpriteSheetCompiler::AtlasError;
    using Atlas = SpriteSheetCompiler::Atlas;
    using AtlasResult = SpriteSheetCompiler::AtlasResult;
    using Frame = SpriteSheetCompiler::Frame;
    // Negative padding and extrude count as 0.
    const int padding = std::max(0, options.padding);
    const int extrude = std::max(0, options.extrude);
    const int maxSide = options.maxSheetSize;

    // Identical frames: equal hash, then equal size and pixels.
    std::unordered_multimap<std::size_t, std::size_t> byHash;
    // Only frames that are not duplicates enter byHash, so duplicateOf always names a frame that
    // is drawn, never another duplicate. For frames A, B and a copy of A, the copy gets
    // duplicateOf 0.
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        Prepared& p = prepared[i];
        auto [lo, hi] = byHash.equal_range(p.hash);
        for (auto it = lo; it != hi; ++it) {
            const Prepared& earlier = prepared[it->second];
            if (earlier.pixels.width == p.pixels.width && earlier.pixels.height == p.pixels.height &&
                earlier.pixels.pixels == p.pixels.pixels) {
                p.duplicateOf = it->second;
                break;
            }
        }
        if (p.duplicateOf) p.pixels = RGBAImage();  // the earlier frame's pixels are drawn
        else byHash.emplace(p.hash, i);
    }

    // Unique frames, longest kept side first (stable), each within the limit.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (!prepared[i].duplicateOf) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::max(prepared[a].pixels.width, prepared[a].pixels.height) >
               std::max(prepared[b].pixels.width, prepared[b].pixels.height);
    });
    // The check runs in packing order, so the error thrown is for the longest frame, the earliest
    // of equals.
    for (std::size_t i : order) {
        const RGBAImage& px = prepared[i].pixels;
        if (auto error = SpriteSheetCompiler::frameLimitError(prepared[i].name, {px.width, px.height}, options))
            throw std::move(*error);
    }

    // Extrude sits on both sides and padding only once, after the slot. A 30x20 frame with padding
    // 2 and extrude 1 takes a 34x24 slot.
    const int border = padding + 2 * extrude;
    auto slotW = [&](std::size_t i) { return prepared[i].pixels.width + border; };
    auto slotH = [&](std::size_t i) { return prepared[i].pixels.height + border; };

    std::vector<std::optional<Placement>> placements(prepared.size());
    std::vector<std::pair<int, int>> pageSizes;
    std::size_t next = 0;  // first frame of `order` still to place
    while (next < order.size()) {
        // The page's first size comes from the frames still unplaced. Width is the power of two at
        // least the square root of their slot area and their widest slot, and height is at least
        // half of that. For an area of 100000 with the widest slot 300, this gives 512x256.
        double area = 0;
        int widest = 0, tallest = 0;
        for (std::size_t k = next; k < order.size(); ++k) {
            area += static_cast<double>(slotW(order[k])) * slotH(order[k]);
            widest = std::max(widest, slotW(order[k]));
            tallest = std::max(tallest, slotH(order[k]));
        }
        int width = std::min(powerOfTwoAtLeast(std::max(std::sqrt(area), static_cast<double>(widest))), maxSide);
        int height = powerOfTwoAtLeast(width / 2.0);
        // Without rotation, the tallest slot must fit upright.
        if (!options.allowRotation) height = std::max(height, powerOfTwoAtLeast(tallest));
        if (options.allowRotation && width < 2) height = 1;
        height = std::min(height, maxSide);

        const int pageIndex = static_cast<int>(pageSizes.size());
        std::size_t placedUntil = next;
        for (;;) {
            // The padding after a slot is only needed between neighbours, so a slot may overhang
            // the page's right and bottom edge by the padding: the packer's area is that much larger.
            MaxRectsPacker packer(width + padding, height + padding);
            // Each attempt repacks every remaining frame from scratch into a fresh packer,
            // overwriting the placements from the previous attempt.
            std::size_t k = next;
            for (; k < order.size(); ++k) {
                const std::size_t i = order[k];
                auto spot = packer.insert(slotW(i), slotH(i), options.allowRotation);
                if (!spot) break;
                placements[i] = Placement{pageIndex, spot->first, spot->second};
            }
            if (k == order.size()) {
                placedUntil = k;
                break;
            }
            // The shorter side is doubled, or width when they are equal, up to maxSide. From
            // 512x256 the steps are 512x512, then 1024x512.
            if (width < maxSide || height < maxSide) {
                if (height < width) height = static_cast<int>(std::min(2LL * height, static_cast<long long>(maxSide)));
                else width = static_cast<int>(std::min(2LL * width, static_cast<long long>(maxSide)));
                continue;
            }
            // At full size in single-page mode, or when not even one frame fit, the sheet is too
            // large. Otherwise frames placed so far stay on this page and the rest start a new
            // page sized afresh.
            if (!allowMultiplePages || k == next) throw AtlasError(AtlasError::Kind::sheetTooLarge, {}, maxSide);
            for (std::size_t r = k; r < order.size(); ++r) placements[order[r]].reset();
            placedUntil = k;
            break;
        }
        pageSizes.emplace_back(width, height);
        next = placedUntil;
    }

    // Render the pages and report their frames in input order.
    Atlas atlas;
    // Every page is allocated before drawing, and an allocation failure becomes
    // failedToCreateContext.
    atlas.pages.resize(pageSizes.size());
    for (std::size_t p = 0; p < pageSizes.size(); ++p) {
        AtlasResult& page = atlas.pages[p];
        page.sheetWidth = pageSizes[p].first;
        page.sheetHeight = pageSizes[p].second;
        try {
            page.image = RGBAImage(page.sheetWidth, page.sheetHeight);
        } catch (const std::bad_alloc&) {
            throw AtlasError(AtlasError::Kind::failedToCreateContext);
        } catch (const std::length_error&) {
            throw AtlasError(AtlasError::Kind::failedToCreateContext);
        }
    }
    // Rotated frames are turned clockwise before drawing. Offsetting by extrude keeps the extruded
    // ring inside the slot.
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (prepared[i].duplicateOf) continue;
        const Placement& pl = *placements[i];
        RGBAImage& pageImage = atlas.pages[static_cast<std::size_t>(pl.page)].image;
        if (pl.rotated) blitExtruded(pageImage, prepared[i].pixels.rotatedClockwise(), pl.rect.x + extrude, pl.rect.y + extrude, extrude);
        else blitExtruded(pageImage, prepared[i].pixels, pl.rect.x + extrude, pl.rect.y + extrude, extrude);
    }
    // Frames are reported in prepared order, and duplicates take their owner's page, position and
    // rotation. sequenceIndex indexes prepared, which for file input skips unreadable frames.
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const Prepared& p = prepared[i];
        const std::size_t owner = p.duplicateOf.value_or(i);
        const Placement& pl = *placements[owner];
        const RGBAImage& kept = prepared[owner].pixels;
        Frame f;
        f.name = p.name;
        f.rotated = pl.rotated;
        // This is the drawn area without extrude or padding, with width and height swapped when
        // the frame is rotated.
        f.frame = {pl.rect.x + extrude, pl.rect.y + extrude, pl.rotated ? kept.height : kept.width,
                   pl.rotated ? kept.width : kept.height};
        f.spriteSourceSize = p.trimRect;
        f.sourceSize = p.sourceSize;
        // A frame counts as trimmed only when trimming is on and something was actually cut.
        f.trimmed = options.trim && (p.trimRect.width < p.sourceSize.width || p.trimRect.height < p.sourceSize.height);
        f.isDuplicate = p.duplicateOf.has_value();
        f.sequenceIndex = static_cast<int>(i);
        AtlasResult& page = atlas.pages[static_cast<std::size_t>(pl.page)];
        if (f.isDuplicate) ++page.duplicateCount;
        page.frames.push_back(std::move(f));
    }
    return atlas;
}

}  // namespace

}  // namespace lw
