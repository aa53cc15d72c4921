// The leveller on recordings that hold their own music: real readers (LibriVox clips), plain,
// compressed and limited, over a phone line, fast or over noise, espeak-ng voices, and real music
// from Debian's game music packages (game scores with drums, an adventure-game score, chip tunes,
// electronic dance tracks, ambient pads). Levels are measured on the master with libebur128.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "LevelerTestSupport.h"
#include "audio/CleanupChain.h"
#include "audio/LevelerCurve.h"
#include "audio/MusicCue.h"
#include "audio/LoudnessNormalizer.h"
#include "audio/LoudnessProcessing.h"

namespace fs = std::filesystem;
using namespace lw;

namespace {

constexpr double kRate = 22050;
const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";
const char* const kPhoneBand = " sinc 300-3400 rate 8000 rate 22050";

std::size_t seconds(double s) { return static_cast<std::size_t>(std::lround(s * kRate)); }

// Real music, from the packages scripts/setup installs.
struct Music {
    const char* name;
    const char* file;
    double from;             // seconds into the file
    const char* rawFormat;   // ffmpeg input options for a headerless file, or ""
};
const Music kDrums{"score with drums (ASC, Machine Wars)", "/usr/share/games/asc/music/machine_wars.mp3", 62, ""};
const Music kDrums2{"score with drums (ASC, Time to Strike)", "/usr/share/games/asc/music/time_to_strike.mp3", 20, ""};
const Music kDrums3{"score with drums (ASC, Machine Wars, later)", "/usr/share/games/asc/music/machine_wars.mp3", 45, ""};
const Music kDrums4{"score with drums (ASC, Time to Strike, later)", "/usr/share/games/asc/music/time_to_strike.mp3", 60, ""};
const Music kAdventure{"adventure score (Drascula, track 2)", "/usr/share/scummvm/drascula/it/track2.ogg", 10, ""};
const Music kAdventure2{"adventure score (Drascula, track 6)", "/usr/share/scummvm/drascula/it/track6.ogg", 5, ""};
const Music kChip{"chip tune (XBlast, song 4)", "/usr/share/games/xblast-tnt/sounds/xbsng4.raw", 20,
                  "-f u8 -ar 22050 -ac 1"};
const Music kChip2{"chip tune (XBlast, song 5)", "/usr/share/games/xblast-tnt/sounds/xbsng5.raw", 20,
                   "-f u8 -ar 22050 -ac 1"};
// Electronic dance tracks: a kick on every beat, hi-hats between.
const Music kDance{"dance (Mu-cade 1)", "/usr/share/games/mu-cade/sounds/musics/mcd1.ogg", 15, ""};
const Music kDance2{"dance (Torus Trooper 1)", "/usr/share/games/torus-trooper/sounds/musics/tt1.ogg", 15, ""};
const Music kDance3{"dance (Gunroar)", "/usr/share/games/gunroar/sounds/musics/gr0.ogg", 15, ""};
const Music kDance4{"dance (Titanion 2)", "/usr/share/games/titanion/sounds/musics/ttn2.ogg", 15, ""};
const Music kDance5{"dance (Noiz2sa stage 2)", "/usr/share/games/noiz2sa/sounds/stg2.ogg", 15, ""};
const Music kDance6{"dance (A7Xpg 1)", "/usr/share/games/a7xpg/sounds/bgm1.ogg", 15, ""};
// Electronic beats and a pulse, and ambient pads and slow chords with little rhythm.
const char* const kWarzone = "/usr/share/games/warzone2100/music/";
const std::string kWarzoneMenu = std::string(kWarzone) + "menu.opus";
const std::string kWarzone1 = std::string(kWarzone) + "albums/original_soundtrack/track1.opus";
const std::string kWarzone2 = std::string(kWarzone) + "albums/original_soundtrack/track2.opus";
const std::string kWarzone6 = std::string(kWarzone) + "albums/legacy_soundtrack/track6.opus";
const std::string kWarzone9 = std::string(kWarzone) + "albums/legacy_soundtrack/track9.opus";
const std::string kWarzone18 = std::string(kWarzone) + "albums/aftermath_soundtrack/track18.opus";
const Music kPulse{"electronic pulse (Warzone 2100, track 18)", kWarzone18.c_str(), 10, ""};
const Music kBeats{"electronic beats (Warzone 2100, track 18, later)", kWarzone18.c_str(), 40, ""};
const Music kBreakbeat{"breakbeat (Warzone 2100, track 2)", kWarzone2.c_str(), 100, ""};
const Music kArpeggio{"synth arpeggio (Warzone 2100, track 6)", kWarzone6.c_str(), 10, ""};
const Music kAmbient{"ambient chords (Warzone 2100, track 9)", kWarzone9.c_str(), 10, ""};
const Music kAmbient2{"ambient pad (Warzone 2100, menu)", kWarzoneMenu.c_str(), 40, ""};
const Music kAmbient3{"ambient (Warzone 2100, track 1)", kWarzone1.c_str(), 40, ""};
const std::string kFret = "/usr/share/games/fretsonfire/data/songs/";
const std::string kFretChaos = kFret + "muldjord/chaos_god/song.ogg";
const std::string kFretMime = kFret + "muldjord/mutilated_mime/song.ogg";
const Music kRock{"band rock (Fret songs, Chaos God)", kFretChaos.c_str(), 30, ""};
const Music kRock2{"band rock (Fret songs, Chaos God, later)", kFretChaos.c_str(), 60, ""};
const Music kRock3{"band rock (Fret songs, Mutilated Mime)", kFretMime.c_str(), 30, ""};
const Music kRock4{"band rock (Fret songs, Mutilated Mime, later)", kFretMime.c_str(), 70, ""};
const std::string kWesnoth = "/usr/share/games/wesnoth/1.16/data/core/music/";
const std::string kWesnothBattle = kWesnoth + "battle.ogg";
const std::string kWesnothNorth = kWesnoth + "northerners.ogg";
const std::string kWesnothKnolls = kWesnoth + "knolls.ogg";
const Music kOrchestra{"orchestral score (Wesnoth, Battle)", kWesnothBattle.c_str(), 20, ""};
const Music kOrchestra2{"orchestral score (Wesnoth, Northerners)", kWesnothNorth.c_str(), 30, ""};
const Music kOrchestra3{"orchestral score (Wesnoth, Knolls)", kWesnothKnolls.c_str(), 30, ""};
const Music kOrchestra4{"orchestral score (Wesnoth, Battle, later)", kWesnothBattle.c_str(), 60, ""};
const std::string kFluteFile = "/usr/share/games/warmux/music/menu/Divertissement_pour_flute.ogg";
const Music kFlute2{"solo flute (Warmux, Divertissement, later)", kFluteFile.c_str(), 40, ""};
const Music kFlute3{"solo flute (Warmux, Divertissement, near the end)", kFluteFile.c_str(), 70, ""};
const Music kAmbient4{"ambient pad (Warzone 2100, menu, later)", kWarzoneMenu.c_str(), 100, ""};
const std::string kWesnothLove = kWesnoth + "love_theme.ogg";
const std::string kGuitarFile = "/usr/share/asterisk/moh/macroform-the_simplicity.wav";
const std::string kColdDayFile = "/usr/share/asterisk/moh/macroform-cold_day.wav";
const std::string kMonkeyBubbleFile = "/usr/share/games/warmux/music/ingame/Mike_Errecart.-.Monkey-bubble.ogg";
const std::string kWarzoneLegacy15 = std::string(kWarzone) + "albums/legacy_soundtrack/track15.opus";
const std::string kWesnothJourney = kWesnoth + "journeys_end.ogg";

// Voice chains of podcasters who record through a compressor and a limiter.
const char* const kHardCompressor =
    "acompressor=threshold=0.015:ratio=16:attack=0.5:release=40:makeup=6:knee=2,alimiter=limit=0.7:attack=1:release=20";
const char* const kRatio20Limiter =
    "acompressor=threshold=0.03:ratio=20:attack=1:release=40:makeup=6,alimiter=limit=0.7:attack=1:release=20";
const char* const kNormaliserRatio20 = "dynaudnorm,acompressor=threshold=0.03:ratio=20:attack=1:release=40:makeup=6";
const char* const kRatio8 = "acompressor=threshold=0.03:ratio=8:attack=5:release=50:makeup=4";

double loudness(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return test::integratedLUFS(x.data() + from, to - from, kRate);
}

void scaleToLUFS(std::vector<float>& x, double lufs) {
    const float g = static_cast<float>(std::pow(10.0, (lufs - loudness(x, 0, x.size())) / 20.0));
    for (float& v : x) v *= g;
}

// Linear fades of `f` samples at both ends (at most half of `x` each).
void fadeEnds(std::vector<float>& x, std::size_t f) {
    f = std::min(f, x.size() / 2);
    for (std::size_t i = 0; i < f; ++i) {
        const float w = static_cast<float>(i) / static_cast<float>(f);
        x[i] *= w;
        x[x.size() - 1 - i] *= w;
    }
}

// What the cue hears of a recording: its block levels, the blocks loud enough for speech, and the
// blocks it takes for music.
struct Heard {
    std::vector<float> levels;
    SpeechActivity activity;
    std::vector<bool> music;
    std::size_t blockFrames = 1;
};

Heard hear(const std::vector<float>& x) {
    Heard h;
    BlockLevelMeter meter(kRate, 1);
    meter.add(x.data(), x.size());
    h.levels = meter.finish();
    const std::vector<float> frames = meter.takeFrameLevels(), hz = meter.takeFrameFrequencies(),
                             steadiness = meter.takeFrameSteadiness(), shapes = meter.takeFrameShapes(),
                             pitch = meter.takeFramePitch();
    h.activity = SpeechActivity::classify(h.levels);
    h.music = MusicCue::music(h.levels, frames, hz, steadiness, shapes, pitch, h.activity, BlockLevelMeter::blockSeconds);
    h.blockFrames = meter.blockFrames();
    return h;
}

struct Region {
    std::size_t begin, end;
    bool music;
};

// A show's four pieces of music: an intro, two jingles between three turns, an outro.
struct Show {
    const char* name;
    struct Music intro, jingle1, jingle2, outro;
};

// A show's music from one piece, 10, 32, 54 and 78 s into it.
Show onePiece(const char* name, const char* file) {
    return {name, {name, file, 10, ""}, {name, file, 32, ""}, {name, file, 54, ""}, {name, file, 78, ""}};
}

class LevelerMusicTest : public ::testing::Test {
protected:
    static fs::path dir;
    static void SetUpTestSuite() { dir = test::makeTempDir("leveler-music"); }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // `length` seconds of `m`, mono at kRate, with fades of `fade` seconds at both ends.
    static std::vector<float> music(const Music& m, double length, double fade) {
        EXPECT_TRUE(fs::exists(m.file)) << m.file << " is missing: run scripts/setup";
        const fs::path out = dir / ("music-" + std::to_string(std::hash<std::string>{}(std::string(m.file) + std::to_string(m.from) + std::to_string(length))) + ".wav");
        if (!fs::exists(out)) {
            EXPECT_TRUE(test::run("ffmpeg -nostdin -v error -y " + std::string(m.rawFormat) + " -ss " + std::to_string(m.from) +
                                  " -t " + std::to_string(length) + " -i " + test::quoted(m.file) + " -ac 1 -ar 22050 " +
                                  test::quoted(out)))
                << m.file;
        }
        std::vector<float> x = test::readAll(out, kRate, 1);
        fadeEnds(x, seconds(fade));
        return x;
    }

