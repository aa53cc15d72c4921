#include "audio/ToneSteadiness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace lw {
namespace {

// Where the extremum of the parabola through (-1, a), (0, b) and (1, c) lies, at most half a step
// from 0; 0 where the three are in line.
double vertexShift(double a, double b, double c) {
    const double bend = a - 2 * b + c;
    return bend != 0 ? std::clamp(0.5 * (a - c) / bend, -0.5, 0.5) : 0.0;
}

}  // namespace

ToneSteadiness::ToneSteadiness(double sampleRate)
    : decimation_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRate / analysisRate)))),
      rate_(sampleRate / static_cast<double>(decimation_)),
      pitchWindow_(static_cast<std::size_t>(std::lround(pitchWindowSeconds * rate_))),
      pitchLagLo_(std::max<std::size_t>(2, static_cast<std::size_t>(std::floor(rate_ / pitchHighHz)))),
      pitchLagHi_(std::min(fftSize - pitchWindow_ - 2, static_cast<std::size_t>(std::ceil(rate_ / pitchLowHz)))),
      window_(fftSize),
      history_(lagFrames / everyFrames + 1),
      known_(lagFrames / everyFrames + 1, 0) {
    const double binHz = rate_ / static_cast<double>(fftSize);
    lo_ = static_cast<std::size_t>(std::ceil(lowHz / binHz));
    hi_ = std::max(lo_ + envelopeBins, static_cast<std::size_t>(std::floor(std::min(highHz, 0.45 * rate_) / binHz)));
    hi_ = std::min(hi_, fftSize / 2);
    // Log-spaced band edges, each band at least one bin wide.
    const double top = std::min(bandHighHz, 0.49 * rate_);
    for (std::size_t b = 0; b <= bandCount; ++b) {
        const double hz = bandLowHz * std::pow(top / bandLowHz, static_cast<double>(b) / bandCount);
        bandEdges_[b] = static_cast<std::size_t>(std::ceil(hz / binHz - 1e-9));
        if (b > 0) bandEdges_[b] = std::max(bandEdges_[b], bandEdges_[b - 1] + 1);
    }
    first_ = std::min(lo_, bandEdges_.front());
    last_ = std::min(fftSize / 2, std::max(hi_, bandEdges_.back()));
    constexpr double tau = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < fftSize; ++k)
        window_[k] = static_cast<float>(0.5 - 0.5 * std::cos(tau * static_cast<double>(k) / fftSize));
    for (std::size_t k = 0; k < fftSize / 2; ++k) {
        cosines_.push_back(static_cast<float>(std::cos(tau * static_cast<double>(k) / fftSize)));
        sines_.push_back(static_cast<float>(-std::sin(tau * static_cast<double>(k) / fftSize)));
    }
    constexpr std::size_t half = fftSize / 2;
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half) ++bits;
    for (std::size_t k = 0; k < half; ++k) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) r |= ((k >> b) & 1u) << (bits - 1 - b);
        reversed_.push_back(r);
    }
    re_.resize(half);
    im_.resize(half);
    for (auto& h : history_) h.assign(hi_ - lo_, 0.0f);
    pitchSamples_.resize(pitchWindow_ + pitchLagHi_ + 1);
    difference_.resize(pitchLagHi_ + 2);
    logPower_.resize(hi_ - lo_);
    prefix_.resize(hi_ - lo_ + 1);
}

void ToneSteadiness::add(const float* samples, std::size_t frames, std::size_t channels) {
    // Each kept sample is the mean of the decimation_ before it: a cheap low-pass, enough for a
    // measure of whether harmonics hold still (an alias of a held note holds still too).
    const float scale = 1.0f / static_cast<float>(decimation_ * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) sum_ += samples[i * channels + c];
        if (++inSum_ < decimation_) continue;
        ring_[ringPos_] = sum_ * scale;
        ringPos_ = (ringPos_ + 1) % fftSize;
        sum_ = 0;
        inSum_ = 0;
    }
}

