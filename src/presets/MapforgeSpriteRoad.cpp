/*
 * Builds one sprite sheet set from a numbered frame sequence. frameSequence gathers the item's
 * sibling frames. Only the item that is the sequence's first frame packs the sheet, and the other
 * frames are skipped. The atlas is compiled at full size, and again at half size when
 * spriteHalfScale is set, using spriteSheetOptions. Page images and data files are named by
 * spriteFileNames and staged in SpriteOutputs. They are renamed into place only by the single
 * commit at the end, so an error at any step leaves none of the item's files behind.
 */
#include "platform/Paths.h"
#include "presets/MapforgeSpriteRoad.h"

#include <algorithm>
#include <climits>
#include <fstream>

#include "core/StagedOutputs.h"
#include "image/SpriteDataWriters.h"
#include "image/SpriteSheetCompiler.h"
#include "platform/AtomicFile.h"
#include "platform/FileSafety.h"
#include "presets/MapforgePreset.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

class SpriteOutputError : public Error {
public:
    using Error::Error;
};

// Folds ASCII letters only; other bytes pass unchanged, so extensions match the accepted set
// case-insensitively just for ASCII.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A stem split into its prefix (trailing separators dropped) and its trailing digits.
struct NumberedStem {
    std::string prefix;
    std::string digits;  // empty: no trailing number
};

// Counts digits back from the end of the stem. For example, "walk_012" stops at "walk_", giving
// digits "012"; the separator is then dropped, giving prefix "walk". A stem of only digits, such
// as "007", gets an empty prefix.
NumberedStem splitStem(const std::string& stem) {
    std::size_t end = stem.size();
    while (end > 0 && stem[end - 1] >= '0' && stem[end - 1] <= '9') --end;
    NumberedStem s{stem.substr(0, end), stem.substr(end)};
    // Without a trailing number the prefix keeps its separators, so "run_" stays "run_".
    if (s.digits.empty()) return s;
    while (!s.prefix.empty() && std::string_view("_- .").find(s.prefix.back()) != std::string_view::npos)
        s.prefix.pop_back();
    return s;
}

// Numeric order of digit strings of any length (leading zeros ignored).
int compareNumbers(const std::string& a, const std::string& b) {
    // Leading zeros are stripped so that lengths can be compared first. This orders digit runs of
    // any length without converting them to integers, which could overflow. "000" strips to empty
    // and so equals "0".
    const auto strip = [](const std::string& d) {
        const auto first = d.find_first_not_of('0');
        return first == std::string::npos ? std::string_view() : std::string_view(d).substr(first);
    };
    const std::string_view x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    // Equal lengths compare character by character. For example, "010" against "9" becomes "10"
    // against "9", and the longer one wins: 1.
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}


std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Godot yields no text here, because its single data file covers all pages and is written
// separately by processSpriteSheet.
std::string dataFileText(SpriteSheetCompiler::DataFormat format, const SpriteSheetCompiler::AtlasResult& page,
                         const std::string& imageName, double scale) {
    using F = SpriteSheetCompiler::DataFormat;
    switch (format) {
        case F::jsonHash: return SpriteDataWriters::jsonHash(page, imageName, scale);
        case F::jsonArray: return SpriteDataWriters::jsonArray(page, imageName, scale);
        case F::cocos: return SpriteDataWriters::cocosPlist(page, imageName);
        case F::unity: return SpriteDataWriters::unityMeta(page, imageName);
        case F::godot: break;
    }
    return {};
}

// Every file of the item goes to a temporary name first; only when all are written are they
// renamed into place, so a failed item leaves none of its files behind and removes nothing
// another item wrote.
class SpriteOutputs {
public:
    // The frames are handed to the staging as the item's inputs. A destination that would land on
    // one of them comes back from add as a replacesInput DestinationError.
    SpriteOutputs(const BatchItem& item, const ProcessingContext& context, const std::vector<fs::path>& inputs,
                  std::string sequenceName)
        : folder_(context.configuration.outputDirectory)
        , sequence_(std::move(sequenceName))
        , staged_(item, context, inputs) {}

    void writePNG(const std::string& name, const RGBAImage& image) {
        // The staging slot is claimed before the image is written, so a name clash fails before
        // any pixels are encoded.
        AtomicFile& file = add(name);
        try {
            image.writePNG(file.tempPath());
        } catch (const Error&) {
            throw SpriteOutputError("Could not write " + name + " to " + folder_.string() + ".");
        }
    }

    void writeText(const std::string& name, const std::string& text) {
        StagedOutputs::writeFile(add(name), text);
    }

    // Renames every staged file into place at once. A collision with another item's file is
    // reworded by throwNameTaken, which never returns, so no value is missing after the catch.
    std::vector<fs::path> commit() {
        try {
            return staged_.commit();
        } catch (const OutputError& e) {
            throwNameTaken(e);
        }
    }

private:
    AtomicFile& add(const std::string& name) {
        try {
            return staged_.add(folder_ / name);
        } catch (const DestinationError& e) {
            // Only the replacesInput kind gets a sprite-specific message; any other
            // DestinationError passes through unchanged.
            if (e.kind == DestinationError::Kind::replacesInput)
                throw SpriteOutputError(name + " would replace one of its own frames; choose another output folder.");
            throw;
        } catch (const OutputError& e) {
            throwNameTaken(e);
        }
    }