    // LibriVox clips joined, mono at kRate, optionally over a phone line, then through an ffmpeg
    // filter chain (a compressor, a tempo change).
    static std::vector<float> reader(const std::vector<const char*>& clips, bool phone = false, const char* chain = "") {
        std::vector<float> x;
        for (const char* clip : clips) {
            const std::string stem = std::string(clip) + (phone ? "-phone" : "");
            const fs::path plain = dir / (stem + ".wav");
            if (!fs::exists(plain)) {
                EXPECT_TRUE(test::run("sox -q -R " + test::quoted(kLibriVox / ("sense_and_sensibility_01_austen_64kb-" + std::string(clip) + ".wav")) +
                                      " " + test::quoted(plain) + (phone ? kPhoneBand : " rate 22050")))
                    << clip;
            }
            const fs::path out = *chain ? dir / (stem + "-" + std::to_string(std::hash<std::string>{}(chain)) + ".wav") : plain;
            if (!fs::exists(out)) {
                EXPECT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::quoted(plain) + " -af '" + chain +
                                      "' -ac 1 -ar 22050 " + test::quoted(out)))
                    << clip << " through " << chain;
            }
            const std::vector<float> y = test::readAll(out, kRate, 1);
            x.insert(x.end(), y.begin(), y.end());
        }
        return x;
    }

    // One line of espeak-ng, mono at kRate.
    static std::vector<float> spoken(const std::string& voice, const char* line, bool phone) {
        const fs::path raw = dir / ("espeak-" + voice + "-raw.wav"), out = dir / ("espeak-" + voice + (phone ? "-phone" : "") + ".wav");
        EXPECT_TRUE(test::run("espeak-ng -v " + voice + " -s 145 -w " + test::quoted(raw) + " '" + line + "'"));
        EXPECT_TRUE(test::run("sox -q -R " + test::quoted(raw) + " " + test::quoted(out) + (phone ? kPhoneBand : " rate 22050")));
        return test::readAll(out, kRate, 1);
    }

    // One of the telephone prompts under /usr/share/asterisk/sounds (`folder`/`name`, G.722 at 16 kHz
    // or GSM at 8 kHz as `format` says), mono at kRate, through an ffmpeg filter chain, sent first
    // through a GSM codec when `gsm`.
    static std::vector<float> prompt(const std::string& folder, const std::string& name, const std::string& format,
                                     const std::string& chain, bool gsm = false) {
        const fs::path in = fs::path("/usr/share/asterisk/sounds") / folder / (name + "." + format);
        EXPECT_TRUE(fs::exists(in)) << in << " is missing: run scripts/setup";
        std::string stem = folder + "-" + name;
        std::replace(stem.begin(), stem.end(), '/', '-');  // a prompt in a subfolder, such as followme/options
        const fs::path out = dir / (stem + "-" + std::to_string(std::hash<std::string>{}(chain + (gsm ? "gsm" : ""))) + ".wav");
        if (!fs::exists(out)) {
            const std::string decode = "ffmpeg -nostdin -v error -f " + format + " -i " + test::quoted(in);
            const std::string cmd = gsm ? decode + " -ac 1 -ar 8000 -c:a libgsm -f gsm - | ffmpeg -nostdin -v error -y -f gsm -i - -af '" +
                                              chain + "' -ac 1 -ar 22050 " + test::quoted(out)
                                        : decode + " -af '" + chain + "' -ac 1 -ar 22050 -y " + test::quoted(out);
            EXPECT_TRUE(test::run(cmd)) << cmd;
        }
        return test::readAll(out, kRate, 1);
    }

    // A recording of the system's data (a game's voice line) through ffmpeg's filter `chain`
    // (none when empty), decoded once.
    static std::vector<float> line(const fs::path& in, const std::string& chain = "") {
        EXPECT_TRUE(fs::exists(in)) << in << " is missing: run scripts/setup";
        std::string stem = fs::relative(in, "/usr/share").string();
        std::replace(stem.begin(), stem.end(), '/', '-');
        if (!chain.empty()) stem += "-" + std::to_string(std::hash<std::string>{}(chain));
        const fs::path out = dir / (stem + ".wav");
        if (!fs::exists(out)) {
            const std::string cmd = "ffmpeg -nostdin -v error -i " + test::quoted(in) + (chain.empty() ? "" : " -af '" + chain + "'") +
                                    " -ac 1 -ar 22050 -y " + test::quoted(out);
            EXPECT_TRUE(test::run(cmd)) << cmd;
        }
        return test::readAll(out, kRate, 1);
    }

    // The show: music at -26 LUFS (0.3 s fades) and the three turns at -20 LUFS, each piece
    // overlapping the end of the one before by `overlap` samples, room tone throughout.
    static void buildShow(const Show& show, std::vector<float> voice[3], std::size_t overlap, std::vector<float>& mix,
                          std::vector<Region>& regions) {
        const auto add = [&](std::vector<float> x, double lufs, bool isMusic) {
            scaleToLUFS(x, lufs);
            const std::size_t at = mix.size() >= overlap ? mix.size() - overlap : 0;
            mix.resize(std::max(mix.size(), at + x.size()), 0.0f);
            for (std::size_t i = 0; i < x.size(); ++i) mix[at + i] += x[i];
            regions.push_back({at, at + x.size(), isMusic});
        };
        add(music(show.intro, 8, 0.3), -26, true);
        add(std::move(voice[0]), -20, false);
        add(music(show.jingle1, 5, 0.3), -26, true);
        add(std::move(voice[1]), -20, false);
        add(music(show.jingle2, 5, 0.3), -26, true);
        add(std::move(voice[2]), -20, false);
        add(music(show.outro, 8, 0.3), -26, true);
        const std::vector<float> tone = test::roomTone(mix.size(), -66);
        for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += tone[i];
    }
};
fs::path LevelerMusicTest::dir;

