#include "audio/CleanupChain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace lw {

DCBlocker::DCBlocker(double sampleRate, std::vector<double> offsets)
    : pole_(std::exp(-2.0 * std::numbers::pi * cutoffHz / sampleRate)),
      previousIn_(std::move(offsets)),
      previousOut_(previousIn_.size(), 0.0) {}

void DCBlocker::process(float* samples, std::size_t frames) {
    const std::size_t ch = previousIn_.size();
    if (ch == 2) {
        // Both channels in one loop: two independent recursions keep the pipeline full.
        double in0 = previousIn_[0], out0 = previousOut_[0], in1 = previousIn_[1], out1 = previousOut_[1];
        for (std::size_t i = 0; i < frames; ++i) {
            float& s0 = samples[2 * i];
            float& s1 = samples[2 * i + 1];
            out0 = s0 - in0 + pole_ * out0;
            out1 = s1 - in1 + pole_ * out1;
            in0 = s0;
            in1 = s1;
            s0 = static_cast<float>(out0);
            s1 = static_cast<float>(out1);
        }
        previousIn_ = {in0, in1};
        previousOut_ = {out0, out1};
        return;
    }
    for (std::size_t c = 0; c < ch; ++c) {
        double in = previousIn_[c], out = previousOut_[c];
        for (std::size_t i = 0; i < frames; ++i) {
            float& s = samples[i * ch + c];
            out = s - in + pole_ * out;
            in = s;
            s = static_cast<float>(out);
        }
        previousIn_[c] = in;
        previousOut_[c] = out;
    }
}

namespace {
constexpr float silentDB = -120.0f;

double percentile(std::vector<float> values, double q) {
    if (values.empty()) return silentDB;
    const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}
}  // namespace

std::vector<BiquadCoefficients> rumbleFilterSections(double sampleRate) {
    return {BiquadCoefficients::highPass(80.0, 0.5412, sampleRate), BiquadCoefficients::highPass(80.0, 1.3066, sampleRate)};
}

std::vector<BiquadCoefficients> humNotchSections(double mainsHz, double sampleRate) {
    std::vector<BiquadCoefficients> sections;
    for (int k = 1; k <= humNotchHarmonics; ++k) {
        const double f = mainsHz * k;
        if (f >= sampleRate / 4.0) break;
        // About 2 Hz wide at the fundamental, wider at the harmonics that drift with it.
        sections.push_back(BiquadCoefficients::notch(f, 25.0, sampleRate));
    }
    return sections;
}

// ---------------------------------------------------------------------------------------------

BlockLevelMeter::BlockLevelMeter(double sampleRate, int channels)
    : channels_(std::max(1, channels)),
      sampleRate_(sampleRate),
      blockFrames_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRate * blockSeconds)))),
      filter_(rumbleFilterSections(sampleRate), channels_),
      last_(static_cast<std::size_t>(channels_), 0.0f) {}

void BlockLevelMeter::warmUp(const float* samples, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    scratch_.assign(samples, samples + frames * ch);
    filter_.process(scratch_.data(), frames);
    if (frames > 0) std::copy(scratch_.end() - static_cast<std::ptrdiff_t>(ch), scratch_.end(), last_.begin());
}

void BlockLevelMeter::add(const float* samples, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    scratch_.assign(samples, samples + frames * ch);
    filter_.process(scratch_.data(), frames);
    const float* p = scratch_.data();
    if (frameEnd_ == 0) frameEnd_ = std::max<std::size_t>(1, blockFrames_ / framesPerBlock);
    // Runs up to the end of the current 20 ms frame, so no sample pays for the boundaries.
    for (std::size_t i = 0; i < frames;) {
        const std::size_t run = std::min(frames - i, frameEnd_ - inBlock_);
        double energy = energy_, diff = frameDiffEnergy_;
        if (ch == 1) {
            double last = last_[0];
            for (std::size_t k = 0; k < run; ++k) {
                const double x = p[k], step = x - last;
                energy += x * x;
                diff += step * step;
                last = x;
            }
            p += run;
            last_[0] = static_cast<float>(last);
        } else if (ch == 2) {
            double last0 = last_[0], last1 = last_[1];
            for (std::size_t k = 0; k < run; ++k) {
                const double x0 = p[2 * k], x1 = p[2 * k + 1], step0 = x0 - last0, step1 = x1 - last1;
                energy += x0 * x0 + x1 * x1;
                diff += step0 * step0 + step1 * step1;
                last0 = x0;
                last1 = x1;
            }
            p += 2 * run;
            last_[0] = static_cast<float>(last0);
            last_[1] = static_cast<float>(last1);
        } else {
            for (std::size_t k = 0; k < run; ++k) {
                double e = 0, d = 0;
                for (std::size_t c = 0; c < ch; ++c) {
                    const double x = p[c], step = x - static_cast<double>(last_[c]);
                    e += x * x;
                    d += step * step;
                    last_[c] = p[c];
                }
                p += ch;
                energy += e;
                diff += d;
            }
        }
        energy_ = energy;
        frameDiffEnergy_ = diff;
        inBlock_ += run;
        i += run;
        if (inBlock_ < frameEnd_) break;
        endFrame();
        if (inBlock_ == blockFrames_) {
            levels_.push_back(static_cast<float>(10.0 * std::log10(std::max(energy_ / (blockFrames_ * ch), 1e-12))));
            energy_ = 0;
            frameStartEnergy_ = 0;
            inBlock_ = 0;
            frameStart_ = 0;
            frameEnd_ = std::max<std::size_t>(1, blockFrames_ / framesPerBlock);
        }
    }
}

