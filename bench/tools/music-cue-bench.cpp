// Music cue bench: builds podcast shows and interviews from real recordings and scores the leveller's
// music cue on them, each source by weights fitted without it (leave one source out), the fit
// including where the decoder works best on the recordings it was fitted on.
//
// A show: an 8 s intro, three turns of one speaker at -20 LUFS with 5 s jingles between them and an
// 8 s outro, the music at -26 LUFS from one music source, crossfaded (0.3 s) straight into the
// speech, room tone throughout. It holds when every music region ends at least 2 LU under the voice
// beside it and within 2 LU of where static gain leaves it. An interview: six turns with 1 s gaps, a
// host (an English reader) at -20 LUFS and a guest at -30 LUFS through a voice chain; it holds when
// every guest turn ends within 2 LU of the host turn before it. Levels are read by libebur128 on the
// recording with the leveller's gain applied, and without it; with --master, also by ffmpeg on the
// program's own render of a share of the recordings, so the bench's model of the master is checked
// against the master itself.
#include <ebur128.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "MachineLoad.h"
#include "WorkFolder.h"
#include "audio/CleanupChain.h"
#include "audio/LevelerCurve.h"
#include "audio/LoudnessProcessing.h"
#include "audio/MusicCue.h"
#include "audio/WAVWriter.h"

namespace fs = std::filesystem;
using namespace lw;

namespace {

// Sample positions, region bounds and seconds-to-samples conversions all assume this rate, and it
// must equal the "-ar 22050" written into decode and the phone-line pipe in ClipCache. For
// example, the 0.3 s crossfade is 6615 samples and a 1 s inset is 22050.
constexpr double kRate = 22050;
// The length of the meter's block in seconds. Elsewhere blockFrames = round(kBlock * kRate) turns
// a sample position into an index into the per-block vectors of Measured.
constexpr double kBlock = BlockLevelMeter::blockSeconds;

// The recordings the bench reads when no folder is named: Debian packages.
struct PackagedSource {
    // main compares this with "music"; any other value makes the entry a speech source.
    const char* kind;  // "music" or "speech"
    const char* name;
    const char* package;
    const char* folder;
    // "en" makes a speech source a candidate for interview host. Only the first such source is
    // used.
    const char* language;  // speech: its language
    const char* include;   // a file's path must hold this ("" for any)
    // audioFiles splits this at each '|' and drops empty pieces.
    const char* exclude;   // and none of these ('|' between)
};
// Read only when neither --music nor --speech is given. Entries of one kind that share a name are
// merged into one source. main also lists every entry under the usage text.
const PackagedSource kPackaged[] = {
#include "MusicCueCorpus.inc"
};

// main appends one line for each packaged source before the text is printed.
const char* const kUsage =
    "usage: music-cue-bench [--music DIR]... [--speech DIR]... [--shows N] [--talks N] [--seed N] [--jobs N] [--fit [--hold K]] [--weights W] [--master N] [--detail FILE]\n"
    "  Builds podcast shows (intro, jingles between three turns, outro; music crossfaded into the\n"
    "  voice) and interviews (a host and a quieter guest through a voice chain) from real recordings,\n"
    "  over room tone, a mains hum or a fan's rumble, and scores the leveller's music cue on them.\n"
    "  Each source is scored by weights fitted without it (leave one source out: a logistic fit on\n"
    "  the blocks, then scaled and its bias moved to where the decoder decides those recordings\n"
    "  best), and by the weights the program ships. Sources in a game's zip archive are unpacked\n"
    "  (unzip) into a temporary folder for the run.\n"
    "  --music DIR   a folder of music: each subfolder is one source (the folder itself when it has none)\n"
    "  --speech DIR  a folder of speech: each subfolder is one speaker or language, its name the source's\n"
    "  --shows N     shows to build (default 1000); --talks N interviews (default 200)\n"
    "  --seed N      the seed of the corpus (default 1)\n"
    "  --jobs N      threads (default: the processors)\n"
    "  --fit         also print the weights fitted on every source, and those of the blocks alone\n"
    "  --hold K      with --fit, keep the first K weights at those scored (--weights, or the shipped\n"
    "                ones) and fit the others and the bias; the cross-validated columns fit them all\n"
    "  --weights B,W1,...,W17 score these weights in place of the shipped ones (the ship column)\n"
    "  --master N    also render N shows and N interviews (spread over the corpus) with the program itself,\n"
    "                leveller on and off, and read their regions with ffmpeg's ebur128: how often the\n"
    "                masters hold against the ship column, and the largest difference between the two\n"
    "                readings (the program's own weights: not with --weights)\n"
    "  --detail FILE  write a line for each show and interview to FILE (tab-separated): its sources,\n"
    "                chain and background, whether it held by the ship column's weights, its music\n"
    "                regions against the voice (LU, leveller on/off) or its guest turns against the host\n"
    "                (LU), then for each region the share of its loud blocks decided music, loud/all\n"
    "                blocks, and the sum of their evidence\n"
    "  Without --music and --speech it reads these Debian packages:\n";

// ffmpeg's input options for a headerless file: raw G.722 and GSM telephone prompts.
std::string headerless(const fs::path& file) {
    // The extension is compared as written, case and all, unlike isAudio. A ".G722" file therefore
    // gets no format option.
    const std::string e = file.extension().string();
    if (e == ".g722") return " -f g722";
    if (e == ".gsm") return " -f gsm";
    return "";
}

// The 32-bit float samples a shell command writes to its standard output, non-finite ones as 0.
std::vector<float> samplesOf(const std::string& command) {
    // A failed popen gives an empty vector. The command's exit status is not checked, so the
    // result is whatever the command wrote.
    std::vector<float> x;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return x;
    float buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, sizeof(float), 4096, p)) > 0) x.insert(x.end(), buf, buf + got);
    pclose(p);
    // NaN or infinite samples become 0 so that one bad sample cannot turn a loudness reading
    // non-finite.
    for (float& v : x)
        if (!std::isfinite(v)) v = 0;
    return x;
}

// ffmpeg's decoding of [from, from + length) of `file` (all of it for 0), mono at kRate, through `filter`.
std::vector<float> decode(const fs::path& file, double from, double length, const std::string& filter) {
    // -nostdin keeps the many ffmpeg processes started by parallel threads from reading the
    // bench's standard input.
    std::string cmd = "ffmpeg -nostdin -v error" + headerless(file);
    // Placed before -i, -ss seeks within the input. A zero `from` or `length` leaves its option
    // off. decode(f, 3.25, 8, "") adds " -ss 3.250 -t 8.000".
    if (from > 0) cmd += fmt::format(" -ss {:.3f}", from);
    if (length > 0) cmd += fmt::format(" -t {:.3f}", length);
    cmd += " -i " + bench::shellQuoted(file.string());
    // The filter runs before the forced mono downmix and the resampling at the end of the command.
    if (!filter.empty()) cmd += " -af " + bench::shellQuoted(filter);
    // This output format is what samplesOf reads: raw little-endian 32-bit floats in one channel
    // at kRate.
    return samplesOf(cmd + " -ac 1 -ar 22050 -f f32le - 2>/dev/null");
}

// Returns 0 when popen fails, when ffprobe prints nothing, or when its line is not a finite
// number. Both of main's cut-offs (12 s and 0.5 s) are above 0, so such a file is dropped.
double duration(const fs::path& file) {
    const std::string cmd = "ffprobe -v error" + headerless(file) + " -show_entries format=duration -of csv=p=0 " + bench::shellQuoted(file.string()) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!read) return 0;
    // The trailing newline is removed before the number is parsed.
    const auto v = bench::finiteNumber(std::string(line, std::strlen(line) - (std::strchr(line, '\n') ? 1 : 0)));
    return v ? *v : 0;
}

// Integrated (gated) loudness of n mono samples at kRate. libebur128 reports -HUGE_VAL when no
// block passes its gate, so silence comes back non-finite and callers check with isfinite.
double lufs(const float* x, std::size_t n) {
    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(kRate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, x, n);
    double l = -HUGE_VAL;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

// Gain = 10^((target - l) / 20). A clip read at -32 LUFS with a target of -26 is raised 6 dB, a
// factor of about 1.995. A silent clip reads non-finite and is left as it is.
void scaleTo(std::vector<float>& x, double target) {
    const double l = lufs(x.data(), x.size());
    if (!std::isfinite(l)) return;
    const float g = static_cast<float>(std::pow(10.0, (target - l) / 20.0));
    for (float& v : x) v *= g;
}

// files and durations are parallel arrays. main's measureDurations fills durations and drops files
// that are too short. name labels the tables, language picks the interview host, and package is
// named when files are missing.
struct Source {
    std::string name, language, package;
    std::vector<fs::path> files;
    std::vector<double> durations;
};

// The extension is lowercased before lookup, so ".OGG" and ".Mp3" count.
bool isAudio(const fs::path& p) {
    static const std::set<std::string> ext = {".ogg", ".mp3", ".opus", ".wav", ".flac", ".oga", ".m4a", ".au",
                                              ".g722", ".gsm", ".it", ".s3m", ".xm", ".mod"};
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext.count(e) > 0;
}

// exclude is split at '|' with empty pieces dropped: "demo||test" gives {"demo", "test"}. A path
// is kept when it contains include (any path when include is empty) and contains none of the
// excluded pieces.
std::vector<fs::path> audioFiles(const fs::path& dir, const std::string& include, const std::string& exclude = "") {
    std::vector<std::string> skip;
    for (std::size_t at = 0; at < exclude.size();) {
        const std::size_t bar = std::min(exclude.find('|', at), exclude.size());
        if (bar > at) skip.push_back(exclude.substr(at, bar - at));
        at = bar + 1;
    }
    const auto skipped = [&](const std::string& p) {
        return std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return p.find(s) != std::string::npos; });
    };
    std::vector<fs::path> files;
    std::error_code ec;
    // This is the error_code form, so an unreadable folder or entry ends the walk quietly with the
    // files found so far. Symlinked folders are followed.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_regular_file(ec) && isAudio(it->path()) && (include.empty() || it->path().string().find(include) != std::string::npos) && !skipped(it->path().string()))
            files.push_back(it->path());
    // Sorted so that file indices, and with them every draw made from the seed, do not depend on
    // the order the directory is listed in.
    std::sort(files.begin(), files.end());
    return files;
}

