/*
 * Runs one podcast export through a Run that carries its state from stage to stage.
 * processMultiFormat routes FFmpeg and transcriber messages into the episode's log, creates the
 * output folder and refuses bad names and covers before any work. It then calls the stages in a
 * fixed order: normalise, transcribe, remove fillers, add music, master and ACX check, durations,
 * then chapters, RSS file, reference, transcripts and audiogram. The stages share episodeFile (the
 * speech alone), workingFile (the programme with any music), the transcript words and the intro's
 * length, all kept in a scratch folder that is removed when the Run ends. Chapters must come
 * before the RSS file, which carries their metadata.
 */
#include "audio/podcast/AudioVideoPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <unicode/locid.h>

#include "audio/FFmpegLog.h"
#include "audio/LoudnessProcessing.h"
#include "audio/PCMStream.h"
#include "audio/WAVWriter.h"
#include "audio/podcast/ChapterBuilder.h"
#include "audio/podcast/ClipPicker.h"
#include "audio/podcast/CoverArt.h"
#include "audio/podcast/FillerRemover.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/FileSafety.h"
#include "platform/TemporaryFiles.h"
#include "platform/Uuid.h"

namespace fs = std::filesystem;

namespace lw {

namespace {

// The encoder FFmpeg is told to use for the MP3 RSS file.
constexpr const char* kMP3Encoder = "libmp3lame";
// Name, in the scratch folder, of the chapter file handed to the tag injector for the MP3.
constexpr const char* kChapterMetadataName = "chapters.ffmetadata";
constexpr int kMaxAACEncodes = 3;
// Gain lowered beyond the measured overshoot, so the next encode lands under the ceiling.
constexpr double kAACPeakMarginDB = 0.1;
constexpr double kPeakReadingRate = 192000;

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: a first vsnprintf on a copy of the argument list measures the text, because a
// va_list can be read only once; the second writes size + 1 bytes, the last the terminating null
// the string already has room for. A formatting error gives an empty string.
std::string printed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

std::string capitalised(std::string word) {
    // Only the first byte is raised, through unsigned char as toupper needs: "intro" gives
    // "Intro".
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

std::string currentLocaleIdentifier() {
    const char* name = icu::Locale::getDefault().getName();
    // ICU's default locale name, or en_US when it has none.
    return name && *name ? name : "en_US";
}

// A private folder under the temporary folder, removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        // The base is created when absent and made absolute, so the folder's path stays valid
        // whatever the working directory becomes.
        fs::path base = fs::temp_directory_path();
        fs::create_directories(base);
        base = fs::absolute(base);
        path_ = base / ("Castloom-" + Uuid::random().toString());
        // Registered before it exists, so an interruption at any moment removes it.
        registration_ = TemporaryFiles::Registration(path_, TemporaryFiles::Registration::Kind::folder);
        // mkdir, unlike create_directories, fails when the name already exists, so the folder is
        // never one that was already there; 0700 keeps it to this user.
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw fs::filesystem_error("cannot create the scratch folder", path_,
                                       std::error_code(errno, std::generic_category()));
    }
    ~ScratchFolder() {
        std::error_code ec;
        // The error code keeps the destructor from throwing; a folder that cannot be removed is
        // left.
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }
    // A file in the folder, on the process-wide list of temporary files so that an interrupted
    // process removes it too.
    fs::path operator/(const std::string& name) {
        fs::path file = path_ / name;
        // A deque never moves the registrations it holds as it grows.
        registrations_.emplace_back(file);
        return file;
    }

private:
    fs::path path_;
    TemporaryFiles::Registration registration_;  // an interrupted process removes the folder too
    std::deque<TemporaryFiles::Registration> registrations_;
};

// Copies a file's bytes to `to`; a failed write says why, naming `named` (the deliverable).
void copyBytes(const fs::path& from, const fs::path& to, const fs::path& named) {
    // Copies in 1 MiB reads, retrying on EINTR and looping over partial writes, then syncs the
    // copy so its bytes are on disk before a caller renames it into place. A read failure names
    // the source; a failure to open, write, sync or close the copy names `named` rather than the
    // temporary path.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fs::filesystem_error("cannot read", from, std::error_code(errno, std::generic_category()));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved before close(in), which may change errno.
        const int error = errno;
        ::close(in);
        throw DestinationError::cannotWrite(named, std::error_code(error, std::generic_category()));
    }
    std::vector<char> buffer(1 << 20);
    int error = 0;
    bool readFailed = false;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            readFailed = true;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error = errno;
            else done += w;
        }
        if (error) break;
    }
    ::close(in);
    // Synced only when every write succeeded.
    if (!error && ::fsync(out) != 0) error = errno;
    // A failed close is reported only when nothing failed before it.
    if (::close(out) != 0 && !error) error = errno;
    // A read failure is reported first, as a failure of the source rather than the deliverable.
    if (readFailed) throw fs::filesystem_error("cannot read", from, std::error_code(error, std::generic_category()));
    if (error) throw DestinationError::cannotWrite(named, std::error_code(error, std::generic_category()));
}