// `mix` (host and guest turns in `regions`, a guest's marked as music) with room tone, through
// the podcast clean-up with the leveller: each guest turn comes out within 2 LU of the host turn
// before it.
void expectGuestsLevelled(std::vector<float> mix, const std::vector<Region>& regions, const fs::path& dir) {
    const std::vector<float> tone = test::roomTone(mix.size(), -66);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += tone[i];
    const fs::path source = dir / "guest.wav", master = dir / "guest-master.wav";
    test::writeWav(source, kRate, 1, mix.size(), [&](std::size_t i, int) { return mix[i]; });
    LoudnessNormalizer::process(source, master, test::kEBU, test::podcastCleanup(true));
    const std::vector<float> out = test::readAll(master, kRate, 1);
    ASSERT_EQ(out.size(), mix.size());
    for (std::size_t k = 1; k < regions.size(); k += 2) {
        const double host = loudness(out, regions[k - 1].begin, regions[k - 1].end);
        const double guest = loudness(out, regions[k].begin, regions[k].end);
        EXPECT_NEAR(guest, host, 2.0) << "guest turn " << (k + 1) / 2 << " against the host before it";
    }
}


// An interview of six turns with 1 s gaps, host and guest in turn, the host at -20 LUFS and the
// guest 10 LU under; `turnOf(k, guest)` gives each one's k-th turn (0 to 2). Each guest turn must
// come out within 2 LU of the host turn before it.
void expectInterviewLevelled(const std::function<std::vector<float>(int, bool)>& turnOf, const fs::path& dir) {
    std::vector<float> mix;
    std::vector<Region> regions;
    for (int turn = 0; turn < 6; ++turn) {
        const bool guest = turn % 2 == 1;
        std::vector<float> x = turnOf(turn / 2, guest);
        scaleToLUFS(x, guest ? -30 : -20);
        regions.push_back({mix.size(), mix.size() + x.size(), guest});
        mix.insert(mix.end(), x.begin(), x.end());
        mix.resize(mix.size() + seconds(1), 0.0f);
    }
    expectGuestsLevelled(mix, regions, dir);
}

