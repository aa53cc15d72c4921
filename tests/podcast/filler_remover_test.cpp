#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "audio/PCMStream.h"
#include "audio/podcast/FillerRemover.h"

using namespace lw;
using FillerRemover::SpeechFrame;

TEST(FillerRemover, NormalisedWordsAndFillerPattern) {
    EXPECT_EQ(FillerRemover::normalised("\u201cUm,\u201d"), "um");
    EXPECT_EQ(FillerRemover::normalised("It\u2019s"), "it's");
    EXPECT_EQ(FillerRemover::normalised("  ...  "), "");
    EXPECT_EQ(FillerRemover::normalised("\u00c9T\u00c9."), "\u00e9t\u00e9");

    for (const char* w : {"um", "umm", "uhm", "uuhhmm", "uh", "uhh", "ah", "aah", "er", "err", "erm", "hmm", "hm",
                          "mm", "mmm"})
        EXPECT_TRUE(FillerRemover::isFiller(w)) << w;
    for (const char* w : {"m", "u", "a", "h", "e", "ahm", "emm", "hum", "mum", "umh", "hmmh", "", "umbrella", "her"})
        EXPECT_FALSE(FillerRemover::isFiller(w)) << w;
}

TEST(FillerRemover, FillerAtStartIsCutIntoTheNextWord) {
    const auto p = FillerRemover::plan(
        {{"Um,", 0.0, 0.3}, {"so", 0.5, 0.7}, {"we", 0.8, 0.9}, {"start.", 1.0, 1.4}}, true, {});
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_DOUBLE_EQ(p.cuts[0].lowerBound, 0.0);
    EXPECT_DOUBLE_EQ(p.cuts[0].upperBound, 0.5);
    EXPECT_EQ(p.removed, (std::map<std::string, int>{{"um", 1}}));
    EXPECT_EQ(p.count(), 1);
    EXPECT_DOUBLE_EQ(p.secondsRemoved(), 0.5);
    ASSERT_EQ(p.words.size(), 3u);
    EXPECT_EQ(p.words[0].text, "So");
    EXPECT_NEAR(p.words[0].start, 0.0, 1e-12);
    EXPECT_NEAR(p.words[0].end, 0.2, 1e-12);
    EXPECT_NEAR(p.words[2].end, 0.9, 1e-12);
}

TEST(FillerRemover, StutterRepeats) {
    struct Case {
        std::vector<CaptionWord> words;
        int removed;
    };
    const std::vector<Case> cases{
        {{{"the", 0, 0.2}, {"the", 0.3, 0.5}, {"end", 0.6, 0.9}}, 1},
        {{{"the.", 0, 0.2}, {"the", 0.3, 0.5}, {"end", 0.6, 0.9}}, 0},   // sentence end
        {{{"the,", 0, 0.2}, {"the", 0.3, 0.5}, {"end", 0.6, 0.9}}, 0},   // comma
        {{{"the", 0, 0.2}, {"the", 0.8, 1.0}, {"end", 1.1, 1.3}}, 0},    // 0.6 s between
        {{{"cat", 0, 0.2}, {"cat", 0.3, 0.5}, {"end", 0.6, 0.9}}, 0},    // not a stutter word
        {{{"I", 0, 0.2}, {"i", 0.3, 0.5}, {"I", 0.6, 0.7}, {"went", 0.8, 1.0}}, 2},  // three: first two go
        {{{"It\u2019s", 0, 0.2}, {"it's", 0.3, 0.5}, {"fine", 0.6, 0.9}}, 1},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto p = FillerRemover::plan(cases[k].words, true, {});
        EXPECT_EQ(p.count(), cases[k].removed) << "case " << k;
        EXPECT_EQ(p.words.size(), cases[k].words.size() - cases[k].removed) << "case " << k;
        if (cases[k].removed) EXPECT_EQ(p.removed.at("repeated words"), cases[k].removed);
        EXPECT_EQ(FillerRemover::plan(cases[k].words, false, {}).count(), 0);
    }
}