// The true peak of a file in dBTP, as the sample peak of the file decoded at four times 48 kHz
// (twice its own rate when that is higher).
double oversampledPeakDB(const fs::path& file) {
    const PCMStream::Format format = PCMStream::format(file);
    float peak = 0;
    // Read at max(192000, twice the file's rate): 44.1 or 96 kHz give 192 kHz, 192 kHz gives 384
    // kHz; at most two channels are asked for.
    PCMStream::read(file, std::max(kPeakReadingRate, 2 * format.sampleRate), std::clamp(format.channels, 1, 2),
                    std::nullopt, [&](std::span<const float> samples, std::size_t) {
                        for (const float x : samples) peak = std::max(peak, std::abs(x));
                    });
    // Silence reads as -180 dB rather than minus infinity.
    return 20 * std::log10(std::max(peak, 1e-9f));
}

}  // namespace

// ---- request

AudioVideoPipeline::MultiFormatExportRequest::MultiFormatExportRequest(
    fs::path sourceURL, fs::path destinationDirectory, std::string baseFileName, ID3TagInjector::PodcastMetadata metadata,
    bool generateMaster, bool generateRSSMaster, bool generateWhisperReference, bool generateAudiogram,
    LoudnessNormalizer::LoudnessTarget targetLUFS)
    : sourceURL(std::move(sourceURL)),
      destinationDirectory(std::move(destinationDirectory)),
      baseFileName(std::move(baseFileName)),
      metadata(std::move(metadata)),
      generateMaster(generateMaster),
      generateRSSMaster(generateRSSMaster),
      generateWhisperReference(generateWhisperReference),
      generateAudiogram(generateAudiogram),
      targetLUFS(targetLUFS),
      transcriptLocale(currentLocaleIdentifier()) {}

// ---- pipeline

AudioVideoPipeline::AudioVideoPipeline()
    : runner_(&FFmpegRunner::shared()),
      transcriber_(std::make_shared<Transcriber>()),
      installedRecogniser_(true),
      tagInjector_(FFmpegRunner::shared()) {}

// installedRecogniser_ false: the given transcriber is used whether or not
// Transcriber::isSupported().
AudioVideoPipeline::AudioVideoPipeline(const FFmpegRunner& runner, std::shared_ptr<const Transcriber> transcriber)
    : runner_(&runner), transcriber_(std::move(transcriber)), installedRecogniser_(false), tagInjector_(runner) {}

AudioVideoPipeline& AudioVideoPipeline::shared() {
    // Created on the first call.
    static AudioVideoPipeline pipeline;
    return pipeline;
}

// Without FFmpeg no MP3 is made; writeRSS then writes an M4A.
bool AudioVideoPipeline::producesMP3() const { return runner_->isFFmpegAvailable(); }

bool AudioVideoPipeline::transcriptionAvailable() const {
    if (!transcriber_) return false;
    return !installedRecogniser_ || Transcriber::isSupported();
}

std::string AudioVideoPipeline::masterSuffix(const LoudnessNormalizer::LoudnessTarget& target) {
    if (target.acx) return "_Master_ACX.wav";
    // %.0f rounds the target: -16 gives "_Master_-16LUFS.wav", -23.4 gives "_Master_-23LUFS.wav".
    return printed("_Master_%.0fLUFS.wav", target.integratedLUFS);
}

// The state one export carries from stage to stage.
struct AudioVideoPipeline::Run {
    // Holds references to the request and the handlers, so a Run must not outlive the
    // processMultiFormat call that made it.
    Run(const AudioVideoPipeline& pipeline, const MultiFormatExportRequest& request, const ProgressHandler& onProgress,
        const LogHandler& onLog)
        : pipeline(pipeline), request(request), onProgress(onProgress), onLog(onLog), metadata(request.metadata) {}

    const AudioVideoPipeline& pipeline;
    const MultiFormatExportRequest& request;
    const ProgressHandler& onProgress;
    const LogHandler& onLog;

    fs::path destination;  // absolute
    ID3TagInjector::PodcastMetadata metadata;  // the request's, without a cover the RSS file cannot carry
    std::optional<fs::path> audiogramCover;    // the request's cover when the audiogram can draw it
    std::optional<ScratchFolder> scratch;
    LoudnessNormalizer::Result normalisation;
    // episodeFile is the normalised speech, replaced by the cut file when fillers are removed;
    // workingFile is the programme as delivered, the same file until intro or outro music is
    // added.
    fs::path episodeFile;
    fs::path workingFile;
    std::vector<CaptionWord> words;
    // Seconds of intro before the speech, added to chapter and transcript times.
    double introOffset = 0;
    bool hasOutro = false;
    double finalDuration = 0;
    // finalDuration is of workingFile and bounds the chapters; episodeDuration is of episodeFile
    // and bounds the audiogram and the automatic chapters.
    double episodeDuration = 0;
    std::optional<fs::path> chapterMetadataFile;
    // Each deliverable in the order written, returned by processMultiFormat.
    std::vector<fs::path> outputs;