// `mix` (music and speech in `regions`) through the podcast clean-up, leveller off and on: each
// music region keeps its loudness against the speech beside it within 2 LU of what static gain
// gives, and stays 2 LU or more under it.
void expectMusicKeepsItsLevel(const std::vector<float>& mix, const std::vector<Region>& regions, const fs::path& source) {
    test::writeWav(source, kRate, 1, mix.size(), [&](std::size_t i, int) { return mix[i]; });
    std::vector<double> against[2];
    for (const bool leveler : {false, true}) {
        const fs::path master = source.parent_path() / (source.stem().string() + (leveler ? "-on" : "-off") + ".wav");
        LoudnessNormalizer::process(source, master, test::kEBU, test::podcastCleanup(leveler));
        const std::vector<float> out = test::readAll(master, kRate, 1);
        ASSERT_EQ(out.size(), mix.size());
        const auto level = [&](const Region& r) {
            const std::size_t inset = r.music ? seconds(0.5) : 0;
            return loudness(out, r.begin + inset, r.end - inset);
        };
        for (std::size_t k = 0; k < regions.size(); ++k) {
            if (!regions[k].music) continue;
            double speech = 0;
            int sides = 0;
            for (const std::size_t s : {k - 1, k + 1})
                if (s < regions.size()) {
                    speech += std::pow(10.0, level(regions[s]) / 10.0);
                    ++sides;
                }
            against[leveler].push_back(level(regions[k]) - 10 * std::log10(speech / sides));
        }
    }
    for (std::size_t m = 0; m < against[0].size(); ++m) {
        SCOPED_TRACE("music region " + std::to_string(m + 1));
        EXPECT_NEAR(against[1][m], against[0][m], 2.0)
            << "against the voice: static gain " << against[0][m] << " LU, leveller " << against[1][m] << " LU";
        EXPECT_LE(against[1][m], -2.0) << "music stays under the voice";
    }
}
}  // namespace

// A show: an 8 s intro, three stretches of a reader at -20 LUFS with 5 s jingles between them, an
// 8 s outro; the music at -26 LUFS with 0.3 s fades, room tone throughout. Each piece of music
// keeps its level against the speech beside it within 2 LU of what static gain gives.
TEST_F(LevelerMusicTest, MusicInTheRecordingKeepsItsLevelAgainstTheVoice) {
    const Show shows[] = {
        {"scores with drums", kDrums, kDrums2, kDrums3, kDrums4},
        {"adventure score and chip tunes", kAdventure, kChip, kAdventure2, kChip2},
        {"dance tracks", kDance, kDance2, kDance3, kDance4},
        {"more dance tracks", kDance5, kDance6, kDance, kDance2},
        {"electronic pulse, breakbeat and arpeggio", kPulse, kBreakbeat, kArpeggio, kDance3},
        {"ambient pads", kAmbient, kAmbient2, kAmbient3, kAmbient4},
    };
    const std::vector<std::vector<const char*>> segments = {{"0870"}, {"0880", "0890"}, {"0920", "0930"}};
    for (const Show& show : shows) {
        SCOPED_TRACE(show.name);
        std::vector<float> mix;
        std::vector<Region> regions;
        std::vector<float> voice[3] = {reader(segments[0]), reader(segments[1]), reader(segments[2])};
        buildShow(show, voice, 0, mix, regions);
        expectMusicKeepsItsLevel(mix, regions, dir / "show.wav");
    }
}

