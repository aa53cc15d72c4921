/*
 * Works out from file names which material channel a texture map holds, gathers the sibling maps
 * of one material from its folder, and packs them into one 8-bit RGBA raster in an engine
 * profile's channel layout. identify matches name suffixes against a length-sorted candidate list,
 * and discoverChannels runs it over the folder listing to fill a ChannelSources map with one file
 * per channel. pack turns the profile's four recipes into feeds that each load a source once,
 * decodes the feeds in parallel into one shared output raster, and rethrows any stored errors
 * afterwards. halved downsamples 8- or 16-bit rasters by box averaging.
 */
#include "platform/Paths.h"
#include "image/ChannelPacker.h"

#include <tbb/parallel_for.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <regex>

namespace lw {

namespace fs = std::filesystem;
using Channel = ChannelPacker::Channel;
using EngineProfile = ChannelPacker::EngineProfile;
using NormalConvention = ChannelPacker::NormalConvention;
using ChannelRecipe = ChannelPacker::ChannelRecipe;

namespace {

// Folds only ASCII A–Z, so other bytes, including UTF-8 sequences, stay as they are and the byte
// length is unchanged; identify depends on that when it slices the original name at an offset
// found in the lowered one.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// An empty suffix always matches, and a suffix longer than the text never does.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Uses full Unicode case folding through ICU, so stems that differ only in non-ASCII letter case
// compare equal, unlike the ASCII-only folding used for suffixes.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}


// Drops only the last extension: "a.b_AO.png" gives "a.b_AO".
std::string baseName(const fs::path& file) { return file.stem().string(); }


struct Candidate {
    Channel channel;
    std::string suffix;
};

// Built once on first use and sorted longest suffix first, so when several suffixes fit a name the
// longest wins and the stem is as short as possible; the stable sort keeps allChannels and table
// order among equal lengths.
const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> list = [] {
        std::vector<Candidate> all;
        for (Channel channel : allChannels())
            for (const auto& suffix : suffixes(channel)) all.push_back({channel, suffix});
        std::stable_sort(all.begin(), all.end(),
                         [](const Candidate& a, const Candidate& b) { return a.suffix.size() > b.suffix.size(); });
        return all;
    }();
    return list;
}

// Bytes for a channel with no map: 255 white, 0 black, 128 mid grey; the trailing return is
// reached only for a value outside the enum.
std::uint8_t defaultValue(Channel channel) {
    switch (channel) {
        case Channel::ambientOcclusion: return 255;
        case Channel::metallic: return 0;
        case Channel::roughness:
        case Channel::smoothness:
        case Channel::height: return 128;
        case Channel::detailMask: return 255;
    }
    return 0;
}

template <class T>
Raster<T> halvedImpl(const Raster<T>& image, AlphaRole role) {
    if (image.empty()) return image;
    // Example: width 5 gives w = 2, so output column 0 covers source columns [0,2) and column 1
    // covers [2,5); width 1 gives w = 1 covering [0,1). The 64-bit products keep ox * width from
    // overflowing int.
    const int w = std::max(1, image.width / 2), h = std::max(1, image.height / 2);
    const int channels = image.channels;
    // Data alpha is averaged with the other channels, as one of them.
    const bool coverage = (channels == 2 || channels == 4) && role == AlphaRole::coverage;
    const int colour = coverage ? channels - 1 : channels;
    Raster<T> out(w, h, channels);
    tbb::parallel_for(0, h, [&](int oy) {
        const int y0 = static_cast<int>(static_cast<std::int64_t>(oy) * image.height / h);
        const int y1 = static_cast<int>(static_cast<std::int64_t>(oy + 1) * image.height / h);
        for (int ox = 0; ox < w; ++ox) {
            const int x0 = static_cast<int>(static_cast<std::int64_t>(ox) * image.width / w);
            const int x1 = static_cast<int>(static_cast<std::int64_t>(ox + 1) * image.width / w);
            // Per-channel totals for up to four channels; weighted holds colour times raw alpha.
            double sums[4] = {0, 0, 0, 0}, weighted[4] = {0, 0, 0, 0};
            double alphaSum = 0;
            int count = 0;
            for (int y = y0; y < y1; ++y) {
                const T* p = image.row(y) + static_cast<std::size_t>(x0) * channels;
                for (int x = x0; x < x1; ++x, p += channels) {
                    // Raw alpha (0–255 or 0–65535) is used unnormalised; its scale cancels in
                    // weighted / alphaSum.
                    const double a = coverage ? p[channels - 1] : 1.0;
                    for (int c = 0; c < colour; ++c) {
                        sums[c] += p[c];
                        weighted[c] += p[c] * a;
                    }
                    alphaSum += a;
                    ++count;
                }
            }
            T* o = out.row(oy) + static_cast<std::size_t>(ox) * channels;
            for (int c = 0; c < colour; ++c) {
                // Example with two pixels, colour 100 at alpha 255 and colour 0 at alpha 0: the
                // weighted result is 25500 / 255 = 100, not the plain mean 50. A block with zero
                // alpha everywhere falls back to the plain mean, so fully transparent areas keep
                // their colour.
                const double v = (coverage && alphaSum > 0) ? weighted[c] / alphaSum : sums[c] / count;
                // Averages of T values stay within T's range, so the rounded value fits the cast.
                o[c] = static_cast<T>(std::lround(v));
            }
            if (coverage) o[channels - 1] = static_cast<T>(std::lround(alphaSum / count));
        }
    });
    return out;
}

}  // namespace

