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

#include "DngFixture.h"
#include "image/Image.h"

namespace lw::testing {

struct CameraShot {
    std::string time = "2024:05:01 10:00:00";  // DateTimeOriginal
    std::string subseconds;                    // SubSecTimeOriginal; none when empty
    int exposureDenominator = 125;             // exposure 1/N s at f/8, ISO 100
    std::string make = "Acme", model = "R1", serial = "BODY1";  // each left out when empty
    int orientation = 1;
};

// Member k (0, 1 or 2) of a -2/0/+2 EV bracket shot a second apart, and its exposure in stops.
inline CameraShot bracketMember(int k) {
    static constexpr int denominators[] = {500, 125, 30};
    CameraShot shot;
    shot.time = "2024:05:01 10:00:0" + std::to_string(k);
    shot.exposureDenominator = denominators[k];
    return shot;
}
inline double bracketStops(int k) { return 2.0 * (k - 1); }

// The scene in linear light, 0...1 at exposure 1/125 s: a gradient with a fine texture, so that
// fusion has something to align. `stops` brightens (or darkens) it by that many EV.
inline double cameraScene(int x, int y, int w, int h, double stops) {
    const double texture = ((x * 7 + y * 13) % 11) / 11.0 * 0.08;
    const double value = 0.05 + 0.35 * x / std::max(1, w - 1) + 0.15 * y / std::max(1, h - 1) + texture;
    return value * std::exp2(stops);
}

// A w x h DNG of the scene `stops` EV brighter than at 1/125 s (so a bracket's members differ as
// their exposures do), with the shot's EXIF. `extra` bytes of zeros are appended to the file.
inline void writeDng(const std::filesystem::path& file, int w, int h, double stops, const CameraShot& shot,
                     std::size_t extra = 0) {
    DngShot dng;
    dng.width = w;
    dng.height = h;
    dng.scene = [=](int x, int y) -> std::array<double, 3> {
        const double v = cameraScene(x, y, w, h, stops);
        return {v, v, v};
    };
    dng.orientation = shot.orientation;
    dng.make = shot.make;
    dng.model = shot.model;
    dng.serial = shot.serial;
    dng.time = shot.time;
    dng.subseconds = shot.subseconds;
    dng.exposureTime = 1.0 / shot.exposureDenominator;
    std::vector<std::uint8_t> out = dngBytes(dng);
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