// The same show with the music crossfaded (0.3 s) straight into the voice, no pause between: a
// jingle between two turns is decided as a whole and stays under the voice, as the intro and outro
// do, and the decision does not flip when the recording starts 10 ms later. The music: a band
// recording (drums, bass, guitars), orchestral scores and a solo flute, whose outros used to take
// the gain of the reader's trailing last words, 3 LU over static gain; two orchestral pieces whose
// second jingle was lifted 3 to 4 LU, as the voice on either side of it outweighed its own
// evidence; a piece for solo guitar that was taken for speech, three of its four parts lifted
// to within 2 LU of the voice; and an electronic piece and an orchestral one, of which a jingle
// or the intro was taken for speech and lifted 4 to 5 LU until the cue heard the spectral shape;
// a piece of hold music whose second jingle was taken for speech and lifted 3.0 LU over static
// gain until the cue heard that its notes keep to a scale; and a pop piece whose outro was taken
// for speech and lifted 3.4 LU, and whose intro and first jingle flipped on a 10 ms shift, until
// it heard that the peaks of its chords do.
TEST_F(LevelerMusicTest, AJingleBetweenTwoTurnsStaysUnderTheVoice) {
    const Show shows[] = {
        {"band rock (Fret songs)", kRock, kRock2, kRock3, kRock4},
        {"orchestral scores (Wesnoth)", kOrchestra, kOrchestra3, kOrchestra4, kOrchestra2},
        {"solo flute and band rock", kFlute2, kRock2, kFlute3, kRock3},
        onePiece("orchestral score (Wesnoth, Battle)", kWesnothBattle.c_str()),
        onePiece("orchestral score (Wesnoth, Love Theme)", kWesnothLove.c_str()),
        onePiece("solo guitar (hold music, The Simplicity)", kGuitarFile.c_str()),
        onePiece("electronic (Warzone 2100, legacy track 15)", kWarzoneLegacy15.c_str()),
        onePiece("orchestral score (Wesnoth, Journey's End)", kWesnothJourney.c_str()),
        onePiece("hold music (Cold Day)", kColdDayFile.c_str()),
        onePiece("pop (Warmux, Monkey Bubble)", kMonkeyBubbleFile.c_str()),
    };
    const std::vector<std::vector<const char*>> segments = {{"0870", "0880"}, {"0890", "0920"}, {"0930", "0870"}};
    for (const Show& show : shows) {
        SCOPED_TRACE(show.name);
        std::vector<float> mix;
        std::vector<Region> regions;
        std::vector<float> voice[3];
        for (int k = 0; k < 3; ++k) {
            voice[k] = reader(segments[static_cast<std::size_t>(k)]);
            // The readers' own lead-in and tail trimmed, so the music runs into the words.
            const auto first = std::find_if(voice[k].begin(), voice[k].end(), [](float v) { return std::abs(v) > 0.01f; });
            const auto last = std::find_if(voice[k].rbegin(), voice[k].rend(), [](float v) { return std::abs(v) > 0.01f; });
            voice[k] = std::vector<float>(first, last.base());
            fadeEnds(voice[k], seconds(0.05));
        }
        buildShow(show, voice, seconds(0.3), mix, regions);
        // The cue's decision does not flip when the recording starts 10 ms later.
        {
            const auto decided = [&](const std::vector<float>& x, std::size_t shift) {
                const Heard h = hear(x);
                const std::vector<bool>& m = h.music;
                const std::size_t bf = h.blockFrames;
                std::vector<double> share;
                for (const Region& r : regions) {
                    std::size_t on = 0, count = 0;
                    // A second in from each end: the edge of a crossfade may move by a block or two.
                    for (std::size_t b = (r.begin + shift) / bf + 10; b + 10 < (r.end + shift) / bf && b < m.size(); ++b, ++count) on += m[b];
                    share.push_back(static_cast<double>(on) / static_cast<double>(std::max<std::size_t>(1, count)));
                }
                return share;
            };
            std::vector<float> later(seconds(0.01), 0.0f);
            later.insert(later.end(), mix.begin(), mix.end());
            const std::vector<double> a = decided(mix, 0), b = decided(later, seconds(0.01));
            for (std::size_t k = 0; k < regions.size(); ++k) {
                EXPECT_NEAR(a[k], b[k], 0.1) << "region " << k << ", 10 ms later";
                EXPECT_EQ(a[k] > 0.5, regions[k].music) << "region " << k << " decided as a whole";
            }
        }
        expectMusicKeepsItsLevel(mix, regions, dir / "crossfaded.wav");
    }
}

// A reader who opens and closes each turn with a soft sentence, 6 dB under the rest: the leveller
// lifts those sentences, but the music beside them keeps its level against the whole turn, as a
// listener hears the show, not against the few seconds next to it. Taking the gain of the 5 s
// beside it, an outro the cue had right came out 2.7 and 3.5 LU over static gain.
TEST_F(LevelerMusicTest, MusicKeepsItsLevelAgainstTheWholeTurnBesideIt) {
    const Show shows[] = {
        {"scores with drums", kDrums, kDrums2, kDrums3, kDrums4},
        {"dance tracks", kDance, kDance2, kDance3, kDance4},
    };
    const std::vector<std::vector<const char*>> segments = {
        {"0880", "0870", "0890", "0930"}, {"0930", "0920", "0870", "0880"}, {"0880", "0890", "0920", "0930"}};
    for (const Show& show : shows) {
        SCOPED_TRACE(show.name);
        std::vector<float> voice[3];
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t c = 0; c < segments[k].size(); ++c) {
                std::vector<float> clip = reader({segments[k][c]});
                const bool soft = c == 0 || c + 1 == segments[k].size();
                scaleToLUFS(clip, soft ? -26 : -20);
                voice[k].insert(voice[k].end(), clip.begin(), clip.end());
            }
        }
        std::vector<float> mix;
        std::vector<Region> regions;
        buildShow(show, voice, 0, mix, regions);
        expectMusicKeepsItsLevel(mix, regions, dir / "soft-edges.wav");
    }
}