// Sources of a folder: each subfolder with audio, or the folder itself.
std::vector<Source> sourcesIn(const fs::path& dir) {
    std::vector<Source> out;
    std::vector<fs::path> subs;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) subs.push_back(e.path());
    std::sort(subs.begin(), subs.end());
    for (const fs::path& s : subs) {
        Source src{s.filename().string(), s.filename().string(), dir.string(), audioFiles(s, ""), {}};
        if (!src.files.empty()) out.push_back(std::move(src));
    }
    if (out.empty()) out.push_back({dir.filename().string(), dir.filename().string(), dir.string(), audioFiles(dir, ""), {}});
    return out;
}

// Voice chains: podcasters' compressors and limiters, and a phone line through the GSM codec.
struct Chain {
    const char* name;
    const char* filter;
    bool gsm;
};
// Order matters. Show specs draw chain indices 0–4 only, which leaves the two GSM entries at the
// end to interview guests. Index 0, "plain", is the chain every host uses.
const Chain kChains[] = {
    {"plain", "", false},
    {"ratio 8", "acompressor=threshold=0.03:ratio=8:attack=5:release=50:makeup=4", false},
    {"ratio 16 + limiter", "acompressor=threshold=0.015:ratio=16:attack=0.5:release=40:makeup=6:knee=2,alimiter=limit=0.7:attack=1:release=20", false},
    {"ratio 20 + limiter", "acompressor=threshold=0.03:ratio=20:attack=1:release=40:makeup=6,alimiter=limit=0.7:attack=1:release=20", false},
    {"dynaudnorm + ratio 20", "dynaudnorm,acompressor=threshold=0.03:ratio=20:attack=1:release=40:makeup=6", false},
    {"GSM phone", "highpass=f=300,lowpass=f=3400", true},
    {"GSM phone + ratio 16", "highpass=f=300,lowpass=f=3400,acompressor=threshold=0.015:ratio=16:attack=0.5:release=40:makeup=6", true},
};

// A speech clip through a chain, decoded once.
class ClipCache {
public:
    // The key is path + "#" + chain. The lookup runs under the lock, but decoding runs outside it,
    // so threads decode different clips at the same time. If two threads decode the same key,
    // emplace keeps the first result and discards the second. The returned reference stays valid
    // because std::map nodes never move on insertion and nothing is erased.
    const std::vector<float>& get(const fs::path& file, std::size_t chain) {
        const std::string key = file.string() + "#" + std::to_string(chain);
        {
            std::lock_guard lock(mutex_);
            if (auto it = clips_.find(key); it != clips_.end()) return it->second;
        }
        const Chain& c = kChains[chain];
        // A phone line: through the GSM codec at 8 kHz in a pipe, then back.
        std::vector<float> x =
            c.gsm ? samplesOf("ffmpeg -nostdin -v error" + headerless(file) + " -i " + bench::shellQuoted(file.string()) +
                              " -ac 1 -ar 8000 -c:a libgsm -f gsm - 2>/dev/null | ffmpeg -nostdin -v error -f gsm -i - -af " +
                              bench::shellQuoted(c.filter) + " -ac 1 -ar 22050 -f f32le - 2>/dev/null")
                  : decode(file, 0, 0, c.filter);
        std::lock_guard lock(mutex_);
        return clips_.emplace(key, std::move(x)).first->second;
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_. It holds every decoded clip for the whole run, keyed by file and chain.
    std::map<std::string, std::vector<float>> clips_;
};

struct Region {
    // A half-open span [begin, end) in the recording's samples. In a show, neighbouring regions
    // overlap by the 0.3 s crossfade. In an interview, 1 s gaps that belong to no region separate
    // them.
    std::size_t begin, end;  // samples
    bool music;
};

struct Recording {
    std::vector<float> samples;
    // Kept in build order: a show alternates music and speech (7 regions, starting and ending with
    // music), and an interview alternates host and guest (6). judgeShow and judgeTalk rely on this
    // order.
    std::vector<Region> regions;
};

// Room tone: pink-ish noise at `db` dBFS, seeded.
void addRoomTone(std::vector<float>& x, double db, std::uint64_t seed) {
    // The same seed gives the same noise, which is how pass 1, pass 2 and the masters rebuild
    // identical backgrounds.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    // db sets the gain on the filtered noise, not a measured level: -66 gives a ≈ 0.0005.
    const float a = static_cast<float>(std::pow(10.0, db / 20.0));
    float b0 = 0, b1 = 0;
    for (float& v : x) {
        const float w = n(rng);
        // Two one-pole low-pass filters of the same white noise (poles 0.99 and 0.6) plus a little
        // unfiltered noise give a spectrum that falls with frequency.
        b0 = 0.99f * b0 + 0.0990f * w;
        b1 = 0.6f * b1 + 0.3f * w;
        v += a * (b0 + b1 + 0.1f * w);
    }
}

// What a recording's room adds under it all: room tone alone, or a steady mains hum or a fan's
// rumble over it. Every fourth show or interview has a hum, the one after it a rumble.
enum class Background { roomTone, hum, rumble };
const char* const kBackgroundNames[] = {"room tone", "mains hum", "fan's rumble"};

Background backgroundOf(std::size_t index) {
    // index % 4 of 0 or 1 gives room tone, 2 a hum and 3 a rumble. Half the recordings get room
    // tone alone and a quarter get each of the others.
    return index % 4 == 2 ? Background::hum : index % 4 == 3 ? Background::rumble : Background::roomTone;
}

// Room tone at -66 dBFS, then a hum (60, 120 and 180 Hz) peaking at -45 to -35 dBFS or a rumble
// (brown noise) peaking at -38 to -26 dBFS, its level drawn from the seed.
void addBackground(std::vector<float>& x, Background b, std::uint64_t seed) {
    addRoomTone(x, -66, seed);
    if (b == Background::roomTone || x.empty()) return;
    // A second generator, seeded from a value derived from the seed, keeps the level, phase and
    // rumble draws reproducible and separate from the room-tone stream.
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
    const double peakDB = b == Background::hum ? std::uniform_real_distribution<double>(-45, -35)(rng)
                                               : std::uniform_real_distribution<double>(-38, -26)(rng);
    std::vector<float> y(x.size());
    if (b == Background::hum) {
        const double phase = std::uniform_real_distribution<double>(0, 2 * M_PI)(rng);
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double t = 2 * M_PI * 60 * static_cast<double>(i) / kRate + phase;
            // Unit sines at 60, 120 and 180 Hz. Their sum is scaled below by its measured peak, so
            // only peakDB sets the level.
            y[i] = static_cast<float>(std::sin(t) + std::sin(2 * t) + std::sin(3 * t));
        }
    } else {
        std::normal_distribution<float> n(0.0f, 1.0f);
        float s = 0;
        // A leaky integrator (pole 0.998) of white noise: brown-like noise weighted toward the low
        // end.
        for (float& v : y) v = s = 0.998f * s + 0.02f * n(rng);
    }
    float peak = 0;
    for (float v : y) peak = std::max(peak, std::abs(v));
    if (peak <= 0) return;
    // The measured peak is scaled to peakDB. With peakDB = -40 and a peak of 2.5, g = 0.01 / 2.5 =
    // 0.004.
    const float g = static_cast<float>(std::pow(10.0, peakDB / 20.0)) / peak;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += g * y[i];
}

// Linear ramps at both ends, with weight i / f at the i-th sample from each end. The ramp length
// is capped at half the clip, so a short clip never reaches full weight at its edges: with 100
// samples and f = 6615, each end fades over 50 samples and the top weight is 49/6615.
void fade(std::vector<float>& x, std::size_t f) {
    for (std::size_t i = 0; i < std::min(f, x.size() / 2); ++i) {
        const float w = static_cast<float>(i) / static_cast<float>(f);
        x[i] *= w;
        x[x.size() - 1 - i] *= w;
    }
}

// Appends `x` overlapping the end of `r` by `overlap` samples (a crossfade when both fade there).
void append(Recording& r, const std::vector<float>& x, std::size_t overlap, bool music) {
    // An empty recording, or one shorter than the overlap, starts x at sample 0.
    const std::size_t at = r.samples.size() >= overlap ? r.samples.size() - overlap : 0;
    // Never shrinks. x may end inside the existing samples when it is shorter than the overlap.
    r.samples.resize(std::max(r.samples.size(), at + x.size()), 0.0f);
    // Samples are added rather than replaced, so the faded tail of the previous piece and the
    // faded head of x sum into a crossfade.
    for (std::size_t i = 0; i < x.size(); ++i) r.samples[at + i] += x[i];
    // The region covers all of x, so it overlaps the previous region by `overlap` samples.
    r.regions.push_back({at, at + x.size(), music});
}

struct Excerpt {
    // An index into the show's music source's files and lists; `from` is the start of the excerpt
    // in seconds.
    std::size_t file;
    double from;
};

struct ShowSpec {
    // music and speech index main's source lists, and chain indexes kChains. Together with the
    // seed, the spec rebuilds the same show in every pass.
    std::size_t music, speech, chain;
    Background background;
    std::array<Excerpt, 4> excerpts;  // intro, jingle, jingle, outro
    std::array<std::vector<std::size_t>, 3> turns;  // clips of each turn
};

