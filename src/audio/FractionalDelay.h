#pragma once
// Kaiser-windowed sinc interpolators, shared by the true-peak meter and the limiter.

#include <cmath>
#include <numbers>
#include <vector>

namespace lw {

// `count` taps (unity gain at DC) for the point `fraction` of the way from x[i + count/2 - 1]
// to the next sample, in correlation order.
inline std::vector<float> fractionalDelayTaps(double fraction, std::size_t count, double beta) {
    auto bessel0 = [](double v) {
        double sum = 1, term = 1;
        for (int k = 1; k < 30; ++k) {
            term *= (v / (2 * k)) * (v / (2 * k));
            sum += term;
        }
        return sum;
    };
    const double before = static_cast<double>(count / 2) - 1;
    const double half = static_cast<double>(count) / 2.0;
    std::vector<double> h(count);
    double total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double d = static_cast<double>(k) - before - fraction;  // tap time minus point time
        const double sinc = d == 0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
        const double r = d / half;
        const double w = std::abs(r) >= 1 ? 0.0 : bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
        h[k] = sinc * w;
        total += h[k];
    }
    std::vector<float> taps;
    taps.reserve(count);
    for (double v : h) taps.push_back(static_cast<float>(v / total));
    return taps;
}

}  // namespace lw