// ---- enumerations

int rawValue(Channel channel) { return static_cast<int>(channel); }

// Accepts exactly 0–5, the values given to the enum's members.
std::optional<Channel> channelFromRawValue(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Channel>(raw);
}

// This order fixes tie order in candidates, the order of ChannelSources::all, and therefore which
// map primaryURL picks.
const std::vector<Channel>& allChannels() {
    static const std::vector<Channel> all = {Channel::ambientOcclusion, Channel::roughness, Channel::smoothness,
                                             Channel::metallic,         Channel::height,    Channel::detailMask};
    return all;
}

std::string displayName(Channel channel) {
    switch (channel) {
        case Channel::ambientOcclusion: return "AO";
        case Channel::roughness: return "Roughness";
        case Channel::smoothness: return "Smoothness";
        case Channel::metallic: return "Metallic";
        case Channel::height: return "Height";
        case Channel::detailMask: return "Detail Mask";
    }
    return {};
}

// table.at throws std::out_of_range for a channel missing from the table; all six enum members are
// present.
const std::vector<std::string>& suffixes(Channel channel) {
    static const std::map<Channel, std::vector<std::string>> table = {
        {Channel::ambientOcclusion, {"_AmbientOcclusion", "_Occlusion", "_AO", "_Occ"}},
        {Channel::roughness, {"_Roughness", "_Rough", "_Rgh"}},
        {Channel::smoothness, {"_Smoothness", "_Glossiness", "_Smooth", "_Gloss"}},
        {Channel::metallic, {"_Metallic", "_Metalness", "_Metal", "_Met"}},
        {Channel::height, {"_Displacement", "_Height", "_Disp"}},
        {Channel::detailMask, {"_DetailMask", "_Detail_Mask"}},
    };
    return table.at(channel);
}

// Stable strings for storage; engineProfileFromRawValue maps them back.
std::string rawValue(EngineProfile profile) {
    switch (profile) {
        case EngineProfile::unrealORM: return "unreal";
        case EngineProfile::gltfORM: return "gltf";
        case EngineProfile::unityHDRPMaskMap: return "hdrp";
        case EngineProfile::unityMetallicSmoothness: return "urp";
    }
    return {};
}

// The match is exact and case-sensitive: "Unreal" gives nullopt.
std::optional<EngineProfile> engineProfileFromRawValue(const std::string& raw) {
    for (EngineProfile profile : allEngineProfiles())
        if (rawValue(profile) == raw) return profile;
    return std::nullopt;
}