struct TalkSpec {
    // host and guest index the speech sources. chain is applied only to the guest; the host always
    // uses chain 0.
    std::size_t host, guest, chain;
    Background background;
    std::array<std::vector<std::size_t>, 6> turns;
};

// A turn of `seconds` or more from clips of a source, 0.4 s apart, none twice while the source has
// others: a short clip said again is a loop, with a beat at its length, which no one's speech is.
std::vector<std::size_t> pickClips(const Source& s, double seconds, std::mt19937_64& rng) {
    std::vector<std::size_t> clips;
    std::set<std::size_t> used;
    const auto usable = static_cast<std::size_t>(std::count_if(s.durations.begin(), s.durations.end(), [](double d) { return d >= 0.5; }));
    double total = 0;
    for (int guard = 0; total < seconds && guard < 200; ++guard) {
        // Every draw advances the shared generator, so the order of calls in main fixes every spec
        // that follows.
        const std::size_t c = std::uniform_int_distribution<std::size_t>(0, s.files.size() - 1)(rng);
        if (s.durations[c] < 0.5 || (used.count(c) && used.size() < usable)) continue;
        used.insert(c);
        clips.push_back(c);
        total += s.durations[c] + 0.4;
    }
    return clips;
}

// The chain is applied to each clip on its own through the cache. Each clip is followed by 0.4 s
// of silence (8820 samples), matching the 0.4 counted in pickClips.
std::vector<float> turn(const Source& s, const std::vector<std::size_t>& clips, std::size_t chain, ClipCache& cache) {
    std::vector<float> x;
    for (std::size_t c : clips) {
        const std::vector<float>& y = cache.get(s.files[c], chain);
        x.insert(x.end(), y.begin(), y.end());
        x.resize(x.size() + static_cast<std::size_t>(0.4 * kRate), 0.0f);
    }
    return x;
}

Recording buildShow(const ShowSpec& spec, const std::vector<Source>& music, const std::vector<Source>& speech,
                    ClipCache& cache, std::uint64_t seed) {
    Recording r;
    // 0.3 s is 6615 samples. This is both the music fade and the overlap between pieces.
    const std::size_t xf = static_cast<std::size_t>(0.3 * kRate);
    const double lengths[4] = {8, 5, 5, 8};
    // Even k is music and odd k is a turn. excerpts[k / 2] maps k = 0, 2, 4, 6 to 0..3, and
    // turns[k / 2] maps k = 1, 3, 5 to 0..2.
    for (int k = 0; k < 7; ++k) {
        std::vector<float> x;
        const bool isMusic = k % 2 == 0;
        if (isMusic) {
            const Excerpt& e = spec.excerpts[static_cast<std::size_t>(k / 2)];
            x = decode(music[spec.music].files[e.file], e.from, lengths[k / 2], "");
            // An excerpt that decodes short (the file ends or ffmpeg fails) is padded with silence
            // to 2 s, so readSpan's 0.5 s insets still leave at least 1 s to read.
            if (x.size() < static_cast<std::size_t>(2 * kRate)) x.resize(static_cast<std::size_t>(2 * kRate), 0.0f);
            // The level is set before fading, so -26 LUFS is the unfaded excerpt's loudness.
            scaleTo(x, -26);
            fade(x, xf);
        } else {
            x = turn(speech[spec.speech], spec.turns[static_cast<std::size_t>(k / 2)], spec.chain, cache);
            scaleTo(x, -20);
            // The voice ramps over only xf / 4 = 1653 samples while the music fades over 6615, so
            // speech reaches full level early in the overlap.
            fade(x, xf / 4);
        }
        // The first piece has nothing to overlap. Each later piece starts 0.3 s before the current
        // end.
        append(r, x, k == 0 ? 0 : xf, isMusic);
    }
    // Added after assembly, under the music too, so the -20 and -26 LUFS levels were set on the
    // clean pieces.
    addBackground(r.samples, spec.background, seed);
    return r;
}

Recording buildTalk(const TalkSpec& spec, const std::vector<Source>& speech, ClipCache& cache, std::uint64_t seed) {
    Recording r;
    // 22050 samples of silence between turns.
    const std::size_t gap = static_cast<std::size_t>(1.0 * kRate);
    for (std::size_t k = 0; k < 6; ++k) {
        const bool guest = k % 2 == 1;
        std::vector<float> x = turn(speech[guest ? spec.guest : spec.host], spec.turns[k], guest ? spec.chain : 0, cache);
        // Under static gain the guest sits 10 LU under the host. To hold, the leveller must bring
        // it within 2 LU.
        scaleTo(x, guest ? -30 : -20);
        // The gap is appended before the turn, so regions never overlap and no gap belongs to a
        // region.
        if (k > 0) r.samples.resize(r.samples.size() + gap, 0.0f);
        append(r, x, 0, false);
    }
    addBackground(r.samples, spec.background, seed);
    return r;
}

// What the cue needs of a recording, measured once.
struct Measured {
    // Per-frame series from the meter, and per-block levels in `levels`.
    std::vector<float> levels, frames, hz, steadiness, shapes, pitch;
    SpeechActivity activity;
    // One entry for each block, indexed like levels and loud.
    std::vector<MusicCue::Features> features;
    std::vector<bool> loud;  // the blocks whose evidence the decoder counts
};

// Nothing measured here depends on weights. Folds, calibration and scoring can therefore decode
// the same recording many times without measuring it again. The frame series are taken after
// finish.
Measured measure(const std::vector<float>& x) {
    Measured m;
    BlockLevelMeter meter(kRate, 1);
    meter.add(x.data(), x.size());
    m.levels = meter.finish();
    m.frames = meter.takeFrameLevels();
    m.hz = meter.takeFrameFrequencies();
    m.steadiness = meter.takeFrameSteadiness();
    m.shapes = meter.takeFrameShapes();
    m.pitch = meter.takeFramePitch();
    m.activity = SpeechActivity::classify(m.levels);
    m.features = MusicCue::features(m.frames, m.hz, m.steadiness, m.shapes, m.pitch, kBlock);
    m.loud = MusicCue::heard(m.levels, m.activity);
    return m;
}

// The recording with the leveller's gain applied, the cue deciding by weights `w`.
std::vector<float> levelled(const std::vector<float>& x, const Measured& m, const MusicCue::Weights& w) {
    const std::vector<bool> music = MusicCue::decode(MusicCue::evidence(m.features, w), m.loud, kBlock);
    const LevelerCurve curve = LevelerCurve::plan(m.levels, m.activity, kBlock, music);
    const std::size_t blockFrames = static_cast<std::size_t>(std::lround(kBlock * kRate));
    BlockGain gain(curve.gainDB, blockFrames);
    std::vector<float> g(x.size()), y(x);
    gain.fill(0, x.size(), g.data());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] *= g[i];
    return y;
}

// Training rows: the loud, scored blocks a second or more inside a region.
struct Rows {
    // Each row holds a block's cue inputs as floats. y is 1 for a music region and 0 for speech,
    // at the same index.
    std::vector<std::array<float, MusicCue::Features::count>> x;
    std::vector<unsigned char> y;
};

// Starting 1 s (22050 samples) into each region, blocks are taken while their end plus 1 s stays
// inside the region. This keeps crossfades and turn edges out of the labels. Only every second
// block is taken. A 10 s turn gives rows from about 1 s to 9 s.
void addRows(const Recording& r, const Measured& m, Rows& rows) {
    const std::size_t blockFrames = static_cast<std::size_t>(std::lround(kBlock * kRate));
    const std::size_t inset = static_cast<std::size_t>(1.0 * kRate);
    for (const Region& g : r.regions) {
        for (std::size_t b = (g.begin + inset) / blockFrames; (b + 1) * blockFrames + inset <= g.end; b += 2) {
            // Skipped are blocks past the measured features, blocks the decoder would not count,
            // and blocks whose features are not scored.
            if (b >= m.features.size() || !m.loud[b] || !m.features[b].scored()) continue;
            const auto in = m.features[b].inputs();
            std::array<float, MusicCue::Features::count> v;
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(in[k]);
            rows.x.push_back(v);
            rows.y.push_back(g.music ? 1 : 0);
        }
    }
}