    void progress(double fraction, const std::string& message) const {
        if (onProgress) onProgress(fraction, message);
    }
    // A line about this episode: several may share one log.
    void log(const std::string& line) const {
        // Prefixed with the source's file name, so lines from several episodes can be told apart.
        if (onLog) onLog(request.sourceURL.filename().string() + ": " + line);
    }
    fs::path deliverable(const std::string& suffix) const { return destination / (request.baseFileName + suffix); }

    void checkNames() const;
    void checkCover();
    void normaliseEpisode();
    void transcribe();
    void removeFillers();
    void addMusic();
    void writeMaster();
    void writeACXCheck();
    void measureDurations();
    std::string pastTheEnd() const;
    static std::string namedChapters(const std::vector<Chapter>& chapters);
    void logLeftOutChapters(const ChapterBuilder::TidyNotes& notes) const;
    void writeChapters();
    void writeRSS();
    void writeM4A(const fs::path& rss);
    void writeReference();
    void writeTranscripts();
    void writeAudiogram();
};

// Refuses, before any work, a base name that cannot name a file, an output folder that cannot be
// written, and deliverables that would replace one of the export's own inputs.
void AudioVideoPipeline::Run::checkNames() const {
    const std::string& base = request.baseFileName;
    // A slash would put the file in another folder and a NUL would cut its name short.
    if (base.find('/') != std::string::npos || base.find('\0') != std::string::npos)
        throw Error("\"" + base + "\" cannot be used as an output file name.");
    // Writing a file in a folder needs both write and search permission.
    if (::access(destination.c_str(), W_OK | X_OK) != 0)
        throw Error("Cannot write to the output folder " + destination.string() + ": " + std::strerror(errno) + ".");

    std::vector<fs::path> inputs{request.sourceURL};
    // Intro, outro and artwork are inputs too.
    for (const auto& input : {request.introURL, request.outroURL, request.metadata.artworkURL})
        if (input) inputs.push_back(*input);
    for (const char* suffix : {"_ACX_Check.txt", "_Chapters.json", "_Chapters.txt", "_RSS_192k.mp3", "_RSS.m4a",
                               "_WhisperRef_16k.wav", "_Transcript.srt", "_Transcript.vtt", "_Transcript.txt",
                               "_Audiogram.mp4"}) {
        // Every deliverable's name is checked, including those this request does not make.
        checkDestination(deliverable(suffix));
        checkNotInput(deliverable(suffix), inputs);
    }
    // The master's name follows the target, so it is checked apart from the fixed suffixes.
    checkDestination(deliverable(masterSuffix(request.targetLUFS)));
    checkNotInput(deliverable(masterSuffix(request.targetLUFS)), inputs);
}

// A cover is left out of each deliverable that cannot carry it, before any work, with a line
// saying why; a cover the RSS file's writer could not take would fail the episode.
void AudioVideoPipeline::Run::checkCover() {
    if (!request.metadata.artworkURL) return;
    // The check is told which deliverables that could carry a cover will be made.
    const CoverArt::Check cover =
        CoverArt::check(*request.metadata.artworkURL,
                        {request.generateRSSMaster, pipeline.producesMP3(), request.generateAudiogram});
    if (!cover.problem.empty()) log(cover.problem);
    if (cover.forAudiogram) audiogramCover = request.metadata.artworkURL;
    // Only the Run's copy loses the cover; the request keeps it.
    if (!cover.forRSS) metadata.artworkURL.reset();
}