float ToneSteadiness::pitchHz() {
    const std::size_t w = pitchWindow_, span = pitchSamples_.size();
    if (w == 0 || pitchLagHi_ <= pitchLagLo_ + 1) return 0.0f;
    for (std::size_t k = 0; k < span; ++k) pitchSamples_[k] = ring_[(ringPos_ + fftSize - span + k) % fftSize];
    const float* x = pitchSamples_.data();
    double energy = 0;
    for (std::size_t i = 0; i < w; ++i) energy += static_cast<double>(x[i]) * x[i];
    if (energy <= 1e-12 * static_cast<double>(w)) return 0.0f;
    // The difference at each lag over its running mean, so the lags before the period do not count.
    double running = 0;
    for (std::size_t tau = 1; tau <= pitchLagHi_; ++tau) {
        float acc = 0;
        for (std::size_t i = 0; i < w; ++i) {
            const float e = x[i] - x[i + tau];
            acc += e * e;
        }
        running += acc;
        difference_[tau] = running > 0 ? static_cast<double>(acc) * static_cast<double>(tau) / running : 1.0;
    }
    // The first dip under periodDipBelow, down to its floor; else the deepest lag.
    std::size_t period = 0;
    for (std::size_t tau = pitchLagLo_; tau <= pitchLagHi_; ++tau)
        if (difference_[tau] < periodDipBelow) {
            while (tau < pitchLagHi_ && difference_[tau + 1] < difference_[tau]) ++tau;
            period = tau;
            break;
        }
    if (period == 0) {
        period = pitchLagLo_;
        for (std::size_t tau = pitchLagLo_ + 1; tau <= pitchLagHi_; ++tau)
            if (difference_[tau] < difference_[period]) period = tau;
    }
    if (difference_[period] >= voicedBelow) return 0.0f;
    // Between lags: the vertex of the parabola through the period and its neighbours (a minimum,
    // as the period is one).
    const double shift = period > pitchLagLo_ && period < pitchLagHi_
                             ? vertexShift(difference_[period - 1], difference_[period], difference_[period + 1])
                             : 0.0;
    return static_cast<float>(rate_ / (static_cast<double>(period) + shift));
}

void ToneSteadiness::transform() {
    // The fftSize real samples, oldest first and windowed, as fftSize / 2 complex ones (even
    // samples real, odd ones imaginary) in bit-reversed order for an in-place radix-2 FFT.
    constexpr std::size_t half = fftSize / 2;
    for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = 2 * k, b = 2 * k + 1;
        re_[reversed_[k]] = ring_[(ringPos_ + a) % fftSize] * window_[a];
        im_[reversed_[k]] = ring_[(ringPos_ + b) % fftSize] * window_[b];
    }
    for (std::size_t len = 2; len <= half; len <<= 1) {
        const std::size_t step = len / 2, stride = fftSize / len;
        for (std::size_t i = 0; i < half; i += len)
            for (std::size_t j = 0; j < step; ++j) {
                const float c = cosines_[j * stride], s = sines_[j * stride];
                const std::size_t p = i + j, q = p + step;
                const float tr = c * re_[q] - s * im_[q], ti = c * im_[q] + s * re_[q];
                re_[q] = re_[p] - tr;
                im_[q] = im_[p] - ti;
                re_[p] += tr;
                im_[p] += ti;
            }
    }
    // Bin k of the real transform from bins k and half - k of the complex one.
    bandPower_.fill(0.0);
    tonePower_ = 0;
    std::size_t band = 0;
    for (std::size_t k = first_; k < last_; ++k) {
        const std::size_t m = (half - k) % half;
        const float er = 0.5f * (re_[k] + re_[m]), ei = 0.5f * (im_[k] - im_[m]);
        const float orr = 0.5f * (im_[k] + im_[m]), oi = -0.5f * (re_[k] - re_[m]);
        const float c = cosines_[k], s = sines_[k];
        const float xr = er + c * orr - s * oi, xi = ei + c * oi + s * orr;
        const float power = xr * xr + xi * xi;
        if (k >= lo_ && k < hi_) {
            logPower_[k - lo_] = std::log(power + 1e-10f);
            tonePower_ += power + 1e-10;
        }
        while (band < bandCount && k >= bandEdges_[band + 1]) ++band;
        if (band < bandCount && k >= bandEdges_[band]) bandPower_[band] += power;
    }
}

