/*
 * Plans which stretches of a podcast episode to cut so that fillers and stutter repeats disappear,
 * and rewrites the word list to match. plan marks filler words and the first of each doubled short
 * word from their normalised text; when a Sound is given, it first checks each mark against the
 * audio. It then turns the marks into ascending merged cuts, folds in the ranges from
 * hiddenFillerCuts, and shifts every kept word's times by the seconds cut before it. Sound turns
 * 16 kHz samples into 10 ms frames of level, zero crossings and mel cepstrum through one shared
 * Analyser. soundDistance, repeatCut and heldVoicedSeconds compare or scan those frames with
 * dynamic time warping and run counting.
 */
#include "audio/podcast/FillerRemover.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "audio/PCMStream.h"

namespace lw::FillerRemover {

namespace {

bool endsWithAny(const std::string& text, std::string_view marks) {
    // False on empty text, so an empty word never counts as ending a sentence or a clause.
    return !text.empty() && marks.find(text.back()) != std::string_view::npos;
}
bool endsSentence(const std::string& text) { return endsWithAny(text, ".?!"); }

// Runs of equal characters, for the filler grammar.
struct Run {
    char c;
    std::size_t n;
};

// Collapses the word into (character, repeat count) pairs, e.g. "ummm" gives {u,1},{m,3}, so
// isFiller can match u+m+ by looking only at the sequence of characters.
std::vector<Run> runs(const std::string& s) {
    std::vector<Run> out;
    for (char c : s) {
        if (!out.empty() && out.back().c == c)
            ++out.back().n;
        else
            out.push_back({c, 1});
    }
    return out;
}

// Capitalises the first code point.
std::string capitalised(const std::string& text) {
    // U8_NEXT decodes one code point and advances offset past its bytes, so the tail after it is
    // copied unchanged.
    int32_t offset = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
    // Invalid UTF-8 yields a negative code point; the text is then returned as it stands.
    if (c < 0) return text;
    const UChar32 upper = u_toupper(c);
    if (upper == c) return text;
    std::string out;
    icu::UnicodeString(upper).toUTF8String(out);
    return out + text.substr(static_cast<std::size_t>(offset));
}

// Seconds of the cuts that lie before t. `cuts` ascending and disjoint; `prefix[k]` is the total
// length of cuts[0..k).
double removedBefore(double t, const std::vector<TimeRange>& cuts, const std::vector<double>& prefix) {
    // First cut that ends after t: every cut before it lies wholly before t.
    const auto it = std::upper_bound(cuts.begin(), cuts.end(), t,
                                     [](double value, const TimeRange& r) { return value < r.upperBound; });
    // prefix has cuts.size()+1 entries, so k == cuts.size() (t after every cut) still indexes it.
    const auto k = static_cast<std::size_t>(it - cuts.begin());
    double total = prefix[k];
    // Adds the part of the straddling cut that lies before t. For cuts [1.0,1.5) and [3.0,3.2) and
    // t = 3.1, k is 1, so the result is 0.5 + 0.1 = 0.6; for t = 2.0 the max gives 0, so the
    // result is 0.5.
    if (it != cuts.end()) total += std::max(0.0, std::min(t, it->upperBound) - it->lowerBound);
    return total;
}

// Appends `cut`, merging it into the last one when it starts at most 0.02 s after that one's end.
void appendMerging(std::vector<TimeRange>& cuts, const TimeRange& cut) {
    // Cuts must arrive in ascending lowerBound order; gaps of 0.02 s or less are closed rather
    // than leaving a sliver of sound between two cuts.
    if (!cuts.empty() && cut.lowerBound <= cuts.back().upperBound + 0.02)
        cuts.back().upperBound = std::max(cuts.back().upperBound, cut.upperBound);
    else
        cuts.push_back(cut);
}

// Fraction of the frames strictly inside [a, b), with the first and last frame dropped, whose
// level and brightness each move under 3 dB to the next frame; 0 when the inner frames span more
// than 9 dB.
double steadiness(const std::vector<SpeechFrame>& frames, std::size_t a, std::size_t b) {
    // Needs at least two inner frames to form one pair; this also keeps b - a - 3 below from being
    // zero or wrapping.
    if (b - a < 4) return 0;
    float lo = frames[a + 1].levelDB, hi = lo;
    for (std::size_t m = a + 1; m <= b - 2; ++m) {
        lo = std::min(lo, frames[m].levelDB);
        hi = std::max(hi, frames[m].levelDB);
    }
    if (hi - lo > 9.0f) return 0;
    std::size_t steady = 0;
    for (std::size_t m = a + 1; m + 1 <= b - 2; ++m) {
        if (std::fabs(frames[m + 1].levelDB - frames[m].levelDB) < 3.0f &&
            std::fabs(frames[m + 1].brightnessDB - frames[m].brightnessDB) < 3.0f)
            ++steady;
    }
    // Inner frames are a+1 ... b-2, giving b-a-3 neighbour pairs; e.g. a = 10, b = 20 compares 7
    // pairs, and 6 steady ones score about 0.86.
    return static_cast<double>(steady) / static_cast<double>(b - a - 3);
}

// ---- Sound analysis: 25 ms Hann windows every 10 ms, 512-point spectra, 26 mel bands
// (130...6800 Hz), cepstrum by DCT-II of the log band energies.
constexpr std::size_t kWindow = 400, kHop = 160, kFFT = 512, kBands = 26;

// In-place iterative radix-2 forward transform: bit-reversal reordering, then butterflies of
// doubling length with twiddle e^(-2πik/len). Relies on kFFT being a power of two.
void fft(std::array<std::complex<double>, kFFT>& a) {
    for (std::size_t i = 1, j = 0; i < kFFT; ++i) {
        std::size_t bit = kFFT >> 1;
        // Adds one to j in bit-reversed order: clears the leading set bits, then sets the first
        // clear one.
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= kFFT; len <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < kFFT; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Tables fixed by kWindow, kFFT and Sound::rate, built once; frame() only reads them, so one
// instance can serve every call.
struct Analyser {
    std::array<double, kWindow> window{};
    // One triangular weight row per mel band over the kFFT/2+1 spectrum bins (31.25 Hz apart at 16
    // kHz).
    std::vector<std::array<double, kFFT / 2 + 1>> bands = std::vector<std::array<double, kFFT / 2 + 1>>(kBands);
    // DCT-II rows for coefficients 1 to 12; coefficient 0, which carries the overall level, is
    // skipped.
    std::array<std::array<double, kBands>, Sound::coefficients> dct{};

    Analyser() {
        for (std::size_t i = 0; i < kWindow; ++i)
            window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (kWindow - 1));
        const auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
        const auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
        std::array<double, kBands + 2> edges{};
        for (std::size_t b = 0; b < kBands + 2; ++b)
            edges[b] = hz(mel(130) + (mel(6800) - mel(130)) * static_cast<double>(b) / (kBands + 1));
        for (std::size_t b = 0; b < kBands; ++b) {
            bands[b].fill(0);
            for (std::size_t k = 0; k <= kFFT / 2; ++k) {
                const double f = static_cast<double>(k) * Sound::rate / kFFT;
                if (f > edges[b] && f <= edges[b + 1])
                    bands[b][k] = (f - edges[b]) / (edges[b + 1] - edges[b]);
                else if (f > edges[b + 1] && f < edges[b + 2])
                    bands[b][k] = (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
            }
        }
        for (std::size_t c = 0; c < Sound::coefficients; ++c)
            for (std::size_t b = 0; b < kBands; ++b)
                dct[c][b] = std::cos(std::numbers::pi * static_cast<double>(c + 1) * (static_cast<double>(b) + 0.5) / kBands);
    }

    // Reads kWindow (400) samples from x; the caller must keep that many valid.
    Sound::Frame frame(const float* x) const {
        Sound::Frame out;
        double energy = 0;
        std::size_t crossings = 0;
        std::array<std::complex<double>, kFFT> a{};
        for (std::size_t i = 0; i < kWindow; ++i) {
            // Level and crossings come from the raw samples; only the spectrum path uses
            // pre-emphasis and the window.
            energy += static_cast<double>(x[i]) * x[i];
            if (i > 0 && (x[i] >= 0) != (x[i - 1] >= 0)) ++crossings;
            const double emphasised = x[i] - (i > 0 ? 0.97 * x[i - 1] : 0.0);
            a[i] = emphasised * window[i];
        }
        // Mean square floored at 1e-10, so silence reads -100 dB rather than -infinity.
        out.levelDB = static_cast<float>(10 * std::log10(std::max(energy / kWindow, 1e-10)));
        // Divided by the 399 neighbour pairs, so the value is crossings per sample step, between 0
        // and 1.
        out.crossings = static_cast<float>(crossings) / static_cast<float>(kWindow - 1);
        fft(a);
        std::array<double, kBands> logBand{};
        double strongest = 0;
        for (std::size_t b = 0; b < kBands; ++b) {
            double sum = 0;
            for (std::size_t k = 0; k <= kFFT / 2; ++k) sum += bands[b][k] * std::norm(a[k]);
            logBand[b] = sum;
            strongest = std::max(strongest, sum);
        }
        // Bands more than 50 dB under the strongest hold only window leakage, which moves with the phase.
        for (auto& band : logBand) band = std::log(std::max({band, strongest * 1e-5, 1e-10}));
        for (std::size_t c = 0; c < Sound::coefficients; ++c) {
            double sum = 0;
            for (std::size_t b = 0; b < kBands; ++b) sum += dct[c][b] * logBand[b];
            // sqrt(2/26) is the DCT-II scale that keeps distances comparable across coefficient
            // counts.
            out.cepstrum[c] = static_cast<float>(sum * std::sqrt(2.0 / kBands));
        }
        return out;
    }
};

const Analyser& analyser() {
    // Built on first use; C++ makes the initialisation of a function-local static run once even
    // with concurrent callers.
    static const Analyser shared;
    return shared;
}

// Euclidean distance over coefficients 1 to 12; level is left out, so the same sound at another
// loudness stays close.
double cepstralDistance(const Sound::Frame& a, const Sound::Frame& b) {
    double sum = 0;
    for (std::size_t c = 0; c < Sound::coefficients; ++c) {
        const double d = a.cepstrum[c] - b.cepstrum[c];
        sum += d * d;
    }
    return std::sqrt(sum);
}

}  // namespace

Sound Sound::of(std::span<const float> samples) {
    Sound out;
    // One frame per 160-sample hop while a full window fits; trailing samples shorter than a
    // window give no frame. E.g. 16000 samples give (16000-400)/160 + 1 = 98 frames.
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kHop) out.frames_.push_back(analyser().frame(&samples[at]));
    return out;
}

Sound Sound::read(const std::filesystem::path& url) {
    Sound out;
    std::vector<float> pending;
    // Samples arrive in chunks; pending carries the tail that has not yet filled a window, so the
    // frames equal those of Sound::of on the whole signal.
    PCMStream::read(url, rate, 1, std::nullopt, [&](std::span<const float> samples, std::size_t) {
        pending.insert(pending.end(), samples.begin(), samples.end());
        std::size_t at = 0;
        for (; at + kWindow <= pending.size(); at += kHop) out.frames_.push_back(analyser().frame(&pending[at]));
        // Drops only the samples before the next window start; the kept tail begins the next
        // window.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return out;
}

std::pair<std::size_t, std::size_t> Sound::span(const TimeRange& range) const {
    const double count = static_cast<double>(frames_.size());
    // Times become frame indices by rounding; e.g. 0.123 to 0.456 s gives frames [12, 46). last is
    // clamped to at least first, so the span is never negative.
    const double first = std::clamp(std::round(range.lowerBound / hopSeconds), 0.0, count);
    const double last = std::clamp(std::round(range.upperBound / hopSeconds), first, count);
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

namespace {

// One alignment of a query stretch of frames with a stretch of a reference, by dynamic time warping
// with diagonal, query-only and reference-only moves.
struct Alignment {
    double distance = std::numeric_limits<double>::infinity();  // mean cepstral distance per step
    std::vector<std::pair<std::size_t, std::size_t>> path;       // (query, reference) frame pairs, in order
};

// The query frames [q0, q1) aligned whole with the stretch of the reference frames [r0, r1) that
// matches them best: the path may start and end on any reference frame.
Alignment alignInside(const std::vector<Sound::Frame>& f, std::size_t q0, std::size_t q1, std::size_t r0, std::size_t r1) {
    // Table of (n+1) x (m+1) cells in row-major order; row 0 and column 0 stay infinite so paths
    // can only begin in query row 1.
    const std::size_t n = q1 - q0, m = r1 - r0, w = m + 1;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost((n + 1) * w, inf);
    std::vector<std::size_t> steps((n + 1) * w, 0), from((n + 1) * w, 0);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t here = i * w + j;
            const double d = cepstralDistance(f[q0 + i - 1], f[r0 + j - 1]);
            if (i == 1) {  // a path starts on any reference frame
                cost[here] = d;
                steps[here] = 1;
                from[here] = here;
            }
            // Diagonal, vertical and horizontal predecessors; in row 1 a horizontal move can beat
            // a fresh start, so a path may run along the first query frame.
            for (const std::size_t other : {(i - 1) * w + (j - 1), (i - 1) * w + j, i * w + (j - 1)})
                if (cost[other] + d < cost[here]) {
                    cost[here] = cost[other] + d;
                    // steps counts the path's cells, so cost/steps is a mean distance per step
                    // that does not favour short paths.
                    steps[here] = steps[other] + 1;
                    from[here] = other;
                }
        }
    Alignment best;
    std::size_t end = 0;
    // The path may end on any reference frame; the end with the lowest mean cost wins.
    for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t here = n * w + j;
        if (steps[here] && cost[here] / static_cast<double>(steps[here]) < best.distance) {
            best.distance = cost[here] / static_cast<double>(steps[here]);
            end = here;
        }
    }
    // end stays 0 when n or m is zero, giving an empty path and infinite distance.
    if (!end) return best;
    // Walks predecessors back to the self-pointing start cell in row 1; cell index decodes as
    // query at/w - 1 and reference at%w - 1.
    for (std::size_t at = end;; at = from[at]) {
        best.path.emplace_back(q0 + at / w - 1, r0 + at % w - 1);
        if (from[at] == at) break;
    }
    std::reverse(best.path.begin(), best.path.end());
    return best;
}

// Frames by which the recogniser may put a word's edge off its sound: a frame over the click
// between two sayings, or into the glide to the next word.
constexpr std::size_t kEdgeSlack = 1;
// Frames by which a saying may begin before the recogniser's word, and the distance under which
// two frames are one sound.
constexpr std::size_t kOnsetFrames = 5;
constexpr double kSameFrame = 1.0;

}  // namespace

double soundDistance(const Sound& sound, const TimeRange& a, const TimeRange& b) {
    auto [a0, a1] = sound.span(a);
    auto [b0, b1] = sound.span(b);
    if (a1 - a0 < 3 || b1 - b0 < 3) return std::numeric_limits<double>::infinity();
    // The shorter word whole, give or take kEdgeSlack frames at either end, against the stretch of
    // the longer that matches it best: a frame more or less at either word's edges changes little.
    if (b1 - b0 < a1 - a0) {
        std::swap(a0, b0);
        std::swap(a1, b1);
    }
    // No slack for a shorter word of 3 or 4 frames, so at least 3 frames are always aligned; from
    // 5 frames, up to one frame is trimmed at each end.
    const std::size_t slack = std::min(kEdgeSlack, (a1 - a0 - 3) / 2);
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t head = 0; head <= slack; ++head)
        for (std::size_t tail = 0; tail <= slack; ++tail)
            best = std::min(best, alignInside(sound.frames(), a0 + head, a1 - tail, b0, b1).distance);
    return best;
}

TimeRange repeatCut(const Sound& sound, const TimeRange& first, const TimeRange& second) {
    const auto [a0, a1] = sound.span(first);
    const auto [b0, b1] = sound.span(second);
    // Falls back to cutting from the first word's start to the second's when a word is under 3
    // frames or the second does not start after the first.
    if (a1 - a0 < 3 || b1 - b0 < 3 || b0 <= a0) return {first.lowerBound, second.lowerBound};
    const auto& f = sound.frames();
    // The second word's opening (as long as the first word, a frame at its end free) found in the
    // first word. Each aligned pair of frames tells how long after the first saying the second
    // came; the period is the longer of the typical lag and the lag at the second word's opening
    // (where a drawn-out first saying lags its copy most).
    const std::size_t n = std::min(b1 - b0, a1 - a0), slack = std::min(kEdgeSlack, (n - 3) / 2);
    Alignment best;
    for (std::size_t tail = 0; tail <= slack; ++tail) {
        Alignment match = alignInside(f, b0, b0 + n - tail, a0, a1);
        if (match.distance < best.distance) best = std::move(match);
    }
    const auto median = [](std::vector<std::ptrdiff_t> v) {
        // nth_element on a copy; for even sizes this takes the upper of the two middle values.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::vector<std::ptrdiff_t> lags, opening;
    for (const auto& [q, r] : best.path) {
        const auto lag = static_cast<std::ptrdiff_t>(q) - static_cast<std::ptrdiff_t>(r);
        lags.push_back(lag);
        // The path starts on query frame b0, so opening holds at least one lag whenever lags is
        // non-empty.
        if (q < b0 + 3) opening.push_back(lag);
    }
    if (lags.empty()) return {first.lowerBound, second.lowerBound};
    const auto longest = std::max(median(lags), median(opening));
    // A lag of zero or less would give a cut that does not move forward, so the fallback is used.
    if (longest <= 0) return {first.lowerBound, second.lowerBound};
    const auto period = static_cast<std::size_t>(longest);
    // The recogniser often starts a word after its first sound ("h"): frames just before the first
    // word that recur one period later belong to the first saying.
    std::size_t start = a0;
    // Walks back at most kOnsetFrames (0.05 s) while the frame just before the first word matches
    // the frame one period later; it stops at the sound's start and where the later frame would
    // lie outside the sound.
    while (a0 - start < kOnsetFrames && start > 0 && start - 1 + period < f.size() &&
           cepstralDistance(f[start - 1], f[start - 1 + period]) < kSameFrame)
        --start;
    const double from = first.lowerBound - static_cast<double>(a0 - start) * Sound::hopSeconds;
    // E.g. period 30 frames, first at 2.00 s, start moved back 2 frames: the cut is 1.98 to
    // min(second start, 2.28) s.
    return {from, std::min(second.lowerBound, from + static_cast<double>(period) * Sound::hopSeconds)};
}

bool soundsAlike(const Sound& sound, const TimeRange& a, const TimeRange& b) {
    const double shorter = std::min(a.length(), b.length()), longer = std::max(a.length(), b.length());
    // E.g. lengths 0.2 and 0.45 s pass the ratio test (2.25); 0.2 and 0.6 s do not. A zero-length
    // word never sounds alike.
    return shorter > 0 && longer <= 2.5 * shorter && soundDistance(sound, a, b) <= 2.0;
}

double heldVoicedSeconds(const Sound& sound, const TimeRange& range) {
    const auto [first, last] = sound.span(range);
    if (last <= first) return 0;
    const auto& f = sound.frames();
    float loudest = -100;
    for (std::size_t k = first; k < last; ++k) loudest = std::max(loudest, f[k].levelDB);
    const auto voiced = [&](std::size_t k) {
        // A frame is voiced when it is within 12 dB of the range's loudest, above -55 dB, and has
        // under 0.15 crossings per sample.
        return f[k].levelDB >= std::max(loudest - 12, -55.0f) && f[k].crossings < 0.15f;
    };
    std::size_t best = 0, run = 0;
    for (std::size_t k = first; k < last; ++k) {
        // A voiced frame continues the run only if its cepstrum moved under 1.25 from the previous
        // frame; otherwise it starts a new run of 1.
        if (voiced(k) && (run == 0 || cepstralDistance(f[k], f[k - 1]) < 1.25))
            ++run;
        else
            run = voiced(k) ? 1 : 0;
        best = std::max(best, run);
    }
    // Frames are 10 ms apart, so a run of 20 frames gives 0.2 s, which is just enough for
    // soundsLikeFiller.
    return static_cast<double>(best) * Sound::hopSeconds;
}

bool soundsLikeFiller(const Sound& sound, const TimeRange& range) { return heldVoicedSeconds(sound, range) >= 0.2; }

// Sums cut lengths; this is correct only because plan keeps the cuts disjoint.
double Plan::secondsRemoved() const {
    double total = 0;
    for (const auto& cut : cuts) total += cut.upperBound - cut.lowerBound;
    return total;
}

int Plan::count() const {
    int total = 0;
    for (const auto& [category, n] : removed) total += n;
    return total;
}

const std::set<std::string>& stutterWords() {
    static const std::set<std::string> words{"i",  "we",  "the", "a",    "an", "to",   "and", "it",    "of",
                                             "in", "you", "he",  "she",  "they", "my", "this", "but",  "if",
                                             "is", "it's", "i'm", "we're", "on", "for", "with"};
    return words;
}

// Lower-cases with the root locale, so no language-specific casing rules apply.
std::string normalised(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    auto strip = [](UChar32 c) { return u_ispunct(c) || c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; };
    int32_t begin = 0, end = u.length();
    while (begin < end && strip(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t previous = u.moveIndex32(end, -1);
        if (!strip(u.char32At(previous))) break;
        end = previous;
    }
    icu::UnicodeString core = u.tempSubStringBetween(begin, end);
    // Only the typographic apostrophe inside the word is rewritten, so "it’s" matches the stutter
    // list's "it's".
    core.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2019)), icu::UnicodeString(u'\''));
    std::string out;
    core.toUTF8String(out);
    return out;
}

// Matches whole words only, through the run-length form: "ummm" and "hmmm" match, "m" and "umh" do
// not.
bool isFiller(const std::string& word) {
    const auto r = runs(word);
    auto is = [&](std::size_t i, char c) { return i < r.size() && r[i].c == c; };
    switch (r.size()) {
        case 1: return is(0, 'm') && r[0].n >= 2;                                     // m{2,}
        case 2:
            return (is(0, 'u') && (is(1, 'm') || is(1, 'h'))) ||                      // u+m+, u+h+
                   (is(0, 'a') && is(1, 'h')) || (is(0, 'e') && is(1, 'r')) ||        // a+h+, e+r+
                   (is(0, 'h') && is(1, 'm'));                                        // h+m+
        case 3: return (is(0, 'u') && is(1, 'h') && is(2, 'm')) ||                    // u+h+m+
                       (is(0, 'e') && is(1, 'r') && is(2, 'm'));                      // e+r+m+
        default: return false;
    }
}

Plan plan(const std::vector<CaptionWord>& words, bool removeRepeats, const std::vector<TimeRange>& hiddenFillers,
          const Sound* sound) {
    const std::size_t n = words.size();
    Plan result;
    std::vector<std::string> norm(n);
    for (std::size_t i = 0; i < n; ++i) norm[i] = normalised(words[i].text);

    // 1. Mark fillers and the first of each stutter pair.
    std::vector<bool> marked(n, false), repeat(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& w = norm[i];
        if (isFiller(w)) {
            // A misheard vowel or hum reads as a filler too: the recogniser must be sure and, where
            // the sound is known, the word must sound like one.
            if (!(words[i].confidence >= fillerConfidence)) continue;
            if (sound && !soundsLikeFiller(*sound, {words[i].start, words[i].end})) continue;
            marked[i] = true;
            const bool uaStart = w[0] == 'u' || w[0] == 'a';
            // Fillers starting with u or a count as "um" when they hold an m and as "uh"
            // otherwise; "er", "erm", "hmm" and "mm" count under their own normalised text.
            const std::string category = uaStart ? (w.find('m') != std::string::npos ? "um" : "uh") : w;
            // Requires the second word to start within 0.6 s of the first's end, and rejects a
            // first word that ends a clause, as in "to. To".
            ++result.removed[category];
        } else if (removeRepeats && i + 1 < n && w == norm[i + 1] && stutterWords().count(w) &&
                   words[i + 1].start - words[i].end < 0.6 && !endsWithAny(words[i].text, ".?!,;:") &&
                   (!sound || soundsAlike(*sound, {words[i].start, words[i].end}, {words[i + 1].start, words[i + 1].end}))) {
            marked[i] = repeat[i] = true;
            ++result.removed["repeated words"];
        }
    }

    // 2. Cuts from marked words, running into the next word when it follows closely. A repeat's cut
    // ends where the second saying begins, which can lie before the recogniser's start of it.
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        double end = words[i].end;
        // Gaps under 0.35 s are cut up to the next word, so no short pause is left where the word
        // was; e.g. 1.00 to 1.30 s followed by a word at 1.50 s gives the cut 1.00 to 1.50 s.
        if (i + 1 < n && words[i + 1].start - words[i].end < 0.35) end = words[i + 1].start;
        TimeRange cut{words[i].start, end};
        if (repeat[i] && sound) {
            const TimeRange saying = repeatCut(*sound, {words[i].start, words[i].end}, {words[i + 1].start, words[i + 1].end});
            // repeatCut may start earlier than the recogniser's word, and this line never lets the
            // cut run past the gap-based end.
            cut = {saying.lowerBound, std::min(end, saying.upperBound)};
        }
        // Negated, so an empty or reversed cut, or one with NaN bounds, is skipped.
        if (!(cut.upperBound > cut.lowerBound)) continue;
        appendMerging(result.cuts, cut);
    }