void AudioVideoPipeline::Run::normaliseEpisode() {
    const CleanupOptions& cleanup = request.cleanup;
    progress(0.05, cleanup == CleanupOptions::none() ? "Measuring loudness (ITU-R BS.1770)..."
                                                     : "Analysing and cleaning up audio...");
    episodeFile = *scratch / "episode.wav";
    // Normalised, and cleaned as asked, into the scratch folder; every later stage reads this
    // copy, never the source.
    normalisation = LoudnessNormalizer::process(request.sourceURL, episodeFile, request.targetLUFS, cleanup);
    workingFile = episodeFile;
    // Everything below only builds log lines.
    if (!onLog) return;

    const std::string name = request.sourceURL.filename().string();
    const auto& in = normalisation.input;
    const auto& out = normalisation.output;
    // This line begins with the episode's name itself.
    const auto logNamed = [&](const std::string& line) { onLog(line); };
    if (request.targetLUFS.acx) {
        logNamed(printed("%s: RMS %.1f dB -> %.1f dB, sample peak %.1f dB, noise floor %.1f dB", name.c_str(), in.rmsDB,
                         out.rmsDB, out.samplePeakDB, out.noiseFloorDB));
    } else {
        // The limiter is named only when it took off more than 0.1 dB.
        const std::string limiter = normalisation.limiterReductionDB < -0.1
                                        ? printed(", limiter %.1f dB", normalisation.limiterReductionDB)
                                        : std::string();
        logNamed(printed("%s: %.1f LUFS -> %.1f LUFS (gain %+.1f dB, true peak %.1f dBTP%s)", name.c_str(),
                         in.integratedLUFS.value_or(-HUGE_VAL), out.integratedLUFS.value_or(-HUGE_VAL),
                         normalisation.gainDB, out.truePeakDBTP, limiter.c_str()));
    }
    if (const auto missed = missedTargetNote(normalisation, request.targetLUFS)) log(*missed);

    std::vector<std::string> entries;
    if (cleanup.rumbleFilter) entries.push_back("rumble filter");
    if (normalisation.humRemovedHz)
        entries.push_back(std::to_string(static_cast<long long>(*normalisation.humRemovedHz)) + " Hz hum removed");
    if (cleanup.noiseGate) entries.push_back(kNoiseGateLabel);
    if (normalisation.levelerRangeDB)
        entries.push_back(printed("leveler %+.1f to %+.1f dB", normalisation.levelerRangeDB->lowerBound,
                                  normalisation.levelerRangeDB->upperBound));
    // Cuts under 0.1 s are not reported.
    if (normalisation.secondsRemoved >= 0.1) entries.push_back(printed("%.1f s of silence cut", normalisation.secondsRemoved));
    if (entries.empty()) return;
    std::string line = "Clean-up: ";
    for (std::size_t i = 0; i < entries.size(); ++i) line += (i ? ", " : "") + entries[i];
    log(line);
}

void AudioVideoPipeline::Run::transcribe() {
    // Transcribed only when something uses the words: transcripts, filler removal, automatic
    // chapters, audiogram captions or an automatically chosen clip.
    const bool needed = request.generateTranscripts || request.removeFillers ||
                        request.chapters.kind == ChapterSetting::Kind::automatic ||
                        (request.generateAudiogram &&
                         (request.captionAudiogram || request.audiogramClip.kind == ClipChoice::Kind::automatic));
    if (needed) {
        if (pipeline.transcriptionAvailable()) {
            progress(0.25, "Transcribing on this computer...");
            // A failed transcription is logged, not fatal: words is left empty and each stage that
            // needs it skips.
            try {
                words = pipeline.transcriber_->transcribe(episodeFile, request.transcriptLocale);
            } catch (const std::exception& e) {
                words.clear();
                log(std::string("Transcript skipped: ") + e.what());
            }
        } else {
            log("Transcript skipped: on-device transcription needs an on-device speech model.");
        }
    }

    // Setting LOTWRIGHT_DEBUG_WORDS logs every word with its start and end.
    if (onLog && std::getenv("LOTWRIGHT_DEBUG_WORDS")) {
        std::string line = "Words: ";
        for (std::size_t i = 0; i < words.size(); ++i)
            line += (i ? " " : "") + printed("%s[%.2f-%.2f]", words[i].text.c_str(), words[i].start, words[i].end);
        log(line);
    }
}

void AudioVideoPipeline::Run::removeFillers() {
    if (!request.removeFillers || words.empty()) return;
    // The plan draws on the words, the speech frames and the sound of episodeFile.
    const auto frames = LoudnessNormalizer::speechFrames(episodeFile);
    const auto hidden = FillerRemover::hiddenFillerCuts(words, frames);
    const auto sound = FillerRemover::Sound::read(episodeFile);
    const FillerRemover::Plan plan = FillerRemover::plan(words, true, hidden, &sound);
    if (plan.cuts.empty()) {
        log("Filler words: none found");
        return;
    }
    progress(0.32, "Removing filler words...");
    const fs::path clean = *scratch / "episode_clean.wav";
    // Both files move to the cut copy, and words takes the plan's words, whose times match the cut
    // audio.
    LoudnessNormalizer::cut(episodeFile, clean, plan.cuts);
    episodeFile = clean;
    workingFile = clean;
    words = plan.words;

    std::vector<std::pair<std::string, int>> removed(plan.removed.begin(), plan.removed.end());
    // Most frequent filler first; a stable sort keeps fillers with equal counts in the plan's
    // order.
    std::stable_sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string summary;
    for (std::size_t i = 0; i < removed.size(); ++i)
        summary += (i ? ", " : "") + std::to_string(removed[i].second) + " x " + removed[i].first;
    double total = 0;
    // Total seconds cut, summed over the cut ranges.
    for (const auto& cut : plan.cuts) total += cut.upperBound - cut.lowerBound;
    log(printed("Filler words: removed %d (%s), %.1f s shorter", plan.count(), summary.c_str(), total));
}

