#include "audio/ToneSteadiness.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lw {
namespace {

std::vector<BiquadCoefficients> antiAliasSections(double sampleRate, std::size_t decimation) {
    if (decimation <= 1) return {};
    // 4th-order Butterworth low-pass under the new Nyquist frequency.
    const double cutoff = 0.42 * sampleRate / static_cast<double>(decimation);
    return {BiquadCoefficients::lowPass(cutoff, 0.5412, sampleRate), BiquadCoefficients::lowPass(cutoff, 1.3066, sampleRate)};
}

}  // namespace

ToneSteadiness::ToneSteadiness(double sampleRate)
    : decimation_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRate / analysisRate)))),
      antiAlias_(antiAliasSections(sampleRate, decimation_), 1),
      window_(fftSize),
      buffer_(fftSize),
      history_(lagFrames + 1),
      known_(lagFrames + 1, 0) {
    const double rate = sampleRate / static_cast<double>(decimation_);
    const double binHz = rate / static_cast<double>(fftSize);
    lo_ = static_cast<std::size_t>(std::ceil(lowHz / binHz));
    hi_ = std::max(lo_ + envelopeBins, static_cast<std::size_t>(std::floor(std::min(highHz, 0.45 * rate) / binHz)));
    hi_ = std::min(hi_, fftSize / 2);
    for (std::size_t k = 0; k < fftSize; ++k)
        window_[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / fftSize));
    for (std::size_t k = 0; k < fftSize / 2; ++k)
        twiddles_.emplace_back(static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / fftSize)),
                               static_cast<float>(-std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / fftSize)));
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < fftSize) ++bits;
    for (std::size_t k = 0; k < fftSize; ++k) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) r |= ((k >> b) & 1u) << (bits - 1 - b);
        reversed_.push_back(r);
    }
    for (auto& h : history_) h.assign(hi_ - lo_, 0.0f);
    logPower_.resize(hi_ - lo_);
    smooth_.resize(hi_ - lo_);
}

void ToneSteadiness::add(const float* mono, std::size_t frames) {
    const float* p = mono;
    if (decimation_ > 1) {
        scratch_.assign(mono, mono + frames);
        antiAlias_.process(scratch_.data(), frames);
        p = scratch_.data();
    }
    for (std::size_t i = 0; i < frames; ++i) {
        if (phase_ == 0) {
            ring_[ringPos_] = p[i];
            ringPos_ = (ringPos_ + 1) % fftSize;
        }
        phase_ = (phase_ + 1) % decimation_;
    }
}

float ToneSteadiness::endFrame() {
    // The windowed samples, oldest first, in bit-reversed order for an in-place radix-2 FFT.
    for (std::size_t k = 0; k < fftSize; ++k) buffer_[reversed_[k]] = {ring_[(ringPos_ + k) % fftSize] * window_[k], 0.0f};
    for (std::size_t len = 2; len <= fftSize; len <<= 1) {
        const std::size_t half = len / 2, stride = fftSize / len;
        for (std::size_t i = 0; i < fftSize; i += len)
            for (std::size_t j = 0; j < half; ++j) {
                const std::complex<float> t = twiddles_[j * stride] * buffer_[i + j + half];
                buffer_[i + j + half] = buffer_[i + j] - t;
                buffer_[i + j] += t;
            }
    }
    const std::size_t n = hi_ - lo_;
    for (std::size_t k = 0; k < n; ++k) logPower_[k] = std::log(std::norm(buffer_[lo_ + k]) + 1e-10f);
    // The fine structure: the log spectrum less its envelope (a moving mean), about its mean and
    // of unit size.
    const std::size_t reach = envelopeBins / 2;
    double total = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = k >= reach ? k - reach : 0, b = std::min(n, k + reach + 1);
        float sum = 0;
        for (std::size_t j = a; j < b; ++j) sum += logPower_[j];
        smooth_[k] = logPower_[k] - sum / static_cast<float>(b - a);
        total += smooth_[k];
    }
    const float mean = static_cast<float>(total / static_cast<double>(n));
    double squares = 0;
    for (std::size_t k = 0; k < n; ++k) {
        smooth_[k] -= mean;
        squares += static_cast<double>(smooth_[k]) * smooth_[k];
    }
    const std::size_t slot = frame_ % (lagFrames + 1), earlier = (frame_ + 1) % (lagFrames + 1);
    ++frame_;
    std::vector<float>& now = history_[slot];
    const bool structured = squares > 1e-6;
    const float scale = structured ? static_cast<float>(1.0 / std::sqrt(squares)) : 0.0f;
    for (std::size_t k = 0; k < n; ++k) now[k] = smooth_[k] * scale;
    known_[slot] = structured ? 1 : 0;
    if (!known_[earlier] || !structured) return 0.0f;
    const std::vector<float>& then = history_[earlier];
    float dot = 0;
    for (std::size_t k = 0; k < n; ++k) dot += now[k] * then[k];
    return dot;
}

}  // namespace lw
