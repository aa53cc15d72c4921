// Tone steadiness: held harmonics read steady, a gliding pitch, noise and silence do not, at any
// sample rate the meter is given, one value (or NaN, between the frames measured) for each of the
// meter's 20 ms frames; and the spectral shape of the frames measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/CleanupChain.h"
#include "audio/ToneSteadiness.h"

using namespace lw;

namespace {

// A tone of ten harmonics whose fundamental moves from `fromHz` to `toHz` over `seconds`
// (exponentially, as a voice's pitch does), or white noise when `fromHz` is 0.
std::vector<float> sound(double rate, double seconds, double fromHz, double toHz) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (fromHz <= 0) {
            x[i] = noise(rng);
            continue;
        }
        const double t = static_cast<double>(i) / rate;
        phase += 2 * std::numbers::pi * fromHz * std::pow(toHz / fromHz, t / seconds) / rate;
        double v = 0;
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.1 * v);
    }
    return x;
}

// The mean steadiness the meter gives of `x` after its first half second.
double meanSteadiness(const std::vector<float>& x, double rate, std::size_t* frames = nullptr, std::size_t* levels = nullptr) {
    BlockLevelMeter meter(rate, 1);
    meter.add(x.data(), x.size());
    meter.finish();
    const std::vector<float> s = meter.takeFrameSteadiness();
    if (frames) *frames = s.size();
    if (levels) *levels = meter.takeFrameLevels().size();
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 25; k < s.size(); ++k)
        if (!std::isnan(s[k])) {
            sum += s[k];
            ++n;
        }
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace

TEST(ToneSteadiness, TellsHeldNotesFromGlidesNoiseAndSilence) {
    struct Case {
        std::string name;
        double fromHz, toHz;
        double atLeast, atMost;
    };
    const std::vector<Case> cases = {
        {"held note", 220, 220, 0.8, 1.0},
        {"slow vibrato-free drift (a semitone in 2 s)", 220, 233, 0.6, 1.0},
        {"glide of a voice's pace (an octave a second)", 150, 600, -1.0, 0.2},
        {"white noise", 0, 0, -0.1, 0.1},
    };
    for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " at " + std::to_string(static_cast<int>(rate)) + " Hz");
            std::size_t frames = 0, levels = 0;
            const double s = meanSteadiness(sound(rate, 2.0, c.fromHz, c.toHz), rate, &frames, &levels);
            EXPECT_GE(s, c.atLeast);
            EXPECT_LE(s, c.atMost);
            EXPECT_EQ(frames, levels) << "one steadiness for each 20 ms frame";
        }
    // Digital silence has no fine structure to compare.
    EXPECT_EQ(meanSteadiness(std::vector<float>(48000, 0.0f), 48000), 0.0);
}

// The spectral shape of the measured frames: a sine's level peaks in the band that holds it and
// its spectrum is far from flat; white noise is about as flat as a noise periodogram gets (the log
// of its flatness near -0.58) and louder in the wider bands at the top than in those at the
// bottom. One shape for each 20 ms frame, NaN between the frames measured.
TEST(ToneSteadiness, GivesEachMeasuredFrameItsBandLevelsAndFlatness) {
    constexpr std::size_t values = ToneSteadiness::shapeValues, bands = ToneSteadiness::bandCount;
    // The band holding 1 kHz of the log-spaced bands from 100 to 3600 Hz.
    const std::size_t kiloHertzBand = static_cast<std::size_t>(bands * std::log(1000.0 / 100.0) / std::log(3600.0 / 100.0));
    for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(rate)) + " Hz");
        std::vector<float> sine(static_cast<std::size_t>(2 * rate));
        for (std::size_t i = 0; i < sine.size(); ++i)
            sine[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
        for (const bool noise : {false, true}) {
            SCOPED_TRACE(noise ? "white noise" : "1 kHz sine");
            const std::vector<float> x = noise ? sound(rate, 2.0, 0, 0) : sine;
            BlockLevelMeter meter(rate, 1);
            meter.add(x.data(), x.size());
            meter.finish();
            const std::vector<float> shapes = meter.takeFrameShapes();
            const std::size_t frames = meter.takeFrameLevels().size();
            ASSERT_EQ(shapes.size(), frames * values);
            std::size_t measured = 0;
            for (std::size_t k = 25; k < frames; ++k) {
                const float* s = shapes.data() + k * values;
                if (std::isnan(s[0])) {
                    EXPECT_EQ(k % ToneSteadiness::everyFrames, 1u) << "frame " << k;
                    continue;
                }
                ++measured;
                if (noise) {
                    const float low = (s[0] + s[1] + s[2]) / 3, high = (s[bands - 3] + s[bands - 2] + s[bands - 1]) / 3;
                    EXPECT_GT(high, low + 6.0f) << "frame " << k;
                    EXPECT_GT(s[bands], -1.0f);
                    EXPECT_LT(s[bands], -0.2f);
                } else {
                    EXPECT_EQ(std::max_element(s, s + bands) - s, static_cast<std::ptrdiff_t>(kiloHertzBand)) << "frame " << k;
                    EXPECT_LT(s[bands], -3.0f);
                }
            }
            EXPECT_GE(measured, (frames - 25) / ToneSteadiness::everyFrames);
        }
    }
}