void AudioVideoPipeline::Run::addMusic() {
    if (!request.introURL && !request.outroURL) return;
    progress(0.3, "Adding intro / outro music...");
    // The episode's rate and channels set those of the joined programme.
    const PCMStream::Format format = PCMStream::format(episodeFile);

    LoudnessNormalizer::LoudnessTarget musicTarget = request.targetLUFS;
    // For an ACX target the music is normalised to -20 LUFS, and acx is cleared so it takes the
    // LUFS path.
    if (request.targetLUFS.acx) musicTarget.integratedLUFS = -20.0;
    musicTarget.acx = false;

    std::vector<fs::path> parts;
    const std::pair<std::string, std::optional<fs::path>> entries[] = {{"intro", request.introURL},
                                                                      {kClosingEntryName, request.outroURL}};
    for (const auto& [name, url] : entries) {
        if (!url) continue;
        std::error_code ec;
        // Missing music is logged and left out; the export goes on without it.
        if (!fs::exists(*url, ec)) {
            log(capitalised(name) + " music not found: " + url->string());
            continue;
        }
        const fs::path processed = *scratch / (name + ".wav");
        // The music's own failure says which music it is: the episode's name comes from the caller.
        const auto music = [&](const Error& e) { return Error(capitalised(name) + " music: " + e.what()); };
        try {
            LoudnessNormalizer::process(*url, processed, musicTarget, CleanupOptions::none());
        } catch (const PCMStream::StreamError& e) {
            // An error about another file passes unchanged; one about this music is rethrown under
            // its name.
            if (e.url() != *url) throw;
            throw music(e);
        } catch (const LoudnessNormalizer::NormalizerError& e) {
            if (e.url() != *url) throw;
            throw music(e);
        }
        // The intro goes first and its length sets introOffset; the outro follows the episode.
        if (name == "intro") {
            parts.push_back(processed);
            introOffset = PCMStream::format(processed).durationSeconds;
        } else {
            parts.push_back(episodeFile);
            parts.push_back(processed);
            hasOutro = true;
        }
    }
    // Adds the episode when no outro placed it: intro alone gives [intro, episode], outro alone
    // [episode, outro], both [intro, episode, outro].
    if (std::find(parts.begin(), parts.end(), episodeFile) == parts.end()) parts.push_back(episodeFile);
    // With no music found, parts holds only the episode and workingFile stays episodeFile.
    if (parts.size() >= 2) {
        workingFile = *scratch / "final.wav";
        LoudnessNormalizer::concatenate(parts, workingFile, format.sampleRate, format.channels);
    }
}

void AudioVideoPipeline::Run::writeMaster() {
    if (!request.generateMaster) return;
    const fs::path master = deliverable(masterSuffix(request.targetLUFS));
    // The copy goes to the temporary file and is renamed into place only once complete and synced.
    AtomicFile out(master);
    copyBytes(workingFile, out.tempPath(), master);
    out.commit();
    outputs.push_back(master);
}

void AudioVideoPipeline::Run::writeACXCheck() {
    // Only runs when normalisation made an ACX report.
    if (!normalisation.acxReport) return;
    // The check is of the programme as delivered (music included), channel by channel, and of
    // the file to upload: the MP3, which is encoded at 44.1 kHz for an ACX target.
    const auto measured = LoudnessNormalizer::measureChannels(workingFile);
    std::vector<LoudnessNormalizer::ACXReport::Channel> channels;
    for (const auto& m : measured) channels.push_back({m.rmsDB, m.truePeakDBTP, m.noiseFloorDB});
    const bool mp3 = request.generateRSSMaster && pipeline.producesMP3();
    // The master's rate is read from the first channel measured, 0 when none were.
    const int masterRate = measured.empty() ? 0 : static_cast<int>(std::lround(measured.front().sampleRate));
    // With an MP3 the report checks 44.1 kHz, the rate writeRSS encodes at for ACX, whatever the
    // master's rate.
    auto report = LoudnessNormalizer::ACXReport::ofChannels(channels, mp3 ? 44100 : masterRate);
    report.noiseGate = request.cleanup.noiseGate;
    if (!request.generateRSSMaster)
        report.noUploadMP3 = "no MP3 is made with the RSS master turned off";
    else if (!mp3)
        report.noUploadMP3 = "no MP3 is made without FFmpeg (sudo apt install ffmpeg); the RSS file is an M4A";
    // The normaliser's report is replaced by this one of the delivered programme.
    normalisation.acxReport = report;

    const fs::path check = deliverable("_ACX_Check.txt");
    writeFileAtomically(check, normalisation.acxReport->text());
    outputs.push_back(check);
    if (normalisation.acxReport->passes())
        log("ACX check: passes");
    else
        log("ACX check: does not pass yet, see " + check.filename().string());
}

void AudioVideoPipeline::Run::measureDurations() {
    // Measured after fillers are cut and music is added, so both lengths are final.
    finalDuration = PCMStream::format(workingFile).durationSeconds;
    episodeDuration = PCMStream::format(episodeFile).durationSeconds;
}

std::string AudioVideoPipeline::Run::pastTheEnd() const {
    return "past the end of the episode (" + ChapterBuilder::clock(finalDuration, false) + ") or in its last second";
}

