/*
 * Converts EXIF metadata between exiv2 tag data and the nested ImageProperties dictionaries, and
 * reads a file's pixel size. On the read path, readImageProperties takes the size from LibRaw for
 * camera raws and from libvips otherwise. readExifProperties then decodes tags with exiv2, falling
 * back to libvips' header blob for ISO base media files, and propertiesFromExif sorts each tag
 * through plainValue into TIFF, EXIF, GPS and aux dictionaries. The write path runs the other way:
 * exifFromProperties rebuilds ExifData through addTag and valueText, and the embed and encode
 * functions put it into a file, an encoded buffer, or a standalone block. Each public entry calls
 * prepareMetadataLibrary before touching exiv2.
 */
#include "image/ImageProperties.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>
#include <vips/vips8>

#include "image/Image.h"
#include "platform/Paths.h"

#include <fmt/format.h>

namespace lw {
namespace {

namespace fs = std::filesystem;

// IFD0 tags that describe the picture rather than the file's layout.
const std::set<std::string>& tiffTags() {
    // Only these names are copied out of the Image group when reading, and only these are written
    // back from the TIFF dictionary; every other IFD0 tag is dropped both ways.
    static const std::set<std::string> tags{"Make",        "Model",       "Software",       "DateTime",
                                            "Artist",      "Copyright",   "ImageDescription", "Orientation",
                                            "XResolution", "YResolution", "ResolutionUnit", "HostComputer"};
    return tags;
}

// exiv2 tag name -> ImageIO key, where they differ.
const std::map<std::string, std::string>& exifRenames() {
    // renamed searches this table forward and unrenamed searches it backward, so each target key
    // must be unique for a round trip to restore the exiv2 name.
    static const std::map<std::string, std::string> m{{"SubSecTime", "SubsecTime"},
                                                      {"SubSecTimeOriginal", "SubsecTimeOriginal"},
                                                      {"SubSecTimeDigitized", "SubsecTimeDigitized"},
                                                      {"FocalLengthIn35mmFilm", "FocalLenIn35mmFilm"}};
    return m;
}
const std::map<std::string, std::string>& gpsRenames() {
    // Looked up after the "GPS" prefix has been stripped, so entries are named without it.
    static const std::map<std::string, std::string> m{{"VersionID", "Version"}, {"Differential", "Differental"}};
    return m;
}

std::string renamed(const std::map<std::string, std::string>& table, const std::string& name) {
    auto it = table.find(name);
    return it == table.end() ? name : it->second;
}
// A linear scan over the values: "FocalLenIn35mmFilm" gives back "FocalLengthIn35mmFilm", while a
// key not in the table, such as "ExposureTime", passes through unchanged.
std::string unrenamed(const std::map<std::string, std::string>& table, const std::string& key) {
    for (const auto& [from, to] : table)
        if (to == key) return from;
    return key;
}

bool isGpsAngle(const std::string& name) {
    return name == "GPSLatitude" || name == "GPSLongitude" || name == "GPSDestLatitude" || name == "GPSDestLongitude";
}

double rationalValue(const Exiv2::Exifdatum& d, long i) {
    Exiv2::Rational r = d.toRational(i);
    // A zero denominator yields 0, so a malformed rational never becomes an infinite or NaN JSON
    // number.
    if (r.second == 0) return 0.0;
    return static_cast<double>(r.first) / static_cast<double>(r.second);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    auto nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// One tag's value as a plain JSON value; null when it has none worth carrying.
nlohmann::json plainValue(const Exiv2::Exifdatum& d) {
    const long n = d.count();
    // A tag with no components gives null, which every caller treats as "leave it out".
    if (n <= 0) return nullptr;
    const std::string name = d.tagName();
    switch (d.typeId()) {
        case Exiv2::asciiString:
        case Exiv2::comment:
            return trimmed(d.toString());
        case Exiv2::unsignedByte:
        case Exiv2::signedByte:
        case Exiv2::unsignedShort:
        case Exiv2::signedShort:
        case Exiv2::unsignedLong:
        case Exiv2::signedLong: {
            // A single integer becomes a scalar, except for ISOSpeedRatings and GPSVersionID,
            // which stay arrays so their shape does not depend on the count; more than 64
            // components are dropped as null.
            if (n == 1 && name != "ISOSpeedRatings" && name != "GPSVersionID") return d.toLong(0);
            if (n > 64) return nullptr;
            nlohmann::json a = nlohmann::json::array();
            for (long i = 0; i < n; ++i) a.push_back(d.toLong(i));
            return a;
        }
        case Exiv2::unsignedRational:
        case Exiv2::signedRational: {
            if (isGpsAngle(name) && n == 3)
                return rationalValue(d, 0) + rationalValue(d, 1) / 60.0 + rationalValue(d, 2) / 3600.0;
            if (name == "GPSTimeStamp" && n == 3) {
                double s = rationalValue(d, 2);
                // Hours 14, minutes 5 and seconds 3.5 give "14:05:03.50"; the width of 5 with two
                // decimals pads the seconds to two integer digits.
                return fmt::format("{:02d}:{:02d}:{:05.2f}", static_cast<int>(rationalValue(d, 0)),
                                   static_cast<int>(rationalValue(d, 1)), s);
            }
            if (n == 1) return rationalValue(d, 0);
            if (n > 64) return nullptr;
            nlohmann::json a = nlohmann::json::array();
            for (long i = 0; i < n; ++i) a.push_back(rationalValue(d, i));
            return a;
        }
        default:
            return nullptr;
    }
}

// Walks every datum once and routes it by group. Photo tags of undefined type are skipped. GPS
// tags lose their "GPS" prefix, and from maker-note groups only the aux serial number is taken.
ImageProperties propertiesFromExif(const Exiv2::ExifData& exif) {
    ImageProperties tiff = ImageProperties::object();
    ImageProperties ex = ImageProperties::object();
    ImageProperties gps = ImageProperties::object();
    ImageProperties aux = ImageProperties::object();
    for (const auto& d : exif) {
        const std::string group = d.groupName();
        const std::string name = d.tagName();
        if (group == "Image") {
            if (!tiffTags().count(name)) continue;
            auto v = plainValue(d);
            if (!v.is_null()) tiff[name] = std::move(v);
        } else if (group == "Photo") {
            if (d.typeId() == Exiv2::undefined) continue;
            auto v = plainValue(d);
            if (!v.is_null()) ex[renamed(exifRenames(), name)] = std::move(v);
        } else if (group == "GPSInfo") {
            auto v = plainValue(d);
            if (v.is_null()) continue;
            // rfind at position 0 is a prefix test, so "GPSLatitude" is stored as "Latitude".
            std::string key = name.rfind("GPS", 0) == 0 ? name.substr(3) : name;
            gps[renamed(gpsRenames(), key)] = std::move(v);
        } else if (name == ImageProperty::exifAuxSerialNumber && !aux.contains(name) &&
                   Exiv2::ExifTags::isMakerGroup(group)) {
            // The contains check runs before trimming, so a blank serial in one maker group does
            // not block a non-empty one found later; the first non-empty serial is kept.
            if (std::string serial = trimmed(d.toString()); !serial.empty()) aux[name] = std::move(serial);
        }
    }
    ImageProperties out = ImageProperties::object();
    // Orientation is copied to the top level only when it is an integer from 1 to 8; it also stays
    // inside the TIFF dictionary.
    if (tiff.contains("Orientation") && tiff["Orientation"].is_number_integer()) {
        int o = tiff["Orientation"].get<int>();
        if (o >= 1 && o <= 8) out[ImageProperty::orientation] = o;
    }
    // Empty dictionaries are omitted, so a file without EXIF yields an empty object.
    if (!tiff.empty()) out[ImageProperty::tiffDictionary] = std::move(tiff);
    if (!ex.empty()) out[ImageProperty::exifDictionary] = std::move(ex);
    if (!gps.empty()) out[ImageProperty::gpsDictionary] = std::move(gps);
    if (!aux.empty()) out[ImageProperty::exifAuxDictionary] = std::move(aux);
    return out;
}

// --- writing -------------------------------------------------------------------------------

std::string rationalText(double v, bool isSigned) {
    // Non-finite values become 0 and negatives become 0 for unsigned types. Magnitudes of 2e9 or
    // more saturate so that both parts fit 32-bit rational fields.
    if (!std::isfinite(v)) v = 0;
    if (!isSigned && v < 0) v = 0;
    const double a = std::fabs(v);
    if (a >= 2.0e9) return isSigned ? (v < 0 ? "-2000000000/1" : "2000000000/1") : "2000000000/1";
    // Whole numbers are written over 1, e.g. 5.0 gives "5/1".
    if (std::fabs(a - std::round(a)) < 1e-9) return fmt::format("{}/1", static_cast<long long>(std::llround(v)));
    // Fractions whose reciprocal is near a whole number become 1/n, as exposure times are written:
    // 0.004 gives "1/250", and -0.5 gives "-1/2".
    if (a > 0 && a < 1) {
        double inv = 1.0 / a;
        if (std::fabs(inv - std::round(inv)) < 1e-6 * inv && inv < 2.0e9)
            return fmt::format("{}1/{}", v < 0 ? "-" : "", static_cast<long long>(std::llround(inv)));
    }
    long long den = 1;
    while (den < 1000000 && std::fabs(a * den - std::round(a * den)) > 1e-6 && a * den * 10 < 2.0e9) den *= 10;
    return fmt::format("{}/{}", static_cast<long long>(std::llround(v * static_cast<double>(den))), den);
}

std::string numberText(const nlohmann::json& v, Exiv2::TypeId type) {
    // Float types are printed as they are; every non-rational, non-float type is rounded to an
    // integer, so 2.6 is written as "3".
    double d = v.get<double>();
    if (type == Exiv2::unsignedRational) return rationalText(d, false);
    if (type == Exiv2::signedRational) return rationalText(d, true);
    if (type == Exiv2::tiffFloat || type == Exiv2::tiffDouble) return fmt::format("{}", d);
    return fmt::format("{}", static_cast<long long>(std::llround(d)));
}

// The exiv2 text form of one JSON value for a tag of `type`; empty when it does not fit.
std::optional<std::string> valueText(const std::string& tagName, const nlohmann::json& v, Exiv2::TypeId type) {
    // Decimal degrees split back into d/1 m/1 s/10000. For 48.51: d = 48, minutes = 30.6 so m =
    // 30, and s of about 36 gives "48/1 30/1 360000/10000". The absolute value is taken, so the
    // sign is lost.
    if (isGpsAngle(tagName) && v.is_number()) {
        double deg = std::fabs(v.get<double>());
        int d = static_cast<int>(deg);
        double minutes = (deg - d) * 60.0;
        int m = static_cast<int>(minutes);
        double s = (minutes - m) * 60.0;
        return fmt::format("{}/1 {}/1 {}/10000", d, m, static_cast<long long>(std::llround(s * 10000.0)));
    }
    if (tagName == "GPSTimeStamp" && v.is_string()) {
        int h = 0, m = 0;
        double s = 0;
        // All three fields must parse: "14:05:03.50" gives "14/1 5/1 350/100", and anything else
        // drops the tag.
        if (std::sscanf(v.get<std::string>().c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return std::nullopt;
        return fmt::format("{}/1 {}/1 {}/100", h, m, static_cast<long long>(std::llround(s * 100.0)));
    }
    if (v.is_string()) {
        // Strings go only into text-like types, and numbers are refused for ASCII tags, so a value
        // whose kind does not match the tag's type is dropped rather than coerced.
        if (type == Exiv2::asciiString || type == Exiv2::comment || type == Exiv2::undefined) return v.get<std::string>();
        return std::nullopt;
    }
    if (v.is_number()) {
        if (type == Exiv2::asciiString) return std::nullopt;
        return numberText(v, type);
    }
    if (v.is_boolean()) return numberText(v.get<bool>() ? 1 : 0, type);
    // Arrays must hold only numbers; they are joined by spaces, the text form exiv2 reads as
    // multiple components. An empty array is dropped.
    if (v.is_array()) {
        std::string text;
        for (const auto& e : v) {
            if (!e.is_number()) return std::nullopt;
            if (!text.empty()) text += ' ';
            text += numberText(e, type);
        }
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// The type comes from the key's exiv2 default, not from the JSON value. Text that the typed Value
// does not read back cleanly (a nonzero return) is skipped without error.
void addTag(Exiv2::ExifData& out, const std::string& key, const std::string& tagName, const nlohmann::json& v) {
    try {
        Exiv2::ExifKey k(key);
        auto type = k.defaultTypeId();
        auto text = valueText(tagName, v, type);
        if (!text) return;
        auto value = Exiv2::Value::create(type);
        if (value->read(*text) != 0) return;
        out.add(k, value.get());
    } catch (const Exiv2::AnyError&) {
        // A key exiv2 does not know: not representable in EXIF, left out.
    }
}

// A non-object input yields no tags. TIFF keys are filtered by the same list used on reading, and
// EXIF and GPS names are reversed through the rename tables, with "GPS" added back onto GPS keys.
Exiv2::ExifData exifFromProperties(const ImageProperties& p, int width, int height) {
    Exiv2::ExifData out;
    if (!p.is_object()) return out;
    if (auto it = p.find(ImageProperty::tiffDictionary); it != p.end() && it->is_object()) {
        for (const auto& [k, v] : it->items())
            if (tiffTags().count(k)) addTag(out, "Exif.Image." + k, k, v);
    }
    bool hasExif = false;
    if (auto it = p.find(ImageProperty::exifDictionary); it != p.end() && it->is_object()) {
        hasExif = true;
        for (const auto& [k, v] : it->items()) {
            // Stored pixel dimensions are ignored and replaced by width and height, and only when
            // an EXIF dictionary exists and both sizes are positive, so the tags describe the
            // pixels actually being written.
            if (k == ImageProperty::exifPixelXDimension || k == ImageProperty::exifPixelYDimension) continue;
            std::string name = unrenamed(exifRenames(), k);
            addTag(out, "Exif.Photo." + name, name, v);
        }
    }
    if (hasExif && width > 0 && height > 0) {
        out["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(width);
        out["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(height);
    }
    if (auto it = p.find(ImageProperty::gpsDictionary); it != p.end() && it->is_object()) {
        for (const auto& [k, v] : it->items()) {
            std::string name = "GPS" + unrenamed(gpsRenames(), k);
            addTag(out, "Exif.GPSInfo." + name, name, v);
        }
    }
    // This is written after the TIFF dictionary, and operator[] assigns to any existing
    // Orientation datum, so the top-level value wins. It is read as a double and truncated, so 6.0
    // gives 6; values outside 1 to 8 are dropped.
    if (auto it = p.find(ImageProperty::orientation); it != p.end() && it->is_number()) {
        int o = static_cast<int>(it->get<double>());
        if (o >= 1 && o <= 8) out["Exif.Image.Orientation"] = static_cast<uint16_t>(o);
    }
    return out;
}

// Whether a file is an ISO base media file (HEIF, AVIF, CR3): its first box is "ftyp".
bool isBaseMediaFile(const fs::path& file) {
    // The buffer is zeroed, and a file shorter than 8 bytes fails the read and counts as false;
    // bytes 4 to 7 hold the first box's type after its 4-byte size.
    char head[8] = {};
    std::ifstream in(file, std::ios::binary);
    return in.read(head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

// The EXIF block libvips reads from a HEIF file's header (through libheif, which knows every
// item layout), decoded; empty when there is none.
Exiv2::ExifData exifFromDecoderHeader(const fs::path& file) {
    Exiv2::ExifData exif;
    ensureVipsStarted();
    try {
        vips::VImage image = vips::VImage::new_from_file(file.c_str());
        // get_typeof returns 0 when the image has no EXIF field.
        if (image.get_typeof(VIPS_META_EXIF_NAME) == 0) return exif;
        std::size_t length = 0;
        const auto* data = static_cast<const Exiv2::byte*>(image.get_blob(VIPS_META_EXIF_NAME, &length));
        // The TIFF structure, after any "Exif\0\0" or offset prefix.
        for (std::size_t at = 0; at + 4 <= length && at <= 16; ++at) {
            if ((std::memcmp(data + at, "II*\0", 4) == 0) || (std::memcmp(data + at, "MM\0*", 4) == 0)) {
                Exiv2::ExifParser::decode(exif, data + at, static_cast<uint32_t>(length - at));
                break;
            }
        }
    } catch (const std::exception&) {
        // A failure leaves the result empty rather than partly filled.
        exif.clear();
    }
    return exif;
}

}  // namespace

bool isCameraRaw(const fs::path& file) {
    // Decided by the lowercased extension alone; the file's content is not inspected.
    const std::string ext = lowerExtension(file);
    return ext == "cr2" || ext == "cr3" || ext == "nef" || ext == "arw" || ext == "dng";
}

void prepareMetadataLibrary() {
    // The function-local static runs the lambda exactly once, even with concurrent callers. The
    // XMP parser gets a lock callback over one static mutex, exiv2's log output is muted, and BMFF
    // parsing is enabled.
    static const bool done = [] {
        static std::mutex xmpMutex;
        Exiv2::XmpParser::initialize(
            [](void* data, bool lock) {
                auto* m = static_cast<std::mutex*>(data);
                lock ? m->lock() : m->unlock();
            },
            &xmpMutex);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // HEIF, AVIF and CR3 are read only once BMFF support is switched on.
        Exiv2::enableBMFF(true);
        return true;
    }();
    (void)done;
}

ImageProperties readExifProperties(const fs::path& file) {
    prepareMetadataLibrary();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        // A file type exiv2 cannot open yields an empty object instead of an error.
        if (!image.get()) return ImageProperties::object();
        image->readMetadata();
        // exiv2 finds a HEIF file's EXIF item only where its extents hold absolute offsets;
        // where the item is placed by a base offset, the decoder's reading of it is taken.
        if (image->exifData().empty() && isBaseMediaFile(file)) return propertiesFromExif(exifFromDecoderHeader(file));
        return propertiesFromExif(image->exifData());
    } catch (const std::exception&) {
        // On any std::exception, base media files still get the libvips fallback; everything else
        // yields an empty object.
        if (isBaseMediaFile(file)) return propertiesFromExif(exifFromDecoderHeader(file));
        return ImageProperties::object();
    }
}

std::optional<ImageProperties> readImageProperties(const fs::path& file) {
    std::error_code ec;
    // The error_code overload keeps filesystem errors from throwing; a missing or non-regular path
    // gives nullopt.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    int width = 0, height = 0;
    if (isCameraRaw(file)) {
        LibRaw raw;
        if (raw.open_file(file.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
        width = raw.imgdata.sizes.width;
        height = raw.imgdata.sizes.height;
        // Flip values with bit 4 set (5 and 6) are quarter turns, so the sizes are swapped to give
        // the displayed orientation.
        if (raw.imgdata.sizes.flip & 4) std::swap(width, height);
    } else {
        ensureVipsStarted();
        try {
            auto img = vips::VImage::new_from_file(file.c_str());
            width = img.width();
            height = img.height();
        } catch (const vips::VError&) {
            return std::nullopt;
        }
    }
    ImageProperties p = readExifProperties(file);
    // Set after the EXIF read, so these keys always hold the decoded size.
    p[ImageProperty::pixelWidth] = width;
    p[ImageProperty::pixelHeight] = height;
    return p;
}

void embedExifProperties(const fs::path& file, const ImageProperties& properties, int width, int height) {
    prepareMetadataLibrary();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (!image.get()) throw std::runtime_error("unsupported file type");
        // Replaces the file's whole EXIF with the rebuilt set, so any tag that exifFromProperties
        // does not produce is removed. exiv2 errors surface as std::runtime_error.
        image->setExifData(exifFromProperties(properties, width, height));
        image->writeMetadata();
    } catch (const Exiv2::AnyError& e) {
        throw std::runtime_error(e.what());
    }
}

void embedExifProperties(std::vector<std::uint8_t>& encoded, const ImageProperties& properties, int width, int height) {
    prepareMetadataLibrary();
    try {
        auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
        if (!image.get()) throw std::runtime_error("unsupported file type");
        image->setExifData(exifFromProperties(properties, width, height));
        image->writeMetadata();
        // exiv2 writes into its own in-memory io; its contents are read back from the start and
        // replace `encoded`. An empty result throws instead of clearing the buffer.
        Exiv2::BasicIo& io = image->io();
        io.seek(0, Exiv2::BasicIo::beg);
        Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
        if (buf.size_ <= 0) throw std::runtime_error("metadata writer returned no data");
        encoded.assign(buf.pData_, buf.pData_ + buf.size_);
    } catch (const Exiv2::AnyError& e) {
        throw std::runtime_error(e.what());
    }
}

std::vector<std::uint8_t> encodeExifBlock(const ImageProperties& properties, int width, int height) {
    prepareMetadataLibrary();
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exifFromProperties(properties, width, height));
    // The little-endian TIFF block is prefixed with the 6-byte "Exif\0\0" header, the same prefix
    // exifFromDecoderHeader skips. An empty blob still gives those 6 bytes.
    static constexpr std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<std::uint8_t> out(sizeof header + blob.size());
    std::memcpy(out.data(), header, sizeof header);
    if (!blob.empty()) std::memcpy(out.data() + sizeof header, blob.data(), blob.size());
    return out;
}

}  // namespace lw
