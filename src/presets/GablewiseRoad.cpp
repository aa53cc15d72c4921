// The photo road of one item: bracket, fusion, straightening, watermark, print set, web set,
// metadata. Every deliverable is encoded and stripped in memory, written to a temporary name
// and renamed into place only when the whole item has succeeded.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <mutex>
#include <map>
#include <set>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <numbers>
#include <utility>

#include "core/TokenRenamer.h"
#include "image/ArchitecturalStraightener.h"
#include "image/BracketMerger.h"
#include "image/CoreImagePipeline.h"
#include "image/ExposureFusion.h"
#include "image/MergeGate.h"
#include "image/RawLog.h"
#include "image/VipsLog.h"
#include "image/MetadataStripper.h"
#include "image/Watermark.h"
#include "image/WebEncoder.h"
#include "core/StagedOutputs.h"
#include "platform/FileSafety.h"
#include "presets/GablewisePreset.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

constexpr double printQuality = 0.92;
const char* const printFolder = "Print_Package";
// The smallest photo Airbnb takes, as its portal's note tells the user.
constexpr int airbnbMinimumWidth = 1024, airbnbMinimumHeight = 683;

struct Deliverable {
    fs::path destination;
    std::vector<std::uint8_t> bytes;
    int width = 0, height = 0;
    double quality = 0;
};

bool samePath(const fs::path& a, const fs::path& b) {
    return a.lexically_normal() == b.lexically_normal() || fs::weakly_canonical(a) == fs::weakly_canonical(b);
}

std::string kilobytes(std::size_t bytes) { return fmt::format("{} KB", (bytes + 512) / 1024); }

// The centred crop of `image` to `ratio` (width / height).
Image croppedToAspect(const Image& image, double ratio) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) return image;
    int cw = w, ch = h;
    if (static_cast<double>(w) / h > ratio)
        cw = std::max(1, static_cast<int>(std::lround(h * ratio)));
    else
        ch = std::max(1, static_cast<int>(std::lround(w / ratio)));
    const ImageRect e = image.extent();
    return image.cropped({e.x + (w - cw) / 2, e.y + (h - ch) / 2, cw, ch});
}

// Whether the pixels are an image in memory rather than a pipeline to compute.
bool inMemory(const Image& image) {
    const VipsImage* pixels = image.pixels().get_image();
    return pixels && pixels->data != nullptr;
}

// `pixels` behind a cache of full-width strips shared by every thread and pipeline that reads
// it: 64 strips of 16 rows.
vips::VImage sharedRows(const vips::VImage& pixels) {
    return pixels.tilecache(vips::VImage::option()
                                ->set("tile_width", pixels.width())
                                ->set("tile_height", 16)
                                ->set("max_tiles", 64)
                                ->set("threaded", true)
                                ->set("access", VIPS_ACCESS_RANDOM));
}

// The first line of a library's message, for the log.
std::string firstLine(const std::string& text) {
    const auto end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// Why a photo did not decode, where the file itself shows it: gone, empty, a JPEG or PNG
// without its end, or what libraw found in a camera RAW. Empty when the file does not tell.
std::string decodeFailureCause(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (!fs::exists(status)) return "the file does not exist";
    if (!fs::is_regular_file(status)) return {};
    const auto size = fs::file_size(file, ec);
    if (ec) return {};
    if (size == 0) return "the file is empty";
    if (isCameraRaw(file)) return rawDecodeFailure(file);
    static constexpr unsigned char jpegStart[] = {0xFF, 0xD8}, jpegEnd[] = {0xFF, 0xD9};
    static constexpr unsigned char pngStart[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static constexpr unsigned char pngEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    unsigned char head[8] = {}, tail[12] = {};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), std::min<std::streamsize>(8, static_cast<std::streamsize>(size))))
        return {};
    const auto tailLength = std::min<std::uintmax_t>(12, size);
    in.seekg(static_cast<std::streamoff>(size - tailLength));
    if (!in.read(reinterpret_cast<char*>(tail + 12 - tailLength), static_cast<std::streamsize>(tailLength))) return {};
    const bool jpeg = size >= 2 && std::equal(std::begin(jpegStart), std::end(jpegStart), head);
    const bool png = size >= 8 && std::equal(std::begin(pngStart), std::end(pngStart), head);
    if ((jpeg && !std::equal(std::begin(jpegEnd), std::end(jpegEnd), tail + 10)) ||
        (png && !std::equal(std::begin(pngEnd), std::end(pngEnd), tail)))
        return "the file is cut short";
    return {};
}

