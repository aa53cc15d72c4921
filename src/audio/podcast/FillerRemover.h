#pragma once
// Which stretches of an episode to cut to remove spoken fillers, stutter repeats and fillers the
// recogniser did not write, and the word list of the shortened episode. Pure functions, apart from
// Sound::read.
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/LoudnessNormalizer.h"  // TimeRange, FillerRemover::SpeechFrame
#include "audio/podcast/Transcriber.h"

namespace lw::FillerRemover {

inline constexpr double frameSeconds = 0.02;

struct Plan {
    std::vector<TimeRange> cuts;            // ascending, non-overlapping
    std::vector<CaptionWord> words;         // kept words with moved times
    std::map<std::string, int> removed;     // category -> count

    double secondsRemoved() const;
    int count() const;
    bool operator==(const Plan&) const = default;
};

// The 25 short words that count as a stutter when doubled.
const std::set<std::string>& stutterWords();

// Lower-cased, punctuation and white space stripped at both ends, U+2019 made an apostrophe.
std::string normalised(const std::string& text);
// Whether a normalised word is a filler (um, uh, ah, er, erm, hmm, mm, ...).
bool isFiller(const std::string& normalisedWord);

// The sound of an episode every 10 ms (25 ms windows of the 16 kHz mono signal): the level and
// the mel cepstrum, against which the recogniser's fillers and repeats are checked before a cut.
class Sound {
public:
    static constexpr double rate = 16000;
    static constexpr double hopSeconds = 0.01;
    static constexpr std::size_t coefficients = 12;  // cepstral coefficients 1...12 (no level)

    struct Frame {
        float levelDB = -100;        // 10 log10 of the window's mean square
        float crossings = 0;         // zero crossings per sample
        float cepstrum[coefficients] = {};
    };

    Sound() = default;
    // From mono samples at `rate`.
    static Sound of(std::span<const float> samples);
    // Reads the file as 16 kHz mono. Throws what PCMStream::read throws.
    static Sound read(const std::filesystem::path& url);

    const std::vector<Frame>& frames() const { return frames_; }
    // Frames [first, last) of the time range, clamped to the sound.
    std::pair<std::size_t, std::size_t> span(const TimeRange& range) const;

private:
    std::vector<Frame> frames_;
};

// Mean distance per step between the cepstra of two stretches: the shorter one, give or take a
// frame at either end, aligned by dynamic time warping with the stretch of the longer one that
// matches it best; infinity when either is shorter than 3 frames. A word and a copy of it score
// under 1 wherever the edges of either fall, different words of one voice 2.5 and more; one
// speaker's two takes of a word can score 6.
double soundDistance(const Sound& sound, const TimeRange& a, const TimeRange& b);
// The stretch to cut to take out the first of two sayings of a word: from where the first saying
// begins to where the second begins. The recogniser often starts either word a few frames late,
// after its first sound: the cut then begins up to 0.05 s before `first` and ends before `second`,
// where the sound shows the sayings begin. It never ends after second.lowerBound.
TimeRange repeatCut(const Sound& sound, const TimeRange& first, const TimeRange& second);
// Whether two words sound alike enough that the first is a repeat of the second: lengths within a
// factor 2.5 and a distance of at most 2.
bool soundsAlike(const Sound& sound, const TimeRange& a, const TimeRange& b);
// Seconds of the longest held voiced sound in the range: frames within 12 dB of the range's
// loudest and over -55 dBFS, with few zero crossings and a cepstrum that barely moves from frame
// to frame.
double heldVoicedSeconds(const Sound& sound, const TimeRange& range);
// Whether the range sounds like a filler: a held voiced sound ("uh", "um", "mm") of 0.2 s or more;
// running speech holds no sound that long.
bool soundsLikeFiller(const Sound& sound, const TimeRange& range);

// A recognised filler is cut only when the recogniser gives it at least this posterior.
inline constexpr double fillerConfidence = 0.5;

// `sound`, when given, is the episode's: a filler is then cut only when it also sounds like one, a
// repeat only when the two words sound alike, a hidden filler only when it sounds like a filler.
// Without it the words alone decide (a filler still needs fillerConfidence).
Plan plan(const std::vector<CaptionWord>& words, bool removeRepeats, const std::vector<TimeRange>& hiddenFillers,
          const Sound* sound = nullptr);
std::vector<TimeRange> hiddenFillerCuts(const std::vector<CaptionWord>& words, const std::vector<SpeechFrame>& frames);

}  // namespace lw::FillerRemover