void BlockLevelMeter::endFrame() {
    const double frames = static_cast<double>(std::max<std::size_t>(1, inBlock_ - frameStart_) * static_cast<std::size_t>(channels_));
    const double energy = energy_ - frameStartEnergy_;
    frameLevels_.push_back(static_cast<float>(10.0 * std::log10(std::max(energy / frames, 1e-12))));
    // A sine of frequency f has a first difference 2 sin(pi f / rate) times its size.
    const double ratio = energy > 1e-12 * frames ? std::sqrt(frameDiffEnergy_ / energy) / 2.0 : 0.0;
    frameHz_.push_back(static_cast<float>(std::asin(std::min(1.0, ratio)) * sampleRate_ / std::numbers::pi));
    frameDiffEnergy_ = 0;
    frameStartEnergy_ = energy_;
    frameStart_ = inBlock_;
    frameEnd_ = std::min(blockFrames_, std::max(inBlock_ + 1, (frameLevels_.size() % framesPerBlock + 1) * blockFrames_ / framesPerBlock));
}

std::vector<float> BlockLevelMeter::finish() {
    if (inBlock_ > 0) {
        if (inBlock_ > frameStart_) endFrame();
        levels_.push_back(static_cast<float>(
            10.0 * std::log10(std::max(energy_ / (inBlock_ * static_cast<std::size_t>(channels_)), 1e-12))));
        energy_ = 0;
        frameStartEnergy_ = 0;
        inBlock_ = 0;
        frameStart_ = 0;
        frameEnd_ = 0;
    }
    return std::move(levels_);
}

// ---------------------------------------------------------------------------------------------

SpeechActivity SpeechActivity::classify(const std::vector<float>& levelsDB) {
    SpeechActivity a;
    a.speech.assign(levelsDB.size(), false);
    std::vector<float> audible;
    for (float l : levelsDB)
        if (l > silentDB + 1) audible.push_back(l);
    if (audible.empty()) return a;
    a.noiseFloorDB = percentile(audible, 0.10);
    a.speechDB = percentile(audible, 0.90);
    // A third of the way from the floor to loud speech, at least 4 and at most 15 dB above
    // the floor: soft syllables count as speech, room tone does not.
    const double spread = a.speechDB - a.noiseFloorDB;
    a.thresholdDB = a.noiseFloorDB + std::clamp(spread / 3.0, 4.0, 15.0);
    for (std::size_t i = 0; i < levelsDB.size(); ++i) a.speech[i] = levelsDB[i] >= a.thresholdDB;
    return a;
}

SpeechActivity SpeechActivity::withSoftSpeech(const std::vector<float>& levelsDB) const {
    SpeechActivity a = *this;
    const std::size_t n = std::min(levelsDB.size(), a.speech.size());
    std::vector<float> window;
    for (std::size_t i = 0; i < n; ++i) {
        if (a.speech[i] || levelsDB[i] <= silentDB + 1) continue;
        window.clear();
        const std::size_t lo = i >= softHalfWindowBlocks ? i - softHalfWindowBlocks : 0;
        const std::size_t hi = std::min(n, i + softHalfWindowBlocks + 1);
        for (std::size_t j = lo; j < hi; ++j)
            if (levelsDB[j] > silentDB + 1) window.push_back(levelsDB[j]);
        const double quiet = percentile(window, 0.10), loud = percentile(window, 0.90);
        a.speech[i] = levelsDB[i] >= quiet + softMarginDB && loud - quiet >= softSpreadDB;
    }
    return a;
}

SpeechActivity SpeechActivity::withoutSteadySound(const std::vector<float>& levelsDB) const {
    SpeechActivity a = *this;
    const std::size_t n = std::min(levelsDB.size(), a.speech.size());
    std::size_t run = 0;  // first block of the current steady run
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n && std::abs(levelsDB[i] - levelsDB[i - 1]) < steadyStepDB) continue;
        if (i - run >= steadyBlocks) std::fill(a.speech.begin() + static_cast<std::ptrdiff_t>(run),
                                               a.speech.begin() + static_cast<std::ptrdiff_t>(i), false);
        run = i;
    }
    return a;
}