// A library's exception (libvips, std::filesystem, out of memory) caught while `step` ran on the
// photo `source`, as the road's own one-line error; the library's detail goes to the log.
[[noreturn]] void rethrowAsRoadError(const std::string& step, const fs::path& source,
                                     const std::function<void(const std::string&)>& log) {
    std::string reason;
    try {
        throw;
    } catch (const GablewisePreset::PresetError& e) {
        if (e.kind != GablewisePreset::PresetError::Kind::cannotDecodeImage) throw;
        throw GablewisePreset::PresetError::cannotDecodeImage(e.url, decodeFailureCause(e.url));
    } catch (const Error&) {
        throw;
    } catch (const BatchSkip&) {
        throw;
    } catch (const vips::VError& e) {
        log(source.filename().string() + ": " + step + ": libvips: " + firstLine(e.what()));
        if (step == "loading")
            throw GablewisePreset::PresetError::cannotDecodeImage(source, decodeFailureCause(source));
        reason = "the image library failed";
    } catch (const std::bad_alloc&) {
        reason = "there is not enough memory";
    } catch (const fs::filesystem_error& e) {
        log(source.filename().string() + ": " + step + ": " + e.what());
        reason = e.path1().empty() ? e.code().message()
                                   : e.path1().filename().string() + ": " + writeFailureReason(e.path1(), e.code());
    } catch (const std::exception& e) {
        log(source.filename().string() + ": " + step + ": " + firstLine(e.what()));
        reason = "an unexpected error occurred";
    }
    throw Error("Could not process " + source.filename().string() + " (" + step + "): " + reason + ".");
}

// Whether a bracket member decodes, and its size once decoded.
struct MemberCheck {
    bool decodes = false;
    int width = 0, height = 0;
    // libvips' words while the file decoded: its own item logs them, whichever item decoded it.
    std::vector<std::string> words;
};

// What the items of a bracket learnt about its members, kept for the process so that they do not
// decode each other's files again: keyed by the file, its modification time and its size.
class MemberChecks {
public:
    static MemberChecks& shared() {
        static MemberChecks checks;
        return checks;
    }
    std::optional<MemberCheck> find(const fs::path& file) {
        const auto [key, stamp] = keyOf(file);
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.first != stamp) return std::nullopt;
        return it->second.second;
    }
    void store(const fs::path& file, const MemberCheck& check) {
        const auto [key, stamp] = keyOf(file);
        std::lock_guard lock(mutex_);
        if (entries_.size() >= 4096) entries_.clear();
        entries_[key] = {stamp, check};
    }

private:
    static std::pair<std::string, std::string> keyOf(const fs::path& file) {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(file, ec);
        const auto time = fs::last_write_time(file, ec);
        const auto size = fs::file_size(file, ec);
        return {(ec || canonical.empty() ? file.lexically_normal() : canonical).string(),
                fmt::format("{}:{}", time.time_since_epoch().count(), ec ? 0 : size)};
    }
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, MemberCheck>> entries_;
};

void rememberMember(const fs::path& file, const MemberCheck& check) { MemberChecks::shared().store(file, check); }

// Whether `file` decodes (and its size), as already learnt or by decoding it; the decoded photo
// goes to `keep` when asked for (not for a camera RAW, which is only read), and then the loader's
// own errors (a photo too large) pass.
MemberCheck checkMember(const fs::path& file, std::optional<Image>* keep = nullptr) {
    if (auto known = MemberChecks::shared().find(file)) return *known;
    if (isCameraRaw(file)) {
        // Read, not developed: a development holds several times the photo in memory, and the
        // bracket's first member develops it anyway (a photo of its own is developed later).
        std::optional<std::pair<int, int>> size;
        try {
            size = readableRawSize(file);
        } catch (const Error&) {
            if (keep) throw;
        }
        const MemberCheck check = size ? MemberCheck{true, size->first, size->second, {}} : MemberCheck{};
        rememberMember(file, check);
        return check;
    }
    std::optional<Image> image;
    std::vector<std::string> words;
    {
        LibraryLogSink heard([&](const std::string& line) { words.push_back(line); });
        const ScopedVipsLogSink routed(&heard);  // the decode runs on this thread
        try {
            image = CoreImagePipeline::shared().loadImage(file);
        } catch (const Error&) {
            if (keep) throw;
            image.reset();
        }
    }
    MemberCheck check;
    if (image) check = {true, image->width(), image->height(), {}};
    check.words = std::move(words);
    rememberMember(file, check);
    if (keep) *keep = std::move(image);
    return check;
}

