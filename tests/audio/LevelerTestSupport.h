#pragma once
// What the leveller suites share: the clean-up and target they run, and libebur128's reading of
// the master.
#include <ebur128.h>

#include <cmath>
#include <cstddef>

#include "audio/LoudnessNormalizer.h"

namespace lw::test {

// The podcast clean-up without trimming, with or without the leveller.
inline CleanupOptions podcastCleanup(bool leveler = true) {
    CleanupOptions o;
    o.rumbleFilter = true;
    o.humRemoval = CleanupOptions::HumMode::autoDetect;
    o.leveler = leveler;
    return o;
}

// A target that needs no limiting, so what moves one part against another is the leveller.
inline const LoudnessNormalizer::LoudnessTarget kEBU{-23.0, -1.0, 11.0, false};

// Integrated loudness of `n` mono samples at `rate`, by libebur128.
inline double integratedLUFS(const float* x, std::size_t n, double rate) {
    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, x, n);
    double l = -HUGE_VAL;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

}  // namespace lw::test