// Logistic regression by Newton's method, the classes weighted equally, a small ridge. The first
// `holdCount` weights stay at those of `held`; the others and the bias are fitted.
MusicCue::Weights fit(const std::vector<const Rows*>& parts, const MusicCue::Weights& held = {},
                      std::size_t holdCount = 0) {
    constexpr std::size_t d = MusicCue::Features::count + 1;
    double positives = 0, total = 0;
    for (const Rows* r : parts) {
        total += static_cast<double>(r->y.size());
        for (unsigned char v : r->y) positives += v;
    }
    const double wPos = total / std::max(1.0, 2 * positives), wNeg = total / std::max(1.0, 2 * (total - positives));
    std::array<double, d> beta{};
    // beta[0] is the bias. Held weights start at their given values and the rest at 0.
    for (std::size_t k = 0; k < holdCount; ++k) beta[k + 1] = held.weight[k];
    for (int iter = 0; iter < 25; ++iter) {
        std::array<double, d> grad{};
        std::array<std::array<double, d>, d> h{};
        for (const Rows* r : parts)
            for (std::size_t i = 0; i < r->y.size(); ++i) {
                std::array<double, d> x;
                x[0] = 1;
                for (std::size_t k = 1; k < d; ++k) x[k] = r->x[i][k - 1];
                double z = 0;
                for (std::size_t k = 0; k < d; ++k) z += beta[k] * x[k];
                const double p = 1 / (1 + std::exp(-z));
                const double w = r->y[i] ? wPos : wNeg;
                // e is the weighted residual, whose sum with x forms the gradient of the weighted
                // log-likelihood. q is the weighted variance, whose sum with x·xᵀ forms the
                // negated Hessian. Only its lower triangle is filled here.
                const double e = w * (static_cast<double>(r->y[i]) - p), q = w * p * (1 - p);
                for (std::size_t a = 0; a < d; ++a) {
                    grad[a] += e * x[a];
                    for (std::size_t b = 0; b <= a; ++b) h[a][b] += q * x[a] * x[b];
                }
            }
        for (std::size_t a = 0; a < d; ++a) {
            // The upper triangle is mirrored from the lower.
            for (std::size_t b = a + 1; b < d; ++b) h[a][b] = h[b][a];
            // The ridge adds 1 to every diagonal term, the bias's included. The gradient is pulled
            // toward zero for the weights only (a > 0).
            h[a][a] += 1.0;  // ridge
            grad[a] -= 1.0 * beta[a] * (a > 0);
        }
        // Index a runs from 1 because index 0 is the bias. A zeroed row and column with a 1 on the
        // diagonal and a zero gradient solve to a zero step, and the other unknowns no longer
        // depend on it.
        for (std::size_t a = 1; a <= holdCount; ++a) {  // a held weight takes no step
            for (std::size_t b = 0; b < d; ++b) h[a][b] = h[b][a] = 0;
            h[a][a] = 1;
            grad[a] = 0;
        }
        // Solve h * step = grad (Gaussian elimination with pivoting).
        std::array<double, d> step = grad;
        // Forward elimination with partial pivoting. A row swap is applied to step as well, so the
        // two sides stay paired.
        for (std::size_t c = 0; c < d; ++c) {
            std::size_t piv = c;
            for (std::size_t r = c + 1; r < d; ++r)
                if (std::abs(h[r][c]) > std::abs(h[piv][c])) piv = r;
            std::swap(h[c], h[piv]);
            std::swap(step[c], step[piv]);
            for (std::size_t r = c + 1; r < d; ++r) {
                const double f = h[r][c] / h[c][c];
                for (std::size_t k = c; k < d; ++k) h[r][k] -= f * h[c][k];
                step[r] -= f * step[c];
            }
        }
        // Back substitution from the last row up; c-- > 0 runs c from d − 1 down to 0.
        for (std::size_t c = d; c-- > 0;) {
            for (std::size_t k = c + 1; k < d; ++k) step[c] -= h[c][k] * step[k];
            step[c] /= h[c][c];
        }
        double moved = 0;
        for (std::size_t k = 0; k < d; ++k) {
            // The Newton step is added because h is the negated Hessian plus the ridge. The loop
            // stops when no coefficient moves by 1e-6 or more, or after 25 iterations.
            beta[k] += step[k];
            moved = std::max(moved, std::abs(step[k]));
        }
        if (moved < 1e-6) break;
    }
    MusicCue::Weights w;
    w.bias = beta[0];
    for (std::size_t k = 1; k < d; ++k) w.weight[k - 1] = beta[k];
    return w;
}

// A recording the decoder is scored on: what was measured and where its regions lie.
struct Labelled {
    // Pointers into main's vectors, not owned. Those vectors must outlive the Labelled and must
    // not be resized while it is used.
    const Measured* measured;
    const std::vector<Region>* regions;
};

// How well the decoder, fed by weights `w`, decides the regions of `recordings`: the share of music
// regions and the share of speech regions (averaged, so each class counts alike) whose loud blocks,
// half a second in from their edges, are decided as they are at least nine times in ten.
double decisionScore(const std::vector<Labelled>& recordings, const MusicCue::Weights& w) {
    const std::size_t blockFrames = static_cast<std::size_t>(std::lround(kBlock * kRate));
    const std::size_t inset = static_cast<std::size_t>(0.5 * kRate);
    double right[2] = {0, 0}, total[2] = {0, 0};
    for (const Labelled& r : recordings) {
        const Measured& m = *r.measured;
        const std::vector<bool> music = MusicCue::decode(MusicCue::evidence(m.features, w), m.loud, kBlock);
        for (const Region& g : *r.regions) {
            std::size_t loud = 0, agree = 0;
            for (std::size_t b = (g.begin + inset) / blockFrames; (b + 1) * blockFrames + inset <= g.end && b < music.size(); ++b) {
                if (!m.loud[b]) continue;
                ++loud;
                agree += music[b] == g.music;
            }
            if (loud == 0) continue;
            total[g.music] += 1;
            right[g.music] += 10 * agree >= 9 * loud;
        }
    }
    return (right[0] / std::max(1.0, total[0]) + right[1] / std::max(1.0, total[1])) / 2;
}

// The fitted weights scaled and their bias moved so the decoder decides the regions of
// `recordings` best: a fit by the blocks alone neither knows the decoder's switch cost nor how
// sure it must be. Ties keep the scale nearest 1 and the smallest move.
MusicCue::Weights calibrate(const MusicCue::Weights& fitted, const std::vector<Labelled>& recordings) {
    // Tries 5 scales × 12 shifts, 60 candidates, and decodes every recording for each. The scale
    // multiplies the bias before the shift is added: a bias of -1.2 with scale 2 and shift 0.5
    // becomes -1.9.
    MusicCue::Weights best = fitted;
    double bestScore = -1;
    for (double scale : {1.0, 2.0, 0.5, 3.0, 4.0})
        for (double shift : {0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 2.0, -2.0, 3.0, -3.0, 4.0}) {
            MusicCue::Weights w;
            w.bias = scale * fitted.bias + shift;
            for (std::size_t k = 0; k < w.weight.size(); ++k) w.weight[k] = scale * fitted.weight[k];
            const double score = decisionScore(recordings, w);
            // Only a gain of more than 1e-9 replaces the best, so the first candidate with the top
            // score wins. The lists are ordered scale 1, 2, 0.5, … and shift 0, 0.5, -0.5, …,
            // which gives the tie rule. bestScore starts at -1, so the first candidate is always
            // taken.
            if (score > bestScore + 1e-9) {
                bestScore = score;
                best = w;
            }
        }
    return best;
}

// Up to 120 shows and 60 interviews spread evenly over those given: enough to place the decoder's
// operating point, few enough to try many.
std::vector<Labelled> calibrationSet(const std::vector<Labelled>& shows, const std::vector<Labelled>& talks) {
    std::vector<Labelled> out;
    for (const auto* list : {&shows, &talks}) {
        const std::size_t cap = list == &shows ? 120 : 60;
        const std::size_t n = std::min(cap, list->size());
        // Index k · size / n spreads the picks: 300 shows give n = 120 and indices 0, 2, 5, 7, 10,
        // …. A list under its cap is taken whole, shows first and then interviews.
        for (std::size_t k = 0; k < n; ++k) out.push_back((*list)[k * list->size() / n]);
    }
    return out;
}

struct ShowScore {
    bool held = false;
    // One entry per music region in the show's order (intro, two jingles, outro), in LU relative
    // to the voice.
    std::vector<double> off, on;  // each music region against the voice beside it
};

// A music region is read this far in from its edges, so the crossfades into the voice do not count.
constexpr double kMusicInsetSeconds = 0.5;

// The samples [first, second) of a region that are read: a music region's kMusicInsetSeconds in
// from its edges, a turn's whole.
std::pair<std::size_t, std::size_t> readSpan(const Region& g) {
    // 0.5 s is 11025 samples at each edge. Music regions are at least 2 s long, so at least 1 s is
    // read. A turn is read whole, including the parts that overlap the fading music.
    const std::size_t in = g.music ? static_cast<std::size_t>(kMusicInsetSeconds * kRate) : 0;
    return {g.begin + in, g.end - in};
}

// The loudness (LUFS) of each region of `x`, over its readSpan.
std::vector<double> regionLevels(const std::vector<float>& x, const std::vector<Region>& regions) {
    std::vector<double> out;
    for (const Region& g : regions) {
        const auto [from, to] = readSpan(g);
        // Regions are read in order, each over its own span. In a show, spans of neighbouring
        // regions can share crossfade samples.
        out.push_back(lufs(x.data() + from, to - from));
    }
    return out;
}

// Each music region against the voice beside it, from the regions' levels with the leveller on and
// without it (static gain); the show holds when every one ends at least 2 LU under the voice and
// within 2 LU of static gain.
ShowScore judgeShow(const std::vector<Region>& regions, const std::vector<double>& on, const std::vector<double>& off) {
    ShowScore s;
    s.held = true;
    for (std::size_t k = 0; k < regions.size(); ++k) {
        if (!regions[k].music) continue;
        double against[2];
        for (int lev = 0; lev < 2; ++lev) {
            const std::vector<double>& level = lev ? on : off;
            double e = 0;
            int sides = 0;
            // For k = 0, k − 1 wraps to the largest size_t and fails the bounds check, so the
            // intro is measured against the first turn alone. The outro's k + 1 equals size() and
            // fails too.
            for (std::size_t sdx : {k - 1, k + 1})
                if (sdx < regions.size()) {
                    // The neighbours are averaged as energies, not as LUFS values.
                    e += std::pow(10.0, level[sdx] / 10.0);
                    ++sides;
                }
            // Voices at -20 and -22 LUFS give (0.01 + 0.00631) / 2 = 0.00816, or -20.9 LUFS. Music
            // at -26 then reads -5.1 LU.
            against[lev] = level[k] - 10 * std::log10(e / sides);
        }
        s.off.push_back(against[0]);
        s.on.push_back(against[1]);
        // Fails when the leveller moves a region more than 2 LU from static gain, or leaves it
        // less than 2 LU under the voice: on = -1.5 fails, and on = -4 with off = -6.5 fails too.
        if (std::abs(against[1] - against[0]) > 2.0 || against[1] > -2.0) s.held = false;
    }
    return s;
}