// The files a bracket's shots are fused from, in capture order: each member, or for a camera RAW
// that cannot be read, the camera's picture of the same shot (from `pictures`, RAW -> picture).
// A picture of another size than the members that read cannot join their developments: then
// every shot is fused from its camera picture, where each shot has one that decodes and all are
// of one size; otherwise such a RAW stays, the fusion leaves it out, and the RAWs that read are
// fused (a readable RAW is never given up for pictures that do not make the whole bracket).
// Reads only what the checks have not learnt, and only when a member has a camera picture.
struct BracketFiles {
    std::vector<fs::path> files;
    bool fromPictures = false;
    std::vector<std::pair<fs::path, std::string>> notes;  // a member, and what stands in for it
};

BracketFiles bracketFiles(const std::vector<fs::path>& members, const std::map<fs::path, fs::path>& pictures) {
    BracketFiles out{members, false, {}};
    if (pictures.empty()) return out;
    const ScopedRawLogSink silent(nullptr);  // libraw's words about a file are its own item's to log
    std::optional<MemberCheck> reference;     // the first member that reads
    std::vector<std::size_t> unreadable;      // members that do not read but whose picture decodes
    for (std::size_t k = 0; k < members.size(); ++k) {
        const MemberCheck check = checkMember(members[k]);
        if (check.decodes) {
            if (!reference) reference = check;
            continue;
        }
        if (const auto p = pictures.find(members[k]); p != pictures.end() && checkMember(p->second).decodes)
            unreadable.push_back(k);
    }
    if (unreadable.empty()) return out;
    const auto fits = [&](const fs::path& picture) {
        const MemberCheck check = checkMember(picture);
        return !reference || (check.width == reference->width && check.height == reference->height);
    };
    const auto why = [](const fs::path& raw) {
        const std::string cause = decodeFailureCause(raw);
        return raw.filename().string() + " cannot be read" + (cause.empty() ? std::string() : " (" + cause + ")");
    };
    const bool allFit = std::all_of(unreadable.begin(), unreadable.end(),
                                    [&](std::size_t k) { return fits(pictures.at(members[k])); });
    if (!allFit) {
        std::vector<fs::path> ofPictures;
        std::optional<MemberCheck> size;  // of the first picture; every other must match it
        for (const fs::path& m : members) {
            const auto p = pictures.find(m);
            const fs::path& file = !isCameraRaw(m) ? m : p != pictures.end() ? p->second : fs::path();
            if (file.empty()) break;
            const MemberCheck check = checkMember(file);
            if (!check.decodes || (size && (check.width != size->width || check.height != size->height))) break;
            if (!size) size = check;
            ofPictures.push_back(file);
        }
        if (ofPictures.size() == members.size()) {
            const fs::path& picture = pictures.at(members[unreadable.front()]);
            const MemberCheck size = checkMember(picture);
            out.notes.emplace_back(
                members[unreadable.front()],
                fmt::format("{}, and its camera's {} ({} x {}) is not the size of the RAWs ({} x {}): the bracket is "
                            "fused from the camera's pictures of its shots",
                            why(members[unreadable.front()]), picture.filename().string(), size.width, size.height,
                            reference->width, reference->height));
            out.files = std::move(ofPictures);
            out.fromPictures = true;
            return out;
        }
    }
    for (const std::size_t k : unreadable) {
        const fs::path& picture = pictures.at(members[k]);
        if (!fits(picture)) {
            const MemberCheck size = checkMember(picture);
            out.notes.emplace_back(members[k], fmt::format("{}, and its camera's {} ({} x {}) is not the size of the "
                                                           "RAWs ({} x {}): the bracket is fused from the RAWs that read",
                                                           why(members[k]), picture.filename().string(), size.width,
                                                           size.height, reference->width, reference->height));
            continue;
        }
        out.files[k] = picture;
        out.notes.emplace_back(members[k], why(members[k]) + "; the camera's " + picture.filename().string() +
                                               " of the same shot is fused in its place");
    }
    return out;
}

