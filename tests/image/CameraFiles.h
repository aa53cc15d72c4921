#pragma once
// Files as a camera writes them, made by the tests: a small uncompressed DNG (16-bit RGGB Bayer
// mosaic, black level 512, white level 16383) and the camera's JPEG of the same shot, both with
// the shot's EXIF (capture time, exposure, make, model, body serial number).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "image/Image.h"

namespace lw::testing {

struct CameraShot {
    std::string time = "2024:05:01 10:00:00";  // DateTimeOriginal
    std::string subseconds;                    // SubSecTimeOriginal; none when empty
    int exposureDenominator = 125;             // exposure 1/N s at f/8, ISO 100
    std::string make = "Acme", model = "R1", serial = "BODY1";  // each left out when empty
    int orientation = 1;
};

// The scene in linear light, 0...1 at exposure 1/125 s: a gradient with a fine texture, so that
// fusion has something to align. `stops` brightens (or darkens) it by that many EV.
inline double cameraScene(int x, int y, int w, int h, double stops) {
    const double texture = ((x * 7 + y * 13) % 11) / 11.0 * 0.08;
    const double value = 0.05 + 0.35 * x / std::max(1, w - 1) + 0.15 * y / std::max(1, h - 1) + texture;
    return value * std::exp2(stops);
}

namespace detail {

// A TIFF directory written little-endian, its values after it.
class TiffDirectory {
public:
    void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::vector<std::uint8_t> bytes) {
        entries_.push_back({tag, type, count, std::move(bytes)});
    }
    void shorts(std::uint16_t tag, std::vector<std::uint16_t> values) {
        std::vector<std::uint8_t> b;
        for (auto v : values) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        add(tag, 3, static_cast<std::uint32_t>(values.size()), b);
    }
    void longs(std::uint16_t tag, std::vector<std::uint32_t> values) {
        std::vector<std::uint8_t> b;
        for (auto v : values) append32(b, v);
        add(tag, 4, static_cast<std::uint32_t>(values.size()), b);
    }
    void bytes(std::uint16_t tag, std::vector<std::uint8_t> values) {
        const auto n = static_cast<std::uint32_t>(values.size());
        add(tag, 1, n, std::move(values));
    }
    void ascii(std::uint16_t tag, const std::string& text) {
        if (text.empty()) return;
        std::vector<std::uint8_t> b(text.begin(), text.end());
        b.push_back(0);
        const auto n = static_cast<std::uint32_t>(b.size());
        add(tag, 2, n, std::move(b));
    }
    // Rationals as numerator/denominator pairs; signed when `type` is 10.
    void rationals(std::uint16_t tag, std::vector<std::pair<std::int64_t, std::uint32_t>> values, std::uint16_t type = 5) {
        std::vector<std::uint8_t> b;
        for (auto [n, d] : values) {
            append32(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
            append32(b, d);
        }
        add(tag, type, static_cast<std::uint32_t>(values.size()), b);
    }
    // The directory as written at `offset`, with no next directory.
    std::vector<std::uint8_t> serialize(std::uint32_t offset) const {
        auto sorted = entries_;
        std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        std::vector<std::uint8_t> head, tail;
        const std::uint32_t valuesAt = offset + 2 + 12 * static_cast<std::uint32_t>(sorted.size()) + 4;
        head.insert(head.end(), {std::uint8_t(sorted.size()), std::uint8_t(sorted.size() >> 8)});
        for (const Entry& e : sorted) {
            head.insert(head.end(), {std::uint8_t(e.tag), std::uint8_t(e.tag >> 8), std::uint8_t(e.type),
                                     std::uint8_t(e.type >> 8)});
            append32(head, e.count);
            if (e.bytes.size() <= 4) {
                std::vector<std::uint8_t> inline4 = e.bytes;
                inline4.resize(4, 0);
                head.insert(head.end(), inline4.begin(), inline4.end());
            } else {
                append32(head, valuesAt + static_cast<std::uint32_t>(tail.size()));
                tail.insert(tail.end(), e.bytes.begin(), e.bytes.end());
                if (tail.size() % 2) tail.push_back(0);
            }
        }
        append32(head, 0);
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    static void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }

private:
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> entries_;
};

}  // namespace detail

// A w x h DNG of the scene `stops` EV brighter than at 1/125 s (so a bracket's members differ as
// their exposures do), with the shot's EXIF. `extra` bytes of zeros are appended to the file.
inline void writeDng(const std::filesystem::path& file, int w, int h, double stops, const CameraShot& shot,
                     std::size_t extra = 0) {
    constexpr int black = 512, white = 16383;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // RGGB: red and blue a little weaker than green, as a camera records daylight.
            const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
            const double gain = red ? 0.5 : blue ? 0.7 : 1.0;
            const double v = std::clamp(cameraScene(x, y, w, h, stops) * gain, 0.0, 1.0);
            const auto level = static_cast<std::uint16_t>(std::lround(black + v * (white - black)));
            pixels.insert(pixels.end(), {std::uint8_t(level), std::uint8_t(level >> 8)});
        }
    detail::TiffDirectory exif;
    exif.rationals(33434, {{1, static_cast<std::uint32_t>(shot.exposureDenominator)}});  // ExposureTime
    exif.rationals(33437, {{8, 1}});                                                      // FNumber
    exif.shorts(34855, {100});                                                            // ISO
    exif.ascii(36867, shot.time);                                                         // DateTimeOriginal
    exif.ascii(37521, shot.subseconds);                                                   // SubSecTimeOriginal
    exif.ascii(42033, shot.serial);                                                       // BodySerialNumber