    // 3. Fillers the recogniser did not write.
    std::vector<TimeRange> heard;
    for (const auto& r : hiddenFillers)
        if (!sound || soundsLikeFiller(*sound, r)) heard.push_back(r);
    if (!heard.empty()) {
        // Every heard range counts, including any that merge into an existing cut.
        result.removed["unspoken um/uh"] += static_cast<int>(heard.size());
        std::vector<TimeRange> all = result.cuts;
        for (const auto& r : heard)
            if (r.upperBound > r.lowerBound) all.push_back(r);
        // The hidden ranges interleave with the word cuts, so all of them are sorted by start
        // again before merging; appendMerging needs that order.
        std::stable_sort(all.begin(), all.end(),
                         [](const TimeRange& a, const TimeRange& b) { return a.lowerBound < b.lowerBound; });
        result.cuts.clear();
        for (const auto& r : all) appendMerging(result.cuts, r);
    }

    // 4. Kept words with sentence ends mended and times moved.
    std::vector<double> prefix(result.cuts.size() + 1, 0.0);
    // prefix[k] is the total length of cuts[0..k), which lets removedBefore answer each lookup
    // with one binary search.
    for (std::size_t k = 0; k < result.cuts.size(); ++k) prefix[k + 1] = prefix[k] + result.cuts[k].length();
    bool capitalise = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (marked[i]) {
            // A removed word at a sentence start hands the capital to the next kept word.
            if (i == 0 || endsSentence(words[i - 1].text)) capitalise = true;
            if (endsSentence(words[i].text) && !result.words.empty()) {
                std::string& last = result.words.back().text;
                // A removed word that ended a sentence moves its mark onto the last kept word,
                // replacing a trailing comma, semicolon or colon: "so, um." becomes "so.".
                if (endsWithAny(last, ",;:")) last.pop_back();
                if (!endsSentence(last)) last += words[i].text.back();
                capitalise = true;
            }
            continue;
        }
        CaptionWord w = words[i];
        if (capitalise && !w.text.empty()) {
            w.text = capitalised(w.text);
            capitalise = false;
        }
        // Each time is shifted by the cut seconds before it; a time inside a cut lands at that
        // cut's start. E.g. cuts [1.0,1.5) and [3.0,3.2) move a word at 4.0 to 4.4 s to 3.3 to 3.7
        // s.
        const double start = w.start - removedBefore(w.start, result.cuts, prefix);
        const double end = w.end - removedBefore(w.end, result.cuts, prefix);
        w.start = start;
        // A word that falls wholly inside a cut would get zero length, so it is kept 0.02 s long.
        w.end = std::max(end, start + 0.02);
        result.words.push_back(std::move(w));
    }
    return result;
}

