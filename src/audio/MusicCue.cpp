#include "audio/MusicCue.h"

#include "audio/ToneSteadiness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace lw {
namespace {

// The loudest of the frames [lo, hi) (not empty).
float windowPeak(const std::vector<float>& levels, std::size_t lo, std::size_t hi) {
    return *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(lo),
                             levels.begin() + static_cast<std::ptrdiff_t>(hi));
}

// A frame sounds, for the spectral motion, shape and pitch, within this of its window's loudest.
constexpr float soundsBelowPeakDB = 30.0f;

// Cosines and sines of the bins of the syllable rate (2.5-7 Hz) over a window of `count` frames.
struct SyllableBins {
    std::size_t count = 0;
    std::vector<double> cos, sin;  // bin after bin, count values each

    void prepare(std::size_t frames, double frameRate) {
        if (frames == count) return;
        count = frames;
        cos.clear();
        sin.clear();
        const double w = static_cast<double>(frames);
        for (std::size_t f = 1; 2 * f <= frames; ++f) {
            const double hz = static_cast<double>(f) * frameRate / w;
            if (hz < 2.5 || hz > 7.0) continue;
            const double step = 2.0 * std::numbers::pi * static_cast<double>(f) / w;
            for (std::size_t k = 0; k < frames; ++k) {
                cos.push_back(std::cos(step * static_cast<double>(k)));
                sin.push_back(std::sin(step * static_cast<double>(k)));
            }
        }
    }
};

// The energy of a swing (`count` values about their mean, whose squares sum to `squares` and whose
// alternating sum is `alternating`) at the syllable rate, against all of it above 0 Hz (by Parseval
// the bins up to half the frame rate hold half of count times the sum of squares, the middle bin
// once).
double syllableShare(const double* x, std::size_t count, const SyllableBins& bins, double squares, double alternating) {
    double band = 0;
    for (std::size_t b = 0; b < bins.cos.size(); b += count) {
        double re = 0, im = 0;
        for (std::size_t k = 0; k < count; ++k) {
            re += x[k] * bins.cos[b + k];
            im += x[k] * bins.sin[b + k];
        }
        band += re * re + im * im;
    }
    const double total = (static_cast<double>(count) * squares + (count % 2 == 0 ? alternating * alternating : 0.0)) / 2.0;
    return total > 1e-9 ? band / total : 0.0;
}

// Score of the frame levels [frames, frames + count): see MusicCue.
double musicScore(const float* frames, std::size_t count, const SyllableBins& bins, std::vector<double>& x) {
    const float peak = *std::max_element(frames, frames + count);
    const double floorDB = static_cast<double>(peak) - MusicCue::floorBelowPeakDB;
    x.resize(count);
    double mean = 0;
    for (std::size_t k = 0; k < count; ++k) mean += x[k] = std::max<double>(frames[k], floorDB);
    mean /= static_cast<double>(count);
    double squares = 0, jumps = 0, alternating = 0;
    for (std::size_t k = 0; k < count; ++k) {
        x[k] -= mean;
        squares += x[k] * x[k];
        if (k > 0) jumps += std::abs(x[k] - x[k - 1]);
        alternating += k % 2 == 0 ? x[k] : -x[k];
    }
    const double w = static_cast<double>(count);
    const double share = syllableShare(x.data(), count, bins, squares, alternating);
    const double spread = std::sqrt(squares / w);
    return jumps / std::max(1.0, w - 1) + 0.3 * spread + 3.0 * share;
}

// The log frequencies `logHz` of a window's frames, frames more than onBelowPeakDB under the
// window's loudest taking the mean of the others (so pauses neither add nor hide changes).
// Returns the number of frames that count.
std::size_t logFrequencies(const float* levels, const double* logHz, std::size_t count, double onBelowPeakDB,
                           std::vector<double>& out) {
    const float peak = *std::max_element(levels, levels + count);
    out.resize(count);
    double sum = 0;
    std::size_t on = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (levels[k] < peak - onBelowPeakDB) continue;
        out[k] = logHz[k];
        sum += out[k];
        ++on;
    }
    const double mean = on > 0 ? sum / static_cast<double>(on) : 0.0;
    for (std::size_t k = 0; k < count; ++k)
        if (levels[k] < peak - onBelowPeakDB) out[k] = mean;
    return on;
}