// "MM:SS Title" of each chapter, joined with "; " (a title of a list cannot hold ";").
std::string AudioVideoPipeline::Run::namedChapters(const std::vector<Chapter>& chapters) {
    std::string text;
    for (const auto& c : chapters) text += (text.empty() ? "" : "; ") + ChapterBuilder::clock(c.start, false) + " " + c.title;
    return text;
}

// The chapters of a manual list that tidying left out: a line for those starting outside the
// episode, one for those kept once because several start at the same time.
void AudioVideoPipeline::Run::logLeftOutChapters(const ChapterBuilder::TidyNotes& notes) const {
    std::vector<Chapter> late, early;
    // A negative start is before the episode; any other start left out is past its end.
    for (const auto& chapter : notes.outside) (chapter.start < 0 ? early : late).push_back(chapter);
    if (!late.empty()) log("Chapters left out, starting " + pastTheEnd() + ": " + namedChapters(late));
    if (!early.empty()) {
        std::string titles;
        // Chapters starting before the episode are listed by title only, without a time.
        for (const auto& c : early) titles += (titles.empty() ? "" : "; ") + c.title;
        log("Chapters left out, starting before the beginning of the episode: " + titles);
    }
    if (!notes.merged.empty()) {
        std::string line = "Chapters with the same start kept once: ";
        for (std::size_t i = 0; i < notes.merged.size(); ++i) {
            const auto& [kept, leftOut] = notes.merged[i];
            line += (i ? "; " : "") + namedChapters({kept}) + " (left out: ";
            for (std::size_t j = 0; j < leftOut.size(); ++j) line += (j ? " · " : "") + leftOut[j].title;
            line += ")";
        }
        log(line);
    }
}

void AudioVideoPipeline::Run::writeChapters() {
    std::vector<Chapter> chapters;
    switch (request.chapters.kind) {
        case ChapterSetting::Kind::off: break;
        case ChapterSetting::Kind::manual: {
            std::vector<std::string> unread;
            // Lines the parser could not read are collected into unread.
            const std::vector<Chapter> listed = ChapterBuilder::parse(request.chapters.text, &unread);
            ChapterBuilder::TidyNotes notes;
            chapters = ChapterBuilder::tidy(listed, finalDuration, &notes);
            // Unread lines are reported only when some chapters were read.
            if (!listed.empty() && !unread.empty()) log(ChapterBuilder::unreadNote(unread));
            if (listed.empty())
                log("Chapters skipped: couldn't read the chapter list (use lines like \"5:30 Interview\")");
            else if (chapters.empty() &&
                     std::all_of(listed.begin(), listed.end(), [](const Chapter& c) { return c.start >= 0; }))
                log("Chapters skipped: every chapter in the list starts " + pastTheEnd() + ": " +
                    namedChapters(notes.outside));
            else
                logLeftOutChapters(notes);
            break;
        }
        case ChapterSetting::Kind::automatic:
            if (words.empty()) {
                log("Chapters skipped: automatic chapters need the transcript");
                break;
            }
            // Automatic chapters are found on the speech alone and then moved by the intro's
            // length.
            chapters = ChapterBuilder::automatic(words, episodeDuration);
            for (auto& chapter : chapters) chapter.start += introOffset;
            if (introOffset > 0) {
                // The first chapter is pinned to the intro's end: with a 12 s intro, chapters at 3
                // and 300 s become 12 and 312 s, after an Intro chapter at 0.
                if (!chapters.empty()) chapters.front().start = introOffset;
                chapters.insert(chapters.begin(), Chapter{0, "Intro"});
            }
            // The outro starts where the speech ends in the programme.
            if (hasOutro) chapters.push_back(Chapter{episodeDuration + introOffset, capitalised(kClosingEntryName)});
            // Tidied against the programme's length, music included.
            chapters = ChapterBuilder::tidy(std::move(chapters), finalDuration);
            break;
    }
    if (chapters.empty()) return;

    const fs::path json = deliverable("_Chapters.json");
    const fs::path text = deliverable("_Chapters.txt");
    writeFileAtomically(json, ChapterBuilder::json(chapters));
    writeFileAtomically(text, ChapterBuilder::text(chapters));
    outputs.push_back(json);
    outputs.push_back(text);
    // The FFmpeg metadata file is kept in the scratch folder for writeRSS, which is why chapters
    // are written first.
    const fs::path metadata = *scratch / kChapterMetadataName;
    writeFileAtomically(metadata, ChapterBuilder::ffmetadata(chapters, finalDuration));
    chapterMetadataFile = metadata;

    std::string line = "Chapters: " + std::to_string(chapters.size()) + " (";
    // The log names at most the first four chapters, with an ellipsis when there are five or more.
    for (std::size_t i = 0; i < chapters.size() && i < 4; ++i) line += (i ? " · " : "") + chapters[i].title;
    if (chapters.size() >= 5) line += " …";
    log(line + ")");
}

