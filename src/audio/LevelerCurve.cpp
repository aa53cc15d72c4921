#include "audio/LevelerCurve.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace lw {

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
    const double reference = levelPercentile(speechLocal, 0.5);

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


// Music keeps its level against the voice beside it: each stretch the cue flags takes, on the side
// where that is lower, the mean gain (weighted by energy, as loudness weighs it) of the speech within
// `reach` blocks of it, up to the next music: the turn a listener hears it against, not the
// sentence or the syllables next to it, which a soft opening or a trailing voice lifts. The gain
// moves there over `ramp` blocks inside the music.
void holdMusicAtItsVoice(std::vector<double>& g, const std::vector<bool>& music, const std::vector<bool>& speech,
                         const std::vector<float>& levelsDB, std::size_t reach, std::size_t ramp) {
    const std::size_t n = g.size();
    const auto sideGain = [&](std::size_t lo, std::size_t hi) -> std::optional<double> {
        double energy = 0, weighted = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            if (!speech[i]) continue;
            const double e = std::pow(10.0, levelsDB[i] / 10.0);
            energy += e;
            weighted += e * std::pow(10.0, g[i] / 10.0);
        }
        if (energy <= 0) return std::nullopt;
        return 10.0 * std::log10(weighted / energy);
    };
    // The blocks beside a stretch of music are not music, so their gains are not changed here.
    const std::size_t m = std::min(n, music.size());
    for (std::size_t a = 0; a < m;) {
        if (!music[a]) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < m && music[b]) ++b;
        // The speech on each side, up to the next music.
        std::size_t lo = a >= reach ? a - reach : 0, hi = std::min(n, b + reach);
        for (std::size_t i = a; i-- > lo;)
            if (music[i]) {
                lo = i + 1;
                break;
            }
        for (std::size_t i = b; i < std::min(hi, m); ++i)
            if (music[i]) {
                hi = i;
                break;
            }
        const auto left = sideGain(lo, a), right = sideGain(b, hi);
        if (left || right) {
            const double target = std::min(left.value_or(HUGE_VAL), right.value_or(HUGE_VAL));
            for (std::size_t i = a; i < b; ++i) {
                // Blend from the gain beside the music over the first and last `ramp` blocks.
                const std::size_t in = std::min(i - a + 1, b - i);
                const double w = ramp > 0 ? std::min(1.0, static_cast<double>(in) / static_cast<double>(ramp + 1)) : 1.0;
                const double edge = i - a + 1 <= b - i ? (a > 0 ? g[a - 1] : target) : (b < n ? g[b] : target);
                g[i] = edge + (target - edge) * w;
            }
        }
        a = b;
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
    holdMusicAtItsVoice(g, music, speech, levelsDB, blocks(musicHoldSeconds), blocks(rampSeconds));
    curve.lowDB = *std::min_element(g.begin(), g.end());
    curve.highDB = *std::max_element(g.begin(), g.end());
    for (std::size_t i = 0; i < n; ++i) curve.gainDB[i] = static_cast<float>(g[i]);
    return curve;
}

}  // namespace lw
