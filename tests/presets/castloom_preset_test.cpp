/*
 * Checks the podcast preset's defaults, its tables of loudness standards and chapter modes, how a
 * standard and the free target level move each other, and what the preset hands to the audio
 * pipeline for one item. Most tests build a preset, change a few public fields or call
 * setLoudnessStandard, then compare one derived value: the loudness target, the effective cleanup,
 * the naming variables or the export request. Order matters: setLoudnessStandard overwrites
 * targetLUFS, while writing targetLUFS afterwards leaves the standard as it was. The last test
 * checks the pipeline's option values and master file suffix on their own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/TokenRenamer.h"
#include "presets/CastloomPreset.h"

namespace lw {
namespace {

using Standard = CastloomPreset::LoudnessStandard;
using ChapterMode = CastloomPreset::ChapterMode;

// Pins every default so that a changed default shows up here; canProcess is expected to accept an
// extension from the supported set and refuse one outside it, here an upper-case TXT.
TEST(CastloomPreset, DefaultsAndIdentity) {
    CastloomPreset p;
    EXPECT_EQ(p.id(), "com.tallymill.castloom");
    EXPECT_EQ(p.displayName(), "Castloom");
    EXPECT_EQ(p.verticalName(), "Podcasting & Video Editing");
    EXPECT_EQ(p.systemIconName(), "waveform.badge.mic");
    EXPECT_EQ(p.defaultNamingPattern(), "{show}_{ep:02}_{title}");
    EXPECT_EQ(p.supportedExtensions(),
              (std::set<std::string>{"wav", "aif", "aiff", "mp3", "m4a", "flac", "mov", "mp4", "caf"}));
    EXPECT_EQ(p.loudnessStandard(), Standard::applePodcasts);
    EXPECT_EQ(p.targetLUFS, -16.0);
    EXPECT_EQ(p.hostName, "Studio Master");
    EXPECT_EQ(p.episodeNumber, 1);
    EXPECT_TRUE(p.cleanup.rumbleFilter);
    EXPECT_EQ(p.cleanup.humRemoval, CleanupOptions::HumMode::autoDetect);
    EXPECT_FALSE(p.cleanup.noiseGate);
    EXPECT_TRUE(p.cleanup.leveler);
    EXPECT_TRUE(p.cleanup.trimSilence);
    EXPECT_EQ(p.cleanup.maxPauseSeconds, 0.0);
    EXPECT_EQ(p.cleanup.roomToneSeconds, 0.3);
    EXPECT_TRUE(p.generateMaster && p.generateRSSMaster && p.generateTranscripts && p.generateAudiogram &&
                p.captionAudiogram);
    EXPECT_FALSE(p.generateWhisperReference || p.removeFillerWords);
    EXPECT_EQ(p.audiogramAspect, AudiogramGenerator::AspectRatio::square);
    EXPECT_EQ(p.audiogramClip, AudioVideoPipeline::ClipChoice::automatic());
    EXPECT_EQ(p.audiogramSeconds, 45.0);
    EXPECT_EQ(p.chapterMode, ChapterMode::off);
    EXPECT_TRUE(p.chapterList.empty());
    EXPECT_FALSE(p.introURL || p.outroURL || p.artworkURL);

    BatchItem item(Uuid::random(), "/in/ep.flac", std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
    EXPECT_TRUE(p.canProcess(item));
    BatchItem text(Uuid::random(), "/in/notes.TXT", std::nullopt, ProcessingStatus::pending, 0, std::nullopt, {});
    EXPECT_FALSE(p.canProcess(text));
}

// Each row pins one standard's position in allLoudnessStandards, its raw value, display name,
// loudness and true peak; row i is compared with list entry i, so the rows must follow the list's
// order.
TEST(CastloomPreset, StandardTable) {
    struct Row {
        Standard standard;
        const char* raw;
        const char* name;
        std::optional<double> lufs;
        double truePeak;
    };
    const Row rows[] = {
        {Standard::applePodcasts, "apple", "Apple Podcasts (-16 LUFS)", -16.0, -1},
        {Standard::spotify, "spotify", "Spotify (-14 LUFS)", -14.0, -1},
        {Standard::youtube, "youtube", "YouTube (-14 LUFS)", -14.0, -1},
        {Standard::ebuR128, "ebu", "Broadcast EBU R128 (-23 LUFS)", -23.0, -1},
        {Standard::atsc, "atsc", "Broadcast ATSC A/85 (-24 LKFS)", -24.0, -2},
        {Standard::acx, "acx", "Audible / ACX audiobook", std::nullopt, -3.5},
        {Standard::custom, "custom", "Custom", std::nullopt, -1},
    };
    // ASSERT rather than EXPECT: with a size mismatch the indexed loop below would read past the
    // list.
    ASSERT_EQ(CastloomPreset::allLoudnessStandards().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(CastloomPreset::allLoudnessStandards()[i], r.standard);
        EXPECT_EQ(rawValue(r.standard), r.raw);
        EXPECT_EQ(displayName(r.standard), r.name);
        // acx and custom carry no loudness of their own, so lufs gives nullopt for both.
        EXPECT_EQ(lufs(r.standard), r.lufs);
        EXPECT_EQ(truePeak(r.standard), r.truePeak);
        EXPECT_EQ(CastloomPreset::loudnessStandardFromRawValue(r.raw), r.standard);
    }
    // Raw values match exactly: a different case or the enumerator's own name is refused.
    EXPECT_EQ(CastloomPreset::loudnessStandardFromRawValue("Apple"), std::nullopt);
    EXPECT_EQ(CastloomPreset::loudnessStandardFromRawValue("applePodcasts"), std::nullopt);

    // Chapter modes follow the same pattern with three entries; automatic's raw value is the short
    // word auto.
    const std::pair<const char*, ChapterMode> modes[] = {
        {"off", ChapterMode::off}, {"auto", ChapterMode::automatic}, {"manual", ChapterMode::manual}};
    ASSERT_EQ(CastloomPreset::allChapterModes().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(CastloomPreset::allChapterModes()[i], modes[i].second);
        EXPECT_EQ(rawValue(modes[i].second), modes[i].first);
        EXPECT_EQ(CastloomPreset::chapterModeFromRawValue(modes[i].first), modes[i].second);
    }
    EXPECT_EQ(displayName(ChapterMode::off), "Off");
    EXPECT_EQ(displayName(ChapterMode::automatic), "Automatic (from pauses)");
    EXPECT_EQ(displayName(ChapterMode::manual), "My list");
    EXPECT_EQ(CastloomPreset::chapterModeFromRawValue("Auto"), std::nullopt);
}

// loudnessStandardMatching maps a level back to a standard. The cases bracket its tolerance:
// -16.04 and -15.96 lie 0.04 from -16 and match, while -16.05 lies 0.05 away and does not. Where
// two standards share -14 the earlier table entry is expected, and levels no standard names, such
// as -19 or -20, give nullopt.
TEST(CastloomPreset, MatchingStandard) {
    const std::pair<double, std::optional<Standard>> cases[] = {
        {-14.0, Standard::spotify},  // never youtube
        {-16.04, Standard::applePodcasts},
        {-15.96, Standard::applePodcasts},
        {-16.05, std::nullopt},
        {-19.0, std::nullopt},
        {-23.0, Standard::ebuR128},
        {-24.0, Standard::atsc},
        {-20.0, std::nullopt},  // acx has no loudness of its own
    };
    for (auto [level, expected] : cases) EXPECT_EQ(CastloomPreset::loudnessStandardMatching(level), expected) << level;
}

// The fourth constructor argument is the target level and the standard is derived from it by the
// same matching: -14 selects spotify, -19 falls to custom, and -16.04 selects the apple standard
// while targetLUFS keeps the exact value given.
TEST(CastloomPreset, InitialiserMatchesStandardAndKeepsTarget) {
    CastloomPreset spotify("Show", "Host", 3, -14, false, true, false, std::filesystem::path("/art.png"));
    EXPECT_EQ(spotify.loudnessStandard(), Standard::spotify);
    EXPECT_EQ(spotify.targetLUFS, -14.0);
    EXPECT_EQ(spotify.showTitle, "Show");
    EXPECT_EQ(spotify.hostName, "Host");
    EXPECT_EQ(spotify.episodeNumber, 3);
    EXPECT_FALSE(spotify.generateRSSMaster);
    EXPECT_TRUE(spotify.generateWhisperReference);
    EXPECT_FALSE(spotify.generateAudiogram);
    EXPECT_EQ(spotify.artworkURL, std::filesystem::path("/art.png"));
    EXPECT_TRUE(spotify.generateTranscripts);  // not an argument: default

    CastloomPreset odd("Show", "Host", 1, -19, true, false, true, std::nullopt);
    EXPECT_EQ(odd.loudnessStandard(), Standard::custom);
    EXPECT_EQ(odd.targetLUFS, -19.0);

    CastloomPreset near("Show", "Host", 1, -16.04, true, false, true, std::nullopt);
    EXPECT_EQ(near.loudnessStandard(), Standard::applePodcasts);
    EXPECT_EQ(near.targetLUFS, -16.04);  // not snapped
}

// setLoudnessStandard copies a standard's level into targetLUFS only when it has one, so custom
// and acx leave -23 in place. acx's loudnessTarget ignores targetLUFS and yields -20 with its own
// peak and a last flag that is true only in the acx case here; other standards use targetLUFS as
// it stands, so a hand-set -22 under atsc keeps atsc's -2 peak.
TEST(CastloomPreset, StandardMovesTargetAndTargets) {
    CastloomPreset p;
    p.setLoudnessStandard(Standard::ebuR128);
    EXPECT_EQ(p.targetLUFS, -23.0);
    p.setLoudnessStandard(Standard::custom);
    EXPECT_EQ(p.targetLUFS, -23.0);
    p.setLoudnessStandard(Standard::acx);
    EXPECT_EQ(p.targetLUFS, -23.0);
    EXPECT_EQ(p.loudnessTarget(), (LoudnessNormalizer::LoudnessTarget{-20, -3.5, 11, true}));

    p.setLoudnessStandard(Standard::atsc);
    EXPECT_EQ(p.targetLUFS, -24.0);
    p.targetLUFS = -22;  // by hand: the standard stays
    EXPECT_EQ(p.loudnessStandard(), Standard::atsc);
    EXPECT_EQ(p.loudnessTarget(), (LoudnessNormalizer::LoudnessTarget{-22, -2, 11, false}));

    p.setLoudnessStandard(Standard::youtube);
    p.targetLUFS = -13;
    p.setLoudnessStandard(Standard::youtube);  // the same standard again still moves the target
    EXPECT_EQ(p.targetLUFS, -14.0);
    EXPECT_EQ(p.loudnessTarget(), (LoudnessNormalizer::LoudnessTarget{-14, -1, 11, false}));

    // Under custom the peak is -1, the value every table row except atsc and acx carries.
    p.setLoudnessStandard(Standard::custom);
    p.targetLUFS = -19;
    EXPECT_EQ(p.loudnessTarget(), (LoudnessNormalizer::LoudnessTarget{-19, -1, 11, false}));
}

// effectiveCleanup returns the stored cleanup unchanged except under acx, where room tone becomes
// one second; the cleanup field keeps 0.3, so the change lives only in the returned copy.
TEST(CastloomPreset, EffectiveCleanupGivesACXASecondOfRoomTone) {
    CastloomPreset p;
    p.cleanup.maxPauseSeconds = 2;
    EXPECT_EQ(p.effectiveCleanup(), p.cleanup);
    p.setLoudnessStandard(Standard::acx);
    CleanupOptions expected = p.cleanup;
    expected.roomToneSeconds = 1.0;
    EXPECT_EQ(p.effectiveCleanup(), expected);
    EXPECT_EQ(p.cleanup.roomToneSeconds, 0.3);
}

// Item index 3 with episodeNumber 7 gives episode 9 (7 + 3 - 1), so each item of a batch gets its
// own number; {ep:02} pads it to 09 and {title} is the source stem.
TEST(CastloomPreset, NamingOfTheThirdItem) {
    CastloomPreset p;
    p.episodeNumber = 7;
    p.showTitle = "My Show";
    BatchItem item(Uuid::random(), "/in/ep_intro_take2.wav", std::nullopt, ProcessingStatus::pending, 0, std::nullopt,
                   {});
    StringMap vars = p.namingVariables(item, 3);
    EXPECT_EQ(vars, (StringMap{{"show", "My Show"}, {"ep", "9"}, {"title", "ep_intro_take2"}}));
    EXPECT_EQ(TokenRenamer::resolve(p.defaultNamingPattern(), item, 3, 5, vars), "My Show_09_ep_intro_take2");
}

// A context carrying only what exportRequest reads here: output folder /out, the item's position
// and a naming pattern; both callbacks are null.
ProcessingContext contextOf(int itemIndex, int total, const std::string& pattern) {
    return ProcessingContext{Uuid::random(),
                             BatchConfiguration("/out", true, pattern, false, 1, false, false, {}),
                             itemIndex,
                             total,
                             {},
                             {},
                             nullptr,
                             nullptr};
}

// exportRequest gathers the preset into one request: the base name comes from the context's
// pattern with the same variables as namingVariables, the metadata title is the stem with
// underscores turned to spaces, and the show notes name the target. The loudness target and
// cleanup are the derived ones, not the raw fields.
TEST(CastloomPreset, ExportRequestOfAnItem) {
    CastloomPreset p;
    p.episodeNumber = 7;
    p.showTitle = "My Show";
    p.hostName = "Ana";
    p.introURL = "/music/in.wav";
    p.generateWhisperReference = true;
    p.audiogramAspect = AudiogramGenerator::AspectRatio::landscape;
    p.audiogramSeconds = 30;
    p.removeFillerWords = true;
    p.chapterMode = ChapterMode::manual;
    p.artworkURL = "/art/cover.png";
    BatchItem item(Uuid::random(), "/in/ep_intro_take2.wav", std::nullopt, ProcessingStatus::pending, 0, std::nullopt,
                   {});
    const auto r = p.exportRequest(item, contextOf(3, 5, p.defaultNamingPattern()));
    EXPECT_EQ(r.sourceURL, item.sourceURL);
    EXPECT_EQ(r.destinationDirectory, std::filesystem::path("/out"));
    EXPECT_EQ(r.baseFileName, "My Show_09_ep_intro_take2");
    EXPECT_EQ(r.metadata.title, "ep intro take2");
    EXPECT_EQ(r.metadata.artist, "Ana");
    EXPECT_EQ(r.metadata.podcastName, "My Show");
    EXPECT_EQ(r.metadata.episodeNumber, 9);
    EXPECT_EQ(r.metadata.seasonNumber, std::nullopt);
    EXPECT_EQ(r.metadata.showNotes, "Exported with Castloom. Loudness normalized to -16 LUFS.");
    ASSERT_TRUE(r.metadata.releaseYear);
    EXPECT_GE(*r.metadata.releaseYear, 2024);
    EXPECT_EQ(r.metadata.artworkURL, std::filesystem::path("/art/cover.png"));
    EXPECT_TRUE(r.generateMaster && r.generateRSSMaster && r.generateWhisperReference && r.generateAudiogram);
    EXPECT_EQ(r.targetLUFS, p.loudnessTarget());
    EXPECT_EQ(r.cleanup, p.effectiveCleanup());
    EXPECT_EQ(r.introURL, p.introURL);
    EXPECT_EQ(r.outroURL, std::nullopt);
    EXPECT_TRUE(r.generateTranscripts && r.captionAudiogram && r.removeFillers);
    EXPECT_EQ(r.audiogramAspect, AudiogramGenerator::AspectRatio::landscape);
    EXPECT_EQ(r.audiogramClip, AudioVideoPipeline::ClipChoice::automatic());
    EXPECT_EQ(r.audiogramSeconds, 30);
    EXPECT_EQ(r.chapters, AudioVideoPipeline::ChapterSetting::manual(""));
    // Only non-emptiness is checked for the transcript locale.
    EXPECT_FALSE(r.transcriptLocale.empty());

    // Under acx with index 1 of 1 the episode stays 7, the notes change wording, the one-second
    // room tone reaches the request, and each chapter mode maps to its pipeline setting; manual
    // carries the chapter list, empty here.
    p.setLoudnessStandard(Standard::acx);
    p.chapterMode = ChapterMode::automatic;
    const auto acx = p.exportRequest(item, contextOf(1, 1, "{title}"));
    EXPECT_EQ(acx.baseFileName, "ep_intro_take2");
    EXPECT_EQ(acx.metadata.episodeNumber, 7);
    EXPECT_EQ(acx.metadata.showNotes, "Exported with Castloom for Audible / ACX.");
    EXPECT_EQ(acx.cleanup.roomToneSeconds, 1.0);
    EXPECT_EQ(acx.chapters, AudioVideoPipeline::ChapterSetting::automatic());
    p.chapterMode = ChapterMode::off;
    EXPECT_EQ(p.exportRequest(item, contextOf(1, 1, "{title}")).chapters, AudioVideoPipeline::ChapterSetting::off());
}

// Each edit changes one option on a copy of the default, so a field left out of operator== makes
// its edit compare equal and fail with its index. The custom edit changes only the standard, since
// the target stays at -16.
TEST(CastloomPreset, EqualityComparesEveryOption) {
    const CastloomPreset base;
    EXPECT_EQ(base, CastloomPreset());
    std::vector<std::function<void(CastloomPreset&)>> edits = {
        [](CastloomPreset& p) { p.showTitle += "x"; },
        [](CastloomPreset& p) { p.hostName += "x"; },
        [](CastloomPreset& p) { p.episodeNumber = 2; },
        [](CastloomPreset& p) { p.setLoudnessStandard(Standard::custom); },
        [](CastloomPreset& p) { p.targetLUFS = -17; },
        [](CastloomPreset& p) { p.cleanup.noiseGate = true; },
        [](CastloomPreset& p) { p.introURL = "/a.wav"; },
        [](CastloomPreset& p) { p.outroURL = "/a.wav"; },
        [](CastloomPreset& p) { p.generateMaster = false; },
        [](CastloomPreset& p) { p.generateRSSMaster = false; },
        [](CastloomPreset& p) { p.generateWhisperReference = true; },
        [](CastloomPreset& p) { p.generateTranscripts = false; },
        [](CastloomPreset& p) { p.generateAudiogram = false; },
        [](CastloomPreset& p) { p.captionAudiogram = false; },
        [](CastloomPreset& p) { p.audiogramAspect = AudiogramGenerator::AspectRatio::vertical; },
        [](CastloomPreset& p) { p.audiogramClip = AudioVideoPipeline::ClipChoice::at(12); },
        [](CastloomPreset& p) { p.audiogramSeconds = 30; },
        [](CastloomPreset& p) { p.removeFillerWords = true; },
        [](CastloomPreset& p) { p.chapterMode = ChapterMode::manual; },
        [](CastloomPreset& p) { p.chapterList = "0:00 Intro"; },
        [](CastloomPreset& p) { p.artworkURL = "/a.png"; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        CastloomPreset changed = base;
        edits[i](changed);
        EXPECT_NE(changed, base) << "edit " << i;
    }
}

// Clip and chapter values compare by kind and payload: at(0) is not start(), and manual lists
// differ by their text. masterSuffix rounds the level to whole LUFS, -23.4 giving -23, and names
// the ACX master when the target's last flag is set; shared() returns one instance every time.
TEST(AudioVideoPipeline, OptionValuesAndMasterSuffix) {
    using Clip = AudioVideoPipeline::ClipChoice;
    using Chapters = AudioVideoPipeline::ChapterSetting;
    EXPECT_EQ(Clip::at(12), Clip::at(12));
    EXPECT_NE(Clip::at(12), Clip::at(13));
    EXPECT_NE(Clip::at(0), Clip::start());
    EXPECT_NE(Clip::start(), Clip::automatic());
    EXPECT_EQ(Chapters::manual(""), Chapters::manual(""));
    EXPECT_NE(Chapters::manual(""), Chapters::off());
    EXPECT_NE(Chapters::manual("a"), Chapters::manual("b"));

    EXPECT_EQ(AudioVideoPipeline::masterSuffix({-16, -1, 11, false}), "_Master_-16LUFS.wav");
    EXPECT_EQ(AudioVideoPipeline::masterSuffix({-23.4, -1, 11, false}), "_Master_-23LUFS.wav");
    EXPECT_EQ(AudioVideoPipeline::masterSuffix({-20, -3.5, 11, true}), "_Master_ACX.wav");
    EXPECT_EQ(&AudioVideoPipeline::shared(), &AudioVideoPipeline::shared());
}

}  // namespace
}  // namespace lw