ShowScore scoreShow(const Recording& r, const Measured& m, const MusicCue::Weights& w) {
    // The unlevelled recording stands for static gain. A constant gain shifts every region alike,
    // and each `against` value is a difference, so the absolute level drops out.
    return judgeShow(r.regions, regionLevels(levelled(r.samples, m, w), r.regions), regionLevels(r.samples, r.regions));
}

// Each guest turn against the host turn before it, from the turns' levels.
std::vector<double> judgeTalk(const std::vector<double>& on) {
    std::vector<double> out;
    // Regions 1, 3 and 5 are guest turns. Each is compared with the host turn just before it: a
    // host at -20 and a guest at -30 give -10.
    for (std::size_t k = 1; k < on.size(); k += 2) out.push_back(on[k] - on[k - 1]);
    return out;
}

std::vector<double> scoreTalk(const Recording& r, const Measured& m, const MusicCue::Weights& w) {
    // Only the levelled reading is needed; interviews are not compared with static gain.
    return judgeTalk(regionLevels(levelled(r.samples, m, w), r.regions));
}

// An interview holds when every guest turn comes out within 2 LU of the host turn before it.
bool talkHeld(const std::vector<double>& guestAgainstHost) {
    // ±2 LU is inclusive: -2.0 holds and -2.1 fails. An empty list holds.
    return std::all_of(guestAgainstHost.begin(), guestAgainstHost.end(), [](double v) { return std::abs(v) <= 2.0; });
}

// ffmpeg's ebur128 reading (LUFS) of each region of a rendered file over its readSpan, in one pass
// over the file.
std::optional<std::vector<double>> masterLevels(const fs::path& file, const std::vector<Region>& regions) {
    // For two regions the graph is
    // "[0:a]asplit=2[a0][a1];[a0]atrim=start=…:end=…,ebur128@r0=framelog=verbose,anullsink;[a1]…".
    // Each named ebur128 instance reads one region's span in seconds.
    std::string graph = fmt::format("[0:a]asplit={}", regions.size());
    for (std::size_t k = 0; k < regions.size(); ++k) graph += fmt::format("[a{}]", k);
    for (std::size_t k = 0; k < regions.size(); ++k) {
        const auto [from, to] = readSpan(regions[k]);
        graph += fmt::format(";[a{}]atrim=start={:.6f}:end={:.6f},ebur128@r{}=framelog=verbose,anullsink", k,
                             static_cast<double>(from) / kRate, static_cast<double>(to) / kRate, k);
    }
    const std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -i " + bench::shellQuoted(file.string()) +
                            " -filter_complex " + bench::shellQuoted(graph) + " -map 0:a -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    // ffmpeg configures the graph once before the first frame, and each filter then prints a summary
    // of nothing: the last summary of each region is its reading.
    std::vector<double> out(regions.size(), std::numeric_limits<double>::quiet_NaN());
    char line[512];
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t region = none;
    while (std::fgets(line, sizeof line, p)) {
        const std::string l = line;
        const std::size_t tag = l.find("[ebur128@r");
        if (tag != std::string::npos && l.find("Summary:") != std::string::npos) {
            // The offset of 10 skips "[ebur128@r" to the region's number.
            region = std::strtoul(l.c_str() + tag + 10, nullptr, 10);
            continue;
        }
        // After a Summary line names a region, the next line with " I:" holds its integrated
        // loudness. region then returns to none, so per-frame log lines, which also carry " I:",
        // are not taken. " I:         -23.4 LUFS" yields "-23.4".
        const std::size_t i = l.find(" I:");
        if (region < out.size() && i != std::string::npos) {
            std::string v = l.substr(i + 3);
            v.erase(0, v.find_first_not_of(' '));
            v = v.substr(0, v.find(' '));
            if (const auto x = bench::finiteNumber(v)) out[region] = *x;
            region = none;
        }
    }
    // A nonzero exit from ffmpeg, or any region left NaN, gives nullopt rather than a partial
    // reading.
    if (pclose(p) != 0) return std::nullopt;
    for (double v : out)
        if (!std::isfinite(v)) return std::nullopt;
    return out;
}

// `source` (the recording `r`) rendered by the program at -16 LUFS with its leveller on or off
// (static gain), and measured by ffmpeg; nullopt, with the reason in `error`, where either step
// fails.
std::optional<std::vector<double>> renderedLevels(const Recording& r, const fs::path& source, bool leveller,
                                                  std::string& error) {
    // The master sits beside the source, for example show3.wav becomes show3-on.wav.
    const fs::path master = source.parent_path() / (source.stem().string() + (leveller ? "-on.wav" : "-off.wav"));
    const std::string name = source.stem().string();
    try {
        // All cleanup starts off and only the leveller is set, so the on and off renders differ
        // only by the leveller.
        CleanupOptions cleanup = CleanupOptions::none();
        cleanup.leveler = leveller;
        LoudnessNormalizer::process(source, master, LoudnessNormalizer::LoudnessTarget::stereoPodcast(), cleanup);
    } catch (const std::exception& e) {
        error = name + ": " + e.what();
        return std::nullopt;
    }
    auto levels = masterLevels(master, r.regions);
    if (!levels) error = name + ": ffmpeg could not measure " + master.string();
    std::error_code ec;
    // The master is removed whether or not it could be read. A failed removal is ignored.
    fs::remove(master, ec);
    return levels;
}

template <class F>
void parallel(std::size_t count, unsigned jobs, F&& f) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) f(i);
        });
    for (auto& t : threads) t.join();
}

// One recording's line of --detail: what the decoder, fed by weights `w`, made of each region: the
// share of its loud blocks decided music, how many of its blocks are loud, and the sum of their
// evidence as the decoder counts it (MusicCue::blockGain); a show's or an interview's
// levels come before, in LU.
void writeDetail(std::FILE* out, const std::string& head, const std::string& levels, const Measured& m,
                 const std::vector<Region>& regions, const MusicCue::Weights& w) {
    // Blocks run from begin / bf to end / bf with no inset, unlike decisionScore, so crossfades
    // count here.
    const std::size_t bf = static_cast<std::size_t>(std::lround(kBlock * kRate));
    const std::vector<float> evidence = MusicCue::evidence(m.features, w);
    const std::vector<bool> decided = MusicCue::decode(evidence, m.loud, kBlock);
    std::string line = head + "\t" + levels;
    for (const Region& g : regions) {
        std::size_t loud = 0, music = 0;
        double sum = 0;
        for (std::size_t b = g.begin / bf; b < g.end / bf && b < decided.size(); ++b) {
            if (!m.loud[b]) continue;
            ++loud;
            music += decided[b];
            sum += MusicCue::blockGain(evidence[b], true);
        }
        // A region's field reads, for example, "music 0.85 17/40 +12": share decided music, loud
        // blocks over all blocks, and the summed evidence.
        line += fmt::format("\t{} {:.2f} {}/{} {:+.0f}", g.music ? "music" : "speech",
                            loud ? static_cast<double>(music) / static_cast<double>(loud) : 0.0, loud, (g.end - g.begin) / bf, sum);
    }
    std::fprintf(out, "%s\n", line.c_str());
}

std::string weightsText(const MusicCue::Weights& w) {
    // Produces a C++ initializer, "{-1.234, {0.500, …}}". The doubled braces are fmt's escapes for
    // literal braces.
    std::string s = fmt::format("{{{:.3f}, {{", w.bias);
    for (std::size_t k = 0; k < w.weight.size(); ++k) s += fmt::format("{}{:.3f}", k > 0 ? ", " : "", w.weight[k]);
    return s + "}}";
}

}  // namespace