// How the spectrum moves over a window: the spread of the log frequencies of the frames that
// sound (octaves) and the share of their swing at the syllable rate. Speech alternates vowels
// with hisses and stops a few times a second, however flat a compressor makes its level.
void spectralMotion(const float* levels, const double* logHz, std::size_t count, const SyllableBins& bins,
                    std::vector<double>& x, MusicCue::Features& f) {
    const std::size_t on = logFrequencies(levels, logHz, count, soundsBelowPeakDB, x);
    if (on < 2) return;
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(count);
    double squares = 0, alternating = 0;
    for (std::size_t k = 0; k < count; ++k) {
        x[k] -= mean;
        squares += x[k] * x[k];
        alternating += k % 2 == 0 ? x[k] : -x[k];
    }
    f.spectralSpread = static_cast<float>(std::sqrt(squares / static_cast<double>(on)));
    f.spectralSyllables = static_cast<float>(syllableShare(x.data(), count, bins, squares, alternating));
}

// Autocorrelation of one track at lags [lo, hi) over the pairs of frames that both sound, against
// the track's variance over those frames; the largest. `y` and `ones` are scratch.
double strongestRepeat(const std::vector<double>& x, const std::vector<unsigned char>& on, std::size_t lo, std::size_t hi,
                       std::vector<float>& y, std::vector<float>& ones) {
    const std::size_t n = x.size();
    double sum = 0, count = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (on[k]) {
            sum += x[k];
            ++count;
        }
    if (count < 2) return 0;
    const double mean = sum / count;
    // The track about its mean where it sounds and 0 elsewhere, so a product counts only pairs
    // that both sound.
    y.resize(n);
    ones.resize(n);
    double var = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = on[k] ? x[k] - mean : 0.0;
        y[k] = static_cast<float>(v);
        ones[k] = on[k] ? 1.0f : 0.0f;
        var += v * v;
    }
    var /= count;
    if (var < 1e-9) return 0;
    double best = 0;
    constexpr std::size_t lanes = 8;  // partial sums, so the additions do not wait on one another
    for (std::size_t lag = lo; lag < hi && lag < n; ++lag) {
        float acc[lanes] = {}, pairs[lanes] = {};
        const std::size_t m = n - lag;
        const float *a = y.data(), *b = y.data() + lag, *oa = ones.data(), *ob = ones.data() + lag;
        std::size_t k = 0;
        for (; k + lanes <= m; k += lanes)
            for (std::size_t j = 0; j < lanes; ++j) {
                acc[j] += a[k + j] * b[k + j];
                pairs[j] += oa[k + j] * ob[k + j];
            }
        for (; k < m; ++k) {
            acc[0] += a[k] * b[k];
            pairs[0] += oa[k] * ob[k];
        }
        double total = 0, both = 0;
        for (std::size_t j = 0; j < lanes; ++j) {
            total += acc[j];
            both += pairs[j];
        }
        if (both >= 0.5 * static_cast<double>(m)) best = std::max(best, total / both / var);
    }
    return best;
}

// The mean steadiness of the frames [lo, hi) measured that sound, each with the frame it was
// compared with (ToneSteadiness::lagFrames before): within steadyBelowPeakDB of the window's loudest.
double meanSteadiness(const std::vector<float>& levels, const std::vector<float>& steadiness, std::size_t lo, std::size_t hi) {
    constexpr float steadyBelowPeakDB = 25.0f;
    constexpr std::size_t lag = ToneSteadiness::lagFrames;
    hi = std::min(hi, steadiness.size());
    if (hi <= lo + lag) return 0.0;
    const float floor = windowPeak(levels, lo, hi) - steadyBelowPeakDB;
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = lo + lag; k < hi; ++k)
        if (!std::isnan(steadiness[k]) && levels[k] >= floor && levels[k - lag] >= floor) {
            sum += steadiness[k];
            ++count;
        }
    return count >= 3 ? sum / static_cast<double>(count) : 0.0;
}