    // Sheets are named after their frame sequence, not the naming pattern: a sheet another item
    // wrote means two sequences have the same name, and only renaming frames parts them.
    [[noreturn]] void throwNameTaken(const OutputError& e) const {
        // An OutputError with no collision has nothing to reword and is rethrown as it came.
        if (e.collision.empty()) throw e;
        throw OutputError::nameTaken(e.file, e.collision,
                                     "Sprite sheets are named after their frames, and both frame sequences are named " +
                                         sequence_ + ": rename the frames of one of them.");
    }

    fs::path folder_;
    std::string sequence_;
    StagedOutputs staged_;
};

}  // namespace

// If the item's stem has no trailing number, the sequence is the file alone, named after its full
// stem, and no folder listing is done.
MapforgePreset::FrameSequence MapforgePreset::frameSequence(const fs::path& containing,
                                                            const std::set<std::string>& extensions) {
    const std::string itemName = containing.filename().string();
    const NumberedStem own = splitStem(containing.stem().string());
    if (own.digits.empty()) return {containing.stem().string(), {containing}};

    struct Member {
        fs::path path;
        std::string name;
        std::string digits;
    };
    std::vector<Member> members;
    bool sawItem = false;
    std::error_code ec;
    const fs::path folder = containing.parent_path();
    // An empty parent means the current directory for listing. Members still get folder /
    // filename, which then is the bare file name, the same form as `containing`. A listing error
    // simply ends the loop with what was gathered so far.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Hidden files and names with no stem are never frames.
        if (name.empty() || name[0] == '.') continue;
        std::string ext = path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (!extensions.count(lowercase(ext))) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const NumberedStem s = splitStem(path.stem().string());
        // Only numbered stems whose prefix equals the item's own prefix after separator stripping
        // join the sequence. So "walk_1" and "walk-2" belong together.
        if (s.digits.empty() || s.prefix != own.prefix) continue;
        if (name == itemName) sawItem = true;
        members.push_back({folder / path.filename(), name, s.digits});
    }
    // Keeps the item in its own sequence even when the listing missed it, for example when the
    // listing failed or the item's extension is not in the accepted set.
    if (!sawItem) members.push_back({containing, itemName, own.digits});
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        const int c = compareNumbers(a.digits, b.digits);
        // Equal numbers such as "01" and "1" fall back to file name order, so the first frame is
        // the same on every run.
        return c != 0 ? c < 0 : a.name < b.name;
    });
    FrameSequence sequence{own.prefix.empty() ? std::string("Sprite") : own.prefix, {}};
    for (auto& m : members) sequence.frames.push_back(std::move(m.path));
    return sequence;
}

MapforgePreset::SpriteFileNames MapforgePreset::spriteFileNames(const std::string& sequenceName, const std::string& suffix,
                                                                int pages, SpriteSheetCompiler::DataFormat format) {
    using F = SpriteSheetCompiler::DataFormat;
    SpriteFileNames names;
    // At least one name set is produced even for zero pages, so the Godot data name and the first
    // page name always exist.
    const int count = std::max(1, pages);
    // The data files refer to the pages by repaired names: the pages are written under those.
    const std::string sequence = SpriteDataWriters::repairedUtf8(sequenceName);
    for (int i = 0; i < count; ++i) {
        const std::string base =
            count == 1 ? sequence + "_Atlas" + suffix : sequence + "_Atlas-" + std::to_string(i) + suffix;
        names.images.push_back(base + ".png");
        switch (format) {
            case F::jsonHash:
            case F::jsonArray: names.data.push_back(base + ".json"); break;
            case F::cocos: names.data.push_back(base + ".plist"); break;
            case F::unity: names.data.push_back(base + ".png.meta"); break;
            case F::godot: break;
        }
    }
    // Godot gets one ".tres" for the whole set, with no page number, so data.size() is 1 and not
    // the page count.
    if (format == F::godot) names.data.push_back(sequence + "_Atlas" + suffix + ".tres");
    return names;
}

SpriteSheetCompiler::Options MapforgePreset::spriteSheetOptions(double scale) const {
    SpriteSheetCompiler::Options options;
    options.trim = spriteTrim;
    // Clamped while still 64-bit, so huge or negative settings cannot wrap when narrowed to int.
    options.padding = static_cast<int>(std::clamp<std::int64_t>(spritePadding, 0, 4096));
    options.extrude = static_cast<int>(std::clamp<std::int64_t>(spriteExtrude, 0, 4096));
    // For example, 0 or a negative setting gives 8192, 4096 stays 4096, and anything above INT_MAX
    // / 4 is capped there.
    options.maxSheetSize =
        maxTextureSize < 1 ? 8192 : static_cast<int>(std::min<std::int64_t>(maxTextureSize, INT_MAX / 4));
    options.scale = scale;
    // A format without rotation support silently turns rotation off; the planner warns about it.
    options.allowRotation = spriteRotate && supportsRotation(spriteFormat);
    return options;
}

