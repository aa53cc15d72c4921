#include <gtest/gtest.h>

#include <vips/vips8>

#include <cmath>
#include <cstdlib>

#include "DngFixture.h"
#include "ImageTestSupport.h"
#include "image/CoreImagePipeline.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using testing::DngShot;

// Linear-light mean of an area of a decoded photo (all bands).
double linearMean(const vips::VImage& pixels, int x, int y, int w, int h) {
    return pixels.extract_area(x, y, w, h).colourspace(VIPS_INTERPRETATION_scRGB).avg();
}

// A scene of patches, 16 pixels wide each: grey 0.18, deep shadow 0.01, bright window 0.9.
std::array<double, 3> patches(int x, int) {
    if (x < 32) return {0.18, 0.18, 0.18};
    if (x < 64) return {0.01, 0.01, 0.01};
    return {0.9, 0.9, 0.9};
}

Image develop(const fs::path& file) {
    auto image = CoreImagePipeline::shared().loadImage(file);
    if (!image) throw std::runtime_error("did not decode " + file.string());
    return image->materialized();
}

// Every RAW is developed with one exposure (plus its own stated baseline exposure), so exposures
// keep their ratios in linear light: 4x per 2 EV, 2x per EV of baseline exposure; and nothing
// reaches white that the sensor did not clip. The bracket's middle shot holds the grey patch at
// 1/22 of the sensor's range, a shot metered for a bright window.
TEST(RawDevelopmentTest, OneRenderingForEveryFileKeepsExposureRatios) {
    ensureVipsStarted();
    const fs::path dir = testing::freshDir("raw-ratio");
    const auto shot = [&](const std::string& name, double ev, std::optional<double> baseline) {
        DngShot s;
        s.scene = patches;
        s.exposure = std::exp2(ev - 2);
        s.baselineExposure = baseline;
        const fs::path file = dir / name;
        testing::writeDng(file, s);
        return file;
    };
    const fs::path reference = shot("ref.dng", 0, std::nullopt);
    const Image ref = develop(reference);
    const double refGrey = linearMean(ref.pixels(), 4, 4, 24, 56);
    const struct {
        const char* name;
        double ev;
        std::optional<double> baseline;
        double factor;  // of the reference's grey, in linear light
    } cases[] = {
        {"minus2.dng", -2, std::nullopt, 0.25},
        {"plus2.dng", 2, std::nullopt, 4.0},  // its window: 0.9 of the sensor's range
        {"baseline_up.dng", 0, 1.0, 2.0},
        {"baseline_down.dng", 0, -1.0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = develop(shot(c.name, c.ev, c.baseline));
        const double grey = linearMean(image.pixels(), 4, 4, 24, 56);
        EXPECT_NEAR(grey / refGrey, c.factor, c.factor * 0.1) << grey << " against " << refGrey;
        EXPECT_LT(image.pixels().max(), 65535.0 * 0.999) << "white where the sensor has none";
    }
    // A photo turned by its orientation is developed upright (libraw's other path), alike.
    DngShot turned;
    turned.scene = patches;
    turned.exposure = 0.25;
    turned.orientation = 6;
    testing::writeDng(dir / "turned.dng", turned);
    const Image upright = develop(dir / "turned.dng");
    EXPECT_EQ(upright.width(), 64);
    EXPECT_EQ(upright.height(), 96);
    EXPECT_NEAR(linearMean(upright.pixels(), 0, 0, 64, 96) / linearMean(ref.pixels(), 0, 0, 96, 64), 1.0, 0.01);
    // The deep shadow keeps its ratio to the grey.
    EXPECT_NEAR(linearMean(ref.pixels(), 36, 4, 24, 56) / refGrey, 0.01 / 0.18, 0.1 * 0.01 / 0.18);
    EXPECT_NEAR(linearMean(ref.pixels(), 68, 4, 24, 56) / refGrey, 0.9 / 0.18, 0.1 * 0.9 / 0.18);
    fs::remove_all(dir);
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A real camera RAW comes out near the camera's own rendering of it (its embedded preview, taken
// out with exiftool): within 1 EV of its mean in linear light, with no more pixels at white than
// libraw's unbrightened development (dcraw_emu -W) has.
TEST(RawDevelopmentTest, CameraRawStaysNearTheCameraRendering) {
    const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
    if (!fs::exists(cr2) || !have("exiftool") || !have("dcraw_emu"))
        GTEST_SKIP() << "needs rawtran-doc's IMG_5952.CR2, exiftool and dcraw_emu (scripts/setup installs them)";
    ensureVipsStarted();
    const fs::path dir = testing::freshDir("raw-camera");
    const fs::path preview = dir / "preview.jpg", input = dir / "IMG_5952.CR2", plain = dir / "IMG_5952.tiff";
    fs::copy_file(cr2, input);
    ASSERT_EQ(std::system(("exiftool -q -b -PreviewImage '" + input.string() + "' > '" + preview.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system(("dcraw_emu -w -W -4 -T -Z '" + plain.string() + "' '" + input.string() + "'").c_str()), 0);

    const vips::VImage camera = vips::VImage::new_from_file(preview.c_str());
    const double cameraMean = camera.colourspace(VIPS_INTERPRETATION_scRGB).avg();
    const Image ours = develop(input);
    const double ourMean = ours.pixels().colourspace(VIPS_INTERPRETATION_scRGB).avg();
    EXPECT_LE(std::abs(std::log2(ourMean / cameraMean)), 1.0) << ourMean << " against the camera's " << cameraMean;

    const auto whiteShare = [](const vips::VImage& pixels) {
        return (pixels >= 65535).bandor().avg() / 255.0;  // any band at white
    };
    const vips::VImage sensor = vips::VImage::new_from_file(plain.c_str());
    ASSERT_EQ(sensor.width() * sensor.height(), ours.width() * ours.height());
    EXPECT_LE(whiteShare(ours.pixels()), whiteShare(sensor) + 1e-4)
        << "white: ours " << whiteShare(ours.pixels()) << ", sensor " << whiteShare(sensor);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lw