// From the spectral shapes of the measured frames [lo, hi) that sound (within soundsBelowPeakDB
// of the window's loudest): see MusicCue. The peaks' tuning is the length of the mean of the
// frames' peak angles. Leaves the features at 0 when under shapeFramesAtLeast frames sound.
void spectralShape(const std::vector<float>& levels, const std::vector<float>& shapes, std::size_t lo, std::size_t hi,
                   std::vector<std::size_t>& on, MusicCue::Features& f) {
    constexpr std::size_t values = ToneSteadiness::shapeValues, bands = ToneSteadiness::bandCount;
    constexpr std::size_t shapeFramesAtLeast = 5;
    hi = std::min(hi, shapes.size() / values);
    if (hi <= lo) return;
    const float floor = windowPeak(levels, lo, hi) - soundsBelowPeakDB;
    on.clear();
    for (std::size_t k = lo; k < hi; ++k)
        if (!std::isnan(shapes[k * values]) && levels[k] >= floor) on.push_back(k);
    if (on.size() < shapeFramesAtLeast) return;
    const double n = static_cast<double>(on.size());
    // Per band: the mean level and the mean shape (level less the frame's mean over the bands).
    std::array<double, bands> levelMean{}, shapeMean{};
    double flatMean = 0;
    const auto frameMean = [&](std::size_t k) {
        double m = 0;
        for (std::size_t b = 0; b < bands; ++b) m += shapes[k * values + b];
        return m / bands;
    };
    for (std::size_t k : on) {
        const double m = frameMean(k);
        for (std::size_t b = 0; b < bands; ++b) {
            levelMean[b] += shapes[k * values + b];
            shapeMean[b] += shapes[k * values + b] - m;
        }
        flatMean += shapes[k * values + bands];
    }
    for (std::size_t b = 0; b < bands; ++b) {
        levelMean[b] /= n;
        shapeMean[b] /= n;
    }
    flatMean /= n;
    std::array<double, bands> levelSquares{}, previous{};
    double shapeSquares = 0, flatSquares = 0, flux = 0, peakCos = 0, peakSin = 0;
    std::size_t fluxPairs = 0, last = 0;
    bool havePrevious = false;
    for (std::size_t k : on) {
        const double m = frameMean(k);
        double step = 0;
        for (std::size_t b = 0; b < bands; ++b) {
            const double level = shapes[k * values + b] - levelMean[b];
            const double shape = shapes[k * values + b] - m;
            levelSquares[b] += level * level;
            shapeSquares += (shape - shapeMean[b]) * (shape - shapeMean[b]);
            step += (shape - previous[b]) * (shape - previous[b]);
            previous[b] = shape;
        }
        if (havePrevious && k - last == ToneSteadiness::everyFrames) {
            flux += std::sqrt(step / bands);
            ++fluxPairs;
        }
        havePrevious = true;
        last = k;
        const double flat = shapes[k * values + bands] - flatMean;
        flatSquares += flat * flat;
        peakCos += shapes[k * values + bands + 1];
        peakSin += shapes[k * values + bands + 2];
    }
    // Comodulation: the mean correlation of the bands' levels over the frames, pair by pair, from
    // the square of the sum of the normalised tracks.
    std::array<double, bands> scale{};
    std::size_t moving = 0;
    for (std::size_t b = 0; b < bands; ++b)
        if (levelSquares[b] > 1e-9) {
            scale[b] = 1.0 / std::sqrt(levelSquares[b]);
            ++moving;
        }
    double together = 0;
    for (std::size_t k : on) {
        double sum = 0;
        for (std::size_t b = 0; b < bands; ++b) sum += (shapes[k * values + b] - levelMean[b]) * scale[b];
        together += sum * sum;
    }
    f.shapeSpread = static_cast<float>(std::sqrt(shapeSquares / (n * bands)));
    f.shapeFlux = fluxPairs > 0 ? static_cast<float>(flux / static_cast<double>(fluxPairs)) : 0.0f;
    f.comodulation = moving > 1 ? static_cast<float>((together - static_cast<double>(moving)) /
                                                     static_cast<double>(moving * (moving - 1)))
                                : 0.0f;
    f.flatnessSpread = static_cast<float>(std::sqrt(flatSquares / n));
    f.peakTuning = static_cast<float>(std::hypot(peakCos, peakSin) / n);
}

