#pragma once
// Which blocks of a recording hold music rather than speech (an intro, a jingle, an outro), so the
// leveller does not lift them as a quiet talker.
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "audio/CleanupChain.h"

namespace lw {

// The cue works in two steps: a fitted model gives each block a log-odds of music from features of
// the 20 ms frames around it, and one decoder turns those into the decision for whole stretches.
//
// Features of each block's window (windowSeconds around it):
//  - the envelope score: the mean jump of the frame level (dB), 0.3 of its spread (dB) and 3 times
//    the share of its swing at the syllable rate (2.5 to 7 Hz); syllables make speech jump often
//    and far, while music holds its level closer and moves at its own pace, though a compressor
//    and a limiter flatten a voice's level too; and how far that score lies under
//    flatEnvelopeBelow, where even a hard-compressed voice seldom goes;
//  - the spread of the frames' log frequency (octaves) and the share of its swing at the syllable
//    rate: speech alternates vowels with hisses and stops a few times a second, in a pattern a
//    compressor or a limiter does not flatten; a pad holds its spectrum;
// and of its rhythmSeconds window the strongest repetition of the frame-to-frame changes of level
// and log frequency at a lag of beatMinSeconds to beatMaxSeconds, over the frames that sound: a beat
// repeats, syllables do not; and the mean tone steadiness (ToneSteadiness) of the window's frames
// that sound, as far as it lies over steadyAbove: held notes keep their harmonics in place, a
// voice's glide and its hisses seldom do, however it was compressed or sent. Under steadyAbove it
// says nothing, since drums, distorted guitars and noisy pads are as unsteady as a voice;
// and from the spectral shapes (ToneSteadiness) of the window's frames that sound: how far the
// bands' levels, less each frame's mean, spread (dB) and how far they move from one measured frame
// to the next; how alike the bands' levels move (a beat or a swell moves them all, a voice's
// vowels and hisses move them apart); and the spread of the spectrum's log flatness, which a voice
// throws between harmonics and hiss. A compressor or a limiter moves every band alike, so none of
// these hears it;
// and from the pitch of the window's frames that sound (ToneSteadiness::pitchHz): the share of them
// voiced, and how fast the pitch glides between voiced frames next to each other (semitones a
// second; a step of glideStepSemitones or more is a new note or a new voice, not a glide): a voice's
// pitch seldom holds, however it was compressed, coded or reverberated, while a melody's notes
// hold and step; and how closely the voiced frames' pitches keep to one grid of semitones, whatever
// its tuning: a melody's notes lie on a scale, one held note or many, while a voice's pitch falls
// anywhere between; and, as a chord has no one pitch, how closely the peaks of the frames'
// spectra keep to one such grid (ToneSteadiness: peaks over a floor that a hum soon reaches).
// Three more inputs let a measure count apart at its low end: how far the spectral spread, the
// flatness spread and the comodulation lie under stillSpreadBelow, stillFlatnessBelow and
// lowComodulationBelow. A pad or a drone holds its spectrum where a voice, however compressed,
// moves it, while drums move it more than a voice does, so one weight on the spread could not tell
// both kinds of music from speech; the fit weighs each low end apart from its measure as a whole
// (the spread's for music, the flatness spread's and the comodulation's for speech).
//
// The decoder is a two-state Viterbi pass (speech, music) over the blocks loud enough for speech
// (heard): each such block adds its log-odds, less speechPrior, to the music path, each switch
// costs switchCost, and a stretch of music lasts at least minMusicSeconds, one of speech at least
// minSpeechSeconds. So each stretch is decided by all of its evidence at once, a crossfade between
// music and a voice is one switch, and a stretch the model is unsure of stays speech. Quiet blocks
// (pauses, room tone) carry no evidence either way; a block too short or silent to score counts for
// speech.
struct MusicCue {
    static constexpr double windowSeconds = 2.0;
    static constexpr double rhythmSeconds = 6.0;
    static constexpr double beatMinSeconds = 0.24;
    static constexpr double beatMaxSeconds = 2.0;
    static constexpr std::size_t rhythmStepBlocks = 5;  // the rhythm window moves this far at a time
    static constexpr double rhythmReachSeconds = 2.0;  // a block takes the strongest rhythm of windows this near
    static constexpr double flatEnvelopeBelow = 4.0;
    static constexpr double floorBelowPeakDB = 50.0;  // quieter frames count as this far under the loudest
    static constexpr double steadyAbove = 0.25;  // about the steadiest quarter of voices' windows
    static constexpr double stillSpreadBelow = 0.3;        // octaves: 0.4 % of voices' windows, 14 % of music's
    static constexpr double stillFlatnessBelow = 0.8;      // 19 % of voices' windows, 58 % of music's
    static constexpr double lowComodulationBelow = 0.2;    // about the lowest quarter of either
    static constexpr double glideStepSemitones = 1.5;
    static constexpr std::size_t tuningFramesAtLeast = 10;