bool SpeechActivity::any() const { return std::find(speech.begin(), speech.end(), true) != speech.end(); }

// ---------------------------------------------------------------------------------------------

namespace {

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
    const std::size_t on = logFrequencies(levels, logHz, count, 30.0, x);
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

}  // namespace

std::vector<MusicCue::Features> MusicCue::features(const std::vector<float>& frameLevelsDB,
                                                   const std::vector<float>& frameHz, double blockSeconds) {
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
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t centre = i * per;
        const std::size_t lo = centre >= half ? centre - half : 0, hi = std::min(frames, centre + half);
        if (hi <= lo || hi - lo < half) continue;  // under half a window: too little to tell
        if (*std::max_element(frameLevelsDB.begin() + static_cast<std::ptrdiff_t>(lo),
                              frameLevelsDB.begin() + static_cast<std::ptrdiff_t>(hi)) <= silentDB + 1)
            continue;
        bins.prepare(hi - lo, frameRate);
        out[i].envelope = static_cast<float>(musicScore(frameLevelsDB.data() + lo, hi - lo, bins, scratch));
        spectralMotion(frameLevelsDB.data() + lo, logHzAll.data() + lo, hi - lo, bins, scratch, out[i]);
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
        if (peak <= silentDB + 1) continue;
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

std::vector<float> MusicCue::scores(const std::vector<float>& frameLevelsDB, const std::vector<float>& frameHz,
                                    double blockSeconds) {
    const std::vector<Features> f = features(frameLevelsDB, frameHz, blockSeconds);
    std::vector<float> s(f.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (std::isnan(f[i].envelope)) continue;
        s[i] = static_cast<float>(bias + envelopeWeight * f[i].envelope +
                                  flatEnvelopeWeight * std::max(0.0, flatEnvelopeBelow - f[i].envelope) +
                                  spreadWeight * f[i].spectralSpread + syllableWeight * f[i].spectralSyllables +
                                  rhythmWeight * f[i].rhythm);
    }
    return s;
}

std::vector<bool> MusicCue::music(const std::vector<float>& frameLevelsDB, const std::vector<float>& frameHz,
                                  const SpeechActivity& activity, double blockSeconds) {
    const std::vector<float> raw = scores(frameLevelsDB, frameHz, blockSeconds);
    const std::size_t n = raw.size();
    std::vector<bool> music(n, false);
    const std::size_t per = BlockLevelMeter::framesPerBlock;
    std::vector<double> blockDB(n, static_cast<double>(silentDB));
    for (std::size_t i = 0; i < n; ++i) {
        double e = 0;
        const std::size_t lo = i * per, hi = std::min(frameLevelsDB.size(), lo + per);
        for (std::size_t k = lo; k < hi; ++k) e += std::pow(10.0, frameLevelsDB[k] / 10.0);
        blockDB[i] = 10.0 * std::log10(std::max(e / static_cast<double>(std::max<std::size_t>(1, hi - lo)), 1e-12));
    }
    // A window sounds when most of its blocks are loud enough for speech, or when it reaches that
    // level and nearly all of its blocks stay within heldWithinDB of its loudest (music held
    // under a voice, around the speech threshold); room tone, and pauses with a word's tail at
    // one end, do not.
    const auto loud = [&](std::size_t i) { return i < activity.speech.size() && activity.speech[i]; };
    std::vector<std::size_t> sounding(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) sounding[i + 1] = sounding[i] + (loud(i) ? 1 : 0);
    const std::size_t half = static_cast<std::size_t>(std::lround(windowSeconds / blockSeconds / 2));
    const auto sounds = [&](std::size_t i) {
        const std::size_t lo = i >= half ? i - half : 0, hi = std::min(n, i + half);
        const double blocks = static_cast<double>(std::max<std::size_t>(1, hi - lo));
        if (static_cast<double>(sounding[hi] - sounding[lo]) >= soundingShare * blocks) return true;
        const double peak = *std::max_element(blockDB.begin() + static_cast<std::ptrdiff_t>(lo), blockDB.begin() + static_cast<std::ptrdiff_t>(hi));
        if (peak < activity.thresholdDB) return false;
        const auto held = std::count_if(blockDB.begin() + static_cast<std::ptrdiff_t>(lo), blockDB.begin() + static_cast<std::ptrdiff_t>(hi),
                                        [&](double l) { return l >= peak - heldWithinDB; });
        return static_cast<double>(held) >= heldShare * blocks;
    };
    // Each block's evidence is the mean of the scored blocks loud enough for speech within
    // smoothSeconds of it; NaN where there are none.
    const std::size_t smooth = static_cast<std::size_t>(std::lround(smoothSeconds / blockSeconds));
    std::vector<double> sum(n + 1, 0.0), count(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const bool counts = loud(i) && !std::isnan(raw[i]);
        sum[i + 1] = sum[i] + (counts ? raw[i] : 0.0);
        count[i + 1] = count[i] + (counts ? 1.0 : 0.0);
    }
    std::vector<double> s(n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i >= smooth ? i - smooth : 0, hi = std::min(n, i + smooth + 1);
        if (count[hi] > count[lo]) s[i] = (sum[hi] - sum[lo]) / (count[hi] - count[lo]);
    }
    const auto sure = [&](std::size_t i) { return !std::isnan(s[i]) && s[i] > musicAbove && sounds(i); };
    const auto speechLike = [&](std::size_t i) {
        return loud(i) && !(s[i] > speechBelow);  // an unscored window is speech
    };
    // Runs of blocks that are not speech-like, kept when they hold a sure window.
    for (std::size_t i = 0; i < n;) {
        if (speechLike(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool seeded = false;
        for (; j < n && !speechLike(j); ++j) seeded = seeded || sure(j);
        if (seeded) std::fill(music.begin() + static_cast<std::ptrdiff_t>(i), music.begin() + static_cast<std::ptrdiff_t>(j), true);
        i = j;
    }
    // Music shorter than shortestMusicSeconds that runs into sound on either side is a passage
    // of speech the features misread, not a piece of music.
    const std::size_t shortest = static_cast<std::size_t>(std::lround(shortestMusicSeconds / blockSeconds));
    for (std::size_t i = 0; i < n;) {
        if (!music[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && music[j]) ++j;
        if (j - i < shortest && ((i > 0 && loud(i - 1)) || (j < n && loud(j))))
            std::fill(music.begin() + static_cast<std::ptrdiff_t>(i), music.begin() + static_cast<std::ptrdiff_t>(j), false);
        i = j;
    }
    // Sound left between music and a pause, too short for the windows to tell apart from the
    // music beside it (a window partly on the music scores between the two), goes with the music.
    const std::size_t edge = static_cast<std::size_t>(std::lround(edgeSeconds / blockSeconds));
    for (std::size_t i = 1; i < n; ++i) {
        if (!music[i - 1] || music[i]) continue;
        std::size_t j = i;
        while (j < n && !music[j] && loud(j) && j - i < edge) ++j;
        if (j > i && (j == n || (!music[j] && !loud(j))))
            std::fill(music.begin() + static_cast<std::ptrdiff_t>(i), music.begin() + static_cast<std::ptrdiff_t>(j), true);
    }
    for (std::size_t e = n; e-- > 1;) {
        if (!music[e] || music[e - 1]) continue;
        std::size_t j = e;  // the sound before the music is [j, e)
        while (j > 0 && !music[j - 1] && loud(j - 1) && e - j < edge) --j;
        if (j < e && (j == 0 || (!music[j - 1] && !loud(j - 1))))
            std::fill(music.begin() + static_cast<std::ptrdiff_t>(j), music.begin() + static_cast<std::ptrdiff_t>(e), true);
    }
    // The mean blurs the edges of the music: it reaches on over the blocks whose own evidence is
    // not speech-like, and over quiet ones.
    const auto ownMusic = [&](std::size_t i) { return !loud(i) || (!std::isnan(raw[i]) && raw[i] > speechBelow); };
    for (std::size_t i = 1; i < n; ++i)
        if (music[i - 1] && !music[i] && ownMusic(i)) music[i] = true;
    for (std::size_t i = n - 1; i-- > 0;)
        if (music[i + 1] && !music[i] && ownMusic(i)) music[i] = true;
    // Short gaps between music are music too.
    const std::size_t bridge = static_cast<std::size_t>(std::lround(bridgeSeconds / blockSeconds));
    for (std::size_t i = 0; i < n;) {
        if (music[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !music[j]) ++j;
        if (i > 0 && j < n && j - i < bridge)
            std::fill(music.begin() + static_cast<std::ptrdiff_t>(i), music.begin() + static_cast<std::ptrdiff_t>(j), true);
        i = j;
    }
    return music;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Running sums of speech energy and speech block counts.
struct SpeechSums {
    std::vector<double> energy, count;
    SpeechSums(const std::vector<float>& levelsDB, const std::vector<bool>& speech) : energy(speech.size() + 1, 0.0), count(speech.size() + 1, 0.0) {
        for (std::size_t i = 0; i < speech.size(); ++i) {
            energy[i + 1] = energy[i] + (speech[i] ? std::pow(10.0, levelsDB[i] / 10.0) : 0.0);
            count[i + 1] = count[i] + (speech[i] ? 1.0 : 0.0);
        }
    }
    // Mean speech level of blocks [lo, hi), when they hold speech.
    std::optional<double> levelOf(std::size_t lo, std::size_t hi) const {
        const double c = count[hi] - count[lo];
        if (c <= 0) return std::nullopt;
        return 10.0 * std::log10(std::max((energy[hi] - energy[lo]) / c, 1e-12));
    }
    double speechIn(std::size_t lo, std::size_t hi) const { return count[hi] - count[lo]; }
};

// Phrases [begin, end): from a speech block to the last before a pause, each with its turn.
struct Phrase {
    std::size_t begin, end, turn;
};

// The blocks the leveller hears as speech: loud enough, not steady, not music.
std::vector<bool> levelledSpeech(const std::vector<float>& levelsDB, const SpeechActivity& activity,
                                 const std::vector<bool>& music) {
    std::vector<bool> speech = activity.withoutSteadySound(levelsDB).speech;
    speech.resize(levelsDB.size(), false);
    for (std::size_t i = 0; i < std::min(speech.size(), music.size()); ++i)
        if (music[i]) speech[i] = false;
    return speech;
}

std::vector<Phrase> phrasesOf(const std::vector<bool>& speech, std::size_t pause) {
    std::vector<Phrase> phrases;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        if (!speech[i]) continue;
        if (!phrases.empty() && i - phrases.back().end < pause) phrases.back().end = i + 1;
        else phrases.push_back({i, i + 1, 0});
    }
    return phrases;
}

// A phrase of less than `shortest` blocks of speech with music between it and the next phrase (or
// the end of the recording) on either side, or only other such phrases, is what the music cue left
// of a piece of music (a fade, a quiet bar), not speech: it would set the gain of the music beside
// it from its own few blocks.
void dropMusicRemnants(std::vector<bool>& speech, const std::vector<Phrase>& phrases, const std::vector<bool>& music,
                       std::size_t shortest) {
    const auto musicIn = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < std::min(hi, music.size()); ++i)
            if (music[i]) return true;
        return false;
    };
    const auto shortPhrase = [&](const Phrase& ph) {
        std::size_t count = 0;
        for (std::size_t i = ph.begin; i < ph.end; ++i) count += speech[i] ? 1 : 0;
        return count < shortest;
    };
    // Outward from the music on each side, so a string of remnants goes with it: `edge` is where
    // the music or the last remnant dropped on this side ends.
    std::vector<bool> drop(phrases.size(), false);
    std::size_t edge = 0;
    bool musicSide = musicIn(0, phrases.empty() ? 0 : phrases.front().begin);
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const Phrase& ph = phrases[p];
        musicSide = musicSide || musicIn(edge, ph.begin);
        if (musicSide && shortPhrase(ph)) drop[p] = true;
        else musicSide = false;
        edge = ph.end;
    }
    std::size_t start = speech.size();
    musicSide = false;
    for (std::size_t p = phrases.size(); p-- > 0;) {
        const Phrase& ph = phrases[p];
        musicSide = musicSide || musicIn(ph.end, start);
        if (musicSide && shortPhrase(ph)) drop[p] = true;
        else musicSide = false;
        start = ph.begin;
    }
    for (std::size_t p = 0; p < phrases.size(); ++p)
        if (drop[p])
            std::fill(speech.begin() + static_cast<std::ptrdiff_t>(phrases[p].begin),
                      speech.begin() + static_cast<std::ptrdiff_t>(phrases[p].end), false);
}

// A phrase starts a new turn when its level stands turnChangeDB off the end of the turn before; a
// phrase too short to tell (under minimumSpeech blocks of speech) stays with it. Sets each
// phrase's turn and returns the first block of each turn.
std::vector<std::size_t> splitTurns(std::vector<Phrase>& phrases, const SpeechSums& sums, std::size_t look,
                                    double minimumSpeech) {
    std::vector<std::size_t> turnBegin{phrases.front().begin};
    for (std::size_t p = 1; p < phrases.size(); ++p) {
        Phrase& ph = phrases[p];
        const Phrase& before = phrases[p - 1];
        const std::size_t turnStart = turnBegin.back();
        const auto was = sums.levelOf(std::max(turnStart, before.end > look ? before.end - look : 0), before.end);
        const auto next = sums.levelOf(ph.begin, std::min(ph.end, ph.begin + look));
        const bool enough = sums.speechIn(ph.begin, ph.end) >= minimumSpeech;
        if (was && next && enough && std::abs(*next - *was) >= LevelerCurve::turnChangeDB) turnBegin.push_back(ph.begin);
        ph.turn = turnBegin.size() - 1;
    }
    return turnBegin;
}

// Gains through each phrase: each speech block brought from the level of its turn's speech within
// the window around it (the whole turn when that holds too little) to the median of those levels;
// straight lines across the gaps between words, slew limited both ways, then a short moving
// average to round the corners. Blocks outside the phrases stay 0.
std::vector<double> phraseGains(const std::vector<bool>& speech, const std::vector<Phrase>& phrases,
                                const std::vector<std::size_t>& turnBegin, const SpeechSums& sums, std::size_t half,
                                double minimumSpeech, double slew) {
    const std::size_t n = speech.size();
    std::vector<double> local(n, 0.0);
    std::vector<float> speechLocal;
    for (const Phrase& ph : phrases) {
        const std::size_t tlo = turnBegin[ph.turn], thi = ph.turn + 1 < turnBegin.size() ? turnBegin[ph.turn + 1] : n;
        for (std::size_t i = ph.begin; i < ph.end; ++i) {
            if (!speech[i]) continue;
            const std::size_t lo = std::max(tlo, i >= half ? i - half : 0), hi = std::min(thi, i + half + 1);
            const bool thin = sums.speechIn(lo, hi) < minimumSpeech;
            local[i] = *(thin ? sums.levelOf(tlo, thi) : sums.levelOf(lo, hi));
            speechLocal.push_back(static_cast<float>(local[i]));
        }
    }
    const double reference = percentile(speechLocal, 0.5);

    std::vector<double> g(n, 0.0), line;
    for (const Phrase& ph : phrases) {
        line.assign(ph.end - ph.begin, 0.0);
        std::size_t previous = ph.begin;
        for (std::size_t i = ph.begin; i < ph.end; ++i) {
            if (!speech[i]) continue;
            line[i - ph.begin] = std::clamp(reference - local[i], -LevelerCurve::rangeDB, LevelerCurve::rangeDB);
            for (std::size_t j = previous + 1; j < i; ++j)
                line[j - ph.begin] = line[previous - ph.begin] + (line[i - ph.begin] - line[previous - ph.begin]) *
                                                                     static_cast<double>(j - previous) /
                                                                     static_cast<double>(i - previous);
            previous = i;
        }
        const std::size_t m = line.size();
        for (std::size_t i = 1; i < m; ++i) line[i] = std::clamp(line[i], line[i - 1] - slew, line[i - 1] + slew);
        for (std::size_t i = m - 1; i-- > 0;) line[i] = std::clamp(line[i], line[i + 1] - slew, line[i + 1] + slew);
        const std::size_t r = 2;
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t lo = i >= r ? i - r : 0, hi = std::min(m - 1, i + r);
            double s = 0;
            for (std::size_t j = lo; j <= hi; ++j) s += line[j];
            g[ph.begin + i] = s / static_cast<double>(hi - lo + 1);
        }
    }
    return g;
}

// Pauses (and whatever else lies between phrases): hold, down to the lower side, up to the next
// phrase just before its onset. Before the first and after the last phrase the gain is theirs.
void fillPauses(std::vector<double>& g, const std::vector<Phrase>& phrases, std::size_t hang, std::size_t ramp,
                std::size_t lead) {
    std::fill(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(phrases.front().begin), g[phrases.front().begin]);
    std::fill(g.begin() + static_cast<std::ptrdiff_t>(phrases.back().end), g.end(), g[phrases.back().end - 1]);
    for (std::size_t p = 1; p < phrases.size(); ++p) {
        const std::size_t a = phrases[p - 1].end, b = phrases[p].begin;
        const double before = g[a - 1], after = g[b], low = std::min(before, after);
        for (std::size_t k = a; k < b; ++k) {
            if (k + lead >= b) {
                g[k] = after;
                continue;
            }
            const double down = k < a + hang ? 1.0 : std::max(0.0, 1.0 - static_cast<double>(k + 1 - a - hang) / ramp);
            const double up = std::max(0.0, 1.0 - static_cast<double>(b - lead - k) / ramp);
            g[k] = std::max(low + (before - low) * down, low + (after - low) * up);
        }
    }
}

}  // namespace

