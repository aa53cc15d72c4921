/*
 * Predicts, without writing anything, which files each batch item would produce and which warnings
 * it raises. plan picks the preset kind by dynamic_cast and builds a per-item resolver that
 * expands the naming pattern with the item's 1-based index and the batch total. It then runs the
 * photo, texture or podcast planner, which fills the report's names and warnings. Items of any
 * other preset get empty reports. flagConflicts then compares all reports for names shared between
 * items, outputs landing on their own source, and existing files. hasCollisions recognises
 * conflicts only by the wording flagConflicts uses.
 */
#include "presets/OutputPlanner.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "audio/podcast/AudioVideoPipeline.h"
#include "audio/podcast/ChapterBuilder.h"
#include "audio/podcast/CoverArt.h"
#include "audio/podcast/Transcriber.h"
#include "core/TokenRenamer.h"
#include "image/BracketMerger.h"
#include "image/ChannelPacker.h"
#include "image/ExposureFusion.h"
#include "image/NormalMapGenerator.h"
#include "image/TilingChecker.h"
#include "platform/Paths.h"
#include "presets/CastloomPreset.h"
#include "presets/GablewisePreset.h"
#include "presets/MapforgePreset.h"

namespace lw::OutputPlanner {

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;
using Warnings = std::vector<std::string>;
// Expands the job's naming pattern for the item in hand with the given context variables.
using Resolver = std::function<std::string(const StringMap& variables)>;

// For example, {"AO", "Metallic"} with "/" gives "AO/Metallic"; an empty list gives "".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Paths are compared after standardizing, so two spellings of one file match.
bool sameFile(const fs::path& a, const fs::path& b) { return standardized(a) == standardized(b); }

// ---- photos

// `scope` names the plan, so that its photos share one look at each folder; `items` are its items.
void planPhoto(const GablewisePreset& preset, const BatchItem& item, const std::string& scope,
               const ItemSources& items, const Resolver& resolve, Names& names, Warnings& warnings) {
    // A RAW sibling of the same shot wins over this file whatever the bracket setting, so the RAW
    // check comes first.
    const BracketMerger::Place place = BracketMerger::place(item.sourceURL, preset.supportedExtensions(), scope, &items);
    if (const auto& raw = place.rawOfShot) {
        warnings.push_back("Skipped: same shot as the RAW " + raw->filename().string() + ", which is used instead");
        return;
    }
    if (preset.mergeBrackets) {
        const auto& members = place.bracket;
        // The leader is the first bracket member that is itself an item of this plan. If no member
        // is an item, find_if yields end and this item still plans the merge.
        if (members.size() >= 2) {
            // The bracket's first member of the plan fuses it.
            const auto leader = std::find_if(members.begin(), members.end(),
                                             [&](const fs::path& m) { return items.holds(m); });
            if (leader != members.end() && !sameFile(*leader, item.sourceURL)) {
                warnings.push_back("Skipped: merged into " + leader->filename().string() + "'s bracket");
                return;
            }
            warnings.push_back("Merges " + std::to_string(members.size()) + " exposures into one photo");
        } else if (const auto& original = place.copyOf) {
            warnings.push_back("Skipped: repeats " + original->filename().string() + " byte for byte");
            return;
        } else if (const auto& outsider = place.outsider) {
            warnings.push_back("Left out of " + outsider->leader.filename().string() + "'s bracket: " +
                               MergeError::sizeMismatch(item.sourceURL, outsider->width, outsider->height,
                                                        outsider->leaderWidth, outsider->leaderHeight)
                                   .what());
        }
    }
    const auto nameFor = [&](const std::string& size) {
        // Both sets share the pattern and differ only in the size variable, which is "Print" or
        // "Web".
        return resolve({{"address", preset.propertyAddress}, {"size", size}}) + ".jpg";
    };
    if (preset.exportPrintPackage) names.push_back("Print_Package/" + nameFor("Print"));
    if (preset.exportWebPackage) names.push_back(folderName(preset.portal()) + "/" + nameFor("Web"));
    if (!preset.exportPrintPackage && !preset.exportWebPackage) warnings.push_back("Both output sets are turned off");
}

// ---- textures

void planTexture(const MapforgePreset& preset, const BatchItem& item, bool usesDefaultPattern,
                 const Resolver& resolve, Names& names, Warnings& warnings) {
    using Mode = MapforgePreset::OperationalMode;
    const fs::path& source = item.sourceURL;

    // stem + "_Normal" + GL/DX with the default pattern; the resolved pattern otherwise.
    const auto normalName = [&](const std::string& stem) {
        const std::string tag = fileTag(preset.normalTarget);
        if (usesDefaultPattern) return stem + "_Normal" + tag + ".png";
        return resolve({{"name", stem + "_Normal" + tag}, {"profile", tag}, {"pot", "?"}}) + ".png";
    };
    const auto mipChain = [&](const std::string& base) {
        // Adds one descriptive entry for the whole chain rather than one name per mip level.
        if (preset.generateMipmaps) names.push_back(base + "_mip1\u2026 (mipmap chain)");
    };

    switch (preset.operationalMode) {
        case Mode::channelPackingORM: {
            ChannelPacker packer;
            const auto sources = packer.discoverChannels(source);
            const auto own = packer.identify(source);
            // A file must both belong to a discovered channel set and be recognised as a channel
            // map itself.
            if (!sources || !own) {
                warnings.push_back("Skipped: not an AO / Roughness / Smoothness / Metallic / Height map");
                return;
            }
            const auto primary = sources->primaryURL();
            // Only the set's primary file plans the packed map; every other member is skipped and
            // points at it. If there is no primary, it points at "its set".
            if (!primary || !sameFile(*primary, source)) {
                warnings.push_back("Skipped: packed together with " +
                                   (primary ? primary->filename().string() : std::string("its set")));
                return;
            }
            TextureSize target{0, 0};
            // An unreadable size leaves the target at 0x0, so {pot} resolves to "0x0".
            if (const auto size = pixelSize(*primary)) target = preset.targetSize(size->width, size->height);
            const std::string base = resolve({{"name", own->first},
                                              {"pot", sizeText(target.width, target.height)},
                                              {"profile", fileTag(preset.engineProfile)}});
            names.push_back(base + ".png");
            mipChain(base);
            const auto missing = sources->missingInputs(preset.engineProfile);
            if (!missing.empty())
                warnings.push_back("No " + joined(missing, "/") + " map found; " + displayName(preset.engineProfile) +
                                   " defaults will be used");
            // The generated normal is added only when a height map is in the set and no normal map
            // already exists beside it. Its name always takes the default form, whatever the
            // pattern.
            if (preset.generateMissingNormal && sources->has(ChannelPacker::Channel::height) &&
                !NormalMapGenerator::hasNormalMap(own->first, source.parent_path()))
                names.push_back(own->first + "_Normal" + fileTag(preset.normalTarget) + ".png");
            return;
        }
        case Mode::normalMapConvert: {
            const auto id = ChannelPacker().identifyNormal(source);
            if (!id) {
                warnings.push_back("Skipped: not named like a normal map (_Normal, _NormalDX, _NormalGL, _Nrm)");
                return;
            }
            // A normal map whose convention cannot be told from its name is still planned for
            // conversion.
            if (id->second && *id->second == preset.normalTarget) {
                warnings.push_back("Skipped: already " + fileTag(*id->second));
                return;
            }
            names.push_back(normalName(id->first));
            return;
        }
        case Mode::normalFromHeight: {
            // Any image is planned, since a file not named like a height map is still treated as
            // one.
            const auto [stem, namedLikeHeight] = NormalMapGenerator::stem(source);
            names.push_back(normalName(stem));
            if (!namedLikeHeight)
                warnings.push_back("Not named like a height map (_Height, _Disp, _Bump); it will be treated as one");
            return;
        }
        case Mode::powerOfTwoEnforce: {
            // The size stays "?" when the file's pixel size cannot be read, and then no stretch
            // warning is possible.
            std::string pot = "?";
            if (const auto size = pixelSize(source)) {
                const TextureSize target = preset.targetSize(size->width, size->height);
                pot = sizeText(target.width, target.height);
                if (preset.forceSquare && size->width != size->height)
                    warnings.push_back("Will be stretched from " + sizeText(size->width, size->height) +
                                       " to square");
            }
            const std::string base = resolve({{"pot", pot}, {"profile", "POT"}});
            names.push_back(base + ".png");
            mipChain(base);  // the road writes the chain in this mode too
            return;
        }
        case Mode::spriteSheetAtlas: {
            const auto sequence = MapforgePreset::frameSequence(source, preset.supportedExtensions());
            // Mirrors the road's rule that only the sequence's first frame builds the sheet.
            if (!sequence.frames.empty() && !sameFile(sequence.frames.front(), source)) {
                warnings.push_back("Skipped: frame of the " + sequence.name + " sprite sheet");
                return;
            }
            std::vector<std::string> suffixes{""};
            if (preset.spriteHalfScale) suffixes.push_back("@1x");
            for (const auto& suffix : suffixes) {
                // The page count is unknown until packing, so one page is assumed; a larger
                // sequence may really write "-0", "-1" and so on.
                const auto files = MapforgePreset::spriteFileNames(sequence.name, suffix, 1, preset.spriteFormat);
                names.insert(names.end(), files.images.begin(), files.images.end());
                names.insert(names.end(), files.data.begin(), files.data.end());
            }
            if (preset.spriteRotate && !supportsRotation(preset.spriteFormat))
                warnings.push_back(displayName(preset.spriteFormat) +
                                   " can't use rotated frames; rotation is off for this format");
            if (sequence.frames.size() == 1) warnings.push_back("Only one frame found for this sheet");
            // A frame over the sheet limit fails the run with this text, at full size or at half.
            std::vector<double> scales{1.0};
            if (preset.spriteHalfScale) scales.push_back(0.5);
            const SpriteSheetCompiler compiler;
            for (const double scale : scales) {
                // Stops at the first oversized frame, so at most one such warning is added even
                // with both scales on.
                if (const auto error = compiler.oversizedFrame(sequence.frames, preset.spriteSheetOptions(scale))) {
                    warnings.push_back(error->what());
                    break;
                }
            }
            return;
        }
        case Mode::tilingCheck: {
            TilingChecker::Result result;
            try {
                result = TilingChecker::check(source);
            } catch (const std::exception&) {
                warnings.push_back("Could not read the image");
                return;
            }
            // An output is planned only when a seam ratio exceeds the threshold. In that case the
            // 2x2 preview name is built from the original file name, not from the pattern.
            if (result.horizontalSeamRatio > TilingChecker::seamlessThreshold ||
                result.verticalSeamRatio > TilingChecker::seamlessThreshold) {
                names.push_back(item.originalFileName + "_Tiled2x2.png");
                warnings.push_back(result.summary());
            }
            return;
        }
    }
}

// ---- podcasts

constexpr double kLeastPeakRoomDB = 10.0;

void planPodcast(const CastloomPreset& preset, const BatchItem& item, std::int64_t index,
                 const Environment& environment, const Resolver& resolve, Names& names, Warnings& warnings) {
    using ChapterMode = CastloomPreset::ChapterMode;
    // Every podcast name starts from this base, resolved with the preset's own variables for this
    // item.
    const std::string base = resolve(preset.namingVariables(item, static_cast<int>(index)));
    const bool acx = preset.loudnessStandard() == CastloomPreset::LoudnessStandard::acx;
    const bool speech = environment.speechAvailable;

    if (preset.generateMaster) names.push_back(base + AudioVideoPipeline::masterSuffix(preset.loudnessTarget()));
    if (acx) names.push_back(base + "_ACX_Check.txt");
    if (preset.generateRSSMaster) names.push_back(base + (environment.producesMP3 ? "_RSS_192k.mp3" : "_RSS.m4a"));
    if (preset.generateWhisperReference) names.push_back(base + "_WhisperRef_16k.wav");
    if (preset.generateTranscripts) {
        if (speech) {
            for (const char* suffix : {"_Transcript.srt", "_Transcript.vtt", "_Transcript.txt"})
                names.push_back(base + suffix);
        } else {
            warnings.push_back("Transcripts need an on-device speech model; they will be skipped");
        }
    }
    const bool manualChapters = preset.chapterMode == ChapterMode::manual;
    std::vector<std::string> unread;
    const bool readableList = manualChapters && !ChapterBuilder::parse(preset.chapterList, &unread).empty();
    // Chapters come from speech when automatic, or from a manual list with at least one readable
    // line. A manual list with nothing readable gets a format hint instead of names.
    if ((preset.chapterMode == ChapterMode::automatic && speech) || readableList) {
        names.push_back(base + "_Chapters.json");
        names.push_back(base + "_Chapters.txt");
        if (readableList && !unread.empty()) warnings.push_back(ChapterBuilder::unreadNote(unread));
    } else if (manualChapters) {
        warnings.push_back("Chapter list is empty or unreadable (use lines like \"5:30 Interview\")");
    }
    if (preset.removeFillerWords && !speech)
        warnings.push_back("Filler-word removal needs an on-device speech model; it will be skipped");
    if (preset.generateAudiogram) names.push_back(base + "_Audiogram.mp4");

    // Only a set but absent file counts. A status error also counts as missing, because exists
    // then reports false.
    const auto missing = [](const std::optional<fs::path>& url) {
        std::error_code ec;
        return url && !fs::exists(*url, ec);
    };
    if (missing(preset.introURL)) warnings.push_back("Intro music not found: " + preset.introURL->filename().string());
    if (missing(preset.outroURL)) warnings.push_back("Outro music not found: " + preset.outroURL->filename().string());
    // Speech peaks well over 10 dB above its loudness: a target nearer the ceiling than that is
    // held back by the limiter on nearly every recording.
    const LoudnessNormalizer::LoudnessTarget target = preset.loudnessTarget();
    // For example, -16 LUFS with a -1 dBTP ceiling leaves 15 dB of room, so there is no warning.
    // -9 LUFS with -1 dBTP leaves 8 dB, so it warns. ACX targets are exempt.
    if (!target.acx && target.truePeakDB - target.integratedLUFS < kLeastPeakRoomDB) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "The %.1f LUFS target is only %.1f dB under the %.1f dBTP peak ceiling: most recordings will "
                      "be limited and end quieter than the target",
                      target.integratedLUFS, target.truePeakDB - target.integratedLUFS, target.truePeakDB);
        warnings.push_back(text);
    }
    if (preset.artworkURL) {
        // The cover check is told which outputs will embed artwork: the RSS master, whether it is
        // MP3, and the audiogram.
        const auto cover = CoverArt::check(
            *preset.artworkURL, {preset.generateRSSMaster, environment.producesMP3, preset.generateAudiogram});
        if (!cover.problem.empty()) warnings.push_back(cover.problem);
    }
}

