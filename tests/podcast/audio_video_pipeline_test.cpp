/*
 * Runs AudioVideoPipeline::processMultiFormat end to end on generated WAV files and checks which
 * deliverables land in the output folder, the progress messages and log lines it reports, and
 * measured properties of those files: duration, sample rate, loudness, peaks, chapters and cover
 * pictures. PipelineTest gives every test its own temporary folder and points TMPDIR at a scratch
 * subfolder, so scratch folders the export leaves behind can be counted. It also writes a default
 * 4 s episode. Reports gathers the progress and log callbacks, and free helper functions decode
 * files, run ffmpeg or ffprobe and pick figures out of their text. Tests that need FFmpeg, a
 * speech model or recorded speech skip themselves when these are missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "../audio/AudioTestUtil.h"
#include "audio/FFmpegHandles.h"
#include "audio/podcast/AudioVideoPipeline.h"
#include "audio/podcast/ChapterBuilder.h"
#include "audio/LoudnessProcessing.h"
#include "audio/podcast/FillerRemover.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::writeWav;
using Request = AudioVideoPipeline::MultiFormatExportRequest;
using Clip = AudioVideoPipeline::ClipChoice;
using Chapters = AudioVideoPipeline::ChapterSetting;

// Sample rate of most generated audio. Frame counts are seconds times this rate, so the default 4
// s episode has 176400 frames.
constexpr double kRate = 44100;
// Folder of recorded speech clips. The tests that run the real recogniser read from it and skip
// when it is absent.
const fs::path kLibriVox = "/usr/share/pocketsphinx/test/data/librivox";

// Tone bursts with short gaps: 0.4 s of tone, 0.2 s of near silence.
void writeSpeechLike(const fs::path& path, double seconds, double frequency = 220, float amplitude = 0.2f,
                     int channels = 1) {
    // Truncates toward zero, so a fractional frame count is dropped rather than rounded.
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    writeWav(path, kRate, channels, frames, [&](std::size_t i, int) {
        const double t = static_cast<double>(i) / kRate;
        // The tone is on for the first 0.4 s of each 0.6 s period. At t = 0.5 s, fmod gives 0.5,
        // so the sample uses the 0.001 amplitude; at t = 0.65 s it gives 0.05, so the tone is back
        // on.
        const bool on = std::fmod(t, 0.6) < 0.4;
        return static_cast<float>((on ? amplitude : 0.001f) * std::sin(2 * M_PI * frequency * t));
    });
}

// Stands in for the recogniser. It ignores both arguments and either returns its fixed words or
// throws TranscriberError::nothingRecognised, so tests can choose a transcription outcome without
// a speech model.
class FakeTranscriber : public Transcriber {
public:
    explicit FakeTranscriber(std::vector<CaptionWord> words, bool fail = false) : words_(std::move(words)), fail_(fail) {}
    std::vector<CaptionWord> transcribe(const fs::path&, const std::string&) const override {
        if (fail_) throw TranscriberError::nothingRecognised();
        return words_;
    }

private:
    std::vector<CaptionWord> words_;
    bool fail_;
};

// Five words from 0.5 s to 2.0 s of the episode, with times in seconds. The full-run test expects
// them to give one caption, and with a 2 s intro the first one appears at 2.5 s.
const std::vector<CaptionWord> kWords{{"Hello.", 0.5, 0.9}, {"This", 1.0, 1.2}, {"is", 1.3, 1.4},
                                      {"a", 1.5, 1.6},      {"test.", 1.7, 2.0}};

// The header of a 25000 x 25000 grey PNG whose pixel data stops after the first rows: readers
// of headers take it, nothing would decode it.
const std::string kHugePNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x61\xa8\x00\x00\x61\xa8\x08\x00"
    "\x00\x00\x00\xed\xbb\xf4\xc1\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\xa0\x3d\x00\x00\x00\x64"
    "\x00\x01\x86\x64\x3c\x35\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// The codec of the file's attached picture, "" when it has none.
std::string attachedPicture(const fs::path& file) {
    // Opens the file by its header alone, without probing stream info. It reports "unreadable"
    // when opening fails, which keeps that case distinct from a file with no picture.
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return "unreadable";
    // The handle owns the opened context from here on, so the context is closed on every return
    // below.
    const av::InputPtr input(raw);
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            return avcodec_get_name(raw->streams[i]->codecpar->codec_id);
    return "";
}

// Runs ffprobe with the given options and JSON output. Parsing is done without exceptions: when
// ffprobe fails or prints something that is not JSON, the result is an empty object instead of a
// thrown parse error.
nlohmann::json probe(const fs::path& file, const std::string& what) {
    const auto doc = nlohmann::json::parse(test::capture("ffprobe -v error " + what + " -of json " + test::quoted(file)),
                                           nullptr, false);
    return doc.is_discarded() ? nlohmann::json::object() : doc;
}

// A log line about the test's episode: every line of an export names it.
std::string named(const std::string& line) { return "episode.wav: " + line; }

// Collects what an export reports through its callbacks. The mutex guards only the appends made by
// the handlers. The query functions read without locking, so call them only after
// processMultiFormat has returned.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> progress;
    std::vector<std::string> log;

    // The returned handler captures this, so the Reports must outlive the export that calls it.
    AudioVideoPipeline::ProgressHandler onProgress() {
        return [this](double f, const std::string& m) {
            std::lock_guard lock(mutex);
            progress.emplace_back(f, m);
        };
    }
    AudioVideoPipeline::LogHandler onLog() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            log.push_back(line);
        };
    }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    // rfind with position 0 can match only at the start of the string, which makes this a
    // starts-with test.
    bool loggedStart(const std::string& prefix) const {
        return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }
    // The progress texts in the order they were reported, without their fractions.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& p : progress) out.push_back(p.second);
        return out;
    }
};

// Fixture giving each test a private folder, a scratch root that the export's temporary folders
// land in, an output folder and a default episode.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named after the test, so tests running at the same time do not share
        // files.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = test::makeTempDir("pipeline-" + name);
        scratchRoot = dir / "tmp";
        fs::create_directories(scratchRoot);
        // Keeps any previous TMPDIR so TearDown can put it back. When there was none, TearDown
        // unsets the variable instead.
        const char* old = std::getenv("TMPDIR");
        if (old) savedTmp = old;
        ::setenv("TMPDIR", scratchRoot.c_str(), 1);
        out = dir / "out";
        episode = dir / "episode.wav";
        // 4 s of tone bursts. Several tests overwrite this file with their own episode.
        writeSpeechLike(episode, 4.0);
    }
    // The environment is restored before the folder is removed, so later tests never see TMPDIR
    // pointing at a deleted folder.
    void TearDown() override {
        if (savedTmp)
            ::setenv("TMPDIR", savedTmp->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir);
    }

    // The four flags turn on the master, the RSS file, the 16 kHz reference and the audiogram. The
    // target is -16 LUFS with a -1 dB true-peak ceiling, which gives the master the name
    // "Show_01_Pilot_Master_-16LUFS.wav".
    Request request(bool master = true, bool rss = false, bool reference = false, bool audiogram = false) const {
        ID3TagInjector::PodcastMetadata tags{.title = "Pilot", .artist = "Host", .podcastName = "Show",
                                             .episodeNumber = 1, .seasonNumber = std::nullopt,
                                             .showNotes = "Notes", .releaseYear = 2026, .artworkURL = std::nullopt};
        return Request(episode, out, "Show_01_Pilot", tags, master, rss, reference, audiogram,
                       {-16, -1, 11, false});
    }

    // Files in the output folder (hidden temporaries included) and scratch folders left behind.
    std::set<std::string> outputNames() const {
        std::set<std::string> names;
        if (fs::exists(out))
            for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
        return names;
    }
    // Counts every entry directly under scratchRoot. Because TMPDIR points there, any scratch
    // folder the export fails to remove shows up in this count.
    std::size_t scratchFoldersLeft() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(scratchRoot), fs::directory_iterator()));
    }

    // Bare file names, so results can be compared without the temporary folder's path.
    static std::vector<std::string> fileNames(const std::vector<fs::path>& files) {
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.filename().string());
        return names;
    }

    fs::path dir, scratchRoot, out, episode;
    std::optional<std::string> savedTmp;
    // A runner given no candidate paths. The pipeline then behaves as if FFmpeg were not
    // installed: the RSS file comes out as AAC in an .m4a and no MP3 is made.
    FFmpegRunner noFFmpeg{std::vector<fs::path>{}};
};

// Every deliverable at once, without FFmpeg: music, automatic chapters, transcripts, the RSS file,
// the reference and a captioned audiogram.
TEST_F(PipelineTest, FullRunWithMusicChaptersTranscriptsAndAACFile) {
    const fs::path intro = dir / "intro.wav", outro = dir / "outro.wav";
    writeSpeechLike(intro, 2.0, 660, 0.3f);
    writeSpeechLike(outro, 1.5, 330, 0.3f);
    // The fake recogniser supplies kWords, so transcripts and automatic chapters can be made
    // without a speech model.
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<FakeTranscriber>(kWords));
    Request r = request(true, true, true, true);
    r.introURL = intro;
    r.outroURL = outro;
    r.generateTranscripts = true;
    r.captionAudiogram = true;
    r.chapters = Chapters::automatic();
    r.audiogramSeconds = 1;
    Reports reports;
    const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());

    // The deliverables come back in a fixed order: master, chapter files, RSS file, reference,
    // transcripts and audiogram.
    EXPECT_EQ(fileNames(files),
              (std::vector<std::string>{"Show_01_Pilot_Master_-16LUFS.wav", "Show_01_Pilot_Chapters.json",
                                        "Show_01_Pilot_Chapters.txt", "Show_01_Pilot_RSS.m4a",
                                        "Show_01_Pilot_WhisperRef_16k.wav", "Show_01_Pilot_Transcript.srt",
                                        "Show_01_Pilot_Transcript.vtt", "Show_01_Pilot_Transcript.txt",
                                        "Show_01_Pilot_Audiogram.mp4"}));
    // The returned paths are absolute even though `out` came from the temporary folder path.
    for (const auto& f : files) EXPECT_EQ(f.parent_path(), fs::absolute(out));
    const auto names = fileNames(files);
    // Nothing else is left in the output folder, hidden temporaries included, and every scratch
    // folder has been removed.
    EXPECT_EQ(outputNames(), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(scratchFoldersLeft(), 0u);

    EXPECT_EQ(reports.messages(),
              (std::vector<std::string>{"Measuring loudness (ITU-R BS.1770)...", "Transcribing on this computer...",
                                        "Adding intro / outro music...", "Encoding AAC RSS Master with tags...",
                                        "Generating 16kHz mono Whisper transcript reference...",
                                        "Rendering social audiogram video snippet...", "Export complete."}));
    // Fractions are compared exactly, so the pipeline must report these very values. The loop
    // stops at the shorter list, because a missing message is already caught by the comparison
    // above.
    const std::vector<double> fractions{0.05, 0.25, 0.3, 0.45, 0.6, 0.85, 1.0};
    for (std::size_t i = 0; i < fractions.size() && i < reports.progress.size(); ++i)
        EXPECT_EQ(reports.progress[i].first, fractions[i]);

    // Several episodes may share one log: every line names its episode.
    ASSERT_FALSE(reports.log.empty());
    for (const auto& line : reports.log) EXPECT_EQ(line.rfind("episode.wav: ", 0), 0u) << line;
    // The first content chapter starts right after the intro; the closing music has its own.
    EXPECT_TRUE(reports.loggedStart(named("Chapters: 3 (Intro · ")));
    EXPECT_TRUE(reports.logged(named("Transcript: 5 words, 1 captions")));
    // Without FFmpeg, the RSS file being AAC is explained in the log together with how to get MP3.
    EXPECT_TRUE(reports.logged(
        named("RSS master written as AAC (.m4a). Install FFmpeg (sudo apt install ffmpeg) to get MP3 instead.")));

    // The master is intro, episode and outro; the reference is the same programme at 16 kHz mono.
    const auto master = PCMStream::format(files[0]);
    // 2 s of intro, 4 s of episode and 1.5 s of outro make 7.5 s.
    EXPECT_NEAR(master.durationSeconds, 7.5, 0.01);
    const auto reference = PCMStream::format(files[4]);
    EXPECT_EQ(reference.sampleRate, 16000);
    EXPECT_EQ(reference.channels, 1);
    EXPECT_NEAR(reference.durationSeconds, master.durationSeconds, 0.01);
    // Handed to other tools: a plain 16-bit PCM header (format tag 1), as Python's wave reads it.
    std::ifstream referenceBytes(files[4], std::ios::binary);
    // In a canonical 44-byte WAV header, the two bytes at offset 20 hold the audio format tag and
    // offset 36 starts the "data" chunk id. A plain PCM file therefore has tag 1 there and its
    // samples right after the header.
    std::string header(44, '\0');
    referenceBytes.read(header.data(), 44);
    EXPECT_EQ(header.substr(20, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(header.substr(36, 4), "data");
    // The round trip through python3 runs only when the tool is installed.
    if (test::haveTool("python3")) {
        EXPECT_EQ(test::capture("python3 -c \"import wave, sys; w = wave.open(sys.argv[1]); "
                                "print(w.getnchannels(), w.getsampwidth(), w.getframerate())\" " +
                                test::quoted(files[4]) + " 2>&1"),
                  "1 2 16000\n");
    }

    // Chapters and transcripts are on the programme's time line: shifted by the intro.
    std::ifstream chapters(files[2]);
    std::string text((std::istreambuf_iterator<char>(chapters)), {});
    // With the intro's 2 s, the content chapter lands at 00:02 and the outro at 00:06, which is 2
    // + 4 s.
    EXPECT_EQ(text.rfind("00:00 Intro\n", 0), 0u) << text;
    EXPECT_NE(text.find("00:02 "), std::string::npos) << text;
    EXPECT_NE(text.find("00:06 Outro\n"), std::string::npos) << text;
    std::ifstream srt(files[5]);
    std::string captions((std::istreambuf_iterator<char>(srt)), {});
    // The first word starts at 0.5 s in the episode, so after the 2 s intro its caption starts at
    // 2.5 s.
    EXPECT_EQ(captions.rfind("1\n" + Transcriber::timestamp(2.5, ",") + " --> ", 0), 0u) << captions;
}

// With the master turned off and the ACX flag on the target, the ACX report is the only file
// written, and analysis is the first progress step.
TEST_F(PipelineTest, ACXCheckWithoutMasterIsTheFirstDeliverable) {
    AudioVideoPipeline pipeline(noFFmpeg, nullptr);
    Request r = request(false);
    // The final true flag selects ACX naming: masterSuffix returns "_Master_ACX.wav" for it
    // instead of the LUFS figure.
    r.targetLUFS = {-20, -3.5, 11, true};
    r.cleanup.roomToneSeconds = 1.0;  // not the all-off value
    Reports reports;
    const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    EXPECT_EQ(fileNames(files), std::vector<std::string>{"Show_01_Pilot_ACX_Check.txt"});
    ASSERT_FALSE(reports.progress.empty());
    EXPECT_EQ(reports.progress[0].second, "Analysing and cleaning up audio...");
    // Either verdict is accepted. The test checks that a verdict line is logged, not which one it
    // is.
    EXPECT_TRUE(reports.logged(named("ACX check: passes")) ||
                reports.logged(named("ACX check: does not pass yet, see Show_01_Pilot_ACX_Check.txt")));
    // The level line in the log carries the episode's name like every other line.
    EXPECT_TRUE(reports.loggedStart("episode.wav: RMS "));
    EXPECT_EQ(AudioVideoPipeline::masterSuffix(r.targetLUFS), "_Master_ACX.wav");
}

// Per-channel levels of a decoded file, by plain arithmetic over its samples.
struct ChannelLevels {
    // Mean-square level in dB, 10·log10 of the mean of the squares, and the largest absolute
    // sample in dB, 20·log10. Both are relative to full scale 1.0.
    double rmsDB = 0;
    double samplePeakDB = 0;
};
// Decodes the whole file into interleaved floats. For a steady sine of amplitude 0.2, the mean
// square is 0.02, so rmsDB is about -17.0 and samplePeakDB is about -14.0.
std::vector<ChannelLevels> channelLevels(const fs::path& file) {
    PCMStream::Format format;
    const auto samples = test::readAll(file, std::nullopt, std::nullopt, &format);
    const auto channels = static_cast<std::size_t>(format.channels);
    std::vector<ChannelLevels> out(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        double sum = 0, peak = 0;
        std::size_t n = 0;
        // Samples are interleaved, so channel c sits at c, c + channels, and so on. n counts the
        // frames of that channel.
        for (std::size_t i = c; i < samples.size(); i += channels, ++n) {
            sum += double(samples[i]) * samples[i];
            peak = std::max(peak, double(std::abs(samples[i])));
        }
        out[c] = {10 * std::log10(sum / double(n)), 20 * std::log10(peak)};
    }
    return out;
}

// A figure of the summary of `ffmpeg -af ebur128=peak=true` ("I:" integrated, "Peak:" true peak).
double ebur128Figure(const fs::path& file, const std::string& label) {
    // stderr is merged into the pipe because ffmpeg prints the ebur128 summary there.
    const std::string command =
        "ffmpeg -hide_banner -nostats -i " + test::quoted(file) + " -af ebur128=peak=true -f null - 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return NAN;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
    // The filter prints running figures before its summary. Searching from the last "Summary:"
    // picks the final integrated loudness or true peak, and the search falls back to the whole
    // text when there is no summary.
    const std::size_t summary = text.rfind("Summary:");
    const std::size_t at = text.find(label, summary == std::string::npos ? 0 : summary);
    // strtod skips the spaces after the label. A missing label, or a pipe that could not open,
    // gives NaN, and NaN fails every comparison the tests make with it.
    return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + label.size(), nullptr);
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The "%6.1f" figure after `label` on the report's line.
double reportFigure(const std::string& report, const std::string& label) {
    // Uses the first occurrence of the label, which in the ACX report is the figure on that
    // check's own line.
    const std::size_t at = report.find(label);
    return at == std::string::npos ? NAN : std::strtod(report.c_str() + at + label.size(), nullptr);
}

// The ACX check is of the file delivered: the master with its music, each channel on its own,
// and the MP3 to upload, which only exists with FFmpeg and the RSS master on.
TEST_F(PipelineTest, ACXCheckIsOfTheDeliveredFile) {
    // Compares the ACX report's figures with levels measured independently from the delivered
    // master.
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // The decay of exp(-40t) leaves the pluck at a tiny fraction of its start within a tenth of a
    // second. This intro is therefore mostly silence and pulls the master's RMS down.
    const fs::path plucks = dir / "plucks.wav";  // a short pluck every two seconds, silence between
    writeWav(plucks, kRate, 1, static_cast<std::size_t>(10 * kRate), [](std::size_t i, int) {
        const double t = std::fmod(static_cast<double>(i) / kRate, 2.0);
        return static_cast<float>(0.5 * std::exp(-t * 40) * std::sin(2 * M_PI * 880 * t));
    });
    // Phrases of a second with pauses long enough to show the noise floor between them.
    const auto narration = [&](const std::string& name, double rate, std::vector<double> amplitudes,
                               double pause = 0.002) {
        const fs::path file = dir / name;
        writeWav(file, rate, static_cast<int>(amplitudes.size()), static_cast<std::size_t>(6 * rate),
                 [&](std::size_t i, int c) {
                     const double t = static_cast<double>(i) / rate;
                     const double on = std::fmod(t, 1.8) < 1.0 ? 1.0 : pause;
                     return static_cast<float>(amplitudes[c] * on * std::sin(2 * M_PI * 220 * t));
                 });
        return file;
    };
    const fs::path speech = narration("speech.wav", kRate, {0.2});
    const fs::path unequal = narration("unequal.wav", kRate, {0.3, 0.06});  // right channel 14 dB down
    const fs::path rate96k = narration("rate96k.wav", 96000, {0.2});
    const fs::path noisy = narration("noisy.wav", kRate, {0.2}, 0.1);  // pauses 20 dB under the phrases

    // One ACX scenario. `rateLine` is the whole sample-rate line expected in the report, and
    // `gate` turns the noise gate on for that case.
    struct Case {
        const char* name;
        fs::path source;
        std::optional<fs::path> intro;
        bool rss, mp3;
        const char* fails;  // the one failing line, "" for none
        std::string rateLine;
        bool gate = false;
    };
    // The line a passing sample-rate check prints when an MP3 at 44100 Hz is made.
    const std::string upload = "Sample rate    44100 Hz    (ACX wants 44100 Hz; upload as 192 kbps CBR MP3)";
    const Case cases[] = {
        {"narration alone", speech, std::nullopt, true, true, "", upload},
        {"quiet intro", speech, plucks, true, true, "RMS level", upload},
        {"unequal channels", unequal, std::nullopt, true, true, "RMS level", upload},
        {"96 kHz master, 44.1 kHz MP3", rate96k, std::nullopt, true, true, "", upload},
        {"96 kHz without the RSS master", rate96k, std::nullopt, false, true, "Sample rate",
         "FAIL  Sample rate    96000 Hz    (ACX wants 44100 Hz in a 192 kbps CBR MP3; no MP3 is made with the RSS "
         "master turned off)"},
        {"M4A without FFmpeg", speech, std::nullopt, true, false, "Sample rate",
         "FAIL  Sample rate    44100 Hz    (ACX wants 44100 Hz in a 192 kbps CBR MP3; no MP3 is made without FFmpeg "
         "(sudo apt install ffmpeg); the RSS file is an M4A)"},
        {"noise with the gate on", noisy, std::nullopt, true, true, "Noise floor", upload, true},
    };
    // Each case removes the output folder first, so its files are not mixed with those of the case
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        // Only the shared runner can make an MP3. With noFFmpeg the RSS file is an M4A, and the
        // rate check then fails for lack of an MP3.
        AudioVideoPipeline pipeline(c.mp3 ? FFmpegRunner::shared() : noFFmpeg, nullptr);
        Request r = request(true, c.rss);
        r.sourceURL = c.source;
        r.introURL = c.intro;
        // ACX loudness target. Its master is named "_Master_ACX.wav".
        r.targetLUFS = LoudnessNormalizer::LoudnessTarget::audibleACX();
        r.cleanup.noiseGate = c.gate;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        // The master and the ACX report come first. When an MP3 is made, it is last.
        ASSERT_GE(files.size(), 2u);
        const fs::path master = files[0];
        const std::string report = fileText(files[1]);
        const auto levels = channelLevels(master);

        // RMS: the channel furthest from the range decides; both channels of a stereo file are listed.
        const auto miss = [](double db) { return std::max(-23.0 - db, db + 18.0); };
        double worst = levels[0].rmsDB;
        for (const auto& l : levels)
            if (miss(l.rmsDB) > miss(worst)) worst = l.rmsDB;
        // The report prints one decimal, so a tolerance of 0.06 covers its rounding.
        EXPECT_NEAR(reportFigure(report, "RMS level      "), worst, 0.06) << report;
        // A stereo master also lists each channel's level, formatted here to one decimal the way
        // the report is expected to print it.
        if (levels.size() == 2) {
            char listed[64];
            std::snprintf(listed, sizeof listed, "(left %.1f, right %.1f)", levels[0].rmsDB, levels[1].rmsDB);
            EXPECT_NE(report.find(listed), std::string::npos) << report;
        }
        // The report's peak is the master's true peak; the log's is the sample peak of the episode
        // (here, without music, the master).
        EXPECT_NEAR(reportFigure(report, "True peak      "), ebur128Figure(master, "Peak:"), 0.2) << report;
        // With an intro the master's sample peak may differ from the episode's, so the log's
        // figure is checked only when there is no music.
        if (!c.intro) {
            // Starts far below any real level, so the largest channel peak always replaces it.
            double samplePeak = -200;
            for (const auto& l : levels) samplePeak = std::max(samplePeak, l.samplePeakDB);
            char peakText[64];
            std::snprintf(peakText, sizeof peakText, ", sample peak %.1f dB, ", samplePeak);
            EXPECT_TRUE(std::any_of(reports.log.begin(), reports.log.end(), [&](const std::string& l) {
                return l.rfind(c.source.filename().string() + ": RMS ", 0) == 0 && l.find(peakText) != std::string::npos;
            })) << ::testing::PrintToString(reports.log) << peakText;
        }
        // The newlines on both sides make this match a whole report line, not part of one.
        EXPECT_NE(report.find("\n" + c.rateLine + "\n"), std::string::npos) << report;
        // A case passes when its `fails` text is empty, that is, when its first character is the
        // terminator.
        const bool passes = !*c.fails;
        EXPECT_EQ(report.find("PASSES") != std::string::npos, passes) << report;
        EXPECT_EQ(report.find("FAIL  ") == std::string::npos, passes) << report;
        if (!passes) EXPECT_NE(report.find(std::string("\nFAIL  ") + c.fails), std::string::npos) << report;
        // The log's "passes" line appears exactly when the report passes.
        EXPECT_EQ(reports.logged(c.source.filename().string() + ": ACX check: passes"), passes);
        // The tip fits the clean-up that was asked for.
        if (std::string(c.fails) == "Noise floor")
            EXPECT_NE(report.find(c.gate ? "Tip: the noise gate is already on" : "Tip: turn on the noise gate"),
                      std::string::npos)
                << report;
        // The MP3 is last in the list and must be at 44100 Hz, even for the 96 kHz master.
        if (c.rss && c.mp3) {
            const auto mp3 = PCMStream::format(files.back());
            EXPECT_EQ(mp3.sampleRate, 44100);
        }
    }
}

// AAC overshoots the peaks it is given: the M4A keeps the target's true-peak ceiling all the same.
TEST_F(PipelineTest, M4AKeepsTheTruePeakCeiling) {
    // Without FFmpeg the RSS file is AAC. The test measures that its true peak stays under the
    // target's ceiling after encoding.
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    const double rate = 48000;
    struct Case {
        const char* name;
        LoudnessNormalizer::LoudnessTarget target;
        double frequency;
    };
    const Case cases[] = {
        {"Spotify", {-14, -1, 11, false}, 180},
        {"Apple", {-16, -1, 11, false}, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        // A quiet tone under sharp clicks, the channels apart: the limiter holds the clicks at the
        // ceiling and the encoder rings over them.
        const fs::path source = dir / (std::string(c.name) + ".wav");
        // Stereo at 48 kHz. The right channel's tone is 1.5 times the left's frequency, so the
        // channels differ.
        writeWav(source, rate, 2, static_cast<std::size_t>(3 * rate), [&](std::size_t i, int ch) {
            const double t = static_cast<double>(i) / rate;
            const double tone = 0.05 * std::sin(2 * M_PI * c.frequency * (ch ? 1.5 : 1.0) * t);
            // At 48 kHz, 2400 samples are 50 ms. Shifting the right channel by 1200 samples puts
            // its clicks 25 ms after the left's, so the clicks alternate between channels.
            const std::size_t inClick = (i + (ch ? 1200 : 0)) % 2400;  // a 1 ms click every 50 ms
            // The first 48 samples of each period, 1 ms, are ±0.9. The sign changes by sample
            // index and channel, which gives sharp edges for the limiter and the encoder.
            const double click = inClick < 48 ? 0.9 * ((inClick * 7919 + ch) % 3 == 0 ? -1.0 : 1.0) : 0.0;
            return static_cast<float>(tone + click);
        });
        // noFFmpeg makes the RSS file an M4A.
        AudioVideoPipeline pipeline(noFFmpeg, nullptr);
        Request r = request(true, true);
        r.sourceURL = source;
        r.targetLUFS = c.target;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        // int(-14) prints as "-14", which gives "Show_01_Pilot_Master_-14LUFS.wav". The order is
        // master, then RSS file.
        ASSERT_EQ(fileNames(files), (std::vector<std::string>{"Show_01_Pilot_Master_" +
                                                                  std::to_string(int(c.target.integratedLUFS)) +
                                                                  "LUFS.wav",
                                                              "Show_01_Pilot_RSS.m4a"}));
        const double master = ebur128Figure(files[0], "Peak:");
        const double m4a = ebur128Figure(files[1], "Peak:");
        // The master may sit at the ceiling with 0.05 dB of measuring slack. The M4A gets none, so
        // its own lowering must cover the encoder's overshoot.
        EXPECT_LE(master, c.target.truePeakDB + 0.05);
        EXPECT_LE(m4a, c.target.truePeakDB) << ::testing::PrintToString(reports.log);
        // Lowered by about the overshoot, not far more.
        EXPECT_GE(m4a, c.target.truePeakDB - 1.0) << ::testing::PrintToString(reports.log);
        // The RSS file's line in the log starts this way when the encoder's output has been
        // handled.
        EXPECT_TRUE(reports.loggedStart(source.filename().string() + ": RSS file: AAC encoded "));
    }
}

// A level that misses the target by more than 0.5 dB is said so, with both figures and the cause.
TEST_F(PipelineTest, MissedTargetIsSaidWithItsCause) {
    // Three sources: one that reaches its target, one held back by the true-peak ceiling, and one
    // held back by the gain limit.
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // Like writeSpeechLike, with 0.4 s phrases in every 0.6 s, but with the amplitude and gap
    // level chosen by each case.
    const auto phrases = [](double amplitude, double gap) {
        return [=](std::size_t i, int) {
            const double t = static_cast<double>(i) / kRate;
            return static_cast<float>((std::fmod(t, 0.6) < 0.4 ? amplitude : gap) * std::sin(2 * M_PI * 220 * t));
        };
    };
    // At 44.1 kHz, 2205 samples are 50 ms and 44 samples about 1 ms. The 0.9 clicks hit the
    // ceiling long before the 0.05 tone reaches -14 LUFS.
    const auto clicks = [](std::size_t i, int) {  // a quiet tone under a 1 ms click every 50 ms
        const std::size_t inClick = i % 2205;
        const double click = inClick < 44 ? (inClick % 3 == 0 ? -0.9 : 0.9) : 0.0;
        return static_cast<float>(0.05 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / kRate) + click);
    };
    struct Case {
        const char* name;
        std::function<float(std::size_t, int)> source;
        double targetLUFS;
        std::string cause;  // "" when the target is reached
    };
    // At 0.0005, phrases peak near -66 dBFS. Even 40 dB of gain leaves them near -26 dBFS, far
    // below what -16 LUFS needs.
    const Case cases[] = {
        {"speech", phrases(0.2, 0.001), -16, ""},
        {"clicks", clicks, -14, ", held back by the -1.0 dBTP true-peak ceiling (limiter -"},
        {"very quiet", phrases(0.0005, 0), -16, ", held back by the 40 dB gain limit (+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const fs::path source = dir / (std::string(c.name) + ".wav");
        writeWav(source, kRate, 1, static_cast<std::size_t>(4 * kRate), c.source);
        AudioVideoPipeline pipeline(noFFmpeg, nullptr);
        Request r = request(true);
        r.sourceURL = source;
        r.targetLUFS = {c.targetLUFS, -1, 11, false};
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        // Integrated loudness of the master as ffmpeg measures it. The pipeline's own figure in
        // the log is compared with this.
        const double delivered = ebur128Figure(files[0], "I:");
        const std::string head = source.filename().string() + ": Loudness target not reached: ";
        std::vector<std::string> lines;
        for (const auto& line : reports.log)
            if (line.rfind(head, 0) == 0) lines.push_back(line);
        // A reached target must land within 0.5 dB and must log no miss line.
        if (c.cause.empty()) {
            EXPECT_NEAR(delivered, c.targetLUFS, 0.5);
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
            continue;
        }
        EXPECT_LT(delivered, c.targetLUFS - 0.5);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(reports.log);
        // The figure right after the line's head is the delivered loudness. It must agree with
        // ffmpeg's within 0.15 LU.
        EXPECT_NEAR(std::strtod(lines[0].c_str() + head.size(), nullptr), delivered, 0.15) << lines[0];
        char target[64];
        std::snprintf(target, sizeof target, " LUFS delivered, target %.1f LUFS", c.targetLUFS);
        // The target text and the cause must follow each other directly on the one line.
        EXPECT_NE(lines[0].find(target + c.cause), std::string::npos) << lines[0];
    }
}

// The three ways transcription can end: no recogniser, a recogniser that throws, and one that
// returns words.
TEST_F(PipelineTest, TranscriptionOutcomes) {
    struct Case {
        const char* name;
        std::shared_ptr<const Transcriber> transcriber;
        std::string skippedLine;  // empty: words arrive
    };
    const Case cases[] = {
        {"unavailable", nullptr, "Transcript skipped: on-device transcription needs an on-device speech model."},
        {"failing", std::make_shared<FakeTranscriber>(kWords, true), "Transcript skipped: No speech was recognised."},
        {"words", std::make_shared<FakeTranscriber>(kWords), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        AudioVideoPipeline pipeline(noFFmpeg, c.transcriber);
        // No master is requested, so transcripts are the only deliverables and filler removal
        // depends on the words.
        Request r = request(false);
        r.generateTranscripts = true;
        r.removeFillers = true;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        if (!c.skippedLine.empty()) {
            EXPECT_TRUE(reports.logged(named(c.skippedLine)));
            // When transcription is skipped, nothing is written and no filler removal or
            // transcript line is logged.
            EXPECT_TRUE(files.empty());
            EXPECT_FALSE(reports.loggedStart(named("Filler words")));
            EXPECT_FALSE(reports.loggedStart(named("Transcript: ")));
        } else {
            // The SRT, VTT and plain-text transcripts.
            EXPECT_EQ(files.size(), 3u);
            EXPECT_FALSE(reports.loggedStart(named("Transcript skipped")));
        }
    }
    // Nothing asks for words: no transcription at all.
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<FakeTranscriber>(kWords, true));
    Reports reports;
    pipeline.processMultiFormat(request(), reports.onProgress(), reports.onLog());
    EXPECT_FALSE(reports.loggedStart(named("Transcript skipped")));
    EXPECT_EQ(reports.messages(), (std::vector<std::string>{"Measuring loudness (ITU-R BS.1770)...", "Export complete."}));
}

TEST_F(PipelineTest, MissingIntroIsLoggedAndTheMasterIsTheEpisode) {
    AudioVideoPipeline pipeline(noFFmpeg, nullptr);
    Request r = request();
    r.introURL = dir / "nowhere.wav";
    Reports reports;
    const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    EXPECT_TRUE(reports.logged(named("Intro music not found: " + (dir / "nowhere.wav").string())));
    // The music step is still reported even though the intro is missing.
    EXPECT_EQ(reports.messages()[1], "Adding intro / outro music...");
    ASSERT_EQ(files.size(), 1u);
    // Without the intro, the master has exactly the episode's 4 s.
    EXPECT_NEAR(PCMStream::format(files[0]).durationSeconds, 4.0, 0.01);
}

// The variable is set but empty. The test expects the word list all the same, with each word's
// start and end in brackets to two decimals.
TEST_F(PipelineTest, DebugWordsLineWithAnEmptyValue) {
    ::setenv("LOTWRIGHT_DEBUG_WORDS", "", 1);
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<FakeTranscriber>(
                                              std::vector<CaptionWord>{{"Hi", 0.5, 0.75}, {"there.", 0.8, 1.1}}));
    Request r = request(false);
    r.generateTranscripts = true;
    Reports reports;
    pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    ::unsetenv("LOTWRIGHT_DEBUG_WORDS");
    EXPECT_TRUE(reports.logged(named("Words: Hi[0.50-0.75] there.[0.80-1.10]")));
}

TEST_F(PipelineTest, ManualChaptersAreNotShiftedByTheIntro) {
    const fs::path intro = dir / "intro.wav";
    writeSpeechLike(intro, 2.0, 660, 0.3f);
    AudioVideoPipeline pipeline(noFFmpeg, nullptr);
    Request r = request(false);
    r.introURL = intro;
    // Manual times count on the programme's timeline as written: 0:03 stays 00:03 even after the 2
    // s intro.
    r.chapters = Chapters::manual("0:00 Start; 0:03 Middle");
    Reports reports;
    const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    ASSERT_EQ(fileNames(files),
              (std::vector<std::string>{"Show_01_Pilot_Chapters.json", "Show_01_Pilot_Chapters.txt"}));
    EXPECT_TRUE(reports.logged(named("Chapters: 2 (Start · Middle)")));
    std::ifstream in(files[1]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("00:03"), std::string::npos) << text;

    // Lines may be split by newlines as well as semicolons. A time with no title, and a title with
    // its time at the end, are listed as unread in their original order, while the readable lines
    // are kept.
    r.chapters = Chapters::manual("0:00 Start\ngarbage line\n0:10\nabc 1:00\n0:03 Middle");
    Reports partly;
    EXPECT_EQ(pipeline.processMultiFormat(r, partly.onProgress(), partly.onLog()).size(), 2u);
    EXPECT_TRUE(partly.logged(named("Chapter list lines not read (use lines like \"5:30 Interview\"): "
                                    "\"garbage line\", \"0:10\", \"abc 1:00\"")))
        << ::testing::PrintToString(partly.log);
    EXPECT_TRUE(partly.logged(named("Chapters: 2 (Start · Middle)")));

    // A list with no readable line writes nothing and logs why.
    r.chapters = Chapters::manual("no times here");
    Reports unreadable;
    EXPECT_TRUE(pipeline.processMultiFormat(r, unreadable.onProgress(), unreadable.onLog()).empty());
    EXPECT_TRUE(unreadable.logged(
        named("Chapters skipped: couldn't read the chapter list (use lines like \"5:30 Interview\")")));

    // Automatic chapters need a transcript. With no recogniser, the log says both that the
    // transcript was skipped and that the chapters were.
    r.chapters = Chapters::automatic();
    Reports automatic;
    pipeline.processMultiFormat(r, automatic.onProgress(), automatic.onLog());
    EXPECT_TRUE(
        automatic.logged(named("Transcript skipped: on-device transcription needs an on-device speech model.")));
    EXPECT_TRUE(automatic.logged(named("Chapters skipped: automatic chapters need the transcript")));
}

// A manual list is kept to one chapter per start time and to the episode's length, and the log
// says which chapters it left out; the MP3's chapters (read back by ffprobe) and the JSON agree.
TEST_F(PipelineTest, ManualChapterListLeftOutsAreLoggedAndNoChapterIsEmpty) {
    // The chapters are also checked inside the MP3, so both ffprobe and an FFmpeg that the
    // pipeline can use are required.
    if (!test::haveTool("ffprobe") || !FFmpegRunner::shared().isFFmpegAvailable()) GTEST_SKIP() << "no ffmpeg";
    // A 30 s episode, so 9:00 lies past the end while 0:20 still fits.
    writeSpeechLike(episode, 30.0);
    AudioVideoPipeline pipeline(FFmpegRunner::shared(), nullptr);
    Request r = request(false, true);
    // The list is out of order, has two chapters at 0:05, and has one past the end.
    r.chapters = Chapters::manual("0:00 Start; 0:10 Interview; 0:05 Earlier; 0:05 Dup; 0:20 Late; 9:00 Past");
    Reports reports;
    const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    ASSERT_EQ(fileNames(files), (std::vector<std::string>{"Show_01_Pilot_Chapters.json", "Show_01_Pilot_Chapters.txt",
                                                          "Show_01_Pilot_RSS_192k.mp3"}));
    // The kept chapters are sorted by start time.
    EXPECT_TRUE(reports.logged(named("Chapters: 4 (Start · Earlier · Interview · Late)")));
    // For a shared start, the first entry in the list is kept. "Earlier" comes before "Dup", so it
    // stays.
    EXPECT_TRUE(reports.logged(named("Chapters with the same start kept once: 00:05 Earlier (left out: Dup)")));
    EXPECT_TRUE(reports.logged(
        named("Chapters left out, starting past the end of the episode (00:30) or in its last second: 09:00 Past")));

    std::ifstream in(files[0]);
    const auto json = nlohmann::json::parse(in);
    std::vector<std::pair<double, std::string>> listed;
    for (const auto& c : json["chapters"]) listed.emplace_back(c["startTime"].get<double>(), c["title"]);
    const std::vector<std::pair<double, std::string>> expected{{0, "Start"}, {5, "Earlier"}, {10, "Interview"}, {20, "Late"}};
    EXPECT_EQ(listed, expected);

    // The MP3 is the third file. ffprobe must read back the same starts and titles, each chapter
    // ending after it starts.
    const auto chapters = probe(files[2], "-show_chapters")["chapters"];
    ASSERT_EQ(chapters.size(), expected.size()) << chapters.dump();
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        SCOPED_TRACE(i);
        const double start = std::stod(chapters[i]["start_time"].get<std::string>());
        const double end = std::stod(chapters[i]["end_time"].get<std::string>());
        EXPECT_NEAR(start, expected[i].first, 1e-3);
        EXPECT_GT(end, start);
        EXPECT_EQ(chapters[i]["tags"]["title"], expected[i].second);
    }

    // A list of chapters that all lie past the end says so instead of calling the list unreadable.
    r.generateRSSMaster = false;
    // 0:29.5 falls within the 30 s episode's last second. The log lists the rejected chapters by
    // time and shows this one as 00:29.
    r.chapters = Chapters::manual("1:00 Later; 0:29.5 Too late");
    Reports late;
    EXPECT_TRUE(pipeline.processMultiFormat(r, late.onProgress(), late.onLog()).empty());
    EXPECT_TRUE(late.logged(named("Chapters skipped: every chapter in the list starts past the end of the episode "
                                  "(00:30) or in its last second: 00:29 Too late; 01:00 Later")))
        << ::testing::PrintToString(late.log);
}

// The "_RSS_192k.mp3" file is 192 kb/s whatever the source's rate: MP3 carries that rate only at
// 32 kHz and above, so slower masters are encoded at 44.1 kHz. The master keeps its rate.
TEST_F(PipelineTest, TheRSSFileIs192kWhateverTheSourceRate) {
    if (!test::haveTool("ffprobe") || !FFmpegRunner::shared().isFFmpegAvailable()) GTEST_SKIP() << "no ffmpeg";
    AudioVideoPipeline pipeline(FFmpegRunner::shared(), nullptr);
    // Pairs of source rate and expected MP3 rate. Every rate under 32000 Hz is encoded at 44100
    // Hz, while 32000 and 48000 Hz keep their own rate.
    const std::pair<int, int> rates[] = {{8000, 44100},  {11025, 44100}, {16000, 44100},
                                         {22050, 44100}, {32000, 32000}, {48000, 48000}};
    for (const auto& [source, rss] : rates) {
        SCOPED_TRACE(source);
        // Overwrites the fixture's episode with 3 s of a 440 Hz tone at the case's rate.
        writeWav(episode, source, 1, static_cast<std::size_t>(source) * 3, [&](std::size_t i, int) {
            return static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / source));
        });
        fs::remove_all(out);
        // Called without handlers, so the default handlers are used.
        const auto files = pipeline.processMultiFormat(request(true, true));
        ASSERT_EQ(files.size(), 2u);
        const auto master = probe(files[0], "-show_streams")["streams"][0];
        EXPECT_EQ(master["sample_rate"], std::to_string(source));
        const auto mp3 = probe(files[1], "-show_streams")["streams"][0];
        EXPECT_EQ(mp3["codec_name"], "mp3");
        EXPECT_EQ(mp3["sample_rate"], std::to_string(rss));
        EXPECT_EQ(mp3["bit_rate"], "192000");
    }
}

// Cutting fillers shortens the master by exactly the plan's cuts and moves the words onto the cut file.
TEST_F(PipelineTest, FillerCutsShortenTheMasterByThePlan) {
    // One filler word, "um", between 1.2 and 1.55 s.
    const std::vector<CaptionWord> words{{"So", 0.5, 0.9}, {"um", 1.2, 1.55}, {"we", 1.8, 2.0}, {"go.", 2.1, 2.4}};
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<FakeTranscriber>(words));
    Request r = request();
    r.generateTranscripts = true;
    // First export without filler removal. Its master's length is the baseline.
    const auto plain = pipeline.processMultiFormat(r);
    const auto plainFrames = test::readAll(plain[0]).size();

    r.removeFillers = true;
    // A different base name gives the second export its own file names beside the first ones.
    r.baseFileName = "cut";
    Reports reports;
    const auto cut = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    // On failure, the second log line is printed, or nothing if there is only one line.
    ASSERT_TRUE(reports.loggedStart(named("Filler words: removed 1 (1 x "))) << (reports.log.size() > 1 ? reports.log[1] : "");
    const auto messages = reports.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Removing filler words..."), messages.end());

    // The plan the export followed, made again from the same processed episode.
    const fs::path processed = dir / "processed.wav";
    // Processes the episode again with the export's target and clean-up settings, then rebuilds
    // the cut plan from the same words and speech frames.
    LoudnessNormalizer::process(episode, processed, r.targetLUFS, r.cleanup);
    const auto sound = FillerRemover::Sound::read(processed);
    const auto plan = FillerRemover::plan(
        words, true, FillerRemover::hiddenFillerCuts(words, LoudnessNormalizer::speechFrames(processed)), &sound);
    ASSERT_FALSE(plan.cuts.empty());
    double seconds = 0;
    for (const auto& range : plan.cuts) seconds += range.upperBound - range.lowerBound;
    const auto cutFrames = test::readAll(cut[0]).size();
    // The frames lost must equal the total cut time times the rate. The tolerance allows one frame
    // per cut.
    EXPECT_NEAR(static_cast<double>(plainFrames - cutFrames), seconds * kRate, static_cast<double>(plan.cuts.size()));

    // The transcript follows the cut episode.
    std::ifstream srt(cut[1]);
    std::string captions((std::istreambuf_iterator<char>(srt)), {});
    EXPECT_EQ(captions.find("um"), std::string::npos) << captions;
    // The last caption ends where the plan's last moved word ends, so captions follow the
    // shortened audio.
    EXPECT_NE(captions.find(Transcriber::timestamp(plan.words.back().end, ",")), std::string::npos) << captions;
}

// A JPEG whose header reads and whose pixels stop after its first 3000 bytes.
fs::path cutShortJPEG(const fs::path& file) {
    // When libvips fails to start, the path is returned without writing the file.
    if (VIPS_INIT("audio_video_pipeline_test") != 0) return file;
    void* bytes = nullptr;
    std::size_t size = 0;
    // Gaussian noise encodes to a large JPEG, so cutting it at 3000 bytes leaves the header and
    // only part of the pixel data. The three joined bands make it a colour picture.
    const auto noise = vips::VImage::gaussnoise(256, 256).cast(VIPS_FORMAT_UCHAR);
    noise.bandjoin({noise, noise}).write_to_buffer(".jpg", &bytes, &size);
    std::string jpeg(static_cast<const char*>(bytes), std::min<std::size_t>(size, 3000));
    // The buffer was allocated by libvips and is freed with g_free.
    g_free(bytes);
    std::ofstream(file, std::ios::binary) << jpeg;
    return file;
}

// The recogniser's mistakes on plain speech ("the the" over one "the", a short vowel heard as "ah")
// cut nothing; a word really said twice is still cut, whatever comes before it, by one saying.
TEST_F(PipelineTest, FillerRemovalCutsOnlyWhatTheAudioConfirms) {
    // Needs the real recogniser, the speech synthesiser, ffprobe and the recorded clips. Otherwise
    // the test skips.
    if (!Transcriber::isSupported() || !test::haveTool("espeak-ng") || !test::haveTool("ffprobe") || !fs::exists(kLibriVox))
        GTEST_SKIP();
    const std::string plain =
        "The old harbour town wakes slowly on winter mornings. Fishing boats leave before dawn, and the market "
        "opens when the first crates arrive at the quay. Visitors often come for the seafood, but many stay for "
        "the quiet streets and the view across the bay.";
    // Each voice writes the same plain passage as the episode, which contains no true filler.
    const auto spoken = [&](const std::string& voice) {
        return [&, voice] {
            ASSERT_TRUE(test::run("espeak-ng -v " + voice + " -s 160 -w " + test::quoted(episode) + " '" + plain + "'"));
        };
    };
    // 16 kHz mono.
    const auto clip = test::readAll(kLibriVox / "sense_and_sensibility_01_austen_64kb-0880.wav");
    // Zeros at 16 kHz, rounded to whole samples: 0.01 s gives 160 samples.
    const auto silence = [](double seconds) { return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * 16000)), 0.0f); };
    // A fixed seed gives the same noise on every run.
    const std::vector<float> pink = [] {  // 0.5 s at about -60 dBFS
        std::vector<float> out(8000);
        unsigned seed = 7;
        double b0 = 0, b1 = 0, b2 = 0;
        for (auto& x : out) {
            seed = seed * 1103515245u + 12345u;
            const double white = static_cast<double>((seed >> 16) & 0x7fff) / 16384.0 - 1.0;
            b0 = 0.99765 * b0 + white * 0.0990460;
            b1 = 0.96300 * b1 + white * 0.2965164;
            b2 = 0.57000 * b2 + white * 1.0526913;
            x = static_cast<float>(0.0003 * (b0 + b1 + b2 + white * 0.1848));
        }
        return out;
    }();
    // `lead`, then "he he was not an ill disposed young man": the clip's first 0.33 s, then the
    // clip from 0.19 s. Taking out one saying of "he" (0.14 s) gives `lead` and the clip itself.
    std::vector<float> lead;
    // 5280 samples at 16 kHz are 0.33 s and 3040 are 0.19 s. The 2240 samples between them, 0.14
    // s, are heard twice.
    const auto doubled = [&](std::vector<float> before) {
        return [&, before] {
            lead = before;
            std::vector<float> samples = before;
            samples.insert(samples.end(), clip.begin(), clip.begin() + 5280);
            samples.insert(samples.end(), clip.begin() + 3040, clip.end());
            writeWav(episode, 16000, 1, samples.size(), [&](std::size_t i, int) { return samples[i]; });
        };
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string line;
    };
    // The line logged when exactly one repetition is cut.
    const std::string cut = "Filler words: removed 1 (1 x repeated words), 0.1 s shorter";
    const Case cases[] = {
        {"en-gb", spoken("en-gb"), "Filler words: none found"},
        {"en-029", spoken("en-029"), "Filler words: none found"},
        {"he he", doubled({}), cut},
        {"0.01 s of silence, he he", doubled(silence(0.01)), cut},
        {"0.03 s of silence, he he", doubled(silence(0.03)), cut},
        {"0.05 s of silence, he he", doubled(silence(0.05)), cut},
        {"0.07 s of silence, he he", doubled(silence(0.07)), cut},
        {"0.1 s of silence, he he", doubled(silence(0.1)), cut},
        {"0.15 s of silence, he he", doubled(silence(0.15)), cut},
        {"faint pink noise, he he", doubled(pink), cut},
    };
    Transcriber::Options options;
    options.decoders = 1;
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<Transcriber>(options));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes this case's episode and, for the doubled cases, sets `lead`.
        c.make();
        fs::remove_all(out);
        Request r = request();
        r.removeFillers = true;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        // Only the master is requested.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(reports.logged(named(c.line))) << ::testing::PrintToString(reports.log);
        // Durations come from ffprobe for both the source episode and the master.
        const double before = std::stod(probe(episode, "-show_format")["format"]["duration"].get<std::string>());
        const double after = std::stod(probe(files[0], "-show_format")["format"]["duration"].get<std::string>());
        if (c.line != cut) {
            EXPECT_NEAR(after, before, 0.01);
            continue;
        }
        // About the 0.14 s that was doubled, within 30 ms.
        EXPECT_NEAR(before - after, 0.14, 0.03);
        // The master lines up with `lead` and the clip from the kept "he" on: the cut took one
        // saying, not the start of the kept word (that would pull the rest earlier) nor less.
        const auto master = test::readAll(files[0]);
        std::vector<float> expected = lead;
        expected.insert(expected.end(), clip.begin(), clip.end());
        // Compares only after `lead` and the clip's first 0.19 s, where the master should follow
        // the clip. Stopping 480 samples short keeps k + lag inside both signals.
        const std::size_t from = lead.size() + 3040, to = std::min(master.size(), expected.size()) - 480;
        ASSERT_LT(from + 480, to);
        long bestLag = 0;
        double best = -1;
        // 480 samples are 30 ms at 16 kHz. The lag with the largest cross-correlation sum is taken
        // as the master's offset against the expected signal.
        for (long lag = -480; lag <= 480; ++lag) {  // 30 ms either way
            double sum = 0;
            for (std::size_t k = from; k < to; ++k) sum += double(master[k]) * expected[static_cast<std::size_t>(static_cast<long>(k) + lag)];
            if (sum > best) {
                best = sum;
                bestLag = lag;
            }
        }
        // 16 samples are 1 ms at 16 kHz, so the kept audio must line up within a millisecond.
        EXPECT_LE(std::labs(bestLag), 16) << "the master runs " << bestLag / 16.0 << " ms ahead of the clip";
    }
}

// Words the recogniser gave no confidence for (an utterance cut off in mid-word keeps no word
// lattice) are told in the episode's log.
TEST_F(PipelineTest, WordsWithoutConfidenceAreTold) {
    if (!Transcriber::isSupported() || !fs::exists(kLibriVox)) GTEST_SKIP();
    const auto clip = test::readAll(kLibriVox / "sense_and_sensibility_01_austen_64kb-0880.wav");  // 16 kHz mono
    // 16000 samples are 1 s at 16 kHz.
    std::vector<float> samples(16000, 0.0f);  // 1 s of silence, then 0.2 s from inside "he was"
    // Samples 3200 to 6400 are 0.2 s to 0.4 s of the clip, which starts and ends inside speech.
    samples.insert(samples.end(), clip.begin() + 3200, clip.begin() + 6400);
    writeWav(episode, 16000, 1, samples.size(), [&](std::size_t i, int) { return samples[i]; });
    Transcriber::Options options;
    options.decoders = 1;
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<Transcriber>(options));
    Request r = request();
    r.removeFillers = true;
    Reports reports;
    // Only the master is requested, and it must still be written.
    ASSERT_EQ(pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog()).size(), 1u);
    EXPECT_TRUE(reports.logged(named("Transcript: the recogniser gave no confidence for 1 of 1 words; fillers among them stay in.")))
        << ::testing::PrintToString(reports.log);
}

// A cover goes into each deliverable that can carry it; where it cannot, one line says why, and
// the episode goes on. The audiogram draws any picture; an MP3's tags take PNG and JPEG only.
TEST_F(PipelineTest, CoverArtGoesWhereItCanAndSaysWhyNot) {
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(VIPS_INIT("audio_video_pipeline_test"), 0);
    // Writes a 32 × 32 picture whose pixels are 0, 0, 255. The file type follows the extension.
    const auto picture = [&](const std::string& name) {
        const fs::path file = dir / name;  // blue, so that it shows under the veil
        vips::VImage::black(32, 32)
            .new_from_image(std::vector<double>{0, 0, 255})
            .cast(VIPS_FORMAT_UCHAR)
            .write_to_file(file.c_str());
        return file;
    };
    const auto text = [&](const std::string& name) {
        std::ofstream(dir / name) << "not a picture";
        return dir / name;
    };
    // Writes the header-only PNG from the bytes above, which claims huge dimensions.
    const auto huge = [&](const std::string& name) {
        std::ofstream(dir / name, std::ios::binary) << kHugePNG;
        return dir / name;
    };
    // `mp3` chooses the FFmpeg runner, so the RSS file is an MP3 when it is set and an M4A
    // otherwise.
    struct Case {
        const char* name;
        fs::path cover;
        bool mp3;
        std::string line;  // "": no cover line
        std::string rssCover;  // codec of the RSS file's attached picture, "" for none
        bool audiogramCover;
    };
    const Case cases[] = {
        {"missing", dir / "nowhere.png", false, named("Cover art not found: nowhere.png"), "", false},
        {"not a picture", text("cover.jpg"), false, named("Cover art left out: cover.jpg is not a picture"), "",
         false},
        {"too large", huge("huge.png"), true,
         named("Cover art left out: huge.png is too large (25000 x 25000 pixels; at most 400 megapixels)"), "", false},
        {"WebP in an M4A: converted", picture("cover.webp"), false, "", "mjpeg", true},
        {"WebP beside an MP3", picture("cover.webp"), true,
         named("Cover art left out of the RSS file: cover.webp is not a PNG or JPEG picture"), "", true},
        {"PNG", picture("cover.png"), true, "", "png", true},
        {"JPEG cut short beside an MP3", cutShortJPEG(dir / "cut.jpg"), true,
         named("Cover art left out: cut.jpg is damaged (it does not decode)"), "", false},
        {"JPEG cut short in an M4A", cutShortJPEG(dir / "cut.jpg"), false,
         named("Cover art left out: cut.jpg is damaged (it does not decode)"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        AudioVideoPipeline pipeline(c.mp3 ? FFmpegRunner::shared() : noFFmpeg, nullptr);
        // Only the RSS file and the audiogram, in that order, so files[0] is the RSS file and
        // files[1] the audiogram.
        Request r = request(false, true, false, true);
        r.audiogramSeconds = 1;
        r.metadata.artworkURL = c.cover;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        ASSERT_EQ(files.size(), 2u);

        std::vector<std::string> coverLines;
        for (const auto& line : reports.log)
            if (line.find("Cover art") != std::string::npos) coverLines.push_back(line);
        // At most one cover line per export, and none when the cover went in everywhere.
        EXPECT_EQ(coverLines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        // In an M4A, WebP is converted and stored as JPEG, which shows as "mjpeg". An MP3 gets no
        // picture.
        EXPECT_EQ(attachedPicture(files[0]), c.rssCover);

        // The frame's corner: the dark background, or the blue cover under the veil.
        const fs::path frame = dir / (std::string(c.name) + ".png");  // libvips caches by name
        ASSERT_TRUE(
            test::run("ffmpeg -y -v error -i " + test::quoted(files[1]) + " -frames:v 1 " + test::quoted(frame)));
        // The pixel at (4, 4) of the first frame. Band 2 is blue, and it is high only where the
        // cover was drawn.
        const auto corner = vips::VImage::new_from_file(frame.c_str()).getpoint(4, 4);
        EXPECT_EQ(corner[2] > 100, c.audiogramCover) << corner[0] << " " << corner[1] << " " << corner[2];
    }
}

// An MP3 with some frames damaged in its middle: FFmpeg complains when it decodes them.
fs::path damagedMP3(const fs::path& file) {
    // When ffmpeg fails, the path is returned without a file.
    if (!test::run("ffmpeg -y -v error -f lavfi -i sine=f=440:d=3 -c:a libmp3lame -b:a 128k " + test::quoted(file)))
        return file;
    std::ifstream in(file, std::ios::binary);
    std::string mp3((std::istreambuf_iterator<char>(in)), {});
    // Flips bits in up to 400 bytes from the middle of the file. The size check stops the loop at
    // the file's end.
    for (std::size_t i = mp3.size() / 2; i < mp3.size() / 2 + 400 && i < mp3.size(); ++i)
        mp3[i] = static_cast<char>(mp3[i] ^ 0x5a);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << mp3;
    return file;
}

// FFmpeg's own messages are detail lines of the episode they came from.
TEST_F(PipelineTest, FFmpegMessagesGoToTheEpisodesLog) {
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // FFmpeg is used here only through the libraries that decode the source. The runner is not
    // needed.
    AudioVideoPipeline pipeline(noFFmpeg, nullptr);
    Request r = request(false, true);
    r.sourceURL = damagedMP3(dir / "episode.mp3");
    Reports reports;
    pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
    // The decoder's messages are tagged with the source's own name, then "FFmpeg:" and the
    // decoder's bracketed name.
    EXPECT_TRUE(reports.loggedStart("episode.mp3: FFmpeg: [mp3float] ")) << ::testing::PrintToString(reports.log);
}

// The libraries print nothing of their own on stderr, also where FFmpeg is first used (so in a
// fresh process) and with text that is not UTF-8 in the audiogram's title and captions.
TEST_F(PipelineTest, LibrariesPrintNothingOnStandardError) {
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // In this style the death test runs the test binary again for the child, so FFmpeg and libvips
    // are first used inside a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fake words and show name contain bytes that are not valid UTF-8. Transcripts, captions
    // and the audiogram's title must cope with them.
    const auto run = [&](const fs::path& cover) {
        AudioVideoPipeline pipeline(FFmpegRunner::shared(),
                                    std::make_shared<FakeTranscriber>(std::vector<CaptionWord>{
                                        {"Caf\xe9", 0.5, 0.9}, {"cr\xc3me", 1.0, 1.5}}));
        Request r = request(false, true, false, true);
        r.metadata.artworkURL = cover;
        r.metadata.podcastName = "Caf\xe9 Show";
        r.captionAudiogram = true;
        r.audiogramSeconds = 2;
        // No progress handler, and a log handler that drops every line, so anything in stderr
        // comes from the libraries.
        pipeline.processMultiFormat(r, {}, [](const std::string&) {});
    };
    using ::testing::HasSubstr;
    using ::testing::Not;
    // The child runs both bad covers and then exits with 0. Its stderr must contain none of the
    // markers that FFmpeg's context prefixes, Pango or libvips would print.
    EXPECT_EXIT(
        {
            std::ofstream(dir / "cover.png") << "not a picture";
            run(dir / "cover.png");
            run(cutShortJPEG(dir / "cut.jpg"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(Not(HasSubstr(" @ 0x")), Not(HasSubstr("Pango")), Not(HasSubstr("VIPS"))));
}

// Each bad input fails the export with an error naming the file, before anything is written,
// and leaves no scratch folder.
TEST_F(PipelineTest, BadInputFailsCleanly) {
    // `mention` must occur in the error text, and `begins` must be its start.
    struct Case {
        const char* name;
        std::function<void(Request&)> setUp;
        std::string mention;  // expected in the error text
        std::string begins{};  // how the error text begins
    };
    const Case cases[] = {
        {"missing episode", [&](Request& r) { r.sourceURL = dir / "gone.wav"; }, "gone.wav"},
        {"episode is text",
         [&](Request& r) {
             std::ofstream(dir / "notes.wav") << "not audio at all";
             r.sourceURL = dir / "notes.wav";
         },
         "notes.wav"},
        {"silent episode",
         [&](Request& r) {
             // 2 s of exact zeros.
             writeWav(dir / "silence.wav", kRate, 1, 44100 * 2, [](std::size_t, int) { return 0.0f; });
             r.sourceURL = dir / "silence.wav";
         },
         "silence.wav"},
        {"intro is not audio",
         [&](Request& r) {
             std::ofstream(dir / "intro.mp3") << "garbage";
             r.introURL = dir / "intro.mp3";
         },
         "intro.mp3", "Intro music: "},
        {"outro is a picture",
         [&](Request& r) {
             // A failing ASSERT here returns only from this lambda. The loop still runs the
             // export.
             ASSERT_EQ(VIPS_INIT("audio_video_pipeline_test"), 0);
             vips::VImage::black(8, 8).write_to_file((dir / "cover.png").c_str());
             r.outroURL = dir / "cover.png";
         },
         "cover.png has no audio track.", "Outro music: "},
        {"base name with a slash", [&](Request& r) { r.baseFileName = "a/b"; }, "a/b"},
        {"master would replace the episode",
         [&](Request& r) {
             fs::create_directories(out);
             fs::copy_file(episode, out / "x_Master_-16LUFS.wav");
             r.sourceURL = out / "x_Master_-16LUFS.wav";
             r.baseFileName = "x";
         },
         "x_Master_-16LUFS.wav"},
        {"output folder is a file",
         [&](Request& r) {
             // The destination's parent is an ordinary file, so the output folder cannot be
             // created.
             std::ofstream(dir / "file") << "x";
             r.destinationDirectory = dir / "file" / "out";
         },
         "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        AudioVideoPipeline pipeline(noFFmpeg, nullptr);
        // Every deliverable is turned on, so each bad input is met wherever it would first be
        // used.
        Request r = request(true, true, true, true);
        c.setUp(r);
        // Taken after setUp, so files that a case puts into the output folder itself are not
        // counted as written by the export.
        const auto before = outputNames();
        try {
            pipeline.processMultiFormat(r);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.begins, 0), 0u) << e.what();
        }
        // The export adds nothing to the output folder and leaves no scratch folder.
        EXPECT_EQ(outputNames(), before);
        EXPECT_EQ(scratchFoldersLeft(), 0u);
    }
}

// A failing later stage keeps the deliverables finished before it and leaves nothing half-written.
TEST_F(PipelineTest, BrokenFFmpegFailsTheExportAfterTheMaster) {
    const fs::path fake = dir / "ffmpeg";
    std::ofstream(fake) << "#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n";
    // Executable only by the owner, which is enough for the runner to start it.
    fs::permissions(fake, fs::perms::owner_all);
    FFmpegRunner broken({fake});
    AudioVideoPipeline pipeline(broken, nullptr);
    try {
        // Master, RSS file and reference, with no audiogram.
        pipeline.processMultiFormat(request(true, true, true, false));
        ADD_FAILURE() << "no error";
    } catch (const FFmpegRunner::FFmpegError& e) {
        // The script did run but failed, so the error kind is executionFailed.
        EXPECT_EQ(e.kind(), FFmpegRunner::FFmpegError::Kind::executionFailed);
    }
    // The master, written before the failing stage, stays. Nothing of the RSS file or the
    // reference is left.
    EXPECT_EQ(outputNames(), std::set<std::string>{"Show_01_Pilot_Master_-16LUFS.wav"});
    EXPECT_EQ(scratchFoldersLeft(), 0u);
}

// Files stop growing at a size limit the way they stop on a full disk: the export fails and
// leaves neither a partial deliverable nor its scratch folder.
TEST_F(PipelineTest, WriteFailureLeavesNothingBehind) {
    const fs::path intro = dir / "intro.wav";
    // A 3 s intro lengthens the joined programme well beyond the episode alone.
    writeSpeechLike(intro, 3.0, 660, 0.3f);
    AudioVideoPipeline pipeline(noFFmpeg, nullptr);
    Request r = request();
    r.introURL = intro;

    // The previous limit, restored after the export.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error that the pipeline must
    // handle, instead of killing the test process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 600 * 1024;  // the processed episode fits, the joined programme does not
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string error;
    try {
        pipeline.processMultiFormat(r);
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    // Some exception must have reached the caller. Its text is not checked.
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(outputNames().empty());
    EXPECT_EQ(scratchFoldersLeft(), 0u);
}

TEST_F(PipelineTest, AudiogramClipStartAndCaptions) {
    // The fake words make captioning possible without a speech model.
    AudioVideoPipeline pipeline(noFFmpeg, std::make_shared<FakeTranscriber>(kWords));
    struct Case {
        Clip clip;
        double seconds;
        std::string clipLine;  // empty: no clip file
    };
    // A 3 s episode instead of the default 4 s.
    writeSpeechLike(episode, 3.0);
    // Starting at 600 s with 1 s asked for, the clip is moved back to end at the episode's end,
    // from 2 s to 3 s. A start of 0.04 s and the start itself log no clip line.
    const Case cases[] = {
        {Clip::at(600), 1.0, "Audiogram clip: 00:02 to 00:03"},  // limited to the episode's end
        {Clip::at(0.04), 1.0, ""},
        {Clip::start(), 45.0, ""},  // longer than the episode: the whole episode
        {Clip::at(1.0), 1.0, "Audiogram clip: 00:01 to 00:02"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        Request r = request(false, false, false, true);
        r.audiogramClip = c.clip;
        r.audiogramSeconds = c.seconds;
        r.captionAudiogram = true;
        Reports reports;
        const auto files = pipeline.processMultiFormat(r, reports.onProgress(), reports.onLog());
        ASSERT_EQ(fileNames(files), std::vector<std::string>{"Show_01_Pilot_Audiogram.mp4"});
        // The video is as long as the clip, and never longer than the 3 s episode.
        EXPECT_NEAR(PCMStream::format(files[0]).durationSeconds, std::min(3.0, c.seconds), 0.1);
        if (c.clipLine.empty())
            EXPECT_FALSE(reports.loggedStart(named("Audiogram clip: ")));
        else
            EXPECT_TRUE(reports.logged(named(c.clipLine))) << c.clipLine;
    }
}

}  // namespace
}  // namespace lw
