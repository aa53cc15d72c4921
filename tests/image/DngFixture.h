/*
 * Builds a little-endian, TIFF-structured DNG in memory from a DngShot and can write it to a file.
 * dngBytes lists the main IFD's entries with TiffBuilder's encoders and appends the optional ones.
 * It lays the main IFD out at offset 8 and the EXIF IFD at 2048 with writeIfd. It then fills one
 * uncompressed strip at 4096 by sampling the shot's scene through an RGGB mosaic. The layout
 * relies on each IFD and its out-of-line values ending before the next fixed offset.
 */
#pragma once
// Camera RAW files made in the test: uncompressed 16-bit RGGB Bayer DNGs whose camera space is
// linear sRGB, so a scene colour comes back from a development as the same sRGB values (times
// the exposure). Header-only, for the tests and the photo bench.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lw::testing {

// Everything dngBytes needs for one file. scene must be set, since it is called once per pixel.
struct DngShot {
    int width = 96, height = 64;
    // Scene colour at a pixel, linear, 1 = the sensor's white at exposure 1.
    std::function<std::array<double, 3>(int x, int y)> scene;
    // Applied to every channel before clamping to the sensor's range, so values above 1 clip at
    // white.
    double exposure = 1.0;  // linear factor on the scene: 0.25 is -2 EV
    int orientation = 1;
    // Written only when set, as a signed rational.
    std::optional<double> baselineExposure;  // EV, the DNG tag
    std::string make = "Testcam", model = "Bracket One";
    std::string time = "2024:05:01 10:00:00";
    std::string subseconds, serial;  // SubSecTimeOriginal, BodySerialNumber; left out when empty
    // Written as 1/N when N is a whole number, otherwise to four decimals.
    double exposureTime = 1.0 / 125;
    unsigned iso = 100;
};

namespace dng {

// A linear value v in 0...1 is stored as black + v * (white - black).
constexpr unsigned kBlack = 512, kWhite = 16383;
// Each channel is multiplied by its entry before quantising, and the same values are stored in the
// file, so white balancing by them gives the scene back.
constexpr double kNeutral[3] = {0.5, 1.0, 0.7};  // AsShotNeutral: the camera's white

// Static encoders that turn typed values into IFD entries, always little-endian to match the II
// header.
class TiffBuilder {
public:
    enum Type : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };
    // count is the number of values of type, and bytes is their encoded form; writeIfd places up
    // to four bytes inline.
    struct Entry {
        std::uint16_t tag;
        Type type;
        std::uint32_t count;
        std::vector<std::uint8_t> bytes;
    };
    static void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
        b.push_back(v & 0xFF);
        b.push_back((v >> 8) & 0xFF);
    }
    static void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
    }
    static Entry shorts(std::uint16_t tag, std::vector<std::uint32_t> v) {
        Entry e{tag, SHORT, static_cast<std::uint32_t>(v.size()), {}};
        for (auto x : v) put16(e.bytes, x);
        return e;
    }
    static Entry longs(std::uint16_t tag, std::vector<std::uint32_t> v) {
        Entry e{tag, LONG, static_cast<std::uint32_t>(v.size()), {}};
        for (auto x : v) put32(e.bytes, x);
        return e;
    }
    static Entry bytes(std::uint16_t tag, std::vector<std::uint8_t> v) {
        return {tag, BYTE, static_cast<std::uint32_t>(v.size()), std::move(v)};
    }
    static Entry ascii(std::uint16_t tag, const std::string& s) {
        // The count includes the terminating NUL, so "Acme R1" takes 8 bytes.
        Entry e{tag, ASCII, static_cast<std::uint32_t>(s.size() + 1), {s.begin(), s.end()}};
        e.bytes.push_back(0);
        return e;
    }
    // Each value becomes round(x * 10000) over 10000, so four decimals. For example, -1.5372 gives
    // -15372/10000, stored as its two's-complement bits through the int32 cast. sign picks the
    // signed type.
    static Entry rationals(std::uint16_t tag, std::vector<double> v, bool sign) {
        Entry e{tag, sign ? SRATIONAL : RATIONAL, static_cast<std::uint32_t>(v.size()), {}};
        for (double x : v) {
            put32(e.bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 10000))));
            put32(e.bytes, 10000);
        }
        return e;
    }
};

// The IFD at `at` (entries sorted by tag), its values after it; returns the offset after them.
inline std::size_t writeIfd(std::vector<std::uint8_t>& out, std::size_t at, std::vector<TiffBuilder::Entry> entries) {
    // Entries go out in ascending tag order, which TIFF readers expect.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    // Values start after the 2-byte count, 12 bytes per entry and the 4-byte next-IFD offset: 26
    // entries at offset 8 put them at 322.
    std::size_t data = at + 2 + entries.size() * 12 + 4;
    if (out.size() < data) out.resize(data);
    std::vector<std::uint8_t> ifd;
    TiffBuilder::put16(ifd, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        TiffBuilder::put16(ifd, e.tag);
        TiffBuilder::put16(ifd, e.type);
        TiffBuilder::put32(ifd, e.count);
        // Values of four bytes or fewer sit in the entry's value field, zero-padded.
        if (e.bytes.size() <= 4) {
            std::vector<std::uint8_t> v = e.bytes;
            v.resize(4, 0);
            ifd.insert(ifd.end(), v.begin(), v.end());
        } else {
            TiffBuilder::put32(ifd, static_cast<std::uint32_t>(data));
            if (out.size() < data + e.bytes.size()) out.resize(data + e.bytes.size());
            std::copy(e.bytes.begin(), e.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(data));
            // The advance is rounded up to an even offset, so a 7-byte value still takes 8.
            data += (e.bytes.size() + 1) & ~std::size_t{1};
        }
    }
    // A zero next-IFD offset ends the chain.
    TiffBuilder::put32(ifd, 0);
    // out already reaches past the entries from the resize above, so this copy stays inside it.
    std::copy(ifd.begin(), ifd.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    if (out.size() < data) out.resize(data);
    return data;
}

}  // namespace dng