// The share of the frames [lo, hi) that sound (within soundsBelowPeakDB of the window's loudest)
// that are voiced, the mean glide of the pitch between voiced frames next to each other, and how
// closely the voiced frames keep to one grid of semitones: the length of the mean of their pitches
// (semitones) as angles of a turn a semitone, over at least tuningFramesAtLeast frames, so a few
// voiced frames cannot look in tune by chance.
void pitchGlide(const std::vector<float>& levels, const std::vector<float>& pitch, std::size_t lo, std::size_t hi,
                double frameRate, MusicCue::Features& f) {
    hi = std::min(hi, pitch.size());
    if (hi <= lo) return;
    const float floor = windowPeak(levels, lo, hi) - soundsBelowPeakDB;
    std::size_t on = 0, voiced = 0, glides = 0;
    double steps = 0, previous = 0, gridCos = 0, gridSin = 0;
    bool wasVoiced = false;
    for (std::size_t k = lo; k < hi; ++k) {
        const bool sounds = levels[k] >= floor, isVoiced = sounds && pitch[k] > 0;
        on += sounds;
        voiced += isVoiced;
        const double semitones = isVoiced ? 12.0 * std::log2(static_cast<double>(pitch[k])) : 0.0;
        if (isVoiced) {
            gridCos += std::cos(2.0 * std::numbers::pi * semitones);
            gridSin += std::sin(2.0 * std::numbers::pi * semitones);
        }
        if (isVoiced && wasVoiced) {
            const double step = std::abs(semitones - previous);
            if (step < MusicCue::glideStepSemitones) {
                steps += step;
                ++glides;
            }
        }
        wasVoiced = isVoiced;
        previous = semitones;
    }
    f.voiced = on > 0 ? static_cast<float>(voiced) / static_cast<float>(on) : 0.0f;
    f.glide = static_cast<float>(std::log1p(glides > 0 ? steps / static_cast<double>(glides) * frameRate : 0.0));
    f.tuning = static_cast<float>(std::hypot(gridCos, gridSin) /
                                  static_cast<double>(std::max(voiced, MusicCue::tuningFramesAtLeast)));
}

}  // namespace