void AudioVideoPipeline::Run::writeRSS() {
    if (!request.generateRSSMaster) return;
    if (pipeline.runner_->isFFmpegAvailable()) {
        progress(0.45, "Encoding 192kbps MP3 RSS Master with ID3 tags...");
        const fs::path encoded = *scratch / "rss.mp3";
        std::vector<std::string> arguments{"-y", "-i", workingFile.string(), "-codec:a", kMP3Encoder, "-b:a", "192k"};
        // MP3 carries 192 kb/s only at 32 kHz and above: a slower master is encoded at 44.1 kHz.
        if (request.targetLUFS.acx || PCMStream::format(workingFile).sampleRate < 32000)
            arguments.insert(arguments.end(), {"-ar", "44100"});
        arguments.push_back(encoded.string());
        pipeline.runner_->execute(arguments);
        const fs::path rss = deliverable("_RSS_192k.mp3");
        // The tags and any chapters go in while the scratch encode is copied to the deliverable.
        pipeline.tagInjector_.inject(metadata, encoded, rss, chapterMetadataFile);
        outputs.push_back(rss);
    } else {
        progress(0.45, "Encoding AAC RSS Master with tags...");
        const fs::path rss = deliverable("_RSS.m4a");
        // The M4A fallback carries no chapters.
        writeM4A(rss);
        outputs.push_back(rss);
        log("RSS master written as AAC (.m4a). Install FFmpeg (sudo apt install ffmpeg) to get MP3 instead.");
    }
}

// AAC overshoots the peaks of what it encodes: an encode whose true peak (read at 192 kHz) is
// over the target's ceiling is made again from the programme with the gain lowered by the
// overshoot and a little more, at most kMaxAACEncodes encodes in all. The file is delivered once
// the last encode is done.
void AudioVideoPipeline::Run::writeM4A(const fs::path& rss) {
    const double ceiling = request.targetLUFS.truePeakDB;
    const fs::path encoded = *scratch / "rss.m4a";
    fs::path source = workingFile;
    double gainDB = 0;
    double peak = 0;
    std::optional<PCMStream::Format> format;  // of the programme, read for the first lowering
    // Each lowering starts again from workingFile with the total gain so far. With a -1 dBTP
    // ceiling and a first peak of -0.4, the gain becomes -0.7 dB; the third encode is kept
    // whatever its peak.
    for (int encodes = 1;; ++encodes) {
        pipeline.tagInjector_.inject(metadata, source, encoded, std::nullopt);
        peak = oversampledPeakDB(encoded);
        if (peak <= ceiling || encodes == kMaxAACEncodes) break;
        gainDB -= peak - ceiling + kAACPeakMarginDB;
        // Every lowering rewrites the same scratch file, and that file is the input of each later
        // encode.
        if (source == workingFile) source = *scratch / "rss_source.wav";
        if (!format) format = PCMStream::format(workingFile);
        const auto gain = static_cast<float>(std::pow(10.0, gainDB / 20.0));
        // Written at 24 bits, so the lowered copy adds little quantisation before the encode.
        WAVWriter writer(source, format->sampleRate, format->channels, 24);
        std::vector<float> lowered;
        PCMStream::read(workingFile, format->sampleRate, format->channels, std::nullopt,
                        [&](std::span<const float> samples, std::size_t frames) {
                            // The callback's samples are const, so they are scaled in a copy.
                            lowered.assign(samples.begin(), samples.end());
                            for (float& x : lowered) x *= gain;
                            writer.write(lowered, frames);
                        });
        writer.close();
    }
    if (peak > ceiling)
        log(printed("RSS file: the AAC true peak %.1f dBTP is over the %.1f dBTP ceiling after %d encodes", peak,
                    ceiling, kMaxAACEncodes));
    else if (gainDB < 0)
        log(printed("RSS file: AAC encoded %.1f dB lower to keep the %.1f dBTP true-peak ceiling", -gainDB, ceiling));
    // Only the last encode is delivered, copied and renamed into place in one step.
    AtomicFile out(rss);
    copyBytes(encoded, out.tempPath(), rss);
    out.commit();
}

void AudioVideoPipeline::Run::writeReference() {
    if (!request.generateWhisperReference) return;
    progress(0.6, "Generating 16kHz mono Whisper transcript reference...");
    const fs::path reference = deliverable("_WhisperRef_16k.wav");
    WAVWriter writer(reference, 16000, 1, 16);
    // The reference is read from workingFile at 16 kHz in one channel, so the music is included.
    PCMStream::read(workingFile, 16000.0, 1, std::nullopt,
                    [&](std::span<const float> samples, std::size_t frames) { writer.write(samples, frames); });
    writer.close();
    outputs.push_back(reference);
}

