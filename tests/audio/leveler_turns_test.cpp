// The leveller on conversations made with espeak-ng and sox: a close host and a quiet guest on
// a phone line taking turns, and a music bed under a voice. Gains are read from the decoded
// master against the source in 100 ms windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "LevelerTestSupport.h"
#include "audio/LoudnessNormalizer.h"
#include "audio/LoudnessProcessing.h"

namespace fs = std::filesystem;
using namespace lw;

namespace {

constexpr double kRate = 22050;
constexpr std::size_t kWindow = 2205;  // 100 ms

const char* const kLines[] = {
    "Thanks for joining us today, it is good to have you on the show after such a long and busy year.",
    "So tell me how you first started working with sound, and what drew you to recording voices at home.",
    "I grew up near the harbour, and my father kept an old tape machine in the shed behind our small house.",
    "We would spend whole afternoons taping the gulls and the boats, then playing them back late into the night.",
    "That sounds wonderful, and I think many of our listeners will remember a machine just like that one.",
    "These days I still carry a small recorder everywhere I go, because you never know what you will hear next.",
};

double rmsDB(const float* x, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(std::max(e / static_cast<double>(std::max<std::size_t>(n, 1)), 1e-20));
}

double peakDB(const float* x, std::size_t n) {
    float p = 0;
    for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::abs(x[i]));
    return 20 * std::log10(std::max(p, 1e-10f));
}

void scaleToRMS(std::vector<float>& x, double db) {
    const float g = static_cast<float>(std::pow(10.0, (db - rmsDB(x.data(), x.size())) / 20.0));
    for (float& v : x) v *= g;
}

// One line spoken in `voice`, as mono samples at kRate; over a phone line: band-limited to
// 300-3400 Hz and through 8 kHz.
std::vector<float> spoken(const fs::path& dir, const std::string& voice, const char* line, bool phone,
                          const std::string& name) {
    const fs::path raw = dir / (name + "-raw.wav"), done = dir / (name + ".wav");
    EXPECT_TRUE(test::run("espeak-ng -v " + voice + " -s 145 -w " + test::quoted(raw) + " '" + line + "'"));
    EXPECT_TRUE(test::run("sox -q -R " + test::quoted(raw) + " " + test::quoted(done) +
                          (phone ? " sinc 300-3400 rate 8000 rate 22050" : " rate 22050")));
    return test::readAll(done, kRate, 1);
}

void write(const fs::path& file, const std::vector<float>& x) {
    test::writeWav(file, kRate, 1, x.size(), [&](std::size_t i, int) { return x[i]; });
}

struct Turn {
    std::size_t begin = 0, end = 0;  // samples
    bool guest = false;
};

struct Windows {
    std::vector<double> inDB, outDB, inPeakDB, outPeakDB;
};

Windows windows(const std::vector<float>& in, const std::vector<float>& out) {
    Windows w;
    for (std::size_t at = 0; at + kWindow <= std::min(in.size(), out.size()); at += kWindow) {
        w.inDB.push_back(rmsDB(in.data() + at, kWindow));
        w.outDB.push_back(rmsDB(out.data() + at, kWindow));
        w.inPeakDB.push_back(peakDB(in.data() + at, kWindow));
        w.outPeakDB.push_back(peakDB(out.data() + at, kWindow));
    }
    return w;
}

double energyGainDB(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to) {
    return rmsDB(out.data() + from, to - from) - rmsDB(in.data() + from, to - from);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

const LoudnessNormalizer::LoudnessTarget kApple{-16.0, -1.0, 11.0, false};

}  // namespace

class LevelerTurnsTest : public ::testing::Test {
protected:
    static fs::path dir;
    static void SetUpTestSuite() { dir = test::makeTempDir("leveler-turns"); }
    static void TearDownTestSuite() { fs::remove_all(dir); }
};
fs::path LevelerTurnsTest::dir;