const std::vector<EngineProfile>& allEngineProfiles() {
    static const std::vector<EngineProfile> all = {EngineProfile::unrealORM, EngineProfile::gltfORM,
                                                   EngineProfile::unityHDRPMaskMap,
                                                   EngineProfile::unityMetallicSmoothness};
    return all;
}

std::string displayName(EngineProfile profile) {
    switch (profile) {
        case EngineProfile::unrealORM: return "Unreal Engine (ORM)";
        case EngineProfile::gltfORM: return "glTF / Godot (ORM)";
        case EngineProfile::unityHDRPMaskMap: return "Unity HDRP Mask Map";
        case EngineProfile::unityMetallicSmoothness: return "Unity URP / Built-in (Metallic)";
    }
    return {};
}

// Both ORM profiles share the tag "ORM", so a file name alone cannot tell them apart.
std::string fileTag(EngineProfile profile) {
    switch (profile) {
        case EngineProfile::unrealORM:
        case EngineProfile::gltfORM: return "ORM";
        case EngineProfile::unityHDRPMaskMap: return "MaskMap";
        case EngineProfile::unityMetallicSmoothness: return "MetallicSmoothness";
    }
    return {};
}

// Each profile has exactly four recipes in R, G, B, A order; pack and layoutDescription index them
// 0–3. The URP profile repeats metallic across R, G and B, which pack reads once.
const std::vector<ChannelRecipe>& layout(EngineProfile profile) {
    using R = ChannelRecipe;
    static const std::map<EngineProfile, std::vector<ChannelRecipe>> table = {
        {EngineProfile::unrealORM,
         {R::source(Channel::ambientOcclusion), R::source(Channel::roughness), R::source(Channel::metallic),
          R::source(Channel::height)}},
        {EngineProfile::gltfORM,
         {R::source(Channel::ambientOcclusion), R::source(Channel::roughness), R::source(Channel::metallic),
          R::constant(255)}},
        {EngineProfile::unityHDRPMaskMap,
         {R::source(Channel::metallic), R::source(Channel::ambientOcclusion), R::source(Channel::detailMask),
          R::source(Channel::smoothness)}},
        {EngineProfile::unityMetallicSmoothness,
         {R::source(Channel::metallic), R::source(Channel::metallic), R::source(Channel::metallic),
          R::source(Channel::smoothness)}},
    };
    return table.at(profile);
}

// For gltf this gives "R: AO · G: Roughness · B: Metallic · A: White"; a constant other than 0 or
// 255 is shown as its number.
std::string layoutDescription(EngineProfile profile) {
    static const char* letters[] = {"R", "G", "B", "A"};
    std::string text;
    const auto& recipes = layout(profile);
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        if (i) text += " \u00B7 ";
        const auto& r = recipes[i];
        std::string word = r.kind == ChannelRecipe::Kind::source ? displayName(r.channel)
                           : r.value == 0                         ? "Black"
                           : r.value == 255                       ? "White"
                                                                  : std::to_string(r.value);
        text += std::string(letters[i]) + ": " + word;
    }
    return text;
}

const std::vector<NormalConvention>& allNormalConventions() {
    static const std::vector<NormalConvention> all = {NormalConvention::openGL, NormalConvention::directX};
    return all;
}

std::string displayName(NormalConvention convention) {
    return convention == NormalConvention::openGL ? "OpenGL (Y+) \u00B7 Unity, Blender, Godot"
                                                  : "DirectX (Y\u2212) \u00B7 Unreal, 3ds Max";
}

std::string fileTag(NormalConvention convention) { return convention == NormalConvention::openGL ? "GL" : "DX"; }

// ---- sources

std::vector<fs::path> ChannelPacker::ChannelSources::all() const {
    std::vector<fs::path> list;
    // Walks allChannels rather than the map, so the result follows that list's order.
    for (Channel channel : allChannels()) {
        auto it = maps.find(channel);
        if (it != maps.end()) list.push_back(it->second);
    }
    return list;
}