std::vector<MusicCue::Features> MusicCue::features(const std::vector<float>& frameLevelsDB,
                                                   const std::vector<float>& frameHz,
                                                   const std::vector<float>& frameSteadiness,
                                                   const std::vector<float>& frameShapes,
                                                   const std::vector<float>& framePitch, double blockSeconds) {
    const std::size_t per = BlockLevelMeter::framesPerBlock;
    const std::size_t frames = std::min(frameLevelsDB.size(), frameHz.size());
    const std::size_t blocks = (frameLevelsDB.size() + per - 1) / per;
    const std::size_t half = static_cast<std::size_t>(std::lround(windowSeconds / blockSeconds / 2)) * per;
    const double frameRate = static_cast<double>(per) / blockSeconds;
    std::vector<Features> out(blocks);
    // Log2 of each frame's RMS frequency (at least 50 Hz), once for all the windows that hold it.
    std::vector<double> logHzAll(frames);
    for (std::size_t k = 0; k < frames; ++k) logHzAll[k] = std::log2(std::max(50.0, static_cast<double>(frameHz[k])));
    SyllableBins bins;
    std::vector<double> scratch;
    std::vector<std::size_t> shapeFrames;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t centre = i * per;
        const std::size_t lo = centre >= half ? centre - half : 0, hi = std::min(frames, centre + half);
        if (hi <= lo || hi - lo < half) continue;  // under half a window: too little to tell
        if (windowPeak(frameLevelsDB, lo, hi) <= BlockLevelMeter::silentDB + 1) continue;
        bins.prepare(hi - lo, frameRate);
        out[i].envelope = static_cast<float>(musicScore(frameLevelsDB.data() + lo, hi - lo, bins, scratch));
        spectralMotion(frameLevelsDB.data() + lo, logHzAll.data() + lo, hi - lo, bins, scratch, out[i]);
        out[i].steadiness = static_cast<float>(meanSteadiness(frameLevelsDB, frameSteadiness, lo, hi));
        spectralShape(frameLevelsDB, frameShapes, lo, hi, shapeFrames, out[i]);
        pitchGlide(frameLevelsDB, framePitch, lo, hi, frameRate, out[i]);
    }
    // Rhythm over the longer window, every rhythmStepBlocks blocks, each block taking the strongest
    // of the windows centred within rhythmReachSeconds of it; near either end of the recording the
    // window is shifted to lie inside it.
    const std::size_t rhythmHalf = static_cast<std::size_t>(std::lround(rhythmSeconds / blockSeconds / 2)) * per;
    const std::size_t reach = static_cast<std::size_t>(std::lround(rhythmReachSeconds / blockSeconds));
    const std::size_t lagLo = static_cast<std::size_t>(std::lround(beatMinSeconds * frameRate));
    const std::size_t lagHi = static_cast<std::size_t>(std::lround(beatMaxSeconds * frameRate)) + 1;
    std::vector<double> level, logHz;
    std::vector<float> y, ones;
    std::vector<unsigned char> on;
    for (std::size_t i = 0; i < blocks; i += rhythmStepBlocks) {
        const std::size_t centre = i * per;
        const std::size_t lo =
            frames > 2 * rhythmHalf ? std::min(centre >= rhythmHalf ? centre - rhythmHalf : 0, frames - 2 * rhythmHalf) : 0;
        const std::size_t hi = std::min(frames, lo + 2 * rhythmHalf);
        if (hi <= lo || hi - lo < 2 * lagHi) continue;
        const std::size_t n = hi - lo;
        const float* l = frameLevelsDB.data() + lo;
        const float peak = *std::max_element(l, l + n);
        if (peak <= BlockLevelMeter::silentDB + 1) continue;
        // First differences, so a step in level or tone between two speakers or two sentences
        // repeats at no lag; a beat's attacks do.
        on.resize(n);
        for (std::size_t k = 0; k < n; ++k) on[k] = l[k] >= peak - 40.0f;
        logFrequencies(l, logHzAll.data() + lo, n, 40.0, logHz);
        level.assign(n, 0.0);
        for (std::size_t k = n; k-- > 1;) {
            level[k] = static_cast<double>(l[k]) - l[k - 1];
            logHz[k] -= logHz[k - 1];
            on[k] = on[k] && on[k - 1];
        }
        logHz[0] = 0;
        on[0] = 0;
        const float rhythm = static_cast<float>(
            (strongestRepeat(level, on, lagLo, lagHi, y, ones) + strongestRepeat(logHz, on, lagLo, lagHi, y, ones)) / 2.0);
        const std::size_t from = i >= reach ? i - reach : 0;
        const std::size_t to = std::min(blocks, i + reach + 1);
        for (std::size_t j = from; j < to; ++j) out[j].rhythm = std::max(out[j].rhythm, rhythm);
    }
    return out;
}

std::array<double, MusicCue::Features::count> MusicCue::Features::inputs() const {
    return {envelope, std::max(0.0, flatEnvelopeBelow - envelope), spectralSpread, spectralSyllables, rhythm,
            std::max(0.0, static_cast<double>(steadiness) - steadyAbove), shapeSpread, shapeFlux, comodulation,
            flatnessSpread, voiced, glide, tuning, peakTuning,
            std::max(0.0, stillSpreadBelow - spectralSpread), std::max(0.0, stillFlatnessBelow - flatnessSpread),
            std::max(0.0, lowComodulationBelow - comodulation)};
}

double MusicCue::Weights::logOdds(const Features& f) const {
    const auto x = f.inputs();
    double s = bias;
    for (std::size_t k = 0; k < x.size(); ++k) s += weight[k] * x[k];
    return s;
}

std::vector<float> MusicCue::evidence(const std::vector<Features>& features, const Weights& weights) {
    std::vector<float> e(features.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < features.size(); ++i)
        if (features[i].scored()) e[i] = static_cast<float>(weights.logOdds(features[i]));
    return e;
}

