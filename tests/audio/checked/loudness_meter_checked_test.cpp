// The meter built with the checked standard library (_GLIBCXX_DEBUG), which stops the program on
// a use of a container the standard leaves undefined, such as inserting a range of a vector into
// that same vector. Below 44.1 kHz the interpolator rows are padded to a multiple of four.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/LoudnessMeter.h"

namespace lw {
namespace {

TEST(CheckedLoudnessMeter, ReadsPeaksBetweenSamplesAtLowRates) {
    // factor = ceil(192 kHz / rate) phases less one: 23, 17, 11, 8 and 5 rows.
    for (const double rate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0}) {
        SCOPED_TRACE(rate);
        // A quarter-rate sine at 0.5 FS, 45 degrees off the samples, faded in and out over 10 ms.
        const std::size_t frames = static_cast<std::size_t>(rate);
        const std::size_t fade = frames / 100;
        std::vector<float> samples(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double gain = std::min(1.0, static_cast<double>(std::min(i, frames - 1 - i)) / static_cast<double>(fade));
            samples[i] = static_cast<float>(0.5 * gain * std::sin(std::numbers::pi / 2 * static_cast<double>(i) + std::numbers::pi / 4));
        }
        LoudnessMeter meter(rate, 1);
        meter.addFrames(samples.data(), frames);
        const auto result = meter.result();
        EXPECT_NEAR(result.samplePeakDB, -9.03, 0.05);
        EXPECT_LE(result.truePeakDBTP, -6.0206 + 0.2);
        EXPECT_GE(result.truePeakDBTP, -6.0206 - 0.4);
    }
}

}  // namespace
}  // namespace lw