LevelerCurve LevelerCurve::plan(const std::vector<float>& levelsDB, const SpeechActivity& activity,
                                double blockSeconds, const std::vector<bool>& music) {
    LevelerCurve curve;
    const std::size_t n = levelsDB.size();
    curve.gainDB.assign(n, 0.0f);
    if (n == 0) return curve;
    const auto blocks = [&](double seconds) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(seconds / blockSeconds)));
    };
    std::vector<bool> speech = levelledSpeech(levelsDB, activity, music);
    dropMusicRemnants(speech, phrasesOf(speech, blocks(pauseSeconds)), music, blocks(remnantSeconds));
    const SpeechSums sums(levelsDB, speech);
    std::vector<Phrase> phrases = phrasesOf(speech, blocks(pauseSeconds));
    if (phrases.empty()) return curve;
    const double minimumSpeech = std::max(1.0, 0.5 / blockSeconds);
    const std::vector<std::size_t> turnBegin = splitTurns(phrases, sums, blocks(turnLookSeconds), minimumSpeech);
    const std::size_t half = static_cast<std::size_t>(std::lround(windowSeconds / blockSeconds / 2));
    std::vector<double> g = phraseGains(speech, phrases, turnBegin, sums, half, minimumSpeech, slewDBPerSecond * blockSeconds);
    fillPauses(g, phrases, blocks(hangSeconds), blocks(rampSeconds), blocks(leadSeconds));
    curve.lowDB = *std::min_element(g.begin(), g.end());
    curve.highDB = *std::max_element(g.begin(), g.end());
    for (std::size_t i = 0; i < n; ++i) curve.gainDB[i] = static_cast<float>(g[i]);
    return curve;
}