// ---- conflicts between items, and files already there

// What to add to `pattern` so that each item's names are its own: {index} where it names the
// files already (photo.jpg and photo.png share a name), else {index} or {name}.
std::string patternAdvice(const std::string& pattern) {
    // For example, "{name}_{pot}" gets "add {index} to the pattern", while an empty pattern or
    // "{index}_x" gets the general advice.
    if (pattern.find("{name}") != std::string::npos && pattern.find("{index") == std::string::npos)
        return "add {index} to the pattern";
    return "add {index} or {name} to the pattern";
}

// Each projected name gets at most one warning. The order of priority is: shared with another
// item, then replacing its own source, then an existing file when checkExisting is set.
void flagConflicts(std::vector<SimulatedItemReport>& reports, bool checkExisting, const std::string& pattern) {
    // Standardize each output folder once; names add at most a sub-folder below it.
    std::unordered_map<std::string, fs::path> folders;
    const auto pathOf = [&](const SimulatedItemReport& report, const std::string& name) {
        // Folders are cached by their unstandardized text, so each distinct output folder is
        // standardized only once.
        auto [it, inserted] = folders.try_emplace(report.projectedDirectory.string());
        if (inserted) it->second = standardized(report.projectedDirectory);
        return (it->second / name).lexically_normal().string();
    };

    std::vector<std::vector<std::string>> paths(reports.size());
    std::unordered_map<std::string, std::vector<std::size_t>> writers;
    for (std::size_t r = 0; r < reports.size(); ++r)
        for (const auto& name : reports[r].projectedFileNames) {
            paths[r].push_back(pathOf(reports[r], name));
            // An item listing the same name twice appears twice under one path, but only a
            // different index counts as another writer.
            writers[paths[r].back()].push_back(r);
        }

    for (std::size_t r = 0; r < reports.size(); ++r) {
        auto& report = reports[r];
        for (std::size_t n = 0; n < report.projectedFileNames.size(); ++n) {
            const auto& list = writers[paths[r][n]];
            std::optional<std::size_t> other;
            for (std::size_t position : list)
                if (position != r) {
                    other = position;
                    break;
                }
            const std::string& name = report.projectedFileNames[n];
            const fs::path output(paths[r][n]);
            if (other) {
                report.warnings.push_back(name + " is also written by " +
                                          reports[*other].sourceURL.filename().string() + "; " +
                                          patternAdvice(pattern));
            } else if (output.filename() == report.sourceURL.filename() &&
                       output == standardized(report.sourceURL)) {
                // Not a file to replace: the item's own input, which is never written over.
                report.warnings.push_back(name + " would replace its own source file; choose another output folder "
                                                 "or naming pattern.");
            } else if (checkExisting) {
                std::error_code ec;
                // A status error makes exists report false, so no warning is added then.
                if (fs::exists(paths[r][n], ec)) report.warnings.push_back(name + " already exists and will be replaced");
            }
        }
    }
}

}  // namespace