TEST(FillerRemover, SentenceEndsAreMended) {
    auto p = FillerRemover::plan({{"It", 0, 0.2}, {"works.", 0.3, 0.6}, {"Uh.", 1.5, 1.8}}, true, {});
    ASSERT_EQ(p.words.size(), 2u);
    EXPECT_EQ(p.words[1].text, "works.");
    p = FillerRemover::plan({{"It", 0, 0.2}, {"works,", 0.3, 0.6}, {"uh.", 1.5, 1.8}, {"next", 2.5, 2.8}}, true, {});
    ASSERT_EQ(p.words.size(), 3u);
    EXPECT_EQ(p.words[1].text, "works.");
    EXPECT_EQ(p.words[2].text, "Next");
    EXPECT_EQ(p.removed, (std::map<std::string, int>{{"uh", 1}}));
    // After a sentence end the word following a filler is capitalised.
    p = FillerRemover::plan({{"Done.", 0, 0.2}, {"erm", 1.0, 1.2}, {"okay", 2.0, 2.2}}, true, {});
    EXPECT_EQ(p.words[1].text, "Okay");
    EXPECT_EQ(p.removed, (std::map<std::string, int>{{"erm", 1}}));
}

TEST(FillerRemover, CategoriesAndMerging) {
    const auto p = FillerRemover::plan({{"ah", 0.0, 0.2}, {"hmm", 1.0, 1.2}, {"mmm", 2.0, 2.2}, {"erm", 3.0, 3.2},
                                        {"word", 4.0, 4.2}},
                                       true, {});
    EXPECT_EQ(p.removed, (std::map<std::string, int>{{"uh", 1}, {"hmm", 1}, {"mmm", 1}, {"erm", 1}}));

    // Filler cuts 0.01 s apart merge; 0.03 s apart they stay two (each ends at its own end because
    // the next word starts 0.35 s or more later... here they are fillers themselves).
    auto near = FillerRemover::plan({{"um", 0.0, 0.5}, {"word", 1.0, 1.2}}, true, {{0.51, 0.7}});
    ASSERT_EQ(near.cuts.size(), 1u);
    EXPECT_DOUBLE_EQ(near.cuts[0].upperBound, 0.7);
    EXPECT_EQ(near.removed.at("unspoken um/uh"), 1);
    auto apart = FillerRemover::plan({{"um", 0.0, 0.5}, {"word", 1.0, 1.2}}, true, {{0.53, 0.7}});
    EXPECT_EQ(apart.cuts.size(), 2u);
    EXPECT_NEAR(apart.secondsRemoved(), 0.5 + 0.17, 1e-12);
    // Hidden ranges given out of order come back sorted and merged.
    auto unordered = FillerRemover::plan({{"a", 0, 0.1}, {"b", 5, 6}}, true, {{3.0, 3.5}, {1.0, 1.5}, {1.4, 2.0}});
    ASSERT_EQ(unordered.cuts.size(), 2u);
    EXPECT_DOUBLE_EQ(unordered.cuts[0].upperBound, 2.0);
    EXPECT_DOUBLE_EQ(unordered.words[1].start, 5 - 1.0 - 0.5);
}

TEST(FillerRemover, WordInsideACutShrinksToItsMovedStart) {
    const auto p = FillerRemover::plan({{"a", 0, 0.5}, {"b", 1.1, 1.3}, {"c", 2.0, 2.5}}, true, {{1.0, 1.5}});
    ASSERT_EQ(p.words.size(), 3u);
    EXPECT_DOUBLE_EQ(p.words[1].start, 1.0);
    EXPECT_DOUBLE_EQ(p.words[1].end, 1.02);
    EXPECT_DOUBLE_EQ(p.words[2].start, 1.5);
}

TEST(FillerRemover, BadWordListsStayValid) {
    // Zero-length, overlapping and empty words do not break planning.
    const std::vector<CaptionWord> words{{"", 0, 0}, {"um", 0.5, 0.5}, {"uh", 0.4, 0.9}, {"the", 1, 1.2},
                                         {"the", 1.1, 1.3}, {"x", 5, 4}};
    const auto p = FillerRemover::plan(words, true, {});
    for (std::size_t k = 1; k < p.cuts.size(); ++k) EXPECT_GT(p.cuts[k].lowerBound, p.cuts[k - 1].upperBound);
    for (const auto& w : p.words) EXPECT_GE(w.end, w.start + 0.02 - 1e-12);
    EXPECT_TRUE(FillerRemover::plan({}, true, {}).words.empty());
}

