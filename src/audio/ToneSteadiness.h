#pragma once
// How steady the fine structure of a recording's spectrum stays: the harmonics of held notes keep
// their place from one 20 ms frame to the next, while a voice's pitch glides and its voiced sounds
// alternate with hisses and stops, so its fine structure seldom lasts 80 ms. A compressor, a
// limiter or a phone line changes the level and the band, not the pitch, so a compressed voice
// reads as a plain one.
//
// Each frame's pitch comes from the same decimated signal: the lag at which its last
// pitchWindowSeconds best repeat (the cumulative mean normalised difference of YIN), searched from
// pitchLowHz to pitchHighHz. A frame is voiced where that difference falls under voicedBelow:
// near 0 for a periodic sound, near 1 for noise.
//
// The same transform gives each measured frame's spectral shape for the music cue: the levels of
// bandCount bands from bandLowHz to bandHighHz (log-spaced), the flatness of the spectrum over
// lowHz to highHz, and where its peaks there lie between semitones: the mean, weighted by their
// amplitude, of each peak's pitch (semitones) as an angle of a turn a semitone.
#include <array>
#include <cstddef>
#include <vector>

namespace lw {

class ToneSteadiness {
public:
    static constexpr std::size_t fftSize = 512;     // at about 8 kHz: 64 ms, 16 Hz bins
    static constexpr double analysisRate = 8000.0;  // the signal is cut down to about this rate
    static constexpr double lowHz = 100.0, highHz = 2500.0;
    static constexpr std::size_t envelopeBins = 9;  // the spectral envelope taken out: a moving mean this wide
    static constexpr std::size_t lagFrames = 4;     // frames compared: this many apart (80 ms)
    static constexpr std::size_t everyFrames = 2;   // measured at every second frame
    static constexpr double frameSeconds = 0.02;    // endFrame ends a frame this long
    static constexpr std::size_t bandCount = 12;
    static constexpr double bandLowHz = 100.0, bandHighHz = 3600.0;  // the top edge at most 0.49 of the rate
    // Values of a frame's shape: the band levels (dB, each at least -100), then the log of the
    // spectral flatness (geometric over arithmetic mean of the power, 0 for white noise, lower for
    // tones), then the cosine and sine parts of its peaks' mean angle (0 where it has none).
    static constexpr std::size_t shapeValues = bandCount + 3;
    static constexpr double peaksBelowTopDB = 30.0;  // peaks further under the frame's strongest do not count
    // A peak counts only where it stands peakOverFloorDB over its bin's floor: the least power the
    // bin has had, rising floorRiseDBPerSecond at most. A mains hum or a fan's whine that never
    // stops is the room's, not the music's; a note held for seconds still counts.
    static constexpr double peakOverFloorDB = 10.0, floorRiseDBPerSecond = 6.0;
    static constexpr double pitchLowHz = 70.0, pitchHighHz = 500.0, pitchWindowSeconds = 0.025;
    static constexpr double periodDipBelow = 0.15;  // the first lag whose difference dips under this is the period
    static constexpr double voicedBelow = 0.2;

    explicit ToneSteadiness(double sampleRate);
    // Interleaved samples; the channels are heard as their mean.
    void add(const float* samples, std::size_t frames, std::size_t channels);
    // At the end of each 20 ms frame: the correlation (-1..1) of the fine structure of the last
    // fftSize samples' log spectrum with that lagFrames frames before, 0 where either has none
    // (silence); NaN at the frames between those measured and before the first comparison.
    // `shape` (shapeValues of them) takes the frame's shape, NaN at the frames between those
    // measured.
    float endFrame(float* shape = nullptr);
    // The pitch (Hz) of the signal up to now, 0 where it is not voiced or silent.
    float pitchHz();

private:
    void transform();  // log power of the windowed ring's bins [lo_, hi_) into logPower_, band powers into bandPower_
    void peakAngle(float* out);  // the cosine and sine parts of the peaks' mean angle, from logPower_; moves floor_

    std::size_t decimation_;
    double rate_;  // after decimation
    std::size_t pitchWindow_, pitchLagLo_, pitchLagHi_;
    std::vector<float> pitchSamples_;
    std::vector<double> difference_;
    std::size_t inSum_ = 0;  // samples in sum_
    float sum_ = 0;          // of the samples since the last one kept: each kept one is their mean
    std::array<float, fftSize> ring_{};
    std::size_t ringPos_ = 0;
    std::size_t lo_, hi_;  // bins of the band
    std::array<std::size_t, bandCount + 1> bandEdges_{};  // bins of the shape's bands, each from one edge to the next
    std::size_t first_, last_;  // bins transformed: those of the band and of the shape's bands
    std::vector<float> window_;
    std::vector<std::size_t> reversed_;  // bit-reversed order of the half-size complex FFT's input
    std::vector<float> cosines_, sines_;  // e^{-2 pi i k / fftSize}, k < fftSize / 2
    std::vector<float> re_, im_;
    std::vector<float> logPower_, prefix_;
    std::vector<float> floor_;  // each bin's floor (log power), empty before the first frame that sounds
    std::array<double, bandCount> bandPower_{};
    double tonePower_ = 0;  // the power of the bins [lo_, hi_)
    std::vector<std::vector<float>> history_;  // the last normalised fine structures, lagFrames apart at most
    std::vector<unsigned char> known_;  // whether each had a fine structure (not silence)
    std::size_t frame_ = 0, measured_ = 0;  // frames ended, and frames measured
};

}  // namespace lw