    struct Features {
        float envelope = std::numeric_limits<float>::quiet_NaN();  // NaN where the window is too short or silent
        float spectralSpread = 0, spectralSyllables = 0;
        float rhythm = 0;
        float steadiness = 0;
        float shapeSpread = 0, shapeFlux = 0, comodulation = 0, flatnessSpread = 0;
        float voiced = 0, glide = 0;  // glide: ln(1 + semitones a second)
        float tuning = 0;  // 0 (anywhere between semitones) .. 1 (every voiced frame on one grid)
        float peakTuning = 0;  // the same of the spectra's peaks

        static constexpr std::size_t count = 17;
        bool scored() const { return envelope == envelope; }
        // The model's inputs: envelope, its flatness under flatEnvelopeBelow, spectral spread,
        // spectral syllable share, rhythm, tone steadiness over steadyAbove, shape spread, shape
        // flux, comodulation, flatness spread, voiced share, glide, tuning, peak tuning, and how far
        // spectral spread, flatness spread and comodulation lie under stillSpreadBelow,
        // stillFlatnessBelow and lowComodulationBelow.
        std::array<double, count> inputs() const;
    };

    // Log-odds of music = bias + sum of weight * input.
    struct Weights {
        double bias = 0;
        std::array<double, Features::count> weight{};
        double logOdds(const Features& f) const;
    };
    // Fitted by logistic regression on the blocks over the speech threshold (SpeechActivity) of
    // bench/tools/music-cue-bench's corpus: 38 music sources (game scores, dance, rock, chip tunes,
    // pads and drones among them) and 11 speech sources in 7 languages, through compressors,
    // limiters and a phone codec, over room tone, a mains hum or a fan's rumble; 1000 shows and 200
    // interviews, seed 1 (the bench's --fit, "by blocks alone"). The bias was then moved to the
    // middle of the range (10.25 to 12.5, both in) in which the tests' real music stays music and
    // their compressed readers and guests, and speech over a hum or a rumble, stay speech. The
    // bench also scores weights refitted without each source.
    static constexpr Weights fitted{11.375, {-0.610, -1.213, 3.032, -1.983, 14.672, 10.844, -2.259, 0.166, -3.346, 3.231, -6.094,
                                             -1.455, 1.327, 24.582, 9.697, -0.585, -10.150}};

    // The decoder.
    static constexpr double speechPrior = 0.5;      // a block's log-odds must beat this to count for music
    static constexpr double evidenceCap = 4.0;      // no block counts for more than this either way
    static constexpr double unscoredCost = 1.0;     // a loud block no window can tell counts this much for speech
    static constexpr double switchCost = 12.0;      // in log-odds, for each change between speech and music
    static constexpr double minMusicSeconds = 2.0;
    static constexpr double minSpeechSeconds = 1.0;

    static std::vector<Features> features(const std::vector<float>& frameLevelsDB, const std::vector<float>& frameHz,
                                          const std::vector<float>& frameSteadiness, const std::vector<float>& frameShapes,
                                          const std::vector<float>& framePitch, double blockSeconds);
    // Each block's log-odds of music; NaN where no window can tell.
    static std::vector<float> evidence(const std::vector<Features>& features, const Weights& weights = fitted);
    // What a block adds to the music path of the decoder, from its log-odds and whether it is loud
    // enough for speech.
    static double blockGain(float evidence, bool loud);
    // The decision from the log-odds and the blocks loud enough for speech (`loud`).
    static std::vector<bool> decode(const std::vector<float>& evidence, const std::vector<bool>& loud, double blockSeconds);
    // The blocks loud enough for speech: those over the threshold of `activity`, and those within
    // heardBelowSpeechDB of its loud speech. Where the voice leaves little quiet (a hard compressor,
    // prompts close together), the quietest tenth of a show is its music, and the threshold falls
    // inside it; the music under it must still count. Any deeper, and a voice's pauses over a mains
    // hum or a fan's rumble, with the words beside them, count as music.
    static constexpr double heardBelowSpeechDB = 12.0;
    static std::vector<bool> heard(const std::vector<float>& blockLevelsDB, const SpeechActivity& activity);
    static std::vector<bool> music(const std::vector<float>& blockLevelsDB, const std::vector<float>& frameLevelsDB,
                                   const std::vector<float>& frameHz, const std::vector<float>& frameSteadiness,
                                   const std::vector<float>& frameShapes, const std::vector<float>& framePitch,
                                   const SpeechActivity& activity, double blockSeconds, const Weights& weights = fitted);
};

}  // namespace lw