namespace {
std::vector<SpeechFrame> frames(std::size_t n, float level, float brightness = -10) {
    return std::vector<SpeechFrame>(n, SpeechFrame{level, brightness});
}
void fill(std::vector<SpeechFrame>& f, std::size_t a, std::size_t b, float level, float brightness) {
    for (std::size_t m = a; m < b; ++m) f[m] = {level, brightness};
}
}  // namespace

TEST(FillerRemover, HiddenFillerInsideADrawnOutWord) {
    // 4 s of room tone at -50 dB with loud speech elsewhere. The word "so" spans 1.0-2.0 s (far
    // longer than the 0.26 s expected): a lively voiced run 1.0-1.2 s, a gap, then a steady run
    // (the unwritten "uh") 1.3-1.7 s, then quiet.
    auto f = frames(200, -50);
    for (std::size_t m = 120; m < 200; ++m) f[m] = {m % 2 ? -10.0f : -16.0f, m % 3 ? -5.0f : -12.0f};
    for (std::size_t m = 50; m < 60; ++m) f[m] = {m % 2 ? -12.0f : -18.0f, m % 3 ? -4.0f : -11.0f};
    fill(f, 65, 85, -14, -20);
    const std::vector<CaptionWord> words{{"so", 1.0, 2.0}, {"then", 2.4, 2.8}};
    const auto cuts = FillerRemover::hiddenFillerCuts(words, f);
    ASSERT_EQ(cuts.size(), 1u);
    // Gap before: runs end at 60, candidate starts at 65: g1 = 62; after: ends at 85, the span's
    // end is frame 100: g2 = 92.
    EXPECT_NEAR(cuts[0].lowerBound, 62 * 0.02, 1e-9);
    EXPECT_NEAR(cuts[0].upperBound, 92 * 0.02, 1e-9);

    // An unsteady middle run, too few frames, only fillers, or no words give nothing.
    auto unsteady = f;
    for (std::size_t m = 65; m < 85; ++m) unsteady[m].brightnessDB = m % 2 ? -30.0f : -10.0f;
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts(words, unsteady).empty());
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts(words, frames(50, -20)).empty());
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts({{"um", 1.0, 2.0}, {"uh", 2.4, 2.8}}, f).empty());
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts({}, f).empty());
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts(words, frames(200, -80)).empty());
    // Words past the end of the frames or with bad times are skipped without harm.
    EXPECT_TRUE(FillerRemover::hiddenFillerCuts({{"late", 100, 102}, {"back", 3, 1}, {"nan", std::nan(""), 1}}, f).empty());
}

namespace {
using FillerRemover::Sound;

// A vowel at 16 kHz: harmonics of `f0` shaped by two formants.
std::vector<float> vowel(double seconds, double f0, double f1, double f2) {
    const auto n = static_cast<std::size_t>(seconds * Sound::rate);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / Sound::rate;
        double v = 0;
        for (double h = f0; h < 4000; h += f0) {
            const double gain = std::exp(-std::pow((h - f1) / 150, 2)) + 0.5 * std::exp(-std::pow((h - f2) / 200, 2)) + 0.02;
            v += gain * std::sin(2 * M_PI * h * t);
        }
        out[i] = static_cast<float>(0.05 * v);
    }
    return out;
}