void AudioVideoPipeline::Run::writeTranscripts() {
    if (!request.generateTranscripts || words.empty()) return;
    const auto cues = Transcriber::cues(words, 42, 4.0);
    // Caption and text times are shifted by the intro's length to match the programme.
    const std::pair<std::string, std::string> files[] = {
        {"_Transcript.srt", Transcriber::srt(cues, introOffset)},
        {"_Transcript.vtt", Transcriber::vtt(cues, introOffset)},
        {"_Transcript.txt", Transcriber::plainText(words, introOffset)},
    };
    for (const auto& [suffix, text] : files) {
        const fs::path file = deliverable(suffix);
        writeFileAtomically(file, text);
        outputs.push_back(file);
    }
    log("Transcript: " + std::to_string(words.size()) + " words, " + std::to_string(cues.size()) + " captions");
}

void AudioVideoPipeline::Run::writeAudiogram() {
    if (!request.generateAudiogram) return;
    progress(0.85, "Rendering social audiogram video snippet...");
    // The clip is never longer than the speech.
    const double length = std::min(episodeDuration, request.audiogramSeconds);

    double wanted = 0;
    switch (request.audiogramClip.kind) {
        case ClipChoice::Kind::at: wanted = request.audiogramClip.seconds; break;
        case ClipChoice::Kind::start: wanted = 0; break;
        case ClipChoice::Kind::automatic:
            // The clip is chosen by the words when there are any, else by levels measured every
            // 0.5 s.
            if (!words.empty()) {
                wanted = ClipPicker::liveliestStart(words, episodeDuration, length);
            } else {
                const auto levels = LoudnessNormalizer::levels(episodeFile, 0.5);
                wanted = ClipPicker::loudestStart(levels, 0.5, length);
            }
            break;
    }
    // Moved back so the clip ends by the episode's end: a 100 s episode, a 30 s clip and a wanted
    // start of 85 s give 70 s.
    double start = std::min(wanted, episodeDuration - length);
    if (!(start >= 0)) start = 0;  // negative or not a number

    std::vector<CaptionWord> captions = request.captionAudiogram ? words : std::vector<CaptionWord>{};
    fs::path audio = episodeFile;
    // A start within 0.05 s uses the whole episode file, and the captions keep their times.
    if (start > 0.05) {
        audio = *scratch / "clip.wav";
        LoudnessNormalizer::excerpt(episodeFile, audio, start, length);
        std::vector<CaptionWord> moved;
        for (const auto& word : captions) {
            // Words overlapping the clip are kept, moved to clip time; a word begun before the
            // clip starts at 0.
            if (word.end > start && word.start < start + length)
                moved.push_back({word.text, std::max(0.0, word.start - start), word.end - start});
        }
        captions = std::move(moved);
        log("Audiogram clip: " + ChapterBuilder::clock(start, false) + " to " +
            ChapterBuilder::clock(start + length, false));
    }

    // The clip is cut from episodeFile, so it holds speech only, never the music.
    AudiogramGenerator::AudiogramConfig config{
        .aspectRatio = request.audiogramAspect,
        .maxDurationSeconds = length,
        .waveformColor = "#3B82F6",
        .backgroundImageURL = audiogramCover,
        .framesPerSecond = 30,
        .captions = std::move(captions),
        .title = request.metadata.podcastName.empty() ? std::nullopt
                                                      : std::optional<std::string>(request.metadata.podcastName),
    };
    const fs::path video = deliverable("_Audiogram.mp4");
    pipeline.audiogramGenerator_.generate(audio, video, config);
    outputs.push_back(video);
}

std::vector<fs::path> AudioVideoPipeline::processMultiFormat(const MultiFormatExportRequest& request,
                                                             const ProgressHandler& onProgress,
                                                             const LogHandler& onLog) const {
    Run run(*this, request, onProgress, onLog);
    // FFmpeg's own messages are detail lines of this episode's log.
    av::LogSink ffmpegLog([&run](const std::string& line) { run.log("FFmpeg: " + line); });
    // FFmpeg messages are routed only when there is a log to receive them.
    const av::ScopedLogSink routed(onLog ? &ffmpegLog : nullptr);
    av::routeLibraryLog();
    // So are the transcriber's notes on the words it gives.
    LibraryLogSink transcriberLog([&run](const std::string& line) { run.log(line); });
    const ScopedTranscriberLog routedNotes(onLog ? &transcriberLog : nullptr);
    std::error_code created;
    // An existing folder is no error.
    fs::create_directories(request.destinationDirectory, created);
    if (created)
        throw Error("Could not create the output folder " + request.destinationDirectory.string() + ": " +
                    created.message() + ".");
    run.destination = fs::absolute(request.destinationDirectory);
    run.checkNames();
    // The scratch folder is created only after every check passes, so a refused export leaves
    // nothing behind.
    run.scratch.emplace();
    run.checkCover();

    run.normaliseEpisode();
    run.transcribe();
    run.removeFillers();
    run.addMusic();
    run.writeMaster();
    run.writeACXCheck();
    run.measureDurations();

    run.writeChapters();
    run.writeRSS();
    run.writeReference();
    run.writeTranscripts();
    run.writeAudiogram();
    run.progress(1.0, "Export complete.");
    // Returns the deliverables; the scratch folder and its intermediate files go with the Run.
    return std::move(run.outputs);
}

}  // namespace lw
