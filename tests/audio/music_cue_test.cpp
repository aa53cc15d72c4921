// The music cue's decoder: each stretch is decided by all of its evidence at once.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/MusicCue.h"

using namespace lw;

namespace {

constexpr double kBlock = 0.1;

// Blocks from a layout: each part's length in seconds, its log-odds, and whether it is loud.
struct Part {
    double seconds;
    float logOdds;
    bool loud = true;
};

struct Layout {
    std::vector<float> evidence;
    std::vector<bool> loud;
    std::vector<std::size_t> starts;
};

Layout layout(const std::vector<Part>& parts) {
    Layout l;
    for (const Part& p : parts) {
        l.starts.push_back(l.evidence.size());
        const auto n = static_cast<std::size_t>(std::lround(p.seconds / kBlock));
        l.evidence.insert(l.evidence.end(), n, p.logOdds);
        l.loud.insert(l.loud.end(), n, p.loud);
    }
    l.starts.push_back(l.evidence.size());
    return l;
}

// The share of a part's blocks decided as music.
double musicShare(const std::vector<bool>& music, const Layout& l, std::size_t part) {
    std::size_t m = 0;
    for (std::size_t i = l.starts[part]; i < l.starts[part + 1]; ++i) m += music[i];
    return static_cast<double>(m) / static_cast<double>(l.starts[part + 1] - l.starts[part]);
}

}  // namespace

TEST(MusicCueDecoder, DecidesEachStretchAsAWhole) {
    const float speech = -3, music = 3, unsure = 0.2f;
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<double> want;  // each part's share of music
    };
    const Case cases[] = {
        {"a 3 s jingle between two turns, crossfaded", {{10, speech}, {3, music}, {10, speech}}, {0, 1, 0}},
        {"a 5 s jingle whose middle the model doubts", {{10, speech}, {1.5, music}, {2, -1}, {1.5, music}, {10, speech}},
         {0, 1, 1, 1, 0}},
        {"a 1 s turn of speech between two pieces", {{8, music}, {1, speech}, {8, music}}, {1, 0, 1}},
        {"an intro and an outro at the ends", {{8, music}, {20, speech}, {8, music}}, {1, 0, 1}},
        {"speech with a short stretch the model takes for music", {{10, speech}, {0.8, music}, {10, speech}}, {0, 0, 0}},
        {"a stretch the model is unsure of stays speech", {{10, speech}, {6, unsure}, {10, speech}}, {0, 0, 0}},
        {"blocks no window can tell count for speech", {{10, speech}, {4, nan}, {10, speech}}, {0, 0, 0}},
        {"a pause carries no evidence either way", {{6, music}, {1, speech, false}, {6, music}}, {1, 1, 1}},
        {"silence alone is speech", {{5, 0, false}}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout l = layout(c.parts);
        const std::vector<bool> m = MusicCue::decode(l.evidence, l.loud, kBlock);
        ASSERT_EQ(m.size(), l.evidence.size());
        for (std::size_t p = 0; p < c.want.size(); ++p) EXPECT_EQ(musicShare(m, l, p), c.want[p]) << "part " << p;
    }
}

// Each stretch of music lasts at least the decoder's minimum, and so does each of speech between
// two of music, however the evidence wavers from block to block.
TEST(MusicCueDecoder, KeepsItsMinimumDurations) {
    // Stretches of 0.5 to 4 s, for music and against it, with noise on every block.
    std::vector<float> evidence;
    for (std::size_t i = 0, k = 0; i < 1200; ++k) {
        const std::size_t length = 5 + (k * 7919) % 36;
        for (std::size_t j = 0; j < length; ++j, ++i)
            evidence.push_back(static_cast<float>((k % 2 ? 3.5 : -3.0) + 2 * std::sin(static_cast<double>(i * i % 97))));
    }
    const std::vector<bool> loud(evidence.size(), true);
    const std::vector<bool> m = MusicCue::decode(evidence, loud, kBlock);
    std::size_t runs = 0;
    for (std::size_t i = 0, j; i < m.size(); i = j) {
        for (j = i; j < m.size() && m[j] == m[i]; ++j) {}
        ++runs;
        if (i > 0 && j < m.size()) {
            EXPECT_GE(static_cast<double>(j - i) * kBlock + 1e-9, m[i] ? MusicCue::minMusicSeconds : MusicCue::minSpeechSeconds)
                << (m[i] ? "music" : "speech") << " from block " << i;
        }
    }
    EXPECT_GT(runs, 10u) << "the evidence switches often enough to test the minimums";
}