// The DNG of `shot`, as bytes.
inline std::vector<std::uint8_t> dngBytes(const DngShot& shot) {
    using B = dng::TiffBuilder;
    const std::uint32_t w = static_cast<std::uint32_t>(shot.width), h = static_cast<std::uint32_t>(shot.height);
    const std::size_t exifAt = 2048, pixelsAt = 4096;
    // Two bytes per photosite in one strip for the whole image: 96 x 64 gives 12288.
    const std::uint32_t stripBytes = w * h * 2;
    // XYZ (D65) to linear sRGB: the camera sees linear sRGB.
    const std::vector<double> xyzToCamera{3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
    std::vector<B::Entry> main{
        B::longs(254, {0}),
        B::longs(256, {w}),
        B::longs(257, {h}),
        B::shorts(258, {16}),
        B::shorts(259, {1}),
        B::shorts(262, {32803}),
        B::longs(273, {static_cast<std::uint32_t>(pixelsAt)}),
        B::shorts(274, {static_cast<std::uint32_t>(shot.orientation)}),
        B::shorts(277, {1}),
        B::longs(278, {h}),
        B::longs(279, {stripBytes}),
        B::shorts(284, {1}),
        B::shorts(33421, {2, 2}),
        B::bytes(33422, {0, 1, 1, 2}),
        B::longs(34665, {static_cast<std::uint32_t>(exifAt)}),
        B::bytes(50706, {1, 4, 0, 0}),
        B::bytes(50707, {1, 1, 0, 0}),
        B::ascii(50708, shot.make + " " + shot.model),
        B::longs(50714, {dng::kBlack}),
        B::longs(50717, {dng::kWhite}),
        B::rationals(50721, xyzToCamera, true),
        B::rationals(50728, {dng::kNeutral[0], dng::kNeutral[1], dng::kNeutral[2]}, false),
        B::shorts(50778, {21}),
    };
    // Appended after the fixed list; writeIfd sorts everything by tag anyway.
    if (!shot.make.empty()) main.push_back(B::ascii(271, shot.make));
    if (!shot.model.empty()) main.push_back(B::ascii(272, shot.model));
    if (shot.baselineExposure) main.push_back(B::rationals(50730, {*shot.baselineExposure}, true));
    // An exposure of 1/N s is written as 1/N, as cameras do.
    B::Entry exposure = B::rationals(33434, {shot.exposureTime}, false);
    // The generic encoder would store 1/30 s as 333/10000. A time under 1 s whose reciprocal is
    // within 1e-6 of a whole number is rewritten as 1 over that number.
    if (const double n = 1 / shot.exposureTime; shot.exposureTime < 1 && std::abs(n - std::round(n)) < 1e-6) {
        exposure.bytes.clear();
        B::put32(exposure.bytes, 1);
        B::put32(exposure.bytes, static_cast<std::uint32_t>(std::lround(n)));
    }
    std::vector<B::Entry> exif{exposure, B::rationals(33437, {8.0}, false),
                               B::shorts(34855, {shot.iso}), B::ascii(36867, shot.time)};
    if (!shot.subseconds.empty()) exif.push_back(B::ascii(37521, shot.subseconds));
    if (!shot.serial.empty()) exif.push_back(B::ascii(42033, shot.serial));
    // "II" marks little-endian, 42 is the TIFF magic, and 8 is the first IFD's offset.
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    dng::writeIfd(out, 8, std::move(main));
    dng::writeIfd(out, exifAt, std::move(exif));
    // Grows, zero-filled, to hold the strip after whatever writeIfd wrote.
    out.resize(pixelsAt + stripBytes);
    std::uint8_t* px = out.data() + pixelsAt;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const auto rgb = shot.scene(x, y);
            // In RGGB, even rows alternate red and green and odd rows green and blue; c picks the
            // matching channel of the scene colour.
            const int c = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            const double v = std::clamp(rgb[c] * shot.exposure * dng::kNeutral[c], 0.0, 1.0);
            // v = 0.5 gives 512 + 0.5 * 15871 = 8447.5, rounded to 8448 and stored low byte first.
            const auto raw = static_cast<std::uint32_t>(std::lround(dng::kBlack + v * (dng::kWhite - dng::kBlack)));
            *px++ = raw & 0xFF;
            *px++ = (raw >> 8) & 0xFF;
        }
    return out;
}

inline void writeDng(const std::filesystem::path& file, const DngShot& shot) {
    const auto bytes = dngBytes(shot);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lw::testing