// Each frame's pitch: held notes low and high and a glide of two octaves are followed within a few
// percent in nearly every frame, white noise and digital silence are not voiced; one pitch for each
// 20 ms frame at every sample rate.
TEST(ToneSteadiness, FollowsThePitchOfVoicedSoundsAndNotNoise) {
    struct Case {
        std::string name;
        double fromHz, toHz;
    };
    const std::vector<Case> cases = {
        {"low held note", 90, 90}, {"held note", 220, 220}, {"high held note", 450, 450}, {"glide of two octaves", 110, 440},
        {"white noise", 0, 0},
    };
    constexpr double seconds = 2.0;
    for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " at " + std::to_string(static_cast<int>(rate)) + " Hz");
            const std::vector<float> x = sound(rate, seconds, c.fromHz, c.toHz);
            BlockLevelMeter meter(rate, 1);
            meter.add(x.data(), x.size());
            meter.finish();
            const std::vector<float> pitch = meter.takeFramePitch();
            ASSERT_EQ(pitch.size(), meter.takeFrameLevels().size()) << "one pitch for each 20 ms frame";
            std::size_t voiced = 0, followed = 0, counted = 0;
            for (std::size_t k = 5; k < pitch.size(); ++k) {
                ++counted;
                if (pitch[k] <= 0) continue;
                ++voiced;
                // The frame's pitch is that of its last few tens of milliseconds.
                const double t = std::max(0.0, (static_cast<double>(k) + 1) * 0.02 - 0.03);
                const double expected = c.fromHz * std::pow(c.toHz / std::max(1.0, c.fromHz), t / seconds);
                followed += std::abs(pitch[k] / expected - 1.0) < 0.04;
            }
            if (c.fromHz <= 0) {
                EXPECT_LT(voiced, counted / 10);
            } else {
                EXPECT_GE(followed, counted * 9 / 10) << voiced << " of " << counted << " frames voiced";
            }
        }
    BlockLevelMeter meter(48000, 1);
    const std::vector<float> silence(48000, 0.0f);
    meter.add(silence.data(), silence.size());
    meter.finish();
    for (float p : meter.takeFramePitch()) EXPECT_EQ(p, 0.0f);
}

// Where the peaks of each measured frame's spectrum lie between semitones: a melody of harmonic
// tones on a scale a third of a semitone off concert pitch keeps one angle from note to note; a
// tone gliding over an octave, as a voice's pitch does, turns it round; and a tone that never
// stops, as a mains hum, soon stands no higher than its bins' floor, and its peaks stop counting.
TEST(ToneSteadiness, ThePeaksAngleHoldsOnAScaleAndLeavesOutAToneThatNeverStops) {
    constexpr std::size_t values = ToneSteadiness::shapeValues, bands = ToneSteadiness::bandCount;
    for (const double rate : {16000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(rate)) + " Hz");
        // The angle of each measured frame from `from` seconds on: the length of their mean, and
        // the largest length of any one.
        const auto angles = [&](const std::vector<float>& x, double from) {
            BlockLevelMeter meter(rate, 1);
            meter.add(x.data(), x.size());
            meter.finish();
            const std::vector<float> shapes = meter.takeFrameShapes();
            double c = 0, s = 0, largest = 0;
            std::size_t n = 0;
            for (std::size_t k = static_cast<std::size_t>(from / ToneSteadiness::frameSeconds); (k + 1) * values <= shapes.size(); ++k) {
                const float* v = shapes.data() + k * values;
                if (std::isnan(v[0])) continue;
                c += v[bands + 1];
                s += v[bands + 2];
                largest = std::max(largest, std::hypot(static_cast<double>(v[bands + 1]), static_cast<double>(v[bands + 2])));
                ++n;
            }
            return std::pair{std::hypot(c, s) / static_cast<double>(std::max<std::size_t>(1, n)), largest};
        };
        std::vector<float> melody;
        for (const int step : {0, 2, 4, 5, 7, 9, 11, 12, 7, 4}) {
            const double hz = 220.0 * std::pow(2.0, (step + 1.0 / 3.0) / 12.0);
            const std::vector<float> note = sound(rate, 0.3, hz, hz);
            melody.insert(melody.end(), note.begin(), note.end());
        }
        EXPECT_GT(angles(melody, 0.4).first, 0.7) << "a melody on a scale";
        EXPECT_LT(angles(sound(rate, 3.0, 150, 300), 0.4).first, 0.3) << "a glide over an octave";
        EXPECT_EQ(angles(sound(rate, 4.0, 100, 100), 2.0).second, 0.0) << "a tone that never stops";
    }
}
