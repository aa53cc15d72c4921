/*
 * Cleanup stages over interleaved float samples: a first-order DC blocker, a meter that
 * high-passes a copy of the audio and reports block levels in dB with per-frame level, frequency,
 * steadiness and pitch, a gain curve interpolated between block centres, and a noise gate driven
 * by a key signal. Block levels feed SpeechActivity::classify, whose flags withSoftSpeech and
 * withoutSteadySound can refine; planCuts turns the flags into frame ranges, and CutJoiner::push
 * drops those ranges with crossfades. The blocker, meter, gate and joiner keep state between
 * calls, so audio must be fed to them in order.
 */
#include "audio/CleanupChain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace lw {

// Per channel y = x − x_prev + p·y_prev with p = exp(−2π·cutoffHz/rate). The channel count is the
// number of offsets; each channel's previous input starts at its offset, so audio sitting at that
// offset gives 0 from the first sample instead of a step.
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
    // General case, one channel at a time with a stride of the channel count; with no offsets
    // nothing is touched.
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
constexpr float silentDB = BlockLevelMeter::silentDB;
}  // namespace

// The copy is needed because nth_element reorders the values. k = floor(q·n) capped at n−1: of 10
// values, q 0.10 picks the second smallest and q 0.90 the largest; an empty list gives silentDB.
double levelPercentile(std::vector<float> values, double q) {
    if (values.empty()) return silentDB;
    const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

std::vector<BiquadCoefficients> rumbleFilterSections(double sampleRate) {
    // These Q values are the pair of a fourth-order Butterworth cascade, so the two sections make
    // one fourth-order high-pass at 80 Hz.
    return {BiquadCoefficients::highPass(80.0, 0.5412, sampleRate), BiquadCoefficients::highPass(80.0, 1.3066, sampleRate)};
}

std::vector<BiquadCoefficients> humNotchSections(double mainsHz, double sampleRate) {
    std::vector<BiquadCoefficients> sections;
    for (int k = 1; k <= humNotchHarmonics; ++k) {
        const double f = mainsHz * k;
        // Harmonics stop at humNotchHarmonics or at the first one at or above a quarter of the
        // rate; at Q 25 each notch is f/25 wide, so 6 Hz at 150 Hz.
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
      last_(static_cast<std::size_t>(channels_), 0.0f),
      tone_(sampleRate) {}

// Primes the filter, last_ and the tone tracker without counting any energy, frames or levels.
void BlockLevelMeter::warmUp(const float* samples, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    scratch_.assign(samples, samples + frames * ch);
    filter_.process(scratch_.data(), frames);
    if (frames > 0) std::copy(scratch_.end() - static_cast<std::ptrdiff_t>(ch), scratch_.end(), last_.begin());
    tone_.add(scratch_.data(), frames, ch);
}

// Filters a copy, leaving the caller's samples as they are, and sums squares and squared first
// differences over all channels in runs that end at frame boundaries. A full block pushes 10·log10
// of its mean square per sample, floored at 1e-12 (−120 dB); a mean square of 0.01 gives −20 dB.
void BlockLevelMeter::add(const float* samples, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    scratch_.assign(samples, samples + frames * ch);
    filter_.process(scratch_.data(), frames);
    const float* p = scratch_.data();
    if (frameEnd_ == 0) frameEnd_ = std::max<std::size_t>(1, blockFrames_ / framesPerBlock);
    // Runs up to the end of the current 20 ms frame, so no sample pays for the boundaries.
    for (std::size_t i = 0; i < frames;) {
        const std::size_t run = std::min(frames - i, frameEnd_ - inBlock_);
        tone_.add(p, run, ch);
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
        // The input ran out inside the frame; the sums wait in the members for the next call.
        if (inBlock_ < frameEnd_) break;
        endFrame();
        // The block's last frame has closed; energy_ spans the whole block, so it gives the block
        // level before the reset.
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
    // energy_ runs over the whole block, so the frame's own share is what came since its start;
    // frameDiffEnergy_ already covers only this frame.
    const double energy = energy_ - frameStartEnergy_;
    frameLevels_.push_back(static_cast<float>(10.0 * std::log10(std::max(energy / frames, 1e-12))));
    // A sine of frequency f has a first difference 2 sin(pi f / rate) times its size.
    const double ratio = energy > 1e-12 * frames ? std::sqrt(frameDiffEnergy_ / energy) / 2.0 : 0.0;
    // Inverted, ratio = sin(πf/rate), so f = asin(ratio)·rate/π; at 48000 Hz a 1000 Hz sine gives
    // a ratio of about 0.0654 and back 1000 Hz. The cap at 1 caps f at half the rate, and a nearly
    // silent frame reports 0 Hz.
    frameHz_.push_back(static_cast<float>(std::asin(std::min(1.0, ratio)) * sampleRate_ / std::numbers::pi));
    frameShapes_.resize(frameShapes_.size() + ToneSteadiness::shapeValues);
    frameSteadiness_.push_back(tone_.endFrame(frameShapes_.data() + frameShapes_.size() - ToneSteadiness::shapeValues));
    framePitch_.push_back(tone_.pitchHz());
    frameDiffEnergy_ = 0;
    frameStartEnergy_ = energy_;
    frameStart_ = inBlock_;
    // Next boundary: the ((closed frames mod framesPerBlock) + 1)-th even step through the block,
    // at least one frame past inBlock_ and at most the block end. A 1000-frame block with 4 frames
    // per block ends its frames at 250, 500, 750 and 1000.
    frameEnd_ = std::min(blockFrames_, std::max(inBlock_ + 1, (frameLevels_.size() % framesPerBlock + 1) * blockFrames_ / framesPerBlock));
}

// Closes a partial block's open frame if it has samples and pushes a level averaged over the
// frames seen, then resets and hands over the block levels.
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
    // Blocks within 1 dB of silentDB are left out of the percentiles. With floor −60 and speech
    // −20 dB the threshold is −60 + 40/3 = −46.7 dB; a 6 dB spread is held to the 4 dB minimum.
    // With no audible block every flag stays false.
    SpeechActivity a;
    a.speech.assign(levelsDB.size(), false);
    std::vector<float> audible;
    for (float l : levelsDB)
        if (l > silentDB + 1) audible.push_back(l);
    if (audible.empty()) return a;
    a.noiseFloorDB = levelPercentile(audible, 0.10);
    a.speechDB = levelPercentile(audible, 0.90);
    // A third of the way from the floor to loud speech, at least 4 and at most 15 dB above
    // the floor: soft syllables count as speech, room tone does not.
    const double spread = a.speechDB - a.noiseFloorDB;
    a.thresholdDB = a.noiseFloorDB + std::clamp(spread / 3.0, 4.0, 15.0);
    for (std::size_t i = 0; i < levelsDB.size(); ++i) a.speech[i] = levelsDB[i] >= a.thresholdDB;
    return a;
}

// Only promotes: a quiet, non-silent block becomes speech when it stands softMarginDB over the
// 10th percentile of the non-silent blocks within softHalfWindowBlocks on each side and their 90th
// percentile is at least softSpreadDB higher. Windows read the input levels, so one promotion
// never shifts another.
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
        const double quiet = levelPercentile(window, 0.10), loud = levelPercentile(window, 0.90);
        a.speech[i] = levelsDB[i] >= quiet + softMarginDB && loud - quiet >= softSpreadDB;
    }
    return a;
}

// Only demotes: the levels split into runs where each step to the next block is under
// steadyStepDB, and each run of at least steadyBlocks blocks is cleared. The loop reaches i == n
// to close the final run; a slow drift made of small steps forms a single run.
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

BlockGain::BlockGain(const std::vector<float>& gainDB, std::size_t blockFrames) : blockFrames_(std::max<std::size_t>(1, blockFrames)) {
    linear_.reserve(gainDB.size());
    for (float g : gainDB) linear_.push_back(static_cast<float>(std::pow(10.0, g / 20.0)));
}

// Block k's gain sits at its centre, t = k, and frames between centres are interpolated. With
// 100-frame blocks, frame 149 gives t 0.995 and frame 150 gives 1.005; frames outside the first
// and last centres take the end gains, and an empty gain list gives unity.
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
    // Hold is counted in frames; the power envelope has a 10 ms time constant, and attack and
    // release set the one-pole glides for rising and falling gain.
    hold_ = static_cast<std::size_t>(holdSeconds * sampleRate);
    envCoef_ = std::exp(-1.0 / (0.010 * sampleRate));
    attackCoef_ = std::exp(-1.0 / (attackSeconds * sampleRate));
    releaseCoef_ = std::exp(-1.0 / (releaseSeconds * sampleRate));
}

