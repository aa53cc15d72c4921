/*
 * Measures whether a texture tiles seamlessly, by comparing the pixel differences across its
 * wrap-around edges with those between ordinary neighbours, and writes a 2×2 repeated preview for
 * checking by eye. Both `check` overloads fix the full-scale value of the sample type and pass it
 * to `checkRaster`, which sums differences in two parallel passes over the rows. `writePreview`
 * shrinks the image when needed, then repeats it with `tiled` and writes a PNG.
 */
#include "image/TilingChecker.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>

#include "image/PowerOfTwoScaler.h"

namespace lw {

namespace {

// Differences below this (in 0...1 units) count as equal, so flat textures score 1.
constexpr double epsilon = 1e-4;

// Running totals for one direction: differences between neighbours inside the image, and across
// the wrap-around edge.
struct Sums {
    double inner = 0;
    double seam = 0;
    Sums operator+(const Sums& o) const { return {inner + o.inner, seam + o.seam}; }
};

template <class T>
TilingChecker::Result checkRaster(const Raster<T>& image, double maxValue) {
    const int w = image.width, h = image.height, stride = image.channels;
    // With 2 or 4 channels the last one is alpha and is left out of the differences.
    const int colour = (stride == 2 || stride == 4) ? stride - 1 : stride;
    TilingChecker::Result result;
    result.size = {w, h};
    if (w < 1 || h < 1) return result;
    // The mean absolute difference over the colour channels, in 0...1; for 8 bits, a pure black
    // next to a pure white pixel gives 1.
    auto pixelDiff = [&](const T* a, const T* b) {
        double d = 0;
        for (int c = 0; c < colour; ++c) d += std::abs(static_cast<double>(a[c]) - static_cast<double>(b[c]));
        return d / (colour * maxValue);
    };
    const Sums columns = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, h), Sums{},
        [&](const tbb::blocked_range<int>& rows, Sums sums) {
            for (int y = rows.begin(); y < rows.end(); ++y) {
                const T* row = image.row(y);
                for (int x = 0; x + 1 < w; ++x) sums.inner += pixelDiff(row + x * stride, row + (x + 1) * stride);
                // The wrap-around pair: the last pixel of the row against its first.
                sums.seam += pixelDiff(row + (w - 1) * stride, row);
            }
            return sums;
        },
        std::plus<Sums>());
    const Sums rows = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, h), Sums{},
        [&](const tbb::blocked_range<int>& range, Sums sums) {
            for (int y = range.begin(); y < range.end(); ++y) {
                const T* row = image.row(y);
                // The last row wraps to row 0, and that pair is counted as the seam.
                const T* next = image.row((y + 1) % h);
                double total = 0;
                for (int x = 0; x < w; ++x) total += pixelDiff(row + x * stride, next + x * stride);
                if (y + 1 < h) sums.inner += total;
                else sums.seam += total;
            }
            return sums;
        },
        std::plus<Sums>());
    if (w >= 2) {
        // Each sum becomes a mean per pair before the ratio. With an inner mean of 0.01 and a seam
        // mean of 0.05 the ratio is 0.0501 / 0.0101 ≈ 4.96. A single column leaves the ratio as
        // `Result` initialises it.
        const double inner = columns.inner / (static_cast<double>(w - 1) * h);
        const double seam = columns.seam / h;
        result.horizontalSeamRatio = (seam + epsilon) / (inner + epsilon);
    }
    if (h >= 2) {
        const double inner = rows.inner / (static_cast<double>(h - 1) * w);
        const double seam = rows.seam / w;
        result.verticalSeamRatio = (seam + epsilon) / (inner + epsilon);
    }
    return result;
}

template <class T>
Raster<T> tiled(const Raster<T>& image) {
    // Each source row is written twice side by side, and `y % height` repeats the rows, giving
    // four copies.
    Raster<T> out(image.width * 2, image.height * 2, image.channels);
    const std::size_t rowLength = static_cast<std::size_t>(image.width) * image.channels;
    for (int y = 0; y < out.height; ++y) {
        const T* in = image.row(y % image.height);
        T* o = out.row(y);
        std::copy(in, in + rowLength, o);
        std::copy(in, in + rowLength, o + rowLength);
    }
    return out;
}

}  // namespace

std::string TilingChecker::Result::summary() const {
    return fmt::format("Left and right edges differ {:.1f}x more than neighbouring pixels; top and bottom {:.1f}x",
                       horizontalSeamRatio, verticalSeamRatio);
}

TilingChecker::Result TilingChecker::check(const std::filesystem::path& file) {
    const ColorRaster image = loadColorRaster(file);
    return std::visit(
        [](const auto& r) {
            using T = typename std::decay_t<decltype(r.pixels)>::value_type;
            // One byte per sample means 8 bits, scaled by 255; the other case is 16 bits.
            return checkRaster(r, sizeof(T) == 1 ? 255.0 : 65535.0);
        },
        image);
}

TilingChecker::Result TilingChecker::check(const RasterF& image) { return checkRaster(image, 1.0); }

void TilingChecker::writePreview(const std::filesystem::path& source, const std::filesystem::path& destination) {
    ColorRaster image = loadColorRaster(source);
    std::visit(
        [&](auto& r) {
            // Scaling the tile before repeating it gives the same preview with a quarter of the memory.
            const int longer = std::max(r.width, r.height);
            // `tiled` doubles each side, so the tile is held to half the limit. With a tile limit
            // of 1000, a 3000×1500 image gets a ratio of 1/3 and becomes 1000×500. `std::max`
            // keeps a very thin side at least one pixel.
            const int tileLimit = previewLimit / 2;
            if (longer > tileLimit) {
                const double ratio = static_cast<double>(tileLimit) / longer;
                r = resizeRaster(r, {std::max(1, static_cast<int>(std::lround(r.width * ratio))),
                                     std::max(1, static_cast<int>(std::lround(r.height * ratio)))},
                                 AlphaRole::coverage);
            }
            writePng(tiled(r), destination);
        },
        image);
}

}  // namespace lw