// A show whose voice is telephone prompts through a hard compressor, 0.4 s between them, the music
// crossfaded into it: the voice leaves so little quiet that the music is the quietest tenth of the
// show, and the threshold for speech falls inside it. The cue still weighs all of each jingle, not
// only its blocks over that threshold: when it weighed those alone, too few to outweigh a switch,
// a jingle was taken for speech and lifted 3.7 and 5.4 LU over static gain.
TEST_F(LevelerMusicTest, MusicUnderTheSpeechThresholdStaysMusic) {
    const std::string a7xpg1 = "/usr/share/games/a7xpg/sounds/bgm1.ogg", a7xpg2 = "/usr/share/games/a7xpg/sounds/bgm2.ogg";
    const std::string tt = "/usr/share/games/torus-trooper/sounds/musics/";
    const std::string tt2 = tt + "tt2.ogg", tt3 = tt + "tt3.ogg", tt4 = tt + "tt4.ogg";
    const struct {
        Show show;
        const char* folder;
        std::array<std::vector<const char*>, 3> turns;
        const char* chain;
    } cases[] = {
        {{"dance (A7Xpg), French prompts, ratio 16 and limiter",
          {"A7Xpg 2 at 17 s", a7xpg2.c_str(), 17.26, ""}, {"A7Xpg 1 at 47 s", a7xpg1.c_str(), 47.29, ""},
          {"A7Xpg 2 at 13 s", a7xpg2.c_str(), 12.61, ""}, {"A7Xpg 2 at 9 s", a7xpg2.c_str(), 9.14, ""}},
         "fr_CA_f_June",
         {{{"hours", "call-fwd-on-busy", "vm-undeleted", "conf-muted", "hello-world", "to-rerecord-it"},
           {"confbridge-dec-list-vol-in", "vm-savedto", "agent-loggedoff", "check-number-dial-again", "confbridge-mute-extended"},
           {"vm-isunavail", "privacy-unident", "vm-goodbye", "vm-msginstruct"}}},
         kHardCompressor},
        {{"dance (Torus Trooper), Russian prompts, normaliser and ratio 20",
          {"Torus Trooper 3 at 8 s", tt3.c_str(), 7.58, ""}, {"Torus Trooper 2 at 23 s", tt2.c_str(), 22.53, ""},
          {"Torus Trooper 4 at 32 s", tt4.c_str(), 31.51, ""}, {"Torus Trooper 3 at 35 s", tt3.c_str(), 35.15, ""}},
         "ru_RU_f_IvrvoiceRU",
         {{{"queue-holdtime", "confbridge-mute-extended", "vm-dialout", "conf-usermenu-162"},
           {"confbridge-only-one", "vm-advopts", "followme/options"},
           {"spy-sip", "vm-tempgreeting2", "simul-call-limit-reached", "vm-intro"}}},
         kNormaliserRatio20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show.name);
        std::vector<float> voice[3];
        for (std::size_t k = 0; k < 3; ++k)
            for (const char* name : c.turns[k]) {
                const std::vector<float> clip = prompt(c.folder, name, "g722", c.chain);
                voice[k].insert(voice[k].end(), clip.begin(), clip.end());
                voice[k].resize(voice[k].size() + seconds(0.4), 0.0f);
            }
        std::vector<float> mix;
        std::vector<Region> regions;
        buildShow(c.show, voice, seconds(0.3), mix, regions);
        expectMusicKeepsItsLevel(mix, regions, dir / "under-threshold.wav");
    }
}

// A reader with 3 s pauses over a mains hum or a fan's rumble: the pauses hold nothing but that
// steady sound, and the cue takes no part of the recording for music. Weighing every block within
// 20 dB of loud speech, it took the pauses and the words beside them for a piece of music, 80 to
// 149 blocks, and kept the middle turn about 2 LU under the others.
TEST_F(LevelerMusicTest, SpeechOverHumOrRumbleStaysSpeech) {
    std::vector<float> speech;
    for (const char* clip : {"0870", "0880", "0890"}) {
        const std::vector<float> x = reader({clip});
        speech.insert(speech.end(), x.begin(), x.end());
        speech.resize(speech.size() + seconds(3), 0.0f);
    }
    const double length = static_cast<double>(speech.size()) / kRate;
    const struct {
        const char* name;
        std::string synth;  // sox's synth effect
        double peakDB;
    } noises[] = {
        {"mains hum, 35 dB under full scale", "sine 60 sine 120 sine 180 remix -", -35},
        {"a fan's rumble, 26 dB under full scale", "brownnoise", -26},
        {"a fan's rumble, 29 dB under full scale", "brownnoise", -29},
    };
    for (const auto& n : noises) {
        SCOPED_TRACE(n.name);
        const fs::path noise = dir / ("noise-" + std::to_string(std::hash<std::string>{}(n.synth + std::to_string(n.peakDB))) + ".wav");
        ASSERT_TRUE(test::run("sox -R -n -r 22050 -c 1 " + test::quoted(noise) + " synth " + std::to_string(length) + " " + n.synth +
                              " gain -n " + std::to_string(n.peakDB)));
        const std::vector<float> hum = test::readAll(noise, kRate, 1);
        std::vector<float> mix = speech;
        for (std::size_t i = 0; i < std::min(mix.size(), hum.size()); ++i) mix[i] += hum[i];
        const std::vector<bool> music = hear(mix).music;
        EXPECT_EQ(std::count(music.begin(), music.end(), true), 0) << "blocks taken for music";
    }
}

// The cue over real recordings of several kinds, each 8 s between 2 s pauses, with room tone
// throughout: readers and synthetic voices, wide and over a phone line, compressed and limited,
// fast and over noise, count as speech; music with drums, scores, chip tunes, dance tracks and
// ambient pads as music.
TEST_F(LevelerMusicTest, TellsSpeechFromMusicInRealRecordings) {
    struct Case {
        std::string name;
        std::vector<float> sound;
        bool music;
    };
    const char* line = "I grew up near the harbour, and my father kept an old tape machine in the shed behind our small house.";
    std::vector<Case> cases = {
        {"reader", reader({"0880", "0890"}), false},
        {"reader, phone line", reader({"0920", "0930"}, true), false},
        {"espeak en-us", spoken("en-us", line, false), false},
        {"espeak en-gb-scotland, phone line", spoken("en-gb-scotland", line, true), false},
        {"espeak en-us+f3, phone line", spoken("en-us+f3", line, true), false},
        {"reader, hard compressor and limiter", reader({"0880", "0890"}, false, kHardCompressor), false},
        {"reader, ratio 20 and limiter", reader({"0920", "0930"}, false, kRatio20Limiter), false},
        {"reader, normaliser and ratio 20", reader({"0870", "0890"}, false, kNormaliserRatio20), false},
        {"reader, phone line, hard compressor", reader({"0880", "0930"}, true, kHardCompressor), false},
        {"reader, fast", reader({"0870", "0880", "0920"}, false, "atempo=1.4"), false},
        {"reader over noise", reader({"0890", "0930"}, false, "volume=1[v];anoisesrc=c=pink:a=0.02:r=22050:seed=7[n];[v][n]amix=inputs=2:duration=first:normalize=0"), false},
    };
    for (const Music& m : {kDrums, kDrums2, kDrums3, kDrums4, kAdventure, kAdventure2, kChip, kChip2, kDance, kDance2,
                           kDance3, kDance4, kDance5, kDance6, kPulse, kBeats, kBreakbeat, kArpeggio, kAmbient, kAmbient2,
                           kAmbient3, kAmbient4})
        cases.push_back({m.name, music(m, 8, 0.3), true});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        scaleToLUFS(c.sound, -23);
        c.sound.insert(c.sound.begin(), seconds(2), 0.0f);
        c.sound.resize(c.sound.size() + seconds(2), 0.0f);
        const std::vector<float> tone = test::roomTone(c.sound.size(), -66);
        for (std::size_t i = 0; i < c.sound.size(); ++i) c.sound[i] += tone[i];
        const Heard h = hear(c.sound);
        const std::vector<float>& levels = h.levels;
        const SpeechActivity& activity = h.activity;
        const std::vector<bool>& music = h.music;
        ASSERT_EQ(music.size(), levels.size());
        std::size_t sounding = 0, asMusic = 0;
        for (std::size_t i = 0; i < levels.size(); ++i)
            if (activity.speech[i]) {
                ++sounding;
                asMusic += music[i] ? 1 : 0;
            }
        const double share = static_cast<double>(asMusic) / static_cast<double>(std::max<std::size_t>(1, sounding));
        if (c.music) EXPECT_GE(share, 0.8) << "share of the sounding blocks heard as music";
        else EXPECT_LE(share, 0.05) << "share of the sounding blocks heard as music";
    }
}