// The item of the batch that delivers shot `k` of a bracket fused from `files`: its member when
// that is an item and reads, else its camera picture standing in, when that is an item.
std::optional<fs::path> delivererOf(std::size_t k, const std::vector<fs::path>& members, const BracketFiles& files,
                                    const std::map<fs::path, fs::path>& pictures,
                                    const std::function<bool(const fs::path&)>& ofTheJob) {
    if (ofTheJob(members[k]) && checkMember(members[k]).decodes) return members[k];
    if (const auto p = pictures.find(members[k]);
        p != pictures.end() && files.files[k] == p->second && ofTheJob(p->second))
        return p->second;
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> GablewisePreset::process(const BatchItem& item, const ProcessingContext& context) const {
    // Nothing would be delivered: the item is skipped, not done, before any work.
    if (!exportPrintPackage && !exportWebPackage) throw BatchSkip("Both output sets are turned off");
    // libvips' warnings about this photo go to its log.
    VipsLogSink vipsLog([&](const std::string& line) {
        if (context.log) context.log(item.sourceURL.filename().string() + ": libvips: " + line);
    });
    const ScopedVipsLogSink routed(&vipsLog);
    // And libraw's about this photo, each line naming it. Its words about another file (a member
    // of the bracket) are that file's item's to log, so each appears once, whatever runs when.
    const std::string ownLines = item.sourceURL.filename().string() + ": ";
    std::atomic<bool> ownLinesLogged{false};
    RawLogSink rawLog([&](const std::string& line) {
        if (line.rfind(ownLines, 0) != 0) return;
        ownLinesLogged = true;
        if (context.log) context.log(line);
    });
    const ScopedRawLogSink routedRaw(&rawLog);
    // libvips' words about this photo are logged once, from whichever decode of it comes first: this
    // item's own, or another item's, kept with what it learnt. Its words about other files are theirs.
    bool ownWordsLogged = false;
    const auto logOwnWords = [&](const std::vector<std::string>& words) {
        if (std::exchange(ownWordsLogged, true)) return;
        for (const std::string& line : words) vipsLog.write(line);
    };
    const auto checkOwn = [&](std::optional<Image>* keep) {
        MemberCheck check = checkMember(item.sourceURL, keep);
        logOwnWords(check.words);
        return check;
    };
    std::string step = "loading";
    try {
        const CoreImagePipeline& pipeline = CoreImagePipeline::shared();
        const auto progress = [&](double fraction, const std::string& message) {
            if (context.onProgressUpdate) context.onProgressUpdate(fraction, message);
        };
        const auto log = [&](const std::string& line) {
            if (context.log) context.log(line);
        };
        const fs::path& source = item.sourceURL;
        const std::string sourceName = source.filename().string();

        // 1. Bracket. Its photos are fused by the first member of the job that decodes; a member
        // that does not decode fails alone, and one whose size is not that member's is a photo of
        // its own. A RAW that does not read is fused from the camera's picture of its shot.
        std::vector<fs::path> members{source};  // the files fused, this item's own first
        std::optional<Image> loaded;  // the photo, when checking it decoded it
        const ItemSources* const jobItems = context.jobItems.get();
        const std::function<bool(const fs::path&)> ofTheJob = [&](const fs::path& file) {
            return !jobItems || jobItems->holds(file);
        };
        const std::string scope = context.jobID.toString();
        const BracketMerger::Place place = BracketMerger::place(source, supportedExtensions(), scope, jobItems);
        // The bracket this photo's shot is fused in, as the folder's grouping lists it; the camera
        // pictures of its RAWs; and the RAW this photo is delivered in place of.
        std::vector<fs::path> bracket;
        std::map<fs::path, fs::path> pictures;
        std::optional<fs::path> standsFor;
        // The camera picture of that RAW's shot that this photo repeats byte for byte, an item of the job.
        std::optional<fs::path> copyOfPicture;
        // The camera's JPEG of a shot the job also has as RAW: the shot is delivered once, from the
        // RAW; from this photo only when the RAW cannot be read (the RAW's item fails with its
        // cause), alone or in the RAW's place in its bracket.
        if (const auto& raw = place.rawOfShot) {
            std::optional<BracketMerger::Place> rawPlace;
            if (mergeBrackets) rawPlace = BracketMerger::place(*raw, supportedExtensions(), scope, jobItems);
            if (rawPlace && rawPlace->bracket.size() < 2) rawPlace.reset();
            // libraw's words about the RAW are the RAW's item's to log.
            const auto rawDecodes = [&] {
                const ScopedRawLogSink silent(nullptr);
                return checkMember(*raw).decodes;
            };
            if (rawDecodes()) {
                if (rawPlace) {
                    // Another member's RAW may not read, and this photo's shot be fused from it.
                    const BracketFiles files = bracketFiles(rawPlace->bracket, rawPlace->pictureOfRaw);
                    if (files.fromPictures)
                        for (std::size_t k = 0; k < rawPlace->bracket.size(); ++k)
                            if (const auto leader = delivererOf(k, rawPlace->bracket, files, rawPlace->pictureOfRaw, ofTheJob)) {
                                checkOwn(nullptr);  // fused by the leader: libvips' words about it are this item's
                                throw BatchSkip(sourceName + " is merged into " + leader->filename().string() +
                                                "'s bracket");
                            }
                }
                throw BatchSkip(sourceName + " is the same shot as the RAW " + raw->filename().string() +
                                ", which is used instead");
            }
            if (!checkOwn(&loaded).decodes) throw PresetError::cannotDecodeImage(source);
            standsFor = *raw;
            if (rawPlace) {
                bracket = std::move(rawPlace->bracket);
                pictures = std::move(rawPlace->pictureOfRaw);
                copyOfPicture = place.copyOf;
            }
        } else if (mergeBrackets) {
            bracket = place.bracket;
            pictures = place.pictureOfRaw;
            if (bracket.size() < 2) {
                bracket.clear();
                if (const auto& original = place.copyOf)
                    throw BatchSkip(sourceName + " repeats " + original->filename().string() + " byte for byte");
                if (const auto& outsider = place.outsider)
                    log(fmt::format("Left {} out of {}'s bracket: {}", sourceName, outsider->leader.filename().string(),
                                    MergeError::sizeMismatch(source, outsider->width, outsider->height,
                                                             outsider->leaderWidth, outsider->leaderHeight)
                                        .what()));
            }
        }
        // Said once this photo is used for its RAW: fused, merged into the bracket's leader, or alone;
        // a copy of the shot's picture, which the job holds, repeats that picture instead.
        const auto usedInstead = [&] {
            if (copyOfPicture)
                throw BatchSkip(sourceName + " repeats " + copyOfPicture->filename().string() + " byte for byte");
            const std::string cause = decodeFailureCause(*standsFor);
            log(sourceName + ": the RAW of the same shot, " + standsFor->filename().string() + ", cannot be read" +
                (cause.empty() ? std::string() : " (" + cause + ")") + "; " + sourceName + " is used instead");
        };
        // The first member leads as listed, without a look at the others; the files that stand in
        // for RAWs that do not read are found once its fusion shows them.
        const bool leadsAsListed = !bracket.empty() && !standsFor && samePath(bracket.front(), source);
        BracketFiles files{bracket, false, {}};
        if (leadsAsListed) {
            members = bracket;
        } else if (!bracket.empty()) {
            const fs::path& ownMember = standsFor ? *standsFor : source;
            const std::size_t self = static_cast<std::size_t>(
                std::find_if(bracket.begin(), bracket.end(), [&](const fs::path& m) { return samePath(m, ownMember); }) -
                bracket.begin());
            const MemberCheck own = checkOwn(&loaded);
            if (!own.decodes) throw PresetError::cannotDecodeImage(source);
            files = bracketFiles(bracket, pictures);
            std::optional<std::size_t> leader;
            for (std::size_t k = 0; k < self && k < bracket.size() && !leader; ++k)
                if (delivererOf(k, bracket, files, pictures, ofTheJob)) leader = k;
            std::optional<fs::path> deliverer;  // of another shot of the bracket, for a picture standing in
            for (std::size_t k = 0; standsFor && k < bracket.size() && !deliverer; ++k)
                if (k != self) deliverer = delivererOf(k, bracket, files, pictures, ofTheJob);
            const fs::path& ownPicture = copyOfPicture ? *copyOfPicture : source;
            if (self < bracket.size() && standsFor && files.files[self] != ownPicture && deliverer) {
                // The picture does not fit the bracket, which is fused from the RAWs that read: the
                // shot is left out of it, as its RAW is, rather than delivered beside it.
                const MemberCheck mine = checkMember(source), fused = checkMember(*deliverer);
                throw BatchSkip(fmt::format("{} is left out of {}'s bracket: the RAW of the same shot, {}, cannot be "
                                            "read, and {} ({} x {}) is not the size of the bracket ({} x {})",
                                            sourceName, deliverer->filename().string(), standsFor->filename().string(),
                                            sourceName, mine.width, mine.height, fused.width, fused.height));
            }
            if (self == bracket.size() || (standsFor && files.files[self] != ownPicture)) {
                members = {source};  // a photo of its own: its shot cannot join the bracket
            } else if (leader) {
                const MemberCheck first = checkMember(files.files[*leader]), mine = checkMember(files.files[self]);
                if (first.width == mine.width && first.height == mine.height) {
                    if (standsFor) usedInstead();
                    throw BatchSkip(sourceName + " is merged into " +
                                    delivererOf(*leader, bracket, files, pictures, ofTheJob)->filename().string() +
                                    "'s bracket");
                }
                members = {source};
            } else {
                // No member of the job before it decodes: it leads the bracket, fusing the members
                // before it that are not the job's (taking their place as the first) and those after it.
                std::vector<fs::path> led{files.files[self]};
                for (std::size_t k = 0; k < bracket.size(); ++k)
                    if (k > self || (k < self && (files.files[k] != bracket[k] || !ofTheJob(bracket[k]))))
                        led.push_back(files.files[k]);
                members = led.size() >= 2 ? std::move(led) : std::vector<fs::path>{source};
            }
        }

        if (standsFor) usedInstead();

        // 2. Fusion, or the photo alone.
        progress(0.2, members.size() >= 2 ? "Merging bracket" : "Loading");
        Image photo;
        if (members.size() >= 2) {
            std::vector<MergeError> leftOut;
            const auto fuse = [&] {
                leftOut.clear();
                std::vector<std::vector<std::string>> words;  // libvips' words about each member
                const auto heard = [&](std::size_t k) { return k < words.size() ? words[k] : std::vector<std::string>{}; };
                // This photo's words when it is the first member; the others' are kept with what is
                // learnt of them, for their own items.
                const auto ownWords = [&] {
                    if (samePath(members.front(), source)) logOwnWords(heard(0));
                };
                try {
                    photo = MergeGate::shared().run([&] { return ExposureFusion().fuseFiles(members, &leftOut, &words); });
                } catch (const MergeError& e) {
                    if (e.kind == MergeError::Kind::cannotDecode) {
                        ownWords();
                        rememberMember(members.front(), {false, 0, 0, heard(0)});
                        throw PresetError::cannotDecodeImage(source);
                    }
                    throw;
                }
                ownWords();
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const auto left = std::find_if(leftOut.begin(), leftOut.end(),
                                                   [&](const MergeError& e) { return e.member == members[k]; });
                    if (left == leftOut.end())
                        rememberMember(members[k], {true, photo.width(), photo.height(), heard(k)});
                    else if (left->kind == MergeError::Kind::cannotDecode)
                        rememberMember(members[k], {false, 0, 0, heard(k)});
                }
            };
            fuse();
            if (leadsAsListed && std::any_of(leftOut.begin(), leftOut.end(), [&](const MergeError& e) {
                    return e.kind == MergeError::Kind::cannotDecode && pictures.count(e.member);
                })) {
                // A RAW that did not read has its camera's picture beside it: fused again with it.
                files = bracketFiles(bracket, pictures);
                if (files.files != members) {
                    members = files.files;
                    fuse();
                }
            }
            for (const auto& [member, note] : files.notes)
                if (!standsFor || !samePath(member, *standsFor)) log(sourceName + ": " + note);
            for (const MergeError& e : leftOut)
                log(fmt::format("Left {} out of {}'s bracket: {}", e.member.filename().string(), sourceName, e.what()));
            if (members.size() - leftOut.size() >= 2)
                log(fmt::format("Merged {} exposures into {}", members.size() - leftOut.size(), sourceName));
            // Which files the photo is fused from, where they are not the bracket's members.
            std::vector<fs::path> fused;
            for (const fs::path& m : members)
                if (std::none_of(leftOut.begin(), leftOut.end(), [&](const MergeError& e) { return e.member == m; }))
                    fused.push_back(m);
            if (std::set<fs::path>(fused.begin(), fused.end()) != std::set<fs::path>(bracket.begin(), bracket.end())) {
                std::string names;
                for (const fs::path& f : fused) names += (names.empty() ? "" : ", ") + f.filename().string();
                log(sourceName + ": fused from " + names);
            }
        } else {
            if (!loaded) {
                // Its words go straight to the log, unless a check has logged them already.
                const ScopedVipsLogSink heard(ownWordsLogged ? nullptr : &vipsLog);
                ownWordsLogged = true;
                loaded = pipeline.loadImage(source);
            }
            if (!loaded) throw PresetError::cannotDecodeImage(source);
            photo = *loaded;
        }
        try {
            // The one full-size copy both sets read; a photo decoded straight into memory is
            // that copy already.
            if (!inMemory(photo)) photo = photo.materialized();
        } catch (const vips::VError&) {
            throw PresetError::cannotDecodeImage(source);
        }
        const ImageProperties properties = photo.properties();

        // 3. Straightening.
        bool straightened = false;
        if (autoStraightenVerticals) {
            step = "straightening";
            progress(0.35, "Straightening");
            auto [warped, parameters] = ArchitecturalStraightener().autoStraighten(photo);
            if (!parameters.isIdentity()) {
                photo = warped;  // lazy: the encodes pull the warp through
                straightened = true;
                log(fmt::format("Straightened {}: roll {:.2f} degrees, keystone {:.3f}, {} lines", sourceName,
                                parameters.rotationAngleRadians * 180.0 / std::numbers::pi,
                                parameters.verticalKeystoneCorrection, parameters.linesDetected));
            }
        }

        // 4. Watermark, on the full-size photo so both sets carry it.
        if (watermarkURL) {
            step = "watermarking";
            progress(0.5, "Watermarking");
            std::optional<Image> logo;
            try {
                logo = pipeline.loadImage(*watermarkURL);
                if (logo) logo = logo->materialized();
            } catch (const std::exception&) {
                logo.reset();
            }
            if (!logo || logo->empty()) throw PresetError::cannotDecodeWatermark(*watermarkURL);
            // Lazy: the logo's area is composited as each set reads it.
            photo = photo.withPixels(Watermark::apply(photo.pixels(), logo->pixels(), watermarkOpacity));
        }

        // A straightened photo is computed once for both sets: they read it top to bottom at
        // about the same pace through a shared cache of its latest rows (a set that falls further
        // behind recomputes what it needs).
        if (straightened) photo = photo.withPixels(sharedRows(photo.pixels()));

        // Names: the job's pattern with the address and the set's size word.
        const TokenRenamer renamer;
        const auto nameFor = [&](const std::string& size) {
            return renamer.resolveStem(context.configuration.namingPattern, item, context.itemIndex,
                                       context.totalItems, {{"address", propertyAddress}, {"size", size}}) +
                   ".jpg";
        };
        const fs::path outputDirectory = context.configuration.outputDirectory;

        const auto finish = [&](std::vector<std::uint8_t>& bytes, const std::string& name) {
            if (stripGPSMetadata) MetadataStripper::stripPrivate(bytes, name);
        };

        // Every destination is checked before any encoding: not an input, not written by another
        // item of this job, a name the file system takes, nothing but a regular file in the way.
        std::vector<fs::path> inputs = members;
        inputs.push_back(source);
        if (watermarkURL) inputs.push_back(*watermarkURL);
        StagedOutputs outputs(item, context, inputs);
        const fs::path printDestination = outputDirectory / printFolder / nameFor("Print");
        const fs::path webDestination = outputDirectory / folderName(portal()) / nameFor("Web");
        if (exportPrintPackage) outputs.check(printDestination);
        if (exportWebPackage) outputs.check(webDestination);

        std::vector<Deliverable> deliverables;

        // 5 and 6. The print and web sets are encoded side by side: the web set on a task of its
        // own, the print set here; a print failure is reported before a web one.
        const auto encodeWeb = [&]() -> Deliverable {
            const ScopedVipsLogSink routedWeb(&vipsLog);
            Image web = photo;
            if (auto r = ratio(webAspect)) web = croppedToAspect(web, *r);
            web = pipeline.scaledToFit(web, maxWebDimension).materialized();
            Deliverable out;
            out.destination = webDestination;
            const std::string name = out.destination.filename().string();
            const int longest = std::max(web.width(), web.height());
            const auto scaledWeb = [&](double scale) {
                return scale < 1 ? pipeline.scaledToFit(web, std::max(1.0, std::round(longest * scale))) : web;
            };
            const WebEncoder::Encode encode = [&](double scale, double quality) -> std::optional<std::vector<std::uint8_t>> {
                auto bytes = pipeline.jpegData(scaledWeb(scale), quality, properties, ColorSpace::sRGB);
                if (bytes) finish(*bytes, name);
                return bytes;
            };
            WebEncoder::Result result;
            try {
                result = WebEncoder().encodeUnderCap(encode, static_cast<std::size_t>(maxWebFileSizeKB) * 1024, longest);
            } catch (const WebEncodingError& e) {
                if (e.kind == WebEncodingError::Kind::encodingFailed) throw PresetError::encodingFailed();
                throw PresetError::cannotMeetSizeLimit(maxWebFileSizeKB);
            }
            const Image chosen = scaledWeb(result.scale);  // lazy: only its size is read
            out.width = chosen.width();
            out.height = chosen.height();
            out.bytes = std::move(result.bytes);
            out.quality = result.quality;
            return out;
        };
        std::future<Deliverable> webTask;
        if (exportWebPackage) webTask = std::async(std::launch::async, encodeWeb);

        // 5. Print set: full resolution.
        if (exportPrintPackage) {
            step = "encoding the print set";
            progress(0.6, "Encoding print set");
            Deliverable print;
            print.destination = printDestination;
            auto bytes = pipeline.jpegData(photo, printQuality, properties, ColorSpace::sRGB);
            if (!bytes) throw PresetError::encodingFailed();
            print.bytes = std::move(*bytes);
            finish(print.bytes, print.destination.filename().string());
            print.width = photo.width();
            print.height = photo.height();
            print.quality = printQuality;
            deliverables.push_back(std::move(print));
        }

        // 6. Web set: portal shape, longest side, file-size cap.
        if (exportWebPackage) {
            step = "encoding the web set";
            progress(0.75, "Encoding web set");
            deliverables.push_back(webTask.get());
        }

        // 7. Write everything, then report it.
        step = "writing";
        progress(0.9, "Writing");
        for (const Deliverable& d : deliverables) outputs.write(d.destination, d.bytes);
        outputs.commit();
        std::vector<fs::path> written;
        for (const Deliverable& d : deliverables) {
            log(fmt::format("Wrote {}/{} from {} ({} x {}, {}, quality {:.0f})", d.destination.parent_path().filename().string(),
                            d.destination.filename().string(), sourceName, d.width, d.height, kilobytes(d.bytes.size()),
                            d.quality * 100));
            written.push_back(d.destination);
        }
        if (exportWebPackage && portal() == Portal::airbnb) {
            const Deliverable& web = deliverables.back();
            if (web.width < airbnbMinimumWidth || web.height < airbnbMinimumHeight)
                log(fmt::format("{}: the web image is {} x {} pixels, below Airbnb's minimum of {} x {}", sourceName,
                                web.width, web.height, airbnbMinimumWidth, airbnbMinimumHeight));
        }
        progress(1.0, "Done");
        return written;
    } catch (...) {
        // A RAW that another item found unreadable first fails without being read here: read
        // again, for libraw's words about it.
        if (isCameraRaw(item.sourceURL) && !ownLinesLogged) {
            try {
                throw;
            } catch (const GablewisePreset::PresetError& e) {
                if (e.kind == GablewisePreset::PresetError::Kind::cannotDecodeImage && samePath(e.url, item.sourceURL)) {
                    try {
                        readableRawSize(item.sourceURL);
                    } catch (...) {
                    }
                }
            } catch (...) {
            }
        }
        rethrowAsRoadError(step, item.sourceURL, [&](const std::string& line) {
            if (context.log) context.log(line);
        });
    }
}

}  // namespace lw