// Reads only what ChannelPacker reports, without decoding the image here.
std::optional<TextureSize> pixelSize(const fs::path& file) { return ChannelPacker::pixelSize(file); }

Environment Environment::current() {
    // Probes whether MP3 can be produced and whether on-device transcription is supported.
    return {AudioVideoPipeline::shared().producesMP3(), Transcriber::isSupported()};
}

std::vector<SimulatedItemReport> plan(const BatchPreset& preset, const std::vector<BatchItem>& items,
                                      const BatchConfiguration& configuration, bool checkExistingFiles) {
    // Only podcast plans depend on the machine's programs.
    const Environment environment = dynamic_cast<const CastloomPreset*>(&preset) ? Environment::current() : Environment{};
    return plan(preset, items, configuration, checkExistingFiles, environment);
}

std::vector<SimulatedItemReport> plan(const BatchPreset& preset, const std::vector<BatchItem>& items,
                                      const BatchConfiguration& configuration, bool checkExistingFiles,
                                      const Environment& environment) {
    std::vector<SimulatedItemReport> reports;
    reports.reserve(items.size());
    const auto total = static_cast<std::int64_t>(items.size());
    const auto* photo = dynamic_cast<const GablewisePreset*>(&preset);
    const auto* texture = dynamic_cast<const MapforgePreset*>(&preset);
    const auto* podcast = dynamic_cast<const CastloomPreset*>(&preset);
    const bool usesDefaultPattern = configuration.namingPattern == preset.defaultNamingPattern();
    // One random scope per plan call lets all photos of this plan share a single look at each
    // folder, apart from other plans.
    const std::string scope = Uuid::random().toString();
    const ItemSources itemSources(items);

    for (std::size_t i = 0; i < items.size(); ++i) {
        const BatchItem& item = items[i];
        // Every report projects into the configured output folder; sub-folders come only from the
        // names.
        SimulatedItemReport report{Uuid::random(), item.sourceURL, {}, configuration.outputDirectory, {}};
        const auto index = static_cast<std::int64_t>(i) + 1;
        // Captures this item and index by reference, so it must only be used inside this loop
        // pass, as the planners do.
        const Resolver resolve = [&](const StringMap& variables) {
            return TokenRenamer::resolveStem(configuration.namingPattern, item, index, total, variables);
        };
        if (photo)
            planPhoto(*photo, item, scope, itemSources, resolve, report.projectedFileNames, report.warnings);
        else if (texture)
            planTexture(*texture, item, usesDefaultPattern, resolve, report.projectedFileNames, report.warnings);
        else if (podcast)
            planPodcast(*podcast, item, index, environment, resolve, report.projectedFileNames, report.warnings);
        reports.push_back(std::move(report));
    }
    // A texture job on the preset's own pattern names some maps by their stems alone.
    flagConflicts(reports, checkExistingFiles, texture && usesDefaultPattern ? std::string() : configuration.namingPattern);
    return reports;
}

bool hasCollisions(const std::vector<SimulatedItemReport>& reports) {
    for (const auto& report : reports)
        for (const auto& warning : report.warnings)
            if (warning.find("is also written by") != std::string::npos) return true;
    return false;
}

}  // namespace lw::OutputPlanner