// ---------------------------------------------------------------------------------------------

BlockGain::BlockGain(const std::vector<float>& gainDB, std::size_t blockFrames) : blockFrames_(std::max<std::size_t>(1, blockFrames)) {
    linear_.reserve(gainDB.size());
    for (float g : gainDB) linear_.push_back(static_cast<float>(std::pow(10.0, g / 20.0)));
}

void BlockGain::fill(std::size_t first, std::size_t count, float* gains) const {
    if (linear_.empty()) {
        std::fill(gains, gains + count, 1.0f);
        return;
    }
    const double bf = static_cast<double>(blockFrames_);
    const std::size_t last = linear_.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = (static_cast<double>(first + i) + 0.5) / bf - 0.5;
        if (t <= 0) {
            gains[i] = linear_[0];
        } else {
            const std::size_t k = static_cast<std::size_t>(t);
            if (k >= last) {
                gains[i] = linear_[last];
            } else {
                const float f = static_cast<float>(t - static_cast<double>(k));
                gains[i] = linear_[k] + (linear_[k + 1] - linear_[k]) * f;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------

NoiseGate::NoiseGate(double sampleRate, int channels, double thresholdDB, double ratio, double depthDB,
                     double holdSeconds, double attackSeconds, double releaseSeconds)
    : channels_(std::max(1, channels)), thresholdDB_(thresholdDB), ratio_(ratio), depthDB_(depthDB) {
    hold_ = static_cast<std::size_t>(holdSeconds * sampleRate);
    envCoef_ = std::exp(-1.0 / (0.010 * sampleRate));
    attackCoef_ = std::exp(-1.0 / (attackSeconds * sampleRate));
    releaseCoef_ = std::exp(-1.0 / (releaseSeconds * sampleRate));
}

void NoiseGate::gains(const float* key, std::size_t frames, float* out) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const double thresholdPower = std::pow(10.0, thresholdDB_ / 10.0);
    const double perChannel = 1.0 / static_cast<double>(ch);  // exact for one and two channels
    for (std::size_t start = 0; start < frames; start += subBlock_) {
        const std::size_t end = std::min(frames, start + subBlock_);
        double env = envelope_;
        for (std::size_t i = start; i < end; ++i) {
            double e = 0;
            for (std::size_t c = 0; c < ch; ++c) e += static_cast<double>(key[i * ch + c]) * key[i * ch + c];
            const double mean = e * perChannel;
            env = mean + (env - mean) * envCoef_;
        }
        envelope_ = env < 1e-30 ? 0.0 : env;
        const std::size_t span = end - start;
        double target = 1.0;
        if (envelope_ >= thresholdPower) {
            sinceLoud_ = 0;
        } else {
            sinceLoud_ += span;
            if (sinceLoud_ > hold_) {
                const double below = thresholdDB_ - 10.0 * std::log10(std::max(envelope_, 1e-30));
                const double cut = std::min(depthDB_, below * (ratio_ - 1.0));
                target = std::pow(10.0, -cut / 20.0);
            }
        }
        const double coef = target > gain_ ? attackCoef_ : releaseCoef_;
        double g = gain_;
        for (std::size_t i = start; i < end; ++i) {
            g = target + (g - target) * coef;
            out[i] = static_cast<float>(g);
        }
        gain_ = g;
    }
}

// ---------------------------------------------------------------------------------------------

std::vector<FrameCut> planCuts(const SpeechActivity& activity, std::size_t blockFrames, std::size_t totalFrames,
                               double sampleRate, const CutPlanSettings& settings, std::size_t crossfadeFrames) {
    std::vector<FrameCut> cuts;
    const auto& s = activity.speech;
    const auto first = std::find(s.begin(), s.end(), true);
    if (first == s.end() || totalFrames == 0) return cuts;
    const std::size_t firstBlock = static_cast<std::size_t>(first - s.begin());
    const std::size_t lastBlock = static_cast<std::size_t>(s.rend() - std::find(s.rbegin(), s.rend(), true)) - 1;
    const std::size_t xf = crossfadeFrames;
    const auto frameOf = [&](std::size_t block) { return std::min(totalFrames, block * blockFrames); };

    const std::size_t roomTone = static_cast<std::size_t>(std::lround(std::max(0.0, settings.roomToneSeconds) * sampleRate));
    if (settings.trimSilence) {
        const std::size_t speechStart = frameOf(firstBlock);
        if (speechStart > roomTone + xf) cuts.push_back({0, speechStart - roomTone});
    }
    if (settings.maxPauseSeconds > 0) {
        const std::size_t keep =
            std::max<std::size_t>(2 * xf, static_cast<std::size_t>(std::lround(settings.maxPauseSeconds * sampleRate)));
        std::size_t i = firstBlock;
        while (i <= lastBlock) {
            if (s[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j <= lastBlock && !s[j]) ++j;
            const std::size_t a = frameOf(i), b = frameOf(j);
            if (b - a > keep) {
                const std::size_t head = keep / 2;
                const FrameCut cut{a + head, b - (keep - head)};
                if (cut.end - cut.begin >= xf) cuts.push_back(cut);
            }
            i = j;
        }
    }
    if (settings.trimSilence) {
        const std::size_t speechEnd = frameOf(lastBlock + 1);
        if (speechEnd + roomTone + xf < totalFrames) cuts.push_back({speechEnd + roomTone, totalFrames});
    }
    // Keep at least two crossfades between cuts so fades never overlap.
    std::vector<FrameCut> merged;
    for (const auto& c : cuts) {
        if (!merged.empty() && c.begin < merged.back().end + 2 * xf)
            merged.back().end = std::max(merged.back().end, c.end);
        else
            merged.push_back(c);
    }
    return merged;
}

CutJoiner::CutJoiner(int channels, std::vector<FrameCut> cuts, std::size_t totalFrames, std::size_t crossfadeFrames)
    : channels_(std::max(1, channels)), cuts_(std::move(cuts)), total_(totalFrames), xf_(std::max<std::size_t>(1, crossfadeFrames)) {
    tail_.assign(xf_ * static_cast<std::size_t>(channels_), 0.0f);
}

std::size_t CutJoiner::removedFrames() const {
    std::size_t r = 0;
    for (const auto& c : cuts_) r += c.end - c.begin;
    return r;
}

void CutJoiner::push(const float* in, std::size_t frames, std::vector<float>& out) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    out.reserve(out.size() + frames * ch);
    const std::size_t leadEnd = !cuts_.empty() && cuts_[0].begin == 0 ? cuts_[0].end : 0;
    for (std::size_t i = 0; i < frames; ++i) {
        // Fast path: copy straight up to the next fade or cut.
        {
            const std::size_t n = position_;
            while (next_ < cuts_.size() && n >= cuts_[next_].end) ++next_;
            const std::size_t stop = next_ == cuts_.size() ? std::numeric_limits<std::size_t>::max()
                                                            : (cuts_[next_].begin > xf_ ? cuts_[next_].begin - xf_ : 0);
            if (n >= leadEnd + xf_ || leadEnd == 0) {
                if (n < stop) {
                    const std::size_t run = std::min(frames - i, stop - n);
                    out.insert(out.end(), in + i * ch, in + (i + run) * ch);
                    position_ += run;
                    i += run - 1;
                    continue;
                }
            }
        }
        const std::size_t n = position_++;
        const float* x = in + i * ch;
        while (next_ < cuts_.size() && n >= cuts_[next_].end) ++next_;
        // Fade-in after a cut at the start.
        float fadeIn = 1.0f;
        if (!cuts_.empty() && cuts_[0].begin == 0 && n >= cuts_[0].end && n < cuts_[0].end + xf_)
            fadeIn = (static_cast<float>(n - cuts_[0].end) + 0.5f) / static_cast<float>(xf_);
        if (next_ == cuts_.size()) {
            for (std::size_t c = 0; c < ch; ++c) out.push_back(x[c] * fadeIn);
            continue;
        }
        const FrameCut cut = cuts_[next_];
        const bool leading = cut.begin == 0;
        const bool trailing = cut.end >= total_;
        if (n >= cut.begin) {
            if (leading || trailing || n < cut.end - xf_) continue;  // removed
            const std::size_t j = n - (cut.end - xf_);
            const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(xf_);
            for (std::size_t c = 0; c < ch; ++c) out.push_back(tail_[j * ch + c] * (1.0f - w) + x[c] * w);
            continue;
        }
        if (n + xf_ >= cut.begin && !leading) {
            const std::size_t j = n + xf_ - cut.begin;
            if (trailing) {
                const float w = 1.0f - (static_cast<float>(j) + 0.5f) / static_cast<float>(xf_);
                for (std::size_t c = 0; c < ch; ++c) out.push_back(x[c] * w * fadeIn);
            } else {
                for (std::size_t c = 0; c < ch; ++c) tail_[j * ch + c] = x[c] * fadeIn;
            }
            continue;
        }
        for (std::size_t c = 0; c < ch; ++c) out.push_back(x[c] * fadeIn);
    }
}

}  // namespace lw