// Speech is still levelled: a reader on a phone line 10 LU under the host (another reader) comes
// out within 2 LU of the host, with and without music around them.
TEST_F(LevelerMusicTest, AQuietPhoneGuestIsStillLevelled) {
    for (const bool withMusic : {false, true}) {
        SCOPED_TRACE(withMusic ? "with an intro and a jingle" : "speech alone");
        std::vector<float> mix;
        std::vector<Region> regions;  // `music` marks the guest's turns here
        const auto add = [&](std::vector<float> x, double lufs, bool guest) {
            scaleToLUFS(x, lufs);
            regions.push_back({mix.size(), mix.size() + x.size(), guest});
            mix.insert(mix.end(), x.begin(), x.end());
            mix.resize(mix.size() + seconds(1.5), 0.0f);
        };
        const auto musicAt = [&](const Music& m, double length) {
            std::vector<float> x = music(m, length, 0.3);
            scaleToLUFS(x, -26);
            mix.insert(mix.end(), x.begin(), x.end());
        };
        if (withMusic) musicAt(kDrums, 8);
        add(reader({"0870"}), -20, false);
        add(reader({"0880", "0890"}, true), -30, true);
        if (withMusic) musicAt(kChip, 5);
        add(reader({"0930"}), -20, false);
        add(reader({"0920"}, true), -30, true);
        expectGuestsLevelled(mix, regions, dir);
    }
}

// A host and a phone guest 10 LU under, in six turns with 1 s gaps, each turn recorded through a
// compressor and a limiter: the flattened voice is still speech, and the guest comes out within
// 2 LU of the host.
TEST_F(LevelerMusicTest, ACompressedVoiceIsStillLevelled) {
    const struct {
        const char* name;
        const char* chain;
    } chains[] = {
        {"hard compressor and limiter", kHardCompressor},
        {"ratio 20 and limiter", kRatio20Limiter},
        {"normaliser and ratio 20", kNormaliserRatio20},
        {"gentle compressor", "acompressor=threshold=0.03:ratio=4:attack=10:release=80:makeup=3"},
    };
    const char* const hostClips[] = {"0870", "0890", "0930"};
    const char* const guestClips[] = {"0880", "0920", "0890"};
    for (const auto& c : chains) {
        SCOPED_TRACE(c.name);
        expectInterviewLevelled(
            [&](int k, bool guest) { return guest ? reader({guestClips[k]}, true, c.chain) : reader({hostClips[k]}, false, c.chain); },
            dir);
    }
}

// Real recorded voices in other languages (telephone prompts in Spanish, French, Italian and
// Russian, one recorded through GSM) as the guest, 10 LU under a reader, each guest turn through a
// podcaster's compressor and limiter, a normaliser and ratio 20, or a GSM phone line and a
// compressor: the guest is heard as speech and comes out within 2 LU of the host. The Spanish
// voice's other prompts, through the compressor and limiter, were taken for music in part and
// left 3.5 LU under the host until the cue's weights were refitted on the bench's corpus.
TEST_F(LevelerMusicTest, ACompressedGuestInAnotherLanguageIsLevelled) {
    const struct {
        const char* language;
        const char* folder;
        const char* format;  // the prompts' own: raw G.722 at 16 kHz, or GSM at 8 kHz
        std::array<const char*, 3> turns;
    } guests[] = {
        {"Spanish", "es_MX_f_Allison", "g722", {"conf-adminmenu-18", "vm-options", "conf-adminmenu-162"}},
        {"Spanish, other prompts", "es_MX_f_Allison", "g722", {"confbridge-begin-glorious-b", "confbridge-dec-list-vol-in", "confbridge-dec-talk-vol-in"}},
        {"French", "fr_CA_f_June", "g722", {"conf-adminmenu-18", "vm-options", "conf-adminmenu-162"}},
        {"French, a second voice", "fr", "gsm", {"conf-adminmenu", "vm-options", "conf-usermenu"}},
        {"Italian", "it_IT_m_Carlo", "g722", {"conf-adminmenu-18", "vm-options", "conf-adminmenu-162"}},
        {"Russian", "ru_RU_f_IvrvoiceRU", "g722", {"conf-adminmenu-18", "vm-options", "conf-adminmenu-162"}},
    };
    const struct {
        const char* name;
        const char* chain;
        bool gsm;
    } chains[] = {
        {"hard compressor and limiter", kHardCompressor, false},
        {"normaliser and ratio 20", kNormaliserRatio20, false},
        {"GSM phone line and ratio 16", "highpass=f=300,lowpass=f=3400,acompressor=threshold=0.015:ratio=16:attack=0.5:release=40:makeup=6", true},
    };
    const char* const hostClips[] = {"0870", "0890", "0930"};
    for (const auto& g : guests)
        for (const auto& c : chains) {
            SCOPED_TRACE(std::string(g.language) + ", " + c.name);
            expectInterviewLevelled(
                [&](int k, bool guest) {
                    return guest ? prompt(g.folder, g.turns[static_cast<std::size_t>(k)], g.format, c.chain, c.gsm) : reader({hostClips[k]});
                },
                dir);
        }
}