void ToneSteadiness::peakAngle(float* out) {
    const std::size_t n = logPower_.size();
    const float ln10 = static_cast<float>(std::log(10.0) / 10.0);  // nepers of power per dB
    const float rise = static_cast<float>(floorRiseDBPerSecond * static_cast<double>(everyFrames) * frameSeconds) * ln10;
    const float over = static_cast<float>(peakOverFloorDB) * ln10;
    out[0] = out[1] = 0.0f;
    const float top = *std::max_element(logPower_.begin(), logPower_.end());
    if (top <= std::log(1e-9f)) return;  // digital silence (a gap, the start) neither sets the floor nor moves it
    const bool first = floor_.empty();
    if (first) floor_ = logPower_;
    const float least = top - static_cast<float>(peaksBelowTopDB) * ln10;
    const double binHz = rate_ / static_cast<double>(fftSize);
    double c = 0, s = 0, weight = 0;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const float a = logPower_[k - 1], b = logPower_[k], d = logPower_[k + 1];
        if (b < least || b <= a || b < d || (!first && b < floor_[k] + over)) continue;
        // Between bins: the vertex of the parabola through the peak's log power and its neighbours.
        const double hz = (static_cast<double>(lo_ + k) + vertexShift(a, b, d)) * binHz;
        const double turn = 2.0 * std::numbers::pi * 12.0 * std::log2(hz);
        const double amplitude = std::exp(0.5 * static_cast<double>(b - top));
        c += amplitude * std::cos(turn);
        s += amplitude * std::sin(turn);
        weight += amplitude;
    }
    for (std::size_t k = 0; k < n; ++k) floor_[k] = std::min(logPower_[k], floor_[k] + rise);
    if (weight > 0) {
        out[0] = static_cast<float>(c / weight);
        out[1] = static_cast<float>(s / weight);
    }
}

float ToneSteadiness::endFrame(float* shape) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if (frame_++ % everyFrames != 0) {
        if (shape) std::fill(shape, shape + shapeValues, nan);
        return nan;
    }
    const std::size_t measured = measured_++;
    transform();
    if (shape) {
        for (std::size_t b = 0; b < bandCount; ++b)
            shape[b] = static_cast<float>(10.0 * std::log10(std::max(bandPower_[b], 1e-10)));
        // Log flatness: the mean log power less the log of the mean power.
        double logSum = 0;
        for (float v : logPower_) logSum += v;
        const double n = static_cast<double>(logPower_.size());
        shape[bandCount] = static_cast<float>(logSum / n - std::log(tonePower_ / n));
        peakAngle(shape + bandCount + 1);
    }
    // The fine structure, into this frame's slot of the history: the log spectrum less its envelope
    // (a moving mean), about its mean and of unit size.
    const std::size_t slots = history_.size();
    const std::size_t slot = measured % slots, earlier = (measured + 1) % slots;
    std::vector<float>& now = history_[slot];
    const std::size_t n = hi_ - lo_, reach = envelopeBins / 2;
    prefix_[0] = 0;
    for (std::size_t k = 0; k < n; ++k) prefix_[k + 1] = prefix_[k] + logPower_[k];
    double total = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = k >= reach ? k - reach : 0, b = std::min(n, k + reach + 1);
        now[k] = logPower_[k] - (prefix_[b] - prefix_[a]) / static_cast<float>(b - a);
        total += now[k];
    }
    const float mean = static_cast<float>(total / static_cast<double>(n));
    double squares = 0;
    for (std::size_t k = 0; k < n; ++k) {
        now[k] -= mean;
        squares += static_cast<double>(now[k]) * now[k];
    }
    const bool structured = squares > 1e-6;
    const float scale = structured ? static_cast<float>(1.0 / std::sqrt(squares)) : 0.0f;
    for (std::size_t k = 0; k < n; ++k) now[k] *= scale;
    known_[slot] = structured ? 1 : 0;
    if (measured + 1 < slots) return std::numeric_limits<float>::quiet_NaN();  // nothing to compare yet
    if (!known_[earlier] || !structured) return 0.0f;
    const std::vector<float>& then = history_[earlier];
    float dot = 0;
    for (std::size_t k = 0; k < n; ++k) dot += now[k] * then[k];
    return dot;
}

}  // namespace lw