// The AO map when present, otherwise the first present channel in allChannels order.
std::optional<fs::path> ChannelPacker::ChannelSources::primaryURL() const {
    auto list = all();
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Example: HDRP with only a roughness map gives ["Metallic", "AO", "Detail Mask"]; smoothness
// counts as present through roughness.
std::vector<std::string> ChannelPacker::ChannelSources::missingInputs(EngineProfile profile) const {
    std::vector<std::string> missing;
    for (const auto& recipe : layout(profile)) {
        if (recipe.kind != ChannelRecipe::Kind::source) continue;
        const Channel c = recipe.channel;
        bool absent = !has(c);
        if (c == Channel::roughness) absent = absent && !has(Channel::smoothness);
        if (c == Channel::smoothness) absent = absent && !has(Channel::roughness);
        if (!absent) continue;
        const std::string name = displayName(c);
        // Skips repeats, such as URP naming metallic three times.
        if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
    }
    return missing;
}

// ---- errors

ChannelPacker::PackingError::PackingError(Kind kind, fs::path file, const std::string& message)
    : Error(message), kind(kind), file(std::move(file)) {}

// Example: "Could not read texture map wall.png. It is larger than ...", with no trailing space
// when the reason is empty.
ChannelPacker::PackingError ChannelPacker::PackingError::cannotRead(const fs::path& file, const std::string& reason) {
    return PackingError(Kind::cannotRead, file,
                        "Could not read texture map " + file.filename().string() + "." + (reason.empty() ? "" : " " + reason));
}

ChannelPacker::PackingError ChannelPacker::PackingError::noSourceImagesFound() {
    return PackingError(Kind::noSourceImagesFound, {}, "No valid source texture maps found for channel packing.");
}

ChannelPacker::PackingError ChannelPacker::PackingError::compositionFailed() {
    return PackingError(Kind::compositionFailed, {}, "Failed to composite RGBA channels.");
}

// ---- discovery

const std::set<std::string>& ChannelPacker::imageExtensions() {
    static const std::set<std::string> extensions = {"png", "tga", "tif", "tiff", "jpg", "jpeg", "exr", "bmp", "psd"};
    return extensions;
}

// Matches on the lowered name but slices the original, so the stem keeps its letter case. A name
// that is nothing but a suffix (stem empty) moves on to the next candidate and can end in nullopt.
std::optional<std::pair<std::string, Channel>> ChannelPacker::identify(const fs::path& file) const {
    const std::string base = baseName(file);
    const std::string lower = asciiLower(base);
    for (const auto& candidate : candidates()) {
        if (!endsWith(lower, asciiLower(candidate.suffix))) continue;
        std::string stem = base.substr(0, base.size() - candidate.suffix.size());
        if (!stem.empty()) return std::make_pair(stem, candidate.channel);
    }
    return std::nullopt;
}

// Example: "Brick_NormalDX.png" gives ("Brick", directX); "Brick_Nrm.tga" gives ("Brick", no
// convention). The listed suffixes are already lowercase, so only the name is lowered.
std::optional<std::pair<std::string, std::optional<NormalConvention>>> ChannelPacker::identifyNormal(
    const fs::path& file) const {
    struct NormalSuffix {
        const char* suffix;
        std::optional<NormalConvention> convention;
    };
    // Longest first.
    static const NormalSuffix list[] = {{"_normaldx", NormalConvention::directX},
                                        {"_normalgl", NormalConvention::openGL},
                                        {"_normal", std::nullopt},
                                        {"_nrm", std::nullopt}};
    const std::string base = baseName(file);
    const std::string lower = asciiLower(base);
    for (const auto& entry : list) {
        const std::string suffix = entry.suffix;
        if (!endsWith(lower, suffix)) continue;
        std::string stem = base.substr(0, base.size() - suffix.size());
        if (!stem.empty()) return std::make_pair(stem, entry.convention);
    }
    return std::nullopt;
}

bool ChannelPacker::identifyPacked(const fs::path& file) const {
    // Matches one trailing size group on the lowered name, so "2048X2048" matches too.
    static const std::regex size("_[0-9]+x[0-9]+$");
    std::string lower = asciiLower(baseName(file));
    std::smatch match;
    // Example: "Rock_ORM_2048x2048" becomes "rock_orm", which ends in "_orm".
    if (std::regex_search(lower, match, size)) lower.erase(static_cast<std::size_t>(match.position(0)));
    for (EngineProfile profile : allEngineProfiles()) {
        const std::string suffix = "_" + asciiLower(fileTag(profile));
        // The strict length test requires text before the tag, so a file named just "_ORM" is not
        // packed.
        if (lower.size() > suffix.size() && endsWith(lower, suffix)) return true;
    }
    return false;
}

std::optional<ChannelPacker::ChannelSources> ChannelPacker::discoverChannels(const fs::path& file) const {
    // The input's own name must carry a channel suffix; its stem is what siblings are matched
    // against.
    const auto own = identify(file);
    if (!own) return std::nullopt;
    std::vector<fs::path> listing;
    std::error_code ec;
    // A bare file name is listed from "."; the entries are then rebuilt from file.parent_path(),
    // so they keep the same relative form as the input.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    fs::directory_iterator it(folder, ec), end;
    // If the folder cannot be opened, only the file itself is considered.
    if (ec) {
        listing.push_back(file);
    } else {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            // Hidden entries, whose names start with a dot, are skipped.
            if (name.empty() || name[0] == '.') continue;
            listing.push_back(file.parent_path() / it->path().filename());
        }
        // An error part-way through the listing drops the partial listing and falls back to the
        // file alone.
        if (ec) listing = {file};
    }
    // Sorting by file name makes the choice deterministic when several files hold one channel: the
    // first in byte order wins ("Wall_AO.png" before "wall_ao.tga").
    std::sort(listing.begin(), listing.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    const fs::path self = standardized(file);
    ChannelSources sources;
    for (const auto& candidate : listing) {
        if (!imageExtensions().count(lowerExtension(candidate))) continue;
        const auto id = identify(candidate);
        if (!id || !sameIgnoringCase(id->first, own->first)) continue;
        // The input file itself always takes its channel, overriding any earlier sibling that
        // claimed it.
        if (!sources.has(id->second) || standardized(candidate) == self) sources.maps[id->second] = candidate;
    }
    return sources;
}

std::optional<TextureSize> ChannelPacker::pixelSize(const fs::path& file) { return readTextureSize(file); }

// Only the primary map's header is read; pack later resizes every other map to this size.
TextureSize ChannelPacker::sourceSize(const ChannelSources& sources) const {
    const auto primary = sources.primaryURL();
    if (!primary) throw PackingError::noSourceImagesFound();
    const auto size = pixelSize(*primary);
    if (!size) throw PackingError::noSourceImagesFound();
    return *size;
}

// ---- packing

Raster8 ChannelPacker::pack(const ChannelSources& sources, EngineProfile profile, TextureSize size) const {
    if (sources.maps.empty()) throw PackingError::noSourceImagesFound();
    // The product is taken in 64 bits so large sides cannot overflow int before the comparison
    // with maxTexturePixels.
    if (size.width < 1 || size.height < 1 ||
        static_cast<std::int64_t>(size.width) * size.height > maxTexturePixels)
        throw PackingError::compositionFailed();

    // Which source (and whether inverted) or constant feeds each of R, G, B, A; a source used
    // by several channels is read once.
    struct Feed {
        std::optional<Channel> source;
        bool invert = false;
        std::uint8_t constant = 0;
        std::vector<int> outputs;
    };
    std::vector<Feed> feeds;
    // Recipes with the same source and inversion share a feed; constant feeds merge only when
    // their values match. Example: URP metallic in R, G and B becomes one feed with outputs
    // {0,1,2}, and HDRP missing both AO and detail mask gives one 255 feed for {1,2}.
    auto addFeed = [&](std::optional<Channel> source, bool invert, std::uint8_t constant, int output) {
        for (auto& f : feeds) {
            if (f.source == source && f.invert == invert && (source || f.constant == constant)) {
                f.outputs.push_back(output);
                return;
            }
        }
        feeds.push_back({source, invert, constant, {output}});
    };
    const auto& recipes = layout(profile);
    // Fallback order per output: the constant itself, the channel's own map, the inverted opposite
    // of roughness and smoothness, then defaultValue. Example: Unreal with only a smoothness map
    // fills G from inverted smoothness.
    for (int c = 0; c < 4; ++c) {
        const auto& r = recipes[static_cast<std::size_t>(c)];
        if (r.kind == ChannelRecipe::Kind::constant) {
            addFeed(std::nullopt, false, r.value, c);
        } else if (sources.has(r.channel)) {
            addFeed(r.channel, false, 0, c);
        } else if (r.channel == Channel::roughness && sources.has(Channel::smoothness)) {
            addFeed(Channel::smoothness, true, 0, c);
        } else if (r.channel == Channel::smoothness && sources.has(Channel::roughness)) {
            addFeed(Channel::roughness, true, 0, c);
        } else {
            addFeed(std::nullopt, false, defaultValue(r.channel), c);
        }
    }

    Raster8 out;
    try {
        // A failed allocation is reported as compositionFailed rather than as std::bad_alloc.
        out = Raster8(size.width, size.height, 4);
    } catch (const std::bad_alloc&) {
        throw PackingError::compositionFailed();
    }
    // Maps are decoded concurrently (decoders are mostly single-threaded); each feed writes only
    // its own output channels, so at most one plane per feed is held at a time.
    std::vector<std::exception_ptr> errors(feeds.size());
    // Each output index goes to exactly one feed, so concurrent feeds write disjoint bytes of the
    // interleaved RGBA rows.
    tbb::parallel_for(std::size_t(0), feeds.size(), [&](std::size_t f) {
        const Feed& feed = feeds[f];
        if (!feed.source) {
            tbb::parallel_for(0, size.height, [&](int y) {
                std::uint8_t* row = out.row(y);
                for (int x = 0; x < size.width; ++x)
                    for (int c : feed.outputs) row[4 * x + c] = feed.constant;
            });
            return;
        }
        // Present because source feeds are created only for channels that sources.has confirms.
        const fs::path& file = sources.maps.at(*feed.source);
        try {
            RasterF plane;
            try {
                plane = loadDataMap(file, size);
            } catch (const TextureImageError& e) {
                throw PackingError::cannotRead(file, e.reason);
            } catch (const std::bad_alloc&) {
                throw PackingError::cannotRead(file, "There is not enough memory to decode it.");
            }
            // Checked before the row loop below, which indexes plane and out with the same size.
            if (plane.width != size.width || plane.height != size.height) throw PackingError::compositionFailed();
            const bool invert = feed.invert;
            tbb::parallel_for(0, size.height, [&](int y) {
                const float* in = plane.row(y);
                std::uint8_t* row = out.row(y);
                for (int x = 0; x < size.width; ++x) {
                    const float v = invert ? 1.0f - in[x] : in[x];
                    // Example: 0.5 gives 0.5 * 255 + 0.5 = 128; 1.2 clamps to 1 and gives 255;
                    // inverted 0.25 becomes 0.75 and gives 191.
                    const auto byte = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
                    for (int c : feed.outputs) row[4 * x + c] = byte;
                }
            });
        } catch (...) {
            // Each task stores into its own slot, so exceptions never leave the parallel loop, and
            // the other feeds still run.
            errors[f] = std::current_exception();
        }
    });
    // The first failing map in layout order is reported.
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return out;
}

// Both overloads share the template, so 8- and 16-bit rasters are averaged the same way.
Raster8 ChannelPacker::halved(const Raster8& image, AlphaRole alpha) { return halvedImpl(image, alpha); }
Raster16 ChannelPacker::halved(const Raster16& image, AlphaRole alpha) { return halvedImpl(image, alpha); }

}  // namespace lw
