#pragma once
// The slow leveller's gain curve, planned over the whole recording from its block levels.
#include <vector>

#include "audio/CleanupChain.h"
#include "audio/MusicCue.h"

namespace lw {

// Slow leveller, planned over the whole recording: per-block gains in dB that bring the speech
// level toward the recording's median speech level within +-rangeDB. Only speech counts
// (SpeechActivity::withoutSteadySound, less the blocks of `music`), so a music bed, an intro or a
// jingle is not lifted as a quiet talker: it takes the gain of the speech beside it
// (musicHoldSeconds of it, as a listener hears the music against the turn).
//
// Speech is split into phrases at pauses of pauseSeconds or more, and the phrases into turns
// where the level changes by turnChangeDB or more from one phrase to the next (a new speaker,
// another microphone). Each block of speech is levelled by the speech of its own turn within
// windowSeconds around it, so a turn has its own gain from its first syllable; inside a
// phrase the gain moves at most slewDBPerSecond and is smoothed.
//
// In a pause the gain holds for hangSeconds after the words (their tails), moves in rampSeconds
// to the lower of the two gains around the pause, and moves in rampSeconds to the next phrase's
// gain, reached leadSeconds before its first loud block; room tone is never lifted above the
// quieter side. Before the first and after the last phrase the gain is theirs.
struct LevelerCurve {
    std::vector<float> gainDB;  // one per block
    double lowDB = 0, highDB = 0;

    static constexpr double rangeDB = 10.0;
    static constexpr double windowSeconds = 5.0;
    static constexpr double slewDBPerSecond = 4.0;
    static constexpr double pauseSeconds = 0.3;
    static constexpr double turnChangeDB = 4.0;
    static constexpr double turnLookSeconds = 3.0;  // compared on each side of a pause for a turn change
    static constexpr double hangSeconds = 0.2;
    static constexpr double rampSeconds = 0.3;
    static constexpr double leadSeconds = 0.2;
    // A phrase shorter than this with music beside it (across a pause, or across other such
    // phrases) is a remnant of the music, not speech. It is the cue's shortest stretch of speech:
    // a longer phrase the cue decided is speech, and is levelled as speech even between two
    // stretches it took for music, so the rest of a guest's turn is not held down with them.
    static constexpr double remnantSeconds = MusicCue::minSpeechSeconds;
    // Music takes the mean gain of the speech this near it on either side, up to the next music.
    static constexpr double musicHoldSeconds = 15.0;
    static LevelerCurve plan(const std::vector<float>& levelsDB, const SpeechActivity& activity, double blockSeconds,
                             const std::vector<bool>& music = {});
};

}  // namespace lw