// Per sub-block the mean power across channels is smoothed sample by sample, then one decision is
// made from the envelope at its end: at or above the threshold the hold count restarts; below it,
// once more than hold_ frames have passed, the target is cut by (threshold − level)·(ratio − 1)
// dB, at most depthDB_. Threshold −50 dB, envelope −60 dB and ratio 2 cut 10 dB, a gain of 0.316.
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
        // Rising gain follows the attack coefficient and falling gain the release one, frame by
        // frame toward the target.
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
    // Cuts come out in ascending order: the lead-in, the excess of each pause between the first
    // and last speech block, then the tail; no speech or no frames gives none. Block k starts at
    // frame k·blockFrames, capped at totalFrames.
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
        // Cut only when more than roomTone plus one crossfade precedes speech; roomTone frames are
        // kept.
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
        // Depends on the ascending order: a cut starting within two crossfades of the previous end
        // is folded into it.
        if (!merged.empty() && c.begin < merged.back().end + 2 * xf)
            merged.back().end = std::max(merged.back().end, c.end);
        else
            merged.push_back(c);
    }
    return merged;
}

// At least one crossfade frame, so the fade weights never divide by zero.
CutJoiner::CutJoiner(int channels, std::vector<FrameCut> cuts, std::size_t totalFrames, std::size_t crossfadeFrames)
    : channels_(std::max(1, channels)), cuts_(std::move(cuts)), total_(totalFrames), xf_(std::max<std::size_t>(1, crossfadeFrames)) {
    tail_.assign(xf_ * static_cast<std::size_t>(channels_), 0.0f);
}

// A middle cut also drops the crossfade it holds in tail_ and blends its last crossfade, so the
// output is exactly this many frames shorter than the input.
std::size_t CutJoiner::removedFrames() const {
    std::size_t r = 0;
    for (const auto& c : cuts_) r += c.end - c.begin;
    return r;
}

// position_ counts input frames across calls and next_ is the first cut not yet passed, with cuts
// sorted and spaced as planCuts leaves them. A middle cut [b, e) holds frames b−xf to b−1 in
// tail_, drops b to e−xf−1 and blends e−xf to e−1 with the held ones; a leading cut drops
// everything before e and fades in after it; a trailing cut fades out over the crossfade before b.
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
            // Only past a leading cut's fade-in and before the frames held or faded ahead of the
            // next cut.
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
            // The weights never reach 0 or 1: for xf 4 they are 0.125, 0.375, 0.625 and 0.875.
            const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(xf_);
            for (std::size_t c = 0; c < ch; ++c) out.push_back(tail_[j * ch + c] * (1.0f - w) + x[c] * w);
            continue;
        }
        if (n + xf_ >= cut.begin && !leading) {
            // j runs from 0 to xf−1 over the crossfade before the cut, the same index the blend
            // after the cut reads.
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