int main(int argc, char** argv) {
    std::string usage = kUsage;
    for (const PackagedSource& p : kPackaged)
        usage += fmt::format("    {:<6} {:<28} {} ({})\n", p.kind, p.name, p.package, p.folder);
    std::vector<fs::path> musicDirs, speechDirs;
    // hardware_concurrency may return 0; max keeps at least one job.
    long long shows = 1000, talks = 200, seed = 1, jobs = std::max(1u, std::thread::hardware_concurrency());
    bool printFit = false;
    long long hold = 0;
    // The ship column's weights: the program's own unless --weights replaces them.
    MusicCue::Weights shipped = MusicCue::fitted;
    bool weightsGiven = false;
    long long masters = 0;
    std::string detailPath;
    // The deleter closes the detail file on every return from main.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> detail(nullptr, &std::fclose);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (bench::isHelp(a)) return bench::printHelp(usage);
        // Consumes the next argument; nullopt when the option comes last.
        const auto value = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)what;
            return std::string(argv[++i]);
        };
        if (a == "--weights") {
            // The bias and the weights, comma-separated.
            const auto v = value("W");
            std::vector<double> w;
            // Parsing stops at the first item that is not a number. The count check below then
            // refuses a short list.
            for (std::size_t at = 0; v && at <= v->size();) {
                const std::size_t comma = std::min(v->find(',', at), v->size());
                const auto x = bench::finiteNumber(v->substr(at, comma - at));
                if (!x) break;
                w.push_back(*x);
                at = comma + 1;
            }
            if (w.size() != 1 + MusicCue::Features::count)
                return bench::refuse("music-cue-bench",
                                     fmt::format("--weights takes {} numbers: the bias and {} weights, comma-separated",
                                                 1 + MusicCue::Features::count, MusicCue::Features::count),
                                     usage);
            shipped.bias = w[0];
            for (std::size_t k = 0; k < MusicCue::Features::count; ++k) shipped.weight[k] = w[k + 1];
            weightsGiven = true;
        } else if (a == "--master") {
            const auto v = value("N");
            const auto n = v ? bench::wholeNumber(*v, 1, 1000000) : std::nullopt;
            if (!n)
                return bench::refuse("music-cue-bench",
                                     "--master takes a whole number from 1 to 1000000" + (v ? ", not '" + *v + "'" : std::string()),
                                     usage);
            masters = *n;
        } else if (a == "--fit") {
            printFit = true;
        } else if (a == "--hold") {
            const auto v = value("K");
            const auto n = v ? bench::wholeNumber(*v, 0, static_cast<long long>(MusicCue::Features::count)) : std::nullopt;
            if (!n)
                return bench::refuse("music-cue-bench",
                                     fmt::format("--hold takes a whole number from 0 to {}{}", MusicCue::Features::count,
                                                 v ? ", not '" + *v + "'" : ""),
                                     usage);
            hold = *n;
        } else if (a == "--detail") {
            const auto v = value("FILE");
            if (!v) return bench::refuse("music-cue-bench", "--detail needs a file", usage);
            detailPath = *v;
            detail.reset(std::fopen(v->c_str(), "w"));
            if (!detail) return bench::refuse("music-cue-bench", "--detail: cannot write '" + *v + "': " + std::strerror(errno), usage);
        } else if (a == "--music" || a == "--speech") {
            const auto v = value("DIR");
            if (!v) return bench::refuse("music-cue-bench", a + " needs a folder", usage);
            if (!fs::is_directory(*v)) return bench::refuse("music-cue-bench", a + ": '" + *v + "' is not a folder", usage);
            (a == "--music" ? musicDirs : speechDirs).push_back(*v);
        } else if (a == "--shows" || a == "--talks" || a == "--seed" || a == "--jobs") {
            const auto v = value("N");
            const long long hi = a == "--jobs" ? 4096 : 1000000;
            const long long lo = a == "--seed" ? 0 : (a == "--jobs" ? 1 : 0);
            const auto n = v ? bench::wholeNumber(*v, lo, hi) : std::nullopt;
            if (!n)
                return bench::refuse("music-cue-bench",
                                     a + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                                         (v ? ", not '" + *v + "'" : ""),
                                     usage);
            (a == "--shows" ? shows : a == "--talks" ? talks : a == "--seed" ? seed : jobs) = *n;
        } else {
            return bench::refuse("music-cue-bench", "unknown option '" + a + "'", usage);
        }
    }
    // Masters use the program's built-in weights. Comparing them with a ship column scored by
    // other weights would set unlike readings side by side.
    if (masters > 0 && weightsGiven)
        return bench::refuse("music-cue-bench", "--master renders with the program's own weights, so it cannot be given with --weights",
                             usage);
    bench::printMachineLoad("music-cue-bench");

    // The corpus.
    std::vector<Source> music, speech;
    // Sources packed in a game's archive (a zip) are unpacked into a folder of the bench's own for the run.
    struct Unpacked {
        std::optional<bench::WorkFolder> folder;
        ~Unpacked() {
            if (folder) folder->removeOwn();
        }
    } unpacked;
    if (musicDirs.empty() && speechDirs.empty()) {
        // Indexed by isMusic: [0] speech, [1] music. Each maps a source's name to its index in the
        // list.
        std::map<std::string, std::size_t> byName[2];
        for (std::size_t k = 0; k < std::size(kPackaged); ++k) {
            const PackagedSource& p = kPackaged[k];
            const bool isMusic = std::string(p.kind) == "music";
            auto& list = isMusic ? music : speech;
            fs::path folder = p.folder;
            std::error_code ec;
            // A regular file in place of a folder is a zip archive, unpacked into <work>/<k>. A
            // failed unzip only warns; the folder then has no files and the entry is skipped
            // below.
            if (fs::is_regular_file(folder, ec)) {
                if (!unpacked.folder) unpacked.folder = bench::WorkFolder::fresh("music-cue-bench-corpus");
                const fs::path to = unpacked.folder->path() / std::to_string(k);
                if (std::system(("unzip -qq -o " + bench::shellQuoted(folder.string()) + " -d " + bench::shellQuoted(to.string()) +
                                 " >/dev/null 2>&1")
                                    .c_str()) != 0)
                    std::fprintf(stderr, "music-cue-bench: cannot unpack %s (is unzip installed?)\n", p.folder);
                folder = to;
            }
            auto files = audioFiles(folder, p.include, p.exclude);
            if (files.empty()) {
                std::fprintf(stderr, "music-cue-bench: no recordings of %s in %s (install %s)\n", p.name, p.folder, p.package);
                continue;
            }
            // A later entry with the same name adds its files to the first, and keeps the first
            // entry's language and package.
            auto [it, added] = byName[isMusic].emplace(p.name, list.size());
            if (added) list.push_back({p.name, p.language, p.package, {}, {}});
            auto& dst = list[it->second].files;
            dst.insert(dst.end(), files.begin(), files.end());
        }
    }
    // Folders named on the command line become sources after any packaged ones. Packaged sources
    // are read only when neither option is given.
    for (const fs::path& d : musicDirs)
        for (Source& s : sourcesIn(d)) music.push_back(std::move(s));
    for (const fs::path& d : speechDirs)
        for (Source& s : sourcesIn(d)) speech.push_back(std::move(s));
    // Durations; a music file under 12 s or a clip under 0.5 s is not used.
    const auto measureDurations = [&](std::vector<Source>& list, double shortest) {
        std::vector<std::pair<std::size_t, std::size_t>> all;
        for (std::size_t s = 0; s < list.size(); ++s) {
            list[s].durations.assign(list[s].files.size(), 0);
            for (std::size_t f = 0; f < list[s].files.size(); ++f) all.push_back({s, f});
        }
        parallel(all.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
            list[all[i].first].durations[all[i].second] = duration(list[all[i].first].files[all[i].second]);
        });
        for (Source& s : list) {
            std::vector<fs::path> f;
            std::vector<double> d;
            for (std::size_t k = 0; k < s.files.size(); ++k)
                if (s.durations[k] >= shortest) {
                    f.push_back(s.files[k]);
                    d.push_back(s.durations[k]);
                }
            s.files = std::move(f);
            s.durations = std::move(d);
        }
        // Empty sources are removed before any spec is drawn, so indices are final from here on.
        std::erase_if(list, [](const Source& s) { return s.files.empty(); });
    };
    measureDurations(music, 12.0);
    measureDurations(speech, 0.5);
    if (music.empty() || speech.empty()) {
        std::fprintf(stderr, "music-cue-bench: no %s recordings found\n", music.empty() ? "music" : "speech");
        return 1;
    }
    // Interview hosts are English readers; every speech source may be a guest or a show's voice.
    std::vector<std::size_t> hosts;
    for (std::size_t s = 0; s < speech.size(); ++s)
        if (speech[s].language == "en") hosts.push_back(s);
    // Only the first English source hosts. Without one, speech source 0 hosts, so every interview
    // has the same host.
    if (hosts.size() > 1) hosts.resize(1);  // the first English source: a reader
    if (hosts.empty()) hosts.push_back(0);
    std::printf("corpus: %zu music sources, %zu speech sources\n", music.size(), speech.size());

    // The specs, drawn in order from the seed: every run with the same corpus and seed builds the same recordings.
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::vector<ShowSpec> showSpecs(static_cast<std::size_t>(shows));
    for (std::size_t i = 0; i < showSpecs.size(); ++i) {
        ShowSpec& s = showSpecs[i];
        // Music sources are assigned round-robin: 1000 shows over 8 sources gives 125 each.
        s.music = i % music.size();
        s.speech = std::uniform_int_distribution<std::size_t>(0, speech.size() - 1)(rng);
        s.chain = std::uniform_int_distribution<std::size_t>(0, 4)(rng);  // a show's own voice: no phone line
        s.background = backgroundOf(i);
        const Source& m = music[s.music];
        const double lengths[4] = {8, 5, 5, 8};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t f = std::uniform_int_distribution<std::size_t>(0, m.files.size() - 1)(rng);
            // Music files are at least 12 s, so an 8 s intro leaves room ≥ 3 s. A start drawn in
            // [0, room] keeps at least 1 s of file after the excerpt.
            const double room = std::max(0.0, m.durations[f] - lengths[k] - 1);
            s.excerpts[k] = {f, std::uniform_real_distribution<double>(0, room)(rng)};
        }
        // Each turn aims at 8–16 s of clips.
        for (auto& t : s.turns) t = pickClips(speech[s.speech], std::uniform_real_distribution<double>(8, 16)(rng), rng);
    }
    std::vector<TalkSpec> talkSpecs(static_cast<std::size_t>(talks));
    for (std::size_t i = 0; i < talkSpecs.size(); ++i) {
        TalkSpec& t = talkSpecs[i];
        t.host = hosts[std::uniform_int_distribution<std::size_t>(0, hosts.size() - 1)(rng)];
        // Guests are assigned round-robin, and the chain advances once per full cycle. With 10
        // speech sources, interviews 0–9 use chain 0, 10–19 chain 1, and so on; 70–79 wrap back to
        // chain 0.
        t.guest = i % speech.size();
        t.chain = (i / speech.size()) % std::size(kChains);
        t.background = backgroundOf(i);
        for (std::size_t k = 0; k < 6; ++k)
            t.turns[k] = pickClips(speech[k % 2 ? t.guest : t.host], std::uniform_real_distribution<double>(5, 10)(rng), rng);
    }

    // Pass 1: measure every recording, keep its training rows.
    ClipCache cache;
    // Each parallel task writes only its own index. Recordings are dropped after measuring and
    // rebuilt later from the same spec and seed: 1000 + i for shows, 500000 + i for interviews.
    std::vector<Rows> showRows(showSpecs.size()), talkRows(talkSpecs.size());
    std::vector<Measured> showMeasured(showSpecs.size()), talkMeasured(talkSpecs.size());
    std::vector<std::vector<Region>> showRegions(showSpecs.size()), talkRegions(talkSpecs.size());
    parallel(showSpecs.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
        const Recording r = buildShow(showSpecs[i], music, speech, cache, 1000 + i);
        showMeasured[i] = measure(r.samples);
        showRegions[i] = r.regions;
        addRows(r, showMeasured[i], showRows[i]);
    });
    parallel(talkSpecs.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
        const Recording r = buildTalk(talkSpecs[i], speech, cache, 500000 + i);
        talkMeasured[i] = measure(r.samples);
        talkRegions[i] = r.regions;
        addRows(r, talkMeasured[i], talkRows[i]);
    });

    // Folds: a recording is scored by weights fitted on the recordings that share none of its sources.
    const auto fitWithout = [&](std::optional<std::size_t> musicSource, std::set<std::size_t> speechSources) {
        std::vector<const Rows*> parts;
        std::vector<Labelled> shown, talked;
        for (std::size_t i = 0; i < showSpecs.size(); ++i)
            if (showSpecs[i].music != musicSource && !speechSources.count(showSpecs[i].speech)) {
                parts.push_back(&showRows[i]);
                shown.push_back({&showMeasured[i], &showRegions[i]});
            }
        for (std::size_t i = 0; i < talkSpecs.size(); ++i)
            if (!speechSources.count(talkSpecs[i].host) && !speechSources.count(talkSpecs[i].guest)) {
                parts.push_back(&talkRows[i]);
                talked.push_back({&talkMeasured[i], &talkRegions[i]});
            }
        // Calibrated on recordings drawn from the same training fold, never on the held-out
        // recordings.
        return calibrate(fit(parts), calibrationSet(shown, talked));
    };
    std::map<std::pair<std::size_t, std::size_t>, MusicCue::Weights> showFolds;
    std::map<std::pair<std::size_t, std::size_t>, MusicCue::Weights> talkFolds;
    // Every key is inserted before the parallel fit. Threads then only assign to existing entries,
    // and pass 2's operator[] finds each key without inserting.
    for (const ShowSpec& s : showSpecs) showFolds[{s.music, s.speech}] = {};
    for (const TalkSpec& t : talkSpecs) talkFolds[{t.host, t.guest}] = {};
    {
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> keys;
        for (auto& [k, w] : showFolds) keys.push_back({k, true});
        for (auto& [k, w] : talkFolds) keys.push_back({k, false});
        parallel(keys.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
            const auto& [k, isShow] = keys[i];
            // A show fold leaves out its music source and its voice. An interview fold leaves out
            // its host and guest. With a single host, an interview fold leaves out every interview
            // and is fitted on shows alone.
            if (isShow) showFolds[k] = fitWithout(k.first, {k.second});
            else talkFolds[k] = fitWithout(std::nullopt, {k.first, k.second});
        });
    }

    // Pass 2: score each recording by its fold's weights and by the shipped ones.
    std::vector<ShowScore> cvShow(showSpecs.size()), shippedShow(showSpecs.size());
    std::vector<std::vector<double>> cvTalk(talkSpecs.size()), shippedTalk(talkSpecs.size());
    // Rebuilt with pass 1's seeds, so the samples match the measurements stored in pass 1, which
    // are reused here.
    parallel(showSpecs.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
        const Recording r = buildShow(showSpecs[i], music, speech, cache, 1000 + i);
        cvShow[i] = scoreShow(r, showMeasured[i], showFolds[{showSpecs[i].music, showSpecs[i].speech}]);
        shippedShow[i] = scoreShow(r, showMeasured[i], shipped);
    });
    parallel(talkSpecs.size(), static_cast<unsigned>(jobs), [&](std::size_t i) {
        const Recording r = buildTalk(talkSpecs[i], speech, cache, 500000 + i);
        cvTalk[i] = scoreTalk(r, talkMeasured[i], talkFolds[{talkSpecs[i].host, talkSpecs[i].guest}]);
        shippedTalk[i] = scoreTalk(r, talkMeasured[i], shipped);
    });

    // Detail lines use the ship column's weights and verdicts only.
    if (detail) {
        for (std::size_t i = 0; i < showSpecs.size(); ++i) {
            const ShowSpec& s = showSpecs[i];
            std::string levels;
            for (std::size_t k = 0; k < shippedShow[i].on.size(); ++k)
                levels += fmt::format("{}{:+.1f}/{:+.1f}", k ? " " : "", shippedShow[i].on[k], shippedShow[i].off[k]);
            writeDetail(detail.get(), fmt::format("show\t{}\t{}\t{}, {}\t{}", music[s.music].name, speech[s.speech].name, kChains[s.chain].name,
                                                  kBackgroundNames[static_cast<int>(s.background)],
                                                  shippedShow[i].held ? "held" : "failed"),
                        levels, showMeasured[i], showRegions[i], shipped);
        }
        for (std::size_t i = 0; i < talkSpecs.size(); ++i) {
            const TalkSpec& t = talkSpecs[i];
            std::string levels;
            for (std::size_t k = 0; k < shippedTalk[i].size(); ++k) levels += fmt::format("{}{:+.1f}", k ? " " : "", shippedTalk[i][k]);
            writeDetail(detail.get(), fmt::format("talk\t{}\t{}\t{}, {}\t{}", speech[t.host].name, speech[t.guest].name, kChains[t.chain].name,
                                                  kBackgroundNames[static_cast<int>(t.background)],
                                                  talkHeld(shippedTalk[i]) ? "held" : "failed"),
                        levels, talkMeasured[i], talkRegions[i], shipped);
        }
        // Flushing here reports a failed write before exit, when fclose's result would go
        // unchecked.
        if (std::fflush(detail.get()) != 0 || std::ferror(detail.get())) {
            std::fprintf(stderr, "music-cue-bench: --detail: writing '%s' failed: %s\n", detailPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // Tables.
    std::printf("\nshows by music source (held: every music region >= 2 LU under the voice and within 2 LU of static gain)\n");
    std::printf("%-30s %6s %12s %12s %14s %10s\n", "source", "shows", "held (LOSO)", "held (ship)", "worst on-off", "over voice");
    std::size_t heldCv = 0, heldShip = 0, worstSourceShows = 0;
    double worstSourceShare = 1;
    for (std::size_t m = 0; m < music.size(); ++m) {
        std::size_t n = 0, hc = 0, hs = 0, over = 0;
        // -99 lets any region's difference replace it. `over` counts music regions that the
        // leveller leaves louder than the voice.
        double worst = -99;
        for (std::size_t i = 0; i < showSpecs.size(); ++i) {
            if (showSpecs[i].music != m) continue;
            ++n;
            hc += cvShow[i].held;
            hs += shippedShow[i].held;
            for (std::size_t k = 0; k < cvShow[i].on.size(); ++k) {
                worst = std::max(worst, cvShow[i].on[k] - cvShow[i].off[k]);
                over += cvShow[i].on[k] > 0;
            }
        }
        heldCv += hc;
        heldShip += hs;
        // A music source with no shows, which happens when there are fewer shows than sources, is
        // neither printed nor counted for the worst share.
        if (n == 0) continue;
        const double share = static_cast<double>(hc) / static_cast<double>(n);
        if (share < worstSourceShare) {
            worstSourceShare = share;
            worstSourceShows = n;
        }
        std::printf("%-30s %6zu %11.1f%% %11.1f%% %+13.1f %10zu\n", music[m].name.c_str(), n, 100.0 * share,
                    100.0 * static_cast<double>(hs) / static_cast<double>(n), worst, over);
    }
    std::printf("%-30s %6zu %11.1f%% %11.1f%%   (worst source %.1f%% of %zu)\n", "all", showSpecs.size(),
                100.0 * static_cast<double>(heldCv) / static_cast<double>(std::max<std::size_t>(1, showSpecs.size())),
                100.0 * static_cast<double>(heldShip) / static_cast<double>(std::max<std::size_t>(1, showSpecs.size())),
                100.0 * worstSourceShare, worstSourceShows);

    std::printf("\ninterviews by guest (held: every guest turn within 2 LU of the host turn before it)\n");
    std::printf("%-30s %-24s %6s %12s %12s %12s\n", "guest", "chain", "talks", "held (LOSO)", "held (ship)", "worst (LU)");
    std::size_t talksHeld = 0, talksHeldShip = 0;
    for (std::size_t g = 0; g < speech.size(); ++g)
        for (std::size_t c = 0; c < std::size(kChains); ++c) {
            std::size_t n = 0, hc = 0, hs = 0;
            // Keeps the signed value with the largest magnitude, so the sign shows whether the
            // guest ended up under or over the host; 0 when there are no turns.
            double worst = 0;
            for (std::size_t i = 0; i < talkSpecs.size(); ++i) {
                if (talkSpecs[i].guest != g || talkSpecs[i].chain != c) continue;
                ++n;
                hc += talkHeld(cvTalk[i]);
                hs += talkHeld(shippedTalk[i]);
                for (double v : cvTalk[i])
                    if (std::abs(v) > std::abs(worst)) worst = v;
            }
            talksHeld += hc;
            talksHeldShip += hs;
            if (n > 0)
                std::printf("%-30s %-24s %6zu %11.1f%% %11.1f%% %+12.1f\n",
                            (speech[g].name + " (" + speech[g].language + ")").c_str(), kChains[c].name, n,
                            100.0 * static_cast<double>(hc) / static_cast<double>(n),
                            100.0 * static_cast<double>(hs) / static_cast<double>(n), worst);
        }
    std::printf("%-30s %-24s %6zu %11.1f%% %11.1f%%\n", "all", "", talkSpecs.size(),
                100.0 * static_cast<double>(talksHeld) / static_cast<double>(std::max<std::size_t>(1, talkSpecs.size())),
                100.0 * static_cast<double>(talksHeldShip) / static_cast<double>(std::max<std::size_t>(1, talkSpecs.size())));

    std::printf("\nby what the room adds under the recording\n");
    std::printf("%-16s %6s %12s %12s %6s %12s %12s\n", "background", "shows", "held (LOSO)", "held (ship)", "talks", "held (LOSO)",
                "held (ship)");
    for (int b = 0; b < static_cast<int>(std::size(kBackgroundNames)); ++b) {
        std::size_t ns = 0, sc = 0, ss = 0, nt = 0, tc = 0, ts = 0;
        for (std::size_t i = 0; i < showSpecs.size(); ++i)
            if (static_cast<int>(showSpecs[i].background) == b) {
                ++ns;
                sc += cvShow[i].held;
                ss += shippedShow[i].held;
            }
        for (std::size_t i = 0; i < talkSpecs.size(); ++i)
            if (static_cast<int>(talkSpecs[i].background) == b) {
                ++nt;
                tc += talkHeld(cvTalk[i]);
                ts += talkHeld(shippedTalk[i]);
            }
        // An empty group prints 0% instead of dividing by zero.
        const auto pct = [](std::size_t k, std::size_t n) { return n ? 100.0 * static_cast<double>(k) / static_cast<double>(n) : 0.0; };
        std::printf("%-16s %6zu %11.1f%% %11.1f%% %6zu %11.1f%% %11.1f%%\n", kBackgroundNames[b], ns, pct(sc, ns), pct(ss, ns), nt,
                    pct(tc, nt), pct(ts, nt));
    }

    if (masters > 0) {
        // The program's own masters of recordings spread over the corpus, against the ship column.
        const auto spread = [&](std::size_t count) {
            std::vector<std::size_t> at;
            const std::size_t n = std::min(count, static_cast<std::size_t>(masters));
            for (std::size_t k = 0; k < n; ++k) at.push_back(k * count / n);
            return at;
        };
        const std::vector<std::size_t> showAt = spread(showSpecs.size()), talkAt = spread(talkSpecs.size());
        bench::WorkFolder work = bench::WorkFolder::fresh("music-cue-bench");
        std::vector<std::optional<ShowScore>> showMaster(showAt.size());
        std::vector<std::optional<std::vector<double>>> talkMaster(talkAt.size());
        std::vector<std::string> errors(showAt.size() + talkAt.size());
        parallel(showAt.size() + talkAt.size(), static_cast<unsigned>(jobs), [&](std::size_t j) {
            const bool isShow = j < showAt.size();
            const std::size_t i = isShow ? showAt[j] : talkAt[j - showAt.size()];
            const Recording r = isShow ? buildShow(showSpecs[i], music, speech, cache, 1000 + i)
                                       : buildTalk(talkSpecs[i], speech, cache, 500000 + i);
            const fs::path source = work.path() / fmt::format("{}{}.wav", isShow ? "show" : "talk", i);
            std::string& error = errors[j];
            try {
                // The program's input is a 24-bit mono WAV at kRate.
                WAVWriter w(source, kRate, 1, 24);
                w.write(r.samples.data(), r.samples.size());
                w.close();
            } catch (const std::exception& e) {
                error = source.filename().string() + ": " + e.what();
                return;
            }
            const auto on = renderedLevels(r, source, true, error);
            // The off render is run only for shows, and only when the on render succeeded.
            // Interviews are judged from on levels alone.
            const auto off = on && isShow ? renderedLevels(r, source, false, error) : std::nullopt;
            std::error_code ec;
            fs::remove(source, ec);
            // Judged by the same functions as the model, so the two verdicts follow the same
            // rules.
            if (isShow && on && off) showMaster[j] = judgeShow(r.regions, *on, *off);
            if (!isShow && on) talkMaster[j - showAt.size()] = judgeTalk(*on);
        });
        // Removed only after every thread has joined, once no render still uses the folder.
        work.removeOwn();
        for (const std::string& e : errors)
            if (!e.empty()) std::fprintf(stderr, "music-cue-bench: --master: %s\n", e.c_str());
        std::vector<std::string> differ;  // the recordings whose verdicts differ, the master's levels (the ship column's)
        std::size_t shown = 0, heldModel = 0, heldMaster = 0, agree = 0;
        double gap = 0;
        for (std::size_t j = 0; j < showAt.size(); ++j) {
            if (!showMaster[j]) continue;
            const ShowScore& model = shippedShow[showAt[j]];
            ++shown;
            heldModel += model.held;
            heldMaster += showMaster[j]->held;
            agree += model.held == showMaster[j]->held;
            std::string levels;
            for (std::size_t k = 0; k < model.on.size() && k < showMaster[j]->on.size(); ++k) {
                // Both readings are relative to the voice, so the master's -16 LUFS target cancels
                // out. The gap is the largest on or off difference over all regions, in LU.
                gap = std::max({gap, std::abs(model.on[k] - showMaster[j]->on[k]), std::abs(model.off[k] - showMaster[j]->off[k])});
                levels += fmt::format(" {:+.1f}/{:+.1f} ({:+.1f}/{:+.1f})", showMaster[j]->on[k], showMaster[j]->off[k], model.on[k],
                                      model.off[k]);
            }
            const ShowSpec& spec = showSpecs[showAt[j]];
            if (model.held != showMaster[j]->held)
                differ.push_back(fmt::format("  show {} ({}; {}, {}): the master {}, the ship column {}; music against the voice, on/off:{}",
                                             showAt[j], music[spec.music].name, speech[spec.speech].name, kChains[spec.chain].name,
                                             showMaster[j]->held ? "held" : "failed", model.held ? "held" : "failed", levels));
        }
        std::size_t talked = 0, talkModel = 0, talkMasterHeld = 0, talkAgree = 0;
        double talkGap = 0;
        for (std::size_t j = 0; j < talkAt.size(); ++j) {
            if (!talkMaster[j]) continue;
            const std::vector<double>& model = shippedTalk[talkAt[j]];
            ++talked;
            talkModel += talkHeld(model);
            talkMasterHeld += talkHeld(*talkMaster[j]);
            talkAgree += talkHeld(model) == talkHeld(*talkMaster[j]);
            std::string levels;
            for (std::size_t k = 0; k < model.size() && k < talkMaster[j]->size(); ++k) {
                talkGap = std::max(talkGap, std::abs(model[k] - (*talkMaster[j])[k]));
                levels += fmt::format(" {:+.1f} ({:+.1f})", (*talkMaster[j])[k], model[k]);
            }
            const TalkSpec& spec = talkSpecs[talkAt[j]];
            if (talkHeld(model) != talkHeld(*talkMaster[j]))
                differ.push_back(fmt::format("  interview {} ({}, {}): the master {}, the ship column {}; guest turns against the host:{}",
                                             talkAt[j], speech[spec.guest].name, kChains[spec.chain].name,
                                             talkHeld(*talkMaster[j]) ? "held" : "failed", talkHeld(model) ? "held" : "failed", levels));
        }
        std::printf("\nmasters: the program's render at -16 LUFS (leveller on; shows also off), read by ffmpeg ebur128\n");
        std::printf("shows       %4zu rendered: held %zu (ship column %zu), the same verdict in %zu; largest difference %.1f LU\n",
                    shown, heldMaster, heldModel, agree, gap);
        std::printf("interviews  %4zu rendered: held %zu (ship column %zu), the same verdict in %zu; largest difference %.1f LU\n",
                    talked, talkMasterHeld, talkModel, talkAgree, talkGap);
        for (const std::string& d : differ) std::printf("%s\n", d.c_str());
        // Exits with 1 after the results are printed when any picked recording could not be
        // rendered or read.
        if (shown < showAt.size() || talked < talkAt.size()) {
            std::fprintf(stderr, "music-cue-bench: --master: %zu of %zu recordings could not be rendered or read\n",
                         showAt.size() + talkAt.size() - shown - talked, showAt.size() + talkAt.size());
            return 1;
        }
    }

    // The hold applies only to this fit. The first K weights come from the ship column (shipped or
    // --weights), and calibration uses every recording.
    if (printFit) {
        std::vector<const Rows*> all;
        for (const Rows& r : showRows) all.push_back(&r);
        for (const Rows& r : talkRows) all.push_back(&r);
        std::vector<Labelled> shown, talked;
        for (std::size_t i = 0; i < showSpecs.size(); ++i) shown.push_back({&showMeasured[i], &showRegions[i]});
        for (std::size_t i = 0; i < talkSpecs.size(); ++i) talked.push_back({&talkMeasured[i], &talkRegions[i]});
        const MusicCue::Weights blocks = fit(all, shipped, static_cast<std::size_t>(hold));
        std::printf("\nweights fitted on every source%s: %s, by blocks alone %s\n",
                    hold > 0 ? fmt::format(" (the first {} held)", hold).c_str() : "",
                    weightsText(calibrate(blocks, calibrationSet(shown, talked))).c_str(), weightsText(blocks).c_str());
    }
    std::printf("%s weights: %s\n", weightsGiven ? "scored" : "shipped", weightsText(shipped).c_str());
    // The last line summarizes the cross-validated columns: shows held, the worst music source's
    // share, and interviews held.
    std::printf("music-cue-bench: %zu shows, %.1f%% held (LOSO), worst source %.1f%%; %zu interviews, %.1f%% held\n",
                showSpecs.size(), 100.0 * static_cast<double>(heldCv) / static_cast<double>(std::max<std::size_t>(1, showSpecs.size())),
                100.0 * worstSourceShare, talkSpecs.size(),
                100.0 * static_cast<double>(talksHeld) / static_cast<double>(std::max<std::size_t>(1, talkSpecs.size())));
    return 0;
}