std::vector<TimeRange> hiddenFillerCuts(const std::vector<CaptionWord>& words, const std::vector<SpeechFrame>& frames) {
    // Fewer than 51 frames (about 1 s at 0.02 s each) is too little to rank levels.
    if (frames.size() < 51) return {};
    std::vector<float> levels;
    levels.reserve(frames.size());
    for (const auto& f : frames)
        if (f.levelDB > -60.0f) levels.push_back(f.levelDB);
    if (levels.empty()) return {};
    std::sort(levels.begin(), levels.end());
    // Voicing threshold 20 dB under the 75th percentile of the non-silent frames; e.g. with 100
    // such levels it is sorted level 75 minus 20 dB.
    const float threshold = levels[3 * levels.size() / 4] - 20.0f;
    if (words.empty()) return {};

    const double frameCount = static_cast<double>(frames.size());
    std::vector<TimeRange> out;
    for (const auto& word : words) {
        const std::string norm = normalised(word.text);
        if (norm.empty() || isFiller(norm)) continue;
        // Expected length grows by 0.075 s per character, up to 0.9 s; e.g. a count of 4 gives
        // 0.41 s, so the word must last at least 0.61 s to be searched.
        const double expected = std::min(0.11 + 0.075 * static_cast<double>(characterCount(norm)), 0.9);
        if (!(word.end - word.start - expected >= 0.2)) continue;

        const double firstFrame = std::clamp(std::trunc(word.start / frameSeconds), 0.0, frameCount);
        const double lastFrame = std::clamp(std::ceil(word.end / frameSeconds), 0.0, frameCount);
        // At least 12 frames (0.24 s) are needed to hold both a filler and the word's own sound.
        if (!(lastFrame - firstFrame >= 12)) continue;
        const auto first = static_cast<std::size_t>(firstFrame), last = static_cast<std::size_t>(lastFrame);

        struct Span {
            std::size_t a, b;
        };
        std::vector<Span> voiced;
        std::size_t runStart = first;
        bool inRun = false;
        // The extra pass at m == last counts as unvoiced, which closes a run that reaches the
        // word's end; runs under 3 frames are dropped.
        for (std::size_t m = first; m <= last; ++m) {
            const bool v = m < last && frames[m].levelDB > threshold;
            if (v && !inRun) {
                inRun = true;
                runStart = m;
            } else if (!v && inRun) {
                inRun = false;
                if (m - runStart >= 3) voiced.push_back({runStart, m});
            }
        }
        if (voiced.size() < 2) continue;

        std::size_t candidate = voiced.size(), candidates = 0;
        for (std::size_t k = 0; k < voiced.size(); ++k) {
            const std::size_t length = voiced[k].b - voiced[k].a;  // 8...50 frames is 0.16...1.0 s
            if (length >= 8 && length <= 50 && steadiness(frames, voiced[k].a, voiced[k].b) >= 0.8) {
                candidate = k;
                ++candidates;
            }
        }
        // Exactly one steady run is required; none, or several, leaves it unclear which one is the
        // filler.
        if (candidates != 1) continue;
        bool otherVoiced = false;
        for (std::size_t k = 0; k < voiced.size(); ++k)
            if (k != candidate && voiced[k].b - voiced[k].a >= 4) otherVoiced = true;
        // The word's own speech must remain as a voiced run of 4 frames or more besides the
        // candidate.
        if (!otherVoiced) continue;

        const std::size_t a = voiced[candidate].a, b = voiced[candidate].b;
        const std::size_t s = candidate == 0 ? first : voiced[candidate - 1].b;
        const std::size_t e = candidate + 1 == voiced.size() ? last : voiced[candidate + 1].a;
        // The cut runs from the middle of the quiet gap before the run to the middle of the gap
        // after it, clamped to the word. E.g. s = 100, a = 110, b = 130, e = 136 give frames 105
        // to 133, which is 2.10 to 2.66 s.
        const std::size_t g1 = s + (a - s) / 2, g2 = b + (e - b) / 2;
        const double start = std::max(static_cast<double>(g1) * frameSeconds, word.start);
        const double end = std::min(static_cast<double>(g2) * frameSeconds, word.end);
        // Ranges under 0.12 s are dropped.
        if (end - start >= 0.12) out.push_back({start, end});
    }
    return out;
}

}  // namespace lw::FillerRemover