double MusicCue::blockGain(float evidence, bool loud) {
    if (!loud) return 0.0;
    if (std::isnan(evidence)) return -unscoredCost;
    return std::clamp(static_cast<double>(evidence) - speechPrior, -evidenceCap, evidenceCap);
}

std::vector<bool> MusicCue::decode(const std::vector<float>& evidence, const std::vector<bool>& loud,
                                   double blockSeconds) {
    const std::size_t n = evidence.size();
    std::vector<bool> music(n, false);
    if (n == 0) return music;
    // States 0 .. dm-1: music for 1 .. dm blocks (the last: dm or more); dm .. dm+ds-1 likewise for
    // speech. A stretch is left only from its last state, so it lasts at least its minimum.
    const auto blocks = [&](double seconds) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(seconds / blockSeconds)), 1, 1000);
    };
    const std::size_t dm = blocks(minMusicSeconds), ds = blocks(minSpeechSeconds);
    const std::size_t states = dm + ds;
    const std::size_t settledMusic = dm - 1, settledSpeech = dm + ds - 1;
    constexpr double never = -std::numeric_limits<double>::infinity();
    std::vector<double> score(states, never), next(states);
    std::vector<std::uint16_t> from(n * states, 0);
    const auto gain = [&](std::size_t i) { return blockGain(evidence[i], i < loud.size() && loud[i]); };
    // Each stretch's states in a row: its first is entered by a switch from the other's settled
    // state, each next from the one before, and the settled one also from itself. Ties go to
    // staying, then to speech.
    const auto step = [&](std::size_t first, std::size_t count, std::size_t other, double g, std::uint16_t* back) {
        const std::size_t settled = first + count - 1;
        next[first] = score[other] - switchCost;
        back[first] = static_cast<std::uint16_t>(other);
        for (std::size_t k = first + 1; k <= settled; ++k) {
            next[k] = score[k - 1];
            back[k] = static_cast<std::uint16_t>(k - 1);
        }
        if (score[settled] >= next[settled]) {
            next[settled] = score[settled];
            back[settled] = static_cast<std::uint16_t>(settled);
        }
        for (std::size_t k = first; k <= settled; ++k) next[k] += g;
    };
    // The first stretch may be of any length: it starts settled.
    score[settledMusic] = gain(0);
    score[settledSpeech] = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::uint16_t* back = &from[i * states];
        step(0, dm, settledSpeech, gain(i), back);
        step(dm, ds, settledMusic, 0.0, back);
        score.swap(next);
    }
    // The last stretch may be cut short by the end of the recording: any state may end it.
    std::size_t state = settledSpeech;
    for (std::size_t k = 0; k < states; ++k)
        if (score[k] > score[state]) state = k;
    for (std::size_t i = n; i-- > 0;) {
        music[i] = state < dm;
        if (i > 0) state = from[i * states + state];
    }
    return music;
}

std::vector<bool> MusicCue::heard(const std::vector<float>& blockLevelsDB, const SpeechActivity& activity) {
    std::vector<bool> loud = activity.speech;
    loud.resize(blockLevelsDB.size(), false);
    for (std::size_t i = 0; i < loud.size(); ++i)
        if (blockLevelsDB[i] >= activity.speechDB - heardBelowSpeechDB) loud[i] = true;
    return loud;
}

std::vector<bool> MusicCue::music(const std::vector<float>& blockLevelsDB, const std::vector<float>& frameLevelsDB,
                                  const std::vector<float>& frameHz, const std::vector<float>& frameSteadiness,
                                  const std::vector<float>& frameShapes, const std::vector<float>& framePitch,
                                  const SpeechActivity& activity, double blockSeconds, const Weights& weights) {
    const std::vector<float> e =
        evidence(features(frameLevelsDB, frameHz, frameSteadiness, frameShapes, framePitch, blockSeconds), weights);
    std::vector<bool> loud = heard(blockLevelsDB, activity);
    loud.resize(e.size(), false);
    return decode(e, loud, blockSeconds);
}

}  // namespace lw