    const auto main = [&](std::uint32_t exifAt, std::uint32_t stripAt) {
        detail::TiffDirectory d;
        d.longs(254, {0});
        d.longs(256, {static_cast<std::uint32_t>(w)});
        d.longs(257, {static_cast<std::uint32_t>(h)});
        d.shorts(258, {16});
        d.shorts(259, {1});
        d.shorts(262, {32803});  // colour filter array
        d.ascii(271, shot.make);
        d.ascii(272, shot.model);
        d.longs(273, {stripAt});
        d.shorts(274, {static_cast<std::uint16_t>(shot.orientation)});
        d.shorts(277, {1});
        d.longs(278, {static_cast<std::uint32_t>(h)});
        d.longs(279, {static_cast<std::uint32_t>(pixels.size())});
        d.shorts(284, {1});
        d.shorts(33421, {2, 2});
        d.bytes(33422, {0, 1, 1, 2});
        d.longs(34665, {exifAt});
        d.bytes(50706, {1, 4, 0, 0});
        d.bytes(50707, {1, 1, 0, 0});
        d.ascii(50708, shot.make + " " + shot.model);
        d.shorts(50714, {black});
        d.shorts(50717, {white});
        // XYZ to camera: the camera sees sRGB primaries.
        d.rationals(50721,
                    {{32406, 10000}, {-15372, 10000}, {-4986, 10000}, {-9689, 10000}, {18758, 10000}, {415, 10000},
                     {557, 10000}, {-2040, 10000}, {10570, 10000}},
                    10);
        d.rationals(50728, {{1, 2}, {1, 1}, {7, 10}});  // AsShotNeutral
        d.shorts(50778, {21});                          // D65
        return d;
    };
    const std::uint32_t mainSize = static_cast<std::uint32_t>(main(0, 0).serialize(8).size());
    const std::uint32_t exifAt = 8 + mainSize + (mainSize % 2);
    const std::vector<std::uint8_t> exifBytes = exif.serialize(exifAt);
    const std::uint32_t stripAt = exifAt + static_cast<std::uint32_t>(exifBytes.size()) + (exifBytes.size() % 2);

    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::vector<std::uint8_t> mainBytes = main(exifAt, stripAt).serialize(8);
    out.insert(out.end(), mainBytes.begin(), mainBytes.end());
    out.resize(exifAt, 0);
    out.insert(out.end(), exifBytes.begin(), exifBytes.end());
    out.resize(stripAt, 0);
    out.insert(out.end(), pixels.begin(), pixels.end());
    out.resize(out.size() + extra, 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

// The camera's JPEG of the shot: the scene `stops` EV brighter, w x h (a camera's JPEG is often a
// few pixels smaller than its RAW), with the shot's EXIF.
inline void writeCameraJpeg(const std::filesystem::path& file, int w, int h, double stops, const CameraShot& shot) {
    ensureVipsStarted();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = std::pow(std::clamp(cameraScene(x, y, w, h, stops), 0.0, 1.0), 1 / 2.2);
            for (int c = 0; c < 3; ++c) rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>(std::lround(v * 255));
        }
    vips::VImage::new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .jpegsave(file.c_str(), vips::VImage::option()->set("Q", 92));
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (!shot.make.empty()) exif["Exif.Image.Make"] = shot.make;
    if (!shot.model.empty()) exif["Exif.Image.Model"] = shot.model;
    if (!shot.serial.empty()) exif["Exif.Photo.BodySerialNumber"] = shot.serial;
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(shot.orientation);
    exif["Exif.Photo.DateTimeOriginal"] = shot.time;
    if (!shot.subseconds.empty()) exif["Exif.Photo.SubSecTimeOriginal"] = shot.subseconds;
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, shot.exposureDenominator);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
    exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(100);
    image->writeMetadata();
}

}  // namespace lw::testing