// Six alternating turns: a host at -20 dB RMS and a guest on a phone line at -32 dB RMS, 3 s of
// -68 dB room tone between them. Each turn gets its own gain from its first syllable.
TEST_F(LevelerTurnsTest, EachTurnGetsItsGainFromItsFirstSyllable) {
    const std::size_t gap = static_cast<std::size_t>(3 * kRate);
    std::vector<float> mix(gap / 3);
    std::vector<Turn> turns;
    for (int k = 0; k < 6; ++k) {
        const bool guest = k % 2 == 1;
        std::vector<float> line = spoken(dir, guest ? "en-gb-scotland" : "en-us", kLines[k], guest, "turn" + std::to_string(k));
        ASSERT_GE(line.size(), static_cast<std::size_t>(6 * kRate));
        ASSERT_LE(line.size(), static_cast<std::size_t>(8 * kRate));
        scaleToRMS(line, guest ? -32.0 : -20.0);
        turns.push_back({mix.size(), mix.size() + line.size(), guest});
        mix.insert(mix.end(), line.begin(), line.end());
        mix.resize(mix.size() + (k == 5 ? gap / 3 : gap), 0.0f);
    }
    const std::vector<float> tone = test::roomTone(mix.size(), -68.0);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += tone[i];
    const fs::path source = dir / "turns.wav", master = dir / "turns-master.wav";
    write(source, mix);

    const auto r = LoudnessNormalizer::process(source, master, kApple, test::podcastCleanup());
    const std::vector<float> in = test::readAll(source, kRate, 1), out = test::readAll(master, kRate, 1);
    ASSERT_EQ(out.size(), in.size());
    const Windows w = windows(in, out);

    // Each turn's first loud window and its steady gain: the median over its voiced windows
    // from 2 s in.
    std::vector<std::size_t> onsets, ends;
    std::vector<double> steadyDB;
    for (const Turn& t : turns) {
        const double turnDB = t.guest ? -32.0 : -20.0;
        std::size_t onset = (t.begin + kWindow - 1) / kWindow;
        const std::size_t last = t.end / kWindow;
        while (onset < last && w.inDB[onset] < turnDB - 12) ++onset;
        ASSERT_LT(onset + 30, last);
        std::vector<double> steady;
        for (std::size_t i = onset + 20; i < last; ++i)
            if (w.inDB[i] >= turnDB - 6) steady.push_back(w.outDB[i] - w.inDB[i]);
        onsets.push_back(onset);
        ends.push_back(last);
        steadyDB.push_back(median(steady));
    }
    // Limiting shows as peaks gaining less than the window's RMS.
    auto limiting = [&](std::size_t i) { return (w.outDB[i] - w.inDB[i]) - (w.outPeakDB[i] - w.inPeakDB[i]); };
    double worstMidLimiting = 0;
    for (std::size_t k = 0; k < turns.size(); ++k)
        for (std::size_t i = onsets[k] + 20; i < ends[k]; ++i)
            if (w.inDB[i] >= (turns[k].guest ? -32.0 : -20.0) - 6) worstMidLimiting = std::max(worstMidLimiting, limiting(i));

    for (std::size_t k = 0; k < turns.size(); ++k) {
        SCOPED_TRACE("turn " + std::to_string(k + 1) + (turns[k].guest ? " (guest)" : " (host)"));
        const double startDB = energyGainDB(in, out, onsets[k] * kWindow, (onsets[k] + 3) * kWindow);
        EXPECT_NEAR(startDB, steadyDB[k], 3.0) << "gain of the first 0.3 s against the turn's steady gain";
        double atStart = 0;
        for (std::size_t i = onsets[k]; i < onsets[k] + 5; ++i) atStart = std::max(atStart, limiting(i));
        EXPECT_LE(atStart, worstMidLimiting + 1.0) << "limiting in the first 0.5 s against mid-turn";
        // The room tone of the pause after the turn, away from the words on either side, gains
        // no more than the quieter of the two turns (whose steady gain is read after the limiter,
        // which takes up to a decibel or so off a loud turn).
        if (k + 1 < turns.size()) {
            const double lower = std::min(steadyDB[k], steadyDB[k + 1]);
            for (std::size_t i = ends[k] + 8; i + 8 < onsets[k + 1]; ++i)
                EXPECT_LE(w.outDB[i] - w.inDB[i], lower + 2.0) << "room tone " << (i - ends[k]) * 0.1 << " s after the turn";
        }
    }
    EXPECT_NEAR(test::integratedLUFS(out.data(), out.size(), kRate), kApple.integratedLUFS, 0.5);
    EXPECT_FALSE(missedTargetNote(r, kApple));
}