std::vector<fs::path> processSpriteSheet(const MapforgePreset& preset, const BatchItem& item,
                                         const ProcessingContext& context) {
    const std::string fileName = item.sourceURL.filename().string();
    // Items run side by side: every line names its item first.
    auto log = [&](const std::string& line) {
        if (context.log) context.log(fileName + ": " + line);
    };
    const MapforgePreset::FrameSequence sequence =
        MapforgePreset::frameSequence(item.sourceURL, preset.supportedExtensions());
    // Frames are stored as folder / filename, so the first-frame test compares file names. Every
    // other frame of the set is skipped and names the sheet that will contain it.
    if (sequence.frames.empty() || sequence.frames.front().filename() != item.sourceURL.filename())
        throw BatchSkip(fileName + " is part of the " + sequence.name + " sprite sheet");

    if (context.onProgressUpdate)
        context.onProgressUpdate(0.4, "Packing " + std::to_string(sequence.frames.size()) + " frames...");

    const auto format = preset.spriteFormat;

    struct Variant {
        std::string suffix;
        double scale;
    };
    // Full size carries no suffix; the half-size pass writes its files with the "@1x" suffix.
    std::vector<Variant> variants{{"", 1.0}};
    if (preset.spriteHalfScale) variants.push_back({"@1x", 0.5});

    SpriteOutputs outputs(item, context, sequence.frames, sequence.name);
    const SpriteSheetCompiler compiler;
    bool reportedUnreadable = false;
    for (const Variant& variant : variants) {
        const SpriteSheetCompiler::Options options = preset.spriteSheetOptions(variant.scale);
        SpriteSheetCompiler::Atlas atlas;
        try {
            // On failedToLoadFrames, the whole frame list is logged before the error is rethrown,
            // so the log shows which files were tried.
            atlas = compiler.compileAtlas(sequence.frames, options, true);
        } catch (const SpriteSheetCompiler::AtlasError& e) {
            if (e.kind == SpriteSheetCompiler::AtlasError::Kind::failedToLoadFrames) {
                std::string list;
                for (const auto& f : sequence.frames) list += (list.empty() ? "" : ", ") + f.filename().string();
                log("None of the frames of the " + sequence.name + " sprite sheet could be decoded: " + list);
            }
            throw;
        }
        // Both passes load the same frames, so undecodable frames are reported only on the first
        // pass.
        if (!reportedUnreadable) {
            for (const auto& bad : atlas.unreadableFrames)
                log(bad.filename().string() + " could not be decoded and was left out of the " + sequence.name +
                    " sprite sheet");
            reportedUnreadable = true;
        }
        const int pageCount = static_cast<int>(atlas.pages.size());
        const auto names = MapforgePreset::spriteFileNames(sequence.name, variant.suffix, pageCount, format);
        for (int p = 0; p < pageCount; ++p) {
            const auto& page = atlas.pages[static_cast<std::size_t>(p)];
            // names holds one image name per page because spriteFileNames was given pageCount;
            // data indexes the same way except for Godot.
            outputs.writePNG(names.images[static_cast<std::size_t>(p)], page.image);
            if (format != SpriteSheetCompiler::DataFormat::godot)
                outputs.writeText(names.data[static_cast<std::size_t>(p)],
                                  dataFileText(format, page, names.images[static_cast<std::size_t>(p)], variant.scale));
        }
        if (format == SpriteSheetCompiler::DataFormat::godot)
            outputs.writeText(names.data.front(), SpriteDataWriters::godotSpriteFrames(atlas, names.images, sequence.name));

        std::string sizes;
        for (int p = 0; p < pageCount; ++p) {
            const auto& page = atlas.pages[static_cast<std::size_t>(p)];
            sizes += (p ? " + " : "") + sizeText(page.sheetWidth, page.sheetHeight);
        }
        // For example: "Packed 12 frames into 1024x1024 + 256x128 (2 sheets) at half size (@1x), 0
        // rotated".
        std::string line = "Packed " + std::to_string(atlas.frameCount()) + " frames into " + sizes;
        if (pageCount > 1) line += " (" + std::to_string(pageCount) + " sheets)";
        if (!variant.suffix.empty()) line += " at half size (" + variant.suffix + ")";
        line += ", " + std::to_string(atlas.rotatedCount()) + " rotated";
        if (atlas.duplicateCount() > 0) line += ", " + std::to_string(atlas.duplicateCount()) + " duplicate frames reused";
        log(line);
    }
    // Nothing is visible in the output folder until this point. Both passes' files appear together
    // or not at all.
    std::vector<fs::path> written = outputs.commit();
    log("Texture processing finished.");
    return written;
}

}  // namespace lw
