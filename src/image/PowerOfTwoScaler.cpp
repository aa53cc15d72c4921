/*
 * Picks power-of-two texture sizes, resizes rasters to a given size, and builds mipmap chains.
 * Each entry point has an overload for the ColorRaster variant and for Raster8. The variant
 * overloads use std::visit to send the concrete raster to the same template code, which is
 * resizeRaster for scaling and ChannelPacker::halved for each mip level.
 */
#include "image/PowerOfTwoScaler.h"

#include <algorithm>

#include "image/ChannelPacker.h"

namespace lw {

int PowerOfTwoScaler::computePOTDimension(std::int64_t value, const ScaleMode& mode) {
    if (mode.kind == ScaleMode::Kind::fixedTarget) return mode.size;
    // Clamping first means 0 and negative values give 1, and anything above 2^30 gives exactly
    // maxDimension.
    const std::int64_t v = std::clamp<std::int64_t>(value, 1, maxDimension);
    // lower ends as the largest power of two not above v, so lower <= v < 2 * lower.
    std::int64_t lower = 1;
    while (lower * 2 <= v) lower *= 2;
    if (lower == v) return static_cast<int>(v);
    const std::int64_t upper = lower * 2;
    switch (mode.kind) {
        case ScaleMode::Kind::roundUpPowerOfTwo: return static_cast<int>(upper);
        case ScaleMode::Kind::roundDownPowerOfTwo: return static_cast<int>(lower);
        // Nearest rounds down only when v is strictly closer to lower. For 5 (lower 4, upper 8), 1
        // < 3 gives 4. For 6, 2 < 2 fails, so the tie gives 8.
        default: return static_cast<int>(v - lower < upper - v ? lower : upper);
    }
}

ColorRaster PowerOfTwoScaler::scale(const ColorRaster& image, TextureSize size, AlphaRole alpha) {
    return std::visit([&](const auto& r) -> ColorRaster { return resizeRaster(r, size, alpha); }, image);
}

Raster8 PowerOfTwoScaler::scale(const Raster8& image, TextureSize size, AlphaRole alpha) {
    return resizeRaster(image, size, alpha);
}

namespace {
template <class T>
std::vector<Raster<T>> chain(const Raster<T>& image, AlphaRole alpha) {
    std::vector<Raster<T>> levels;
    const Raster<T>* current = &image;
    // halved reads *current before push_back can reallocate levels, and current is then re-pointed
    // at the new back element. This keeps the pointer valid even though the vector grows.
    while (current->width > 1 || current->height > 1) {
        levels.push_back(ChannelPacker::halved(*current, alpha));
        current = &levels.back();
    }
    return levels;
}
}  // namespace

std::vector<ColorRaster> PowerOfTwoScaler::mipChain(const ColorRaster& image, AlphaRole alpha) {
    std::vector<ColorRaster> levels;
    std::visit(
        [&](const auto& r) {
            for (auto& level : chain(r, alpha)) levels.emplace_back(std::move(level));
        },
        image);
    return levels;
}

std::vector<Raster8> PowerOfTwoScaler::mipChain(const Raster8& image, AlphaRole alpha) {
    return chain(image, alpha);
}

}  // namespace lw