// Running speech: a different vowel every 50 ms.
std::vector<float> speech(double seconds, int variant) {
    const double formants[][2] = {{300, 2300}, {700, 1200}, {500, 1900}, {400, 800}, {800, 1500}, {350, 1700}};
    std::vector<float> out;
    for (int k = 0; out.size() < static_cast<std::size_t>(seconds * Sound::rate); ++k) {
        const auto& f = formants[static_cast<std::size_t>(k * (variant + 1) + variant) % 6];
        const auto piece = vowel(0.05, 110 + 10 * (k % 3), f[0], f[1]);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.resize(static_cast<std::size_t>(seconds * Sound::rate));
    return out;
}

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

TEST(FillerRemover, HeldVoicedSoundsAreTheOnlyFillers) {
    const Sound sound = Sound::of(vowel(0.4, 120, 600, 1100) + speech(0.4, 0) + std::vector<float>(6400, 0.0f) +
                                  vowel(0.1, 120, 600, 1100));
    struct Case {
        const char* name;
        TimeRange range;
        bool filler;
    };
    const Case cases[] = {
        {"held vowel", {0.0, 0.4}, true},
        {"running speech", {0.4, 0.8}, false},
        {"silence", {0.8, 1.2}, false},
        {"a short vowel", {1.2, 1.3}, false},
        {"outside the sound", {5.0, 6.0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(FillerRemover::soundsLikeFiller(sound, c.range), c.filler) << c.name;
    const Sound noise = Sound::of([] {
        std::vector<float> hiss(6400);
        unsigned seed = 1;
        for (auto& s : hiss) s = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 16 & 0x7fff) / 32768.0f - 0.5f;
        return hiss;
    }());
    EXPECT_FALSE(FillerRemover::soundsLikeFiller(noise, {0.0, 0.4}));
}

TEST(FillerRemover, RepeatsMustSoundAlike) {
    const auto word = speech(0.25, 1), other = speech(0.25, 2);
    const Sound sound = Sound::of(word + vowel(0.05, 120, 600, 1100) + word + other);
    EXPECT_LT(FillerRemover::soundDistance(sound, {0.0, 0.25}, {0.3, 0.55}), 1.0);
    EXPECT_TRUE(FillerRemover::soundsAlike(sound, {0.0, 0.25}, {0.3, 0.55}));
    EXPECT_FALSE(FillerRemover::soundsAlike(sound, {0.3, 0.55}, {0.55, 0.8}));
    EXPECT_FALSE(FillerRemover::soundsAlike(sound, {0.0, 0.25}, {0.3, 0.31}));  // too short to tell
    EXPECT_FALSE(FillerRemover::soundsAlike(sound, {0.0, 0.1}, {0.3, 0.55}));   // lengths too far apart
}

namespace {
const std::filesystem::path kHeWas = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// "he he was not an ill disposed young man": the clip's first 0.33 s, then the clip from 0.19 s
// (its "he" said again). The recogniser hears "he" at 0.21-0.33 s and "he" at 0.37-0.48 s.
std::vector<float> heHeWas() {
    std::vector<float> clip;
    PCMStream::read(kHeWas, Sound::rate, 1, std::nullopt,
                    [&](std::span<const float> s, std::size_t) { clip.insert(clip.end(), s.begin(), s.end()); });
    std::vector<float> samples(clip.begin(), clip.begin() + 5280);
    samples.insert(samples.end(), clip.begin() + 3040, clip.end());
    return samples;
}
}  // namespace

// A word said twice sounds alike wherever the recogniser puts the edges of either saying, give or
// take a frame: over the click where the sayings join, and with the second running into the next
// word. Different words stay apart however their edges move.
TEST(FillerRemover, ADoubledWordSoundsAlikeWhereverItsEdgesFall) {
    if (!std::filesystem::exists(kHeWas)) GTEST_SKIP() << "no LibriVox test clip";
    const Sound sound = Sound::of(heHeWas());
    struct Case {
        const char* name;
        TimeRange first, second;
        bool alike;
    };
    const Case cases[] = {
        {"he he", {0.21, 0.33}, {0.37, 0.48}, true},
        {"he was", {0.37, 0.48}, {0.48, 0.69}, false},
        {"he (first) was", {0.21, 0.33}, {0.48, 0.69}, false},
    };
    const double shifts[] = {-0.01, 0.0, 0.01};
    for (const auto& c : cases)
        for (const double a : shifts)
            for (const double b : shifts)
                for (const double x : shifts)
                    for (const double y : shifts) {
                        const TimeRange first{c.first.lowerBound + a, c.first.upperBound + b};
                        const TimeRange second{c.second.lowerBound + x, c.second.upperBound + y};
                        EXPECT_EQ(FillerRemover::soundsAlike(sound, first, second), c.alike)
                            << c.name << " moved by " << a << " " << b << " " << x << " " << y << ": distance "
                            << FillerRemover::soundDistance(sound, first, second);
                    }
}

// A repeat's cut takes one saying, from where the first begins to where the second begins, also
// when the recogniser starts either word late (after its "h"): the kept word loses nothing.
TEST(FillerRemover, ARepeatCutTakesOneSayingAndNothingOfTheKeptWord) {
    if (!std::filesystem::exists(kHeWas)) GTEST_SKIP() << "no LibriVox test clip";
    const Sound sound = Sound::of(heHeWas());
    // The sayings begin at 0.19 s and 0.33 s.
    for (const double firstLate : {0.0, 0.01, 0.02})
        for (const double secondLate : {0.0, 0.02, 0.04, 0.05}) {
            SCOPED_TRACE(testing::Message() << "first word " << firstLate << " s late, second " << secondLate);
            const std::vector<CaptionWord> words{{"He", 0.19 + firstLate, 0.33, 0.9},
                                                 {"he", 0.33 + secondLate, 0.48, 0.9},
                                                 {"was", 0.48, 0.69, 0.9},
                                                 {"not", 0.69, 1.2, 0.9}};
            const auto p = FillerRemover::plan(words, true, {}, &sound);
            EXPECT_EQ(p.removed, (std::map<std::string, int>{{"repeated words", 1}}));
            ASSERT_EQ(p.cuts.size(), 1u);
            EXPECT_NEAR(p.cuts[0].lowerBound, 0.19, 1e-9);
            EXPECT_NEAR(p.cuts[0].upperBound, 0.33, 1e-9);
            ASSERT_EQ(p.words.size(), 3u);
            EXPECT_NEAR(p.words[0].start, 0.19 + secondLate, 1e-9);  // the kept "he", moved
        }
}

// Cuts need the recogniser to be sure of a filler and the audio to agree; otherwise the words stay.
TEST(FillerRemover, CutsNeedTheAudioToAgree) {
    const auto word = speech(0.25, 1), other = speech(0.25, 2), gap = std::vector<float>(1600, 0.0f);
    // 0.0 "so", 0.35 held "uh" (0.4 s), 0.85 "the", 1.2 "the" (same sound), 1.55 "the" (other sound), 1.9 "end".
    const Sound sound = Sound::of(word + gap + vowel(0.4, 120, 600, 1100) + gap + word + gap + word + gap + other +
                                  gap + other);
    const auto at = [](const char* text, double start, double length, double confidence = 1) {
        return CaptionWord{text, start, start + length, confidence};
    };
    struct Case {
        const char* name;
        std::vector<CaptionWord> words;
        std::vector<TimeRange> hidden;
        std::map<std::string, int> removed;
    };
    const std::vector<Case> cases{
        {"sure filler over a held vowel", {at("so", 0, 0.25), at("uh", 0.35, 0.4, 0.9), at("end", 1.9, 0.25)}, {}, {{"uh", 1}}},
        {"unsure filler", {at("so", 0, 0.25), at("uh", 0.35, 0.4, 0.3), at("end", 1.9, 0.25)}, {}, {}},
        {"sure filler over speech", {at("uh", 0, 0.25, 0.95), at("end", 1.9, 0.25)}, {}, {}},
        {"repeat that sounds alike", {at("the", 0.85, 0.25), at("the", 1.2, 0.25), at("end", 1.9, 0.25)}, {}, {{"repeated words", 1}}},
        {"repeat that does not", {at("the", 1.2, 0.25), at("the", 1.55, 0.25), at("end", 1.9, 0.25)}, {}, {}},
        {"hidden filler over a held vowel", {at("so", 0, 0.8), at("end", 1.9, 0.25)}, {{0.3, 0.8}}, {{"unspoken um/uh", 1}}},
        {"hidden filler over speech", {at("so", 0.85, 1.0), at("end", 1.9, 0.25)}, {{1.2, 1.8}}, {}},
    };
    for (const auto& c : cases) {
        const auto p = FillerRemover::plan(c.words, true, c.hidden, &sound);
        EXPECT_EQ(p.removed, c.removed) << c.name;
        EXPECT_EQ(p.cuts.empty(), c.removed.empty()) << c.name;
        if (c.removed.empty()) {
            EXPECT_EQ(p.words, c.words) << c.name;
        }
    }
    // The same input gives the same plan.
    EXPECT_EQ(FillerRemover::plan(cases[0].words, true, {}, &sound), FillerRemover::plan(cases[0].words, true, {}, &sound));
}