// A guest with an actor's voice, recorded at a low bit rate in a room that rings (a game's Dutch
// voice lines), 10 LU under a reader, plain and through a podcaster's compressor: the guest is heard
// as speech and comes out within 2 LU of the host. The voice's spectrum moves little, so the cue
// took its first turn for music and left it 10.5 LU under the host until it heard how the voice's
// pitch glides. Through ratio 8 the cue still takes a stretch of a turn for music here and there;
// the phrases it kept as speech beside those stretches were held down with them as remnants of the
// music, and left the turn 2.5 to 3.1 LU under the host. Through ratio 20 and a limiter the cue took
// the last turn for music and left it 2 to 5 LU under the host, until it weighed how far a window's
// spread, flatness spread and comodulation fall low, with weights fitted where pads and hums were
// no longer rare.
TEST_F(LevelerMusicTest, AnActorsReverberantVoiceIsLevelled) {
    const fs::path lines = "/usr/share/games/fillets-ng/sound";
    const struct {
        const char* name;
        const char* chain;
        std::array<std::vector<const char*>, 3> turns;
    } guests[] = {
        {"plain", "",
         {{{"cellar/nl/pra-v-dopredu.ogg", "barrel/nl/bar-m-rada.ogg"},
           {"floppy/nl/disk-v-nane.ogg", "airplane/nl/let-m-divna.ogg"},
           {"gods/nl/lod-v-internovat.ogg", "city/nl/vit-m-nebo.ogg"}}}},
        {"ratio 8", kRatio8,
         {{{"linux/nl/v-vyrobil.ogg", "magnet/nl/pap-v-laserova.ogg"},
           {"music/nl/ves-m-dik.ogg", "windoze/nl/win-v-nehrajem.ogg"},
           {"dump/nl/sm-m-namaloval.ogg", "alibaba/nl/kni-v-ber.ogg"}}}},
        {"ratio 8, other lines", kRatio8,
         {{{"corridor/nl/ch-m-rozsvit2.ogg", "hanoi/nl/m-inspiroval.ogg"},
           {"imprisoned/nl/ncp-m-tesno1.ogg", "cave/nl/jes-m-netopyr3.ogg"},
           {"bathroom/nl/br-v-santusak.ogg", "rush/nl/v-ffneni.ogg"}}}},
        {"ratio 20 and limiter", kRatio20Limiter,
         {{{"tank/nl/sv-m-kecy.ogg"},
           {"electromagnet/nl/shoot-0-3.ogg", "windoze/nl/win-v-nic2.ogg", "start/nl/1st-v-znovu.ogg"},
           {"turtle/nl/zel-v-bizarni.ogg", "corals/nl/re-v-pokoj.ogg", "computer/nl/poc-v-dira.ogg"}}}},
    };
    const char* const hostClips[] = {"0870", "0890", "0930"};
    for (const auto& g : guests) {
        SCOPED_TRACE(g.name);
        expectInterviewLevelled(
            [&](int k, bool guest) {
                if (!guest) return reader({hostClips[k]});
                std::vector<float> x;
                for (const char* name : g.turns[static_cast<std::size_t>(k)]) {
                    const std::vector<float> y = line(lines / name, g.chain);
                    x.insert(x.end(), y.begin(), y.end());
                    x.resize(x.size() + seconds(0.4), 0.0f);
                }
                return x;
            },
            dir);
    }
}

// Real music under a reader, alone for 8 s before and after: the bed keeps its level against the
// voice within 2 dB of static gain, and stays under it.
TEST_F(LevelerMusicTest, ARealMusicBedStaysUnderTheVoice) {
    for (const Music& m : {kAdventure, kDrums4}) {
        SCOPED_TRACE(m.name);
        const std::vector<float> voice = [&] {
            std::vector<float> v = reader({"0870", "0890", "0920"});
            scaleToLUFS(v, -20);
            return v;
        }();
        const std::size_t alone = seconds(8), n = 2 * alone + voice.size();
        std::vector<float> bed = music(m, static_cast<double>(n) / kRate, 0.3);
        bed.resize(n, 0.0f);
        scaleToLUFS(bed, -30);
        const std::vector<float> tone = test::roomTone(n, -66);
        std::vector<float> mix(n);
        for (std::size_t i = 0; i < n; ++i) mix[i] = bed[i] + tone[i] + (i >= alone && i < alone + voice.size() ? voice[i - alone] : 0.0f);
        const fs::path source = dir / "bed.wav";
        test::writeWav(source, kRate, 1, n, [&](std::size_t i, int) { return mix[i]; });
        double against[2][2];  // [leveller][intro, outro]: the bed alone against the voice over it
        for (const bool leveler : {false, true}) {
            const fs::path master = dir / (std::string("bed-") + (leveler ? "on" : "off") + ".wav");
            LoudnessNormalizer::process(source, master, test::kEBU, test::podcastCleanup(leveler));
            const std::vector<float> out = test::readAll(master, kRate, 1);
            ASSERT_EQ(out.size(), n);
            const double overVoice = loudness(out, alone + seconds(1), alone + voice.size() - seconds(1));
            against[leveler][0] = loudness(out, seconds(1), alone - seconds(1)) - overVoice;
            against[leveler][1] = loudness(out, n - alone + seconds(1), n - seconds(1)) - overVoice;
        }
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k == 0 ? "intro" : "outro");
            EXPECT_NEAR(against[1][k], against[0][k], 2.0) << "static gain " << against[0][k] << " LU, leveller " << against[1][k] << " LU";
            EXPECT_LE(against[1][k], -2.0) << "the bed stays under the voice";
        }
    }
}

