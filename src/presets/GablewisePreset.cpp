/*
 * Builds the preset's errors, its identity strings and options, and the lookup tables that map
 * each portal and web shape to names, limits, folders and ratios. setPortal reads spec() to
 * overwrite the web limits, isOwnDeliverable matches folderName() over allPortals(), and the two
 * FromRawValue parsers search the all* lists through rawValue(). Each table is a switch over its
 * enum; a value outside the listed cases falls through to an empty string or no value.
 */
#include "presets/GablewisePreset.h"

namespace lw {

using Portal = GablewisePreset::Portal;
using WebAspect = GablewisePreset::WebAspect;
using PresetError = GablewisePreset::PresetError;

// ---- errors

PresetError::PresetError(Kind kind, std::string text, std::filesystem::path url, int kilobytes)
    : Error(std::move(text)), kind(kind), url(std::move(url)), kilobytes(kilobytes) {}

// The message names only the file's last component, while url keeps the whole path for callers
// that match on it.
PresetError PresetError::cannotDecodeImage(const std::filesystem::path& url) {
    return PresetError(Kind::cannotDecodeImage, "Could not decode architectural image at " + url.filename().string(),
                       url, 0);
}

// The plain error is built first so its text is reused; an empty cause returns it unchanged, else
// the text becomes, for example, "Could not decode architectural image at a.jpg: the file is
// empty".
PresetError PresetError::cannotDecodeImage(const std::filesystem::path& url, const std::string& cause) {
    PresetError e = cannotDecodeImage(url);
    if (cause.empty()) return e;
    return PresetError(Kind::cannotDecodeImage, std::string(e.what()) + ": " + cause, url, 0);
}

PresetError PresetError::cannotDecodeWatermark(const std::filesystem::path& url) {
    return PresetError(Kind::cannotDecodeWatermark, "Could not read watermark image " + url.filename().string(), url,
                       0);
}

// The cap is kept in the error and shown in its text as given, with an empty url.
PresetError PresetError::cannotMeetSizeLimit(int kilobytes) {
    return PresetError(Kind::cannotMeetSizeLimit,
                       "Could not get the web image under " + std::to_string(kilobytes) + " KB", {}, kilobytes);
}

PresetError PresetError::encodingFailed() { return PresetError(Kind::encodingFailed, "JPEG encoding failed", {}, 0); }

// ---- preset

GablewisePreset::GablewisePreset() = default;

GablewisePreset::GablewisePreset(std::string propertyAddress, bool autoStraightenVerticals, bool stripGPSMetadata,
                                 bool exportWebPackage, bool exportPrintPackage, double maxWebDimension,
                                 int maxWebFileSizeKB, std::optional<std::filesystem::path> watermarkURL,
                                 double watermarkOpacity)
    : propertyAddress(std::move(propertyAddress)),
      autoStraightenVerticals(autoStraightenVerticals),
      stripGPSMetadata(stripGPSMetadata),
      exportWebPackage(exportWebPackage),
      exportPrintPackage(exportPrintPackage),
      maxWebDimension(maxWebDimension),
      maxWebFileSizeKB(maxWebFileSizeKB),
      watermarkURL(std::move(watermarkURL)),
      watermarkOpacity(watermarkOpacity) {}

std::string GablewisePreset::description() const {
    return "Auto-straighten vertical lines, strip seller GPS tags, apply watermark, and export MLS-ready Web + Print "
           "packages simultaneously.";
}

std::set<std::string> GablewisePreset::supportedExtensions() const {
    return {"jpg", "jpeg", "png", "heic", "tiff", "tif", "cr2", "cr3", "nef", "arw", "dng"};
}

// portal_ is stored before the table is read; zillow, for example, sets 2048, 10000 and fourThree,
// while custom keeps whatever the fields hold, including values an earlier portal wrote.
void GablewisePreset::setPortal(Portal portal) {
    portal_ = portal;
    if (auto limits = spec(portal)) {
        maxWebDimension = limits->maxDimension;
        maxWebFileSizeKB = limits->maxKB;
        webAspect = limits->aspect;
    }
}

// A JPEG in a print folder or in one of the portals' folders.
bool GablewisePreset::isOwnDeliverable(const std::filesystem::path& relative) const {
    // Only the immediate parent folder's name counts, so a deeper path ending in Print_Package
    // also matches.
    const std::filesystem::path folder = relative.parent_path().filename();
    // The extension comparison is exact, so ".JPG" or ".jpeg" files are not treated as this
    // preset's own.
    if (relative.extension() != ".jpg") return false;
    if (folder == "Print_Package") return true;
    // custom maps to the same folder as mls, so only three distinct folder names can match here.
    for (Portal p : allPortals())
        if (folder == folderName(p)) return true;
    return false;
}

const std::vector<Portal>& GablewisePreset::allPortals() {
    // Built once on first call; this order is the order portalFromRawValue tries.
    static const std::vector<Portal> all{Portal::mls, Portal::zillow, Portal::airbnb, Portal::custom};
    return all;
}

const std::vector<WebAspect>& GablewisePreset::allWebAspects() {
    static const std::vector<WebAspect> all{WebAspect::original, WebAspect::fourThree, WebAspect::threeTwo,
                                            WebAspect::sixteenNine};
    return all;
}

// Compares each portal's rawValue exactly, so "MLS" yields no portal.
std::optional<Portal> GablewisePreset::portalFromRawValue(const std::string& raw) {
    for (Portal p : allPortals())
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::optional<WebAspect> GablewisePreset::webAspectFromRawValue(const std::string& raw) {
    for (WebAspect a : allWebAspects())
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

// ---- portal table

std::string rawValue(Portal portal) {
    switch (portal) {
        case Portal::mls: return "mls";
        case Portal::zillow: return "zillow";
        case Portal::airbnb: return "airbnb";
        case Portal::custom: return "custom";
    }
    // Reached only for a value outside the enum's listed cases.
    return {};
}

std::string displayName(Portal portal) {
    switch (portal) {
        case Portal::mls: return "MLS / Realtor.com";
        case Portal::zillow: return "Zillow";
        case Portal::airbnb: return "Airbnb / Vrbo";
        case Portal::custom: return "Custom";
    }
    return {};
}

std::optional<GablewisePreset::PortalSpec> spec(Portal portal) {
    switch (portal) {
        // maxKB counts 1024-byte kilobytes, so the road's cap for mls is 2000 * 1024 = 2,048,000
        // bytes.
        case Portal::mls: return GablewisePreset::PortalSpec{2048, 2000, WebAspect::original};
        case Portal::zillow: return GablewisePreset::PortalSpec{2048, 10000, WebAspect::fourThree};
        case Portal::airbnb: return GablewisePreset::PortalSpec{3000, 10000, WebAspect::threeTwo};
        case Portal::custom: return std::nullopt;
    }
    return std::nullopt;
}

std::string folderName(Portal portal) {
    switch (portal) {
        case Portal::mls: return "MLS_Web_Package";
        case Portal::zillow: return "Zillow_Package";
        case Portal::airbnb: return "Airbnb_Package";
        // A custom run therefore writes into the same folder as an mls run.
        case Portal::custom: return "MLS_Web_Package";
    }
    return {};
}

std::string note(Portal portal) {
    switch (portal) {
        case Portal::mls:
            return "2048 px longest side, under 2 MB: accepted by most MLS boards, which feed Realtor.com.";
        case Portal::zillow: return "2048 px, cropped to 4:3 (the shape Zillow shows), under 10 MB.";
        case Portal::airbnb: return "3000 px, cropped to 3:2 landscape (Airbnb's gallery shape; minimum is 1024 x 683).";
        case Portal::custom: return "Set your own size and file-size cap.";
    }
    return {};
}

// ---- web shapes

std::string rawValue(WebAspect aspect) {
    switch (aspect) {
        case WebAspect::original: return "original";
        case WebAspect::fourThree: return "4:3";
        case WebAspect::threeTwo: return "3:2";
        case WebAspect::sixteenNine: return "16:9";
    }
    return {};
}

std::string displayName(WebAspect aspect) {
    // Only original has a word of its own; every other shape shows its raw ratio text, such as
    // "4:3".
    if (aspect == WebAspect::original) return "As shot";
    return rawValue(aspect);
}

// The road crops to this ratio around the centre: a 6000 x 4000 photo (1.5) under fourThree
// (1.333) is too wide, so its width becomes lround(4000 * 4 / 3) = 5333 and the height stays 4000.
std::optional<double> ratio(WebAspect aspect) {
    switch (aspect) {
        case WebAspect::original: return std::nullopt;
        case WebAspect::fourThree: return 4.0 / 3.0;
        case WebAspect::threeTwo: return 3.0 / 2.0;
        case WebAspect::sixteenNine: return 16.0 / 9.0;
    }
    return std::nullopt;
}

}  // namespace lw