// A steady chord 5.5 dB under a voice (three lines with 3 s of room tone between them), alone for
// 10 s before and after it: the bed keeps its place under the voice. The target needs no
// limiting, so what moves the bed is the leveller.
TEST_F(LevelerTurnsTest, AMusicBedStaysUnderTheVoice) {
    const std::size_t alone = static_cast<std::size_t>(10 * kRate), pause = static_cast<std::size_t>(3 * kRate);
    std::vector<float> voice;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // in the voice
    for (int k : {0, 2, 4}) {
        if (!voice.empty()) voice.resize(voice.size() + pause, 0.0f);
        std::vector<float> line = spoken(dir, "en-us", kLines[k], false, "host" + std::to_string(k));
        scaleToRMS(line, -20.0);
        lines.emplace_back(voice.size(), voice.size() + line.size());
        voice.insert(voice.end(), line.begin(), line.end());
    }
    struct Case {
        const char* name;
        bool underTheEnds;  // the bed plays on under the first and the last line
    };
    for (const Case c : {Case{"bed alone before and after", false}, Case{"bed under the first and last lines", true}}) {
        SCOPED_TRACE(c.name);
        const std::size_t n = 2 * alone + voice.size();
        std::vector<float> bed(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const bool playing = i < alone + (c.underTheEnds ? lines.front().second : 0) ||
                                 i >= alone + (c.underTheEnds ? lines.back().first : voice.size());
            const double t = static_cast<double>(i) / kRate;
            if (playing)
                bed[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277 * t) +
                                            std::sin(2 * std::numbers::pi * 330 * t));
        }
        const float g = static_cast<float>(std::pow(10.0, (-25.5 - rmsDB(bed.data(), alone)) / 20.0));
        const std::vector<float> tone = test::roomTone(n, -68.0);
        std::vector<float> mix(n);
        for (std::size_t i = 0; i < n; ++i)
            mix[i] = bed[i] * g + tone[i] + (i >= alone && i < alone + voice.size() ? voice[i - alone] : 0.0f);
        const std::string name = std::string("bed-") + (c.underTheEnds ? "ends" : "alone");
        const fs::path source = dir / (name + ".wav"), master = dir / (name + "-master.wav");
        write(source, mix);
        LoudnessNormalizer::process(source, master, test::kEBU, test::podcastCleanup());
        const std::vector<float> out = test::readAll(master, kRate, 1);
        ASSERT_EQ(out.size(), mix.size());

        // Levels of the bed alone (its middle 8 s) and of the middle line against each other.
        const std::size_t margin = static_cast<std::size_t>(kRate);
        auto level = [&](const std::vector<float>& x, std::size_t from, std::size_t to) {
            return rmsDB(x.data() + from, to - from);
        };
        const std::size_t v0 = alone + lines[1].first, v1 = alone + lines[1].second;
        const struct {
            const char* name;
            std::size_t from, to;
        } beds[] = {{"intro", margin, alone - margin}, {"outro", n - alone + margin, n - margin}};
        for (const auto& b : beds) {
            SCOPED_TRACE(b.name);
            const double inBed = level(mix, b.from, b.to) - level(mix, v0, v1);
            const double outBed = level(out, b.from, b.to) - level(out, v0, v1);
            EXPECT_NEAR(outBed, inBed, 2.0) << "bed against the voice: source " << inBed << " dB, master " << outBed << " dB";
        }
    }
}
