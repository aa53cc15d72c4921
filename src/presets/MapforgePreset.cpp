/*
 * Runs one batch item through one of six texture operations chosen by the preset's mode: channel
 * packing, normal-map convention flipping, normal maps from height, power-of-two rescaling, sprite
 * sheets (handed to processSpriteSheet) and seamless-tiling checks. process builds a Road holding
 * references to the preset, item and context, routes libvips warnings into the item's log, and
 * turns library, memory and filesystem failures into one Error naming the file and mode. Each Road
 * operation loads its input, derives output names from the naming pattern or fixed suffixes, and
 * writes through an OutputSet whose staged files move into place only when finish or commit runs.
 * targetSize is shared by packing and rescaling, and isOwnDeliverable matches the file names these
 * operations produce.
 */
#include "platform/Paths.h"
#include "presets/MapforgePreset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include <vips/vips8>

#include "core/StagedOutputs.h"
#include "platform/FileSafety.h"
#include "core/TokenRenamer.h"
#include "image/NormalMapGenerator.h"
#include "image/VipsLog.h"
#include "image/TilingChecker.h"
#include "presets/MapforgeSpriteRoad.h"

namespace lw {

namespace fs = std::filesystem;
using Mode = MapforgePreset::OperationalMode;

// ---- modes and errors

std::string rawValue(Mode mode) {
    // The same text serves as the display name and as the stored form that
    // operationalModeFromRawValue parses back, so editing a string changes both.
    switch (mode) {
        case Mode::channelPackingORM: return "Channel Packing (ORM / MaskMap)";
        case Mode::normalMapConvert: return "Normal Map: DirectX \u21C4 OpenGL";
        case Mode::normalFromHeight: return "Normal Map from Height Map";
        case Mode::powerOfTwoEnforce: return "Enforce Power-of-Two (POT)";
        case Mode::spriteSheetAtlas: return "2D Sprite Sheet Compilation";
        case Mode::tilingCheck: return "Seamless Tiling Check";
    }
    // Returns an empty string for a value outside the listed enumerators.
    return {};
}

std::string displayName(Mode mode) { return rawValue(mode); }

// Linear search over allOperationalModes; text matching no mode gives nullopt, and a mode left out
// of that list can never be parsed.
std::optional<Mode> operationalModeFromRawValue(const std::string& raw) {
    for (Mode mode : allOperationalModes())
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

// Function-local static, built once on first use.
const std::vector<Mode>& allOperationalModes() {
    static const std::vector<Mode> all = {Mode::channelPackingORM, Mode::normalMapConvert, Mode::normalFromHeight,
                                          Mode::powerOfTwoEnforce, Mode::spriteSheetAtlas, Mode::tilingCheck};
    return all;
}

MapforgePreset::TextureError::TextureError(Kind kind, fs::path file, std::string text, const std::string& message)
    : Error(message), kind(kind), file(std::move(file)), text(std::move(text)) {}

// The message names only the file name, not the full path, and appends the reason after ". " only
// when it is nonempty.
MapforgePreset::TextureError MapforgePreset::TextureError::cannotOpenImage(const fs::path& file,
                                                                         const std::string& reason) {
    return TextureError(Kind::cannotOpenImage, file, {},
                        "Failed to open texture image at " + file.filename().string() +
                            (reason.empty() ? "" : ". " + reason));
}

// The summary is both the stored text and the message; no file is attached.
MapforgePreset::TextureError MapforgePreset::TextureError::notSeamless(const std::string& text) {
    return TextureError(Kind::notSeamless, {}, text, text);
}

// ---- preset

MapforgePreset::MapforgePreset(OperationalMode operationalMode, ChannelPacker::EngineProfile engineProfile,
                               bool enforcePOT, PowerOfTwoScaler::ScaleMode potScaleMode, bool forceSquare,
                               std::int64_t maxTextureSize, bool generateMipmaps)
    : operationalMode(operationalMode)
    , engineProfile(engineProfile)
    , enforcePOT(enforcePOT)
    , potScaleMode(potScaleMode)
    , forceSquare(forceSquare)
    , maxTextureSize(maxTextureSize)
    , generateMipmaps(generateMipmaps) {}

std::string MapforgePreset::description() const {
    return "Packs PBR maps for Unreal, Unity and Godot, converts DirectX/OpenGL normal maps, enforces power-of-two "
           "sizes, and builds trimmed sprite sheets for Phaser, PixiJS and Godot.";
}

// A PNG named as a mipmap level, tiling preview, sprite sheet page, normal map in the current
// target convention, or a packed or resized map under the default pattern ("_ORM_1024x1024").
bool MapforgePreset::isOwnDeliverable(const std::filesystem::path& relative) const {
    // Compiled once; regex_match must cover the whole name and needs at least one character before
    // the suffix, so "Rock_ORM_1024x1024.png" and "Rock_mip3_128.png" match but "_Tiled2x2.png"
    // alone does not.
    static const std::regex fixed(
        R"(.+(_mip[0-9]+_[0-9]+|_Tiled2x2|_Atlas(-[0-9]+)?(@1x)?|_(ORM|MaskMap|MetallicSmoothness|POT)_[0-9]+x[0-9]+)\.png)");
    const std::string name = relative.filename().string();
    // The suffix follows the current normalTarget, so a normal map in the other convention is not
    // counted; the size check requires a nonempty stem before the suffix.
    const std::string normal = "_Normal" + fileTag(normalTarget) + ".png";
    return std::regex_match(name, fixed) ||
           (name.size() > normal.size() && name.compare(name.size() - normal.size(), normal.size(), normal) == 0);
}

std::set<std::string> MapforgePreset::supportedExtensions() const {
    // Lowercase and without dots.
    return {"png", "tga", "tiff", "tif", "jpg", "jpeg", "exr"};
}

// With enforcePOT off and maxTextureSize 1024, a 4096x2048 image gives ratio 0.25 and a 1024x512
// target; with forceSquare both sides take the larger of the two power-of-two sides, and a limit
// of zero or below means no limit.
TextureSize MapforgePreset::targetSize(std::int64_t width, std::int64_t height) const {
    std::int64_t w = width, h = height;
    if (enforcePOT) {
        const std::int64_t pw = PowerOfTwoScaler::computePOTDimension(width, potScaleMode);
        const std::int64_t ph = PowerOfTwoScaler::computePOTDimension(height, potScaleMode);
        if (forceSquare) {
            w = h = std::max(pw, ph);
        } else {
            w = pw;
            h = ph;
        }
    }
    // With power-of-two sizes the limit is the largest power of two within it, so that halving
    // keeps them powers of two.
    std::int64_t limit = maxTextureSize;
    if (enforcePOT && limit > 0)
        limit = PowerOfTwoScaler::computePOTDimension(limit, PowerOfTwoScaler::ScaleMode::roundDownPowerOfTwo());
    const std::int64_t longer = std::max(w, h);
    if (limit > 0 && longer > limit) {
        const double ratio = static_cast<double>(limit) / static_cast<double>(longer);
        // llround then max with 1 keeps a thin side from vanishing: 4096x1 with limit 1024 scales
        // the 1 to 0.25, rounds to 0 and is raised back to 1.
        w = std::max<std::int64_t>(1, std::llround(static_cast<double>(w) * ratio));
        h = std::max<std::int64_t>(1, std::llround(static_cast<double>(h) * ratio));
    }
    // The sizes are computed in 64 bits and clamped into int range before the narrowing casts.
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    return {static_cast<int>(std::clamp<std::int64_t>(w, 0, intMax)),
            static_cast<int>(std::clamp<std::int64_t>(h, 0, intMax))};
}

// ---- the road

namespace {

// Its own type for unusable output names; deriving from Error lets process rethrow it unchanged.
class TextureOutputError : public Error {
public:
    using Error::Error;
};


// The separator goes only between parts; an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The files one item writes, staged under hidden temporary names and renamed into place only
// when the item succeeds; a failed item removes only its own temporary files, never a file that
// another item wrote under the same name.
class OutputSet {
public:
    // The item, context and input paths are handed to StagedOutputs, which does the staging and
    // committing.
    OutputSet(const BatchItem& item, const ProcessingContext& context, std::vector<fs::path> inputs)
        : folder_(context.configuration.outputDirectory), staged_(item, context, std::move(inputs)) {}

    // The destination of a file name, refused when it would replace one of the item's inputs,
    // a file another item of the job wrote, or something that is not a regular file.
    fs::path destination(const std::string& name) const {
        // Accepts only a plain name inside the output folder: empty names, "." and "..", and
        // anything with a slash throw TextureOutputError.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            throw TextureOutputError("The naming pattern gives the unusable file name \"" + name + "\".");
        return folder_ / name;
    }
    // A temporary file for the destination of `name`, for writers that take a path.
    fs::path stage(const std::string& name) { return staged_.add(destination(name)).tempPath(); }
    void write(const Raster8& image, const std::string& name) { staged_.write(destination(name), encodePng(image)); }
    void write(const Raster16& image, const std::string& name) { staged_.write(destination(name), encodePng(image)); }
    void writeColor(const ColorRaster& image, const std::string& name) {
        // Dispatches to the 8-bit or 16-bit overload by the raster the variant holds.
        std::visit([&](const auto& raster) { write(raster, name); }, image);
    }
    // Moves every staged file into place and returns the paths it reports.
    std::vector<fs::path> commit() { return staged_.commit(); }

private:
    fs::path folder_;
    StagedOutputs staged_;
};

// Holds only references, so it must not outlive the process call that builds it.
struct Road {
    const MapforgePreset& preset;
    const BatchItem& item;
    const ProcessingContext& context;

    std::string fileName() const { return item.sourceURL.filename().string(); }
    void progress(double fraction, const std::string& message) const {
        if (context.onProgressUpdate) context.onProgressUpdate(fraction, message);
    }
    // Items run side by side: every line names its item first.
    void log(const std::string& line) const {
        if (context.log) context.log(fileName() + ": " + line);
    }
    // The pattern is resolved with the item's index and the job's item count; the map supplies the
    // per-operation tokens.
    std::string resolve(const StringMap& variables) const {
        return TokenRenamer::resolveStem(context.configuration.namingPattern, item, context.itemIndex,
                                         context.totalItems, variables);
    }
    // An exact comparison: any edit to the pattern switches normal-map naming over to the pattern.
    bool usesDefaultPattern() const { return context.configuration.namingPattern == preset.defaultNamingPattern(); }
    fs::path outputFolder() const { return context.configuration.outputDirectory; }

    // stem + "_Normal" + "GL"/"DX" + ".png" with the default pattern; the resolved pattern otherwise.
    std::string normalMapName(const std::string& stem) const {
        const std::string tag = fileTag(preset.normalTarget);
        if (usesDefaultPattern()) return stem + "_Normal" + tag + ".png";
        // Normal maps have no target size here, so the pot token is given "?".
        return resolve({{"name", stem + "_Normal" + tag}, {"profile", tag}, {"pot", "?"}}) + ".png";
    }

    template <class Image>
    void writeMipChain(const Image& base, AlphaRole alpha, const std::string& baseName, OutputSet& outputs) const {
        const Image* previous = &base;
        Image level;
        // Each level is made from the one before and named by its longer side, and the loop ends
        // once a level is 1x1; level is reused so only one lower level is held at a time.
        for (int index = 1; previous->width > 1 || previous->height > 1; ++index) {
            level = ChannelPacker::halved(*previous, alpha);
            outputs.write(level, baseName + "_mip" + std::to_string(index) + "_" +
                                     std::to_string(std::max(level.width, level.height)) + ".png");
            previous = &level;
        }
    }

    // Commit comes last, so anything thrown earlier in an operation leaves none of its files in
    // place.
    std::vector<fs::path> finish(OutputSet& outputs) const {
        log("Texture processing finished.");
        return outputs.commit();
    }

    std::vector<fs::path> channelPacking() const {
        ChannelPacker packer;
        progress(0.2, "Discovering texture channels...");
        const auto sources = packer.discoverChannels(item.sourceURL);
        const auto own = packer.identify(item.sourceURL);
        // Both the channel set and this file's own channel must be recognized, or the item is
        // skipped.
        if (!sources || !own) throw BatchSkip(fileName() + " isn't an AO / Roughness / Smoothness / Metallic / Height map");
        const auto primary = sources->primaryURL();
        // Only the set's primary file writes the packed map; every other member skips, so each set
        // is packed once.
        if (!primary || standardized(*primary) != standardized(item.sourceURL))
            throw BatchSkip(fileName() + " is packed together with " +
                            (primary ? primary->filename().string() : std::string("its set")));
        const auto profile = preset.engineProfile;
        const auto missing = sources->missingInputs(profile);
        if (!missing.empty())
            log("Packing " + displayName(profile) + ": no " + joined(missing, "/") + " map, using engine defaults");

        // An unreadable primary is reported as a packing error with the reason an unreadable-image
        // error carries.
        if (!ChannelPacker::pixelSize(*primary))
            throw ChannelPacker::PackingError::cannotRead(
                *primary, TextureImageError(TextureImageError::Kind::unreadable, *primary).reason);
        const TextureSize source = packer.sourceSize(*sources);
        // The product is taken in 64 bits so large sides cannot overflow int before the pixel
        // limit is checked.
        if (static_cast<std::int64_t>(source.width) * source.height > maxTexturePixels)
            throw TextureImageError(TextureImageError::Kind::tooLarge, *primary);
        const TextureSize target = preset.targetSize(source.width, source.height);

        // Every map of the set counts as an input of this item.
        OutputSet outputs(item, context, sources->all());
        progress(0.5, "Compositing " + displayName(profile));
        Raster8 packed = packer.pack(*sources, profile, target);
        const std::string base =
            resolve({{"name", own->first}, {"pot", sizeText(target.width, target.height)}, {"profile", fileTag(profile)}});
        outputs.write(packed, base + ".png");
        if (preset.generateMipmaps) {
            progress(0.85, "Generating mipmap chain...");
            // Packed channels are data, so alpha does not weight the other channels in the mips.
            writeMipChain(packed, AlphaRole::data, base, outputs);
        }
        // Frees the packed pixels before the height map is loaded.
        packed = Raster8();

        // A normal map is made only when asked for, when the set has a height map and when none is
        // found beside the source.
        if (preset.generateMissingNormal && sources->has(ChannelPacker::Channel::height) &&
            !NormalMapGenerator::hasNormalMap(own->first, item.sourceURL.parent_path())) {
            progress(0.9, "Making normal map from height...");
            const fs::path heightMap = sources->maps.at(ChannelPacker::Channel::height);
            RasterF height;
            try {
                // Loaded at the packed target size so the normal map matches the packed map's
                // dimensions.
                height = loadDataMap(heightMap, target);
            } catch (const TextureImageError& e) {
                throw ChannelPacker::PackingError::cannotRead(heightMap, e.reason);
            }
            const Raster8 normal = NormalMapGenerator::fromHeight(height, preset.normalStrength, preset.normalTarget, true);
            // This name ignores the naming pattern and always uses the fixed suffix.
            const std::string name = own->first + "_Normal" + fileTag(preset.normalTarget) + ".png";
            outputs.write(normal, name);
            log("no normal map found, made " + name + " from the height map");
        }
        return finish(outputs);
    }

    std::vector<fs::path> normalConvert() const {
        ChannelPacker packer;
        const auto id = packer.identifyNormal(item.sourceURL);
        if (!id) throw BatchSkip(fileName() + " isn't named like a normal map (_Normal, _NormalDX, _NormalGL, _Nrm)");
        // Skipped only when the source's convention is known and already equals the target; a map
        // of unknown convention is flipped anyway.
        if (id->second && *id->second == preset.normalTarget)
            throw BatchSkip(fileName() + " is already an " +
                            std::string(preset.normalTarget == ChannelPacker::NormalConvention::openGL ? "OpenGL"
                                                                                                       : "DirectX") +
                            " normal map");
        progress(0.4, "Flipping green channel...");
        ColorRaster image;
        try {
            image = loadColorRaster(item.sourceURL);
        } catch (const TextureImageError& e) {
            throw MapforgePreset::TextureError::cannotOpenImage(item.sourceURL, e.reason);
        }
        // Flipping green converts either way between the DirectX and OpenGL conventions.
        NormalMapGenerator::flipGreen(image);
        OutputSet outputs(item, context, {item.sourceURL});
        outputs.writeColor(image, normalMapName(id->first));
        return finish(outputs);
    }

    std::vector<fs::path> normalFromHeight() const {
        const auto [stem, namedLikeHeight] = NormalMapGenerator::stem(item.sourceURL);
        if (!namedLikeHeight)
            log("not named like a height map (_Height, _Disp, _Bump); treated as one");
        progress(0.4, "Building normal map...");
        RasterF height;
        try {
            height = loadDataMap(item.sourceURL);
        } catch (const TextureImageError& e) {
            throw MapforgePreset::TextureError::cannotOpenImage(item.sourceURL, e.reason);
        }
        const Raster8 normal = NormalMapGenerator::fromHeight(height, preset.normalStrength, preset.normalTarget, true);
        // Releases the float height pixels before encoding and writing.
        height = RasterF();
        OutputSet outputs(item, context, {item.sourceURL});
        outputs.write(normal, normalMapName(stem));
        return finish(outputs);
    }

    std::vector<fs::path> powerOfTwo() const {
        progress(0.3, "Rescaling to Power-of-Two...");
        // A file named as a material channel, a packed map or a normal map holds data: linear float
        // is stored as it is, and alpha is one more value (height, smoothness...) rather than
        // coverage, so neither the resize nor the mips weight colour by it. Pictures get linear
        // float sRGB-encoded and colour weighted by alpha, which keeps transparent texels from
        // darkening the edges.
        const ChannelPacker packer;
        // Any of the three name checks marks the file as data.
        const bool dataMap = packer.identify(item.sourceURL) || packer.identifyPacked(item.sourceURL) ||
                             packer.identifyNormal(item.sourceURL);
        const AlphaRole alpha = dataMap ? AlphaRole::data : AlphaRole::coverage;
        ColorRaster image;
        try {
            image = loadColorRaster(item.sourceURL, {.linearToSRGB = !dataMap});
        } catch (const TextureImageError& e) {
            throw MapforgePreset::TextureError::cannotOpenImage(item.sourceURL, e.reason);
        }
        const TextureSize source = std::visit([](const auto& r) { return TextureSize{r.width, r.height}; }, image);
        const TextureSize target = preset.targetSize(source.width, source.height);
        // Checked after loading and before scaling; a target with a side below 1 is also reported
        // as too large.
        if (target.width < 1 || target.height < 1 ||
            static_cast<std::int64_t>(target.width) * target.height > maxTexturePixels)
            throw TextureImageError(TextureImageError::Kind::tooLarge, item.sourceURL);
        // Skips resampling when the image already has the target size.
        if (!(target == source)) image = PowerOfTwoScaler::scale(image, target, alpha);
        OutputSet outputs(item, context, {item.sourceURL});
        // No name token is passed here, unlike channel packing.
        const std::string base = resolve({{"pot", sizeText(target.width, target.height)}, {"profile", "POT"}});
        outputs.writeColor(image, base + ".png");
        // The mips use the same alpha role as the resize.
        if (preset.generateMipmaps) std::visit([&](const auto& r) { writeMipChain(r, alpha, base, outputs); }, image);
        return finish(outputs);
    }

    std::vector<fs::path> tilingCheck() const {
        progress(0.4, "Comparing edges...");
        TilingChecker::Result result;
        try {
            result = TilingChecker::check(item.sourceURL);
        } catch (const TextureImageError& e) {
            throw MapforgePreset::TextureError::cannotOpenImage(item.sourceURL, e.reason);
        }
        OutputSet outputs(item, context, {item.sourceURL});
        // A seamless texture writes nothing and the item succeeds.
        if (result.isSeamless()) {
            log("tiles seamlessly");
            return finish(outputs);
        }
        // The preview is always named from the original file name with a fixed suffix, ignoring
        // the naming pattern.
        const std::string previewName = item.originalFileName + "_Tiled2x2.png";
        const fs::path preview = outputs.stage(previewName);
        try {
            TilingChecker::writePreview(item.sourceURL, preview);
        } catch (const TextureImageError& e) {
            // A write failure is reported at the final destination rather than the temporary path;
            // any other failure counts as the source being unreadable.
            if (e.kind == TextureImageError::Kind::unwritable)
                throw TextureImageError(e.kind, outputs.destination(previewName));
            throw MapforgePreset::TextureError::cannotOpenImage(item.sourceURL, e.reason);
        }
        // Committed before throwing so the preview is kept even though the item is reported as
        // failed.
        outputs.commit();  // the preview stays for the user to look at
        throw MapforgePreset::TextureError::notSeamless(result.summary() + ". Preview: " + previewName);
    }
};

}  // namespace

std::vector<fs::path> MapforgePreset::process(const BatchItem& item, const ProcessingContext& context) const {
    Road road{*this, item, context};
    const std::string name = item.sourceURL.filename().string();
    const auto log = [&](const std::string& line) {
        if (context.log) context.log(name + ": " + line);
    };
    // libvips' warnings about this item go to its log.
    VipsLogSink vipsLog([&](const std::string& line) { log("libvips: " + line); });
    // vipsLog is declared first so it outlives this scope guard, which routes libvips messages to
    // it until process returns or throws.
    const ScopedVipsLogSink routed(&vipsLog);
    std::string reason;
    try {
        switch (operationalMode) {
            case Mode::channelPackingORM: return road.channelPacking();
            case Mode::normalMapConvert: return road.normalConvert();
            case Mode::normalFromHeight: return road.normalFromHeight();
            case Mode::powerOfTwoEnforce: return road.powerOfTwo();
            case Mode::spriteSheetAtlas: return processSpriteSheet(*this, item, context);
            case Mode::tilingCheck: return road.tilingCheck();
        }
        // Reached only for a mode value outside the enumerators.
        return {};
    } catch (const Error&) {
        throw;
    } catch (const BatchSkip&) {
        throw;
    } catch (const vips::VError& e) {
        // A library's exception becomes one line naming the file; its detail goes to the log.
        const std::string detail = e.what();
        // Only the first line of the library's message goes to the log.
        log("libvips: " + detail.substr(0, detail.find('\n')));
        reason = "the image library failed";
    } catch (const std::bad_alloc&) {
        reason = "there is not enough memory";
    } catch (const fs::filesystem_error& e) {
        log(e.what());
        // The reason names the file the filesystem error is about and the cause that
        // writeFailureReason derives from its error code.
        reason = e.path1().filename().string() + ": " + writeFailureReason(e.path1(), e.code());
    } catch (const std::exception& e) {
        const std::string detail = e.what();
        log(detail.substr(0, detail.find('\n')));
        reason = "an unexpected error occurred";
    }
    // Reached only from a handler that set reason, since each case of the switch returns.
    throw Error("Could not process " + name + " (" + rawValue(operationalMode) + "): " + reason + ".");
}

}  // namespace lw
