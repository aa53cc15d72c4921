/*
 * Loads texture images through libvips into in-memory rasters, resizes rasters, and encodes
 * rasters as PNG files. openImage checks that the path is a regular file, refuses an image by its
 * header size before any pixel is decoded, decodes it (through decodedWithEndMarker when that
 * gives an image), and turns it upright. loadDataMap reduces the result to one float band in
 * 0...1, optionally resampled to an exact size, while loadColorRaster keeps three or four channels
 * at 8 or 16 bits. resizeRaster resamples with Lanczos3, premultiplying first when alpha is
 * coverage. The PNG encoder filters rows and deflates 64-row strips in parallel, joins them into
 * one zlib stream, and writeBytes hands the bytes to writeFileAtomically; ensureVips runs before
 * each libvips use.
 */
#include "image/TextureImage.h"

#include <tbb/parallel_for.h>
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "image/Image.h"
#include "image/JpegEndMarker.h"
#include "image/VipsLog.h"
#include "platform/AtomicFile.h"

namespace lw {

namespace {

// The static local is initialised once even under concurrent calls; if VIPS_INIT fails, started
// stays false and later calls do not retry, and the log is routed only after a successful start.
void ensureVips() {
    static const bool started = [] {
        if (VIPS_INIT("lotwright") != 0) return false;
        routeVipsLog();
        return true;
    }();
    (void)started;
}

vips::VImage openImage(const std::filesystem::path& file) {
    ensureVips();
    std::error_code ec;
    // The error_code overload does not throw, so a missing path, a directory and an unreadable
    // parent all end up as "no such file".
    if (!std::filesystem::is_regular_file(file, ec))
        throw TextureImageError(TextureImageError::Kind::unreadable, file, "no such file");
    vips::VImage image;
    try {
        // Sequential access lets the pixels be read top to bottom in one pass, and fail_on error
        // makes decoding errors raise instead of yielding partly filled pixels.
        image = vips::VImage::new_from_file(
            file.c_str(),
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
    } catch (const vips::VError&) {
        // Clears libvips's global error buffer so this failure's text does not show up in a later,
        // unrelated error.
        vips_error_clear();
        throw TextureImageError(TextureImageError::Kind::unreadable, file);
    }
    // The size comes from the header: refuse before a single pixel is decoded.
    if (image.width() < 1 || image.height() < 1)
        throw TextureImageError(TextureImageError::Kind::unreadable, file);
    // The product is taken in 64 bits: 50000 × 50000 = 2.5e9 would overflow a 32-bit int and could
    // slip past the limit.
    if (static_cast<std::int64_t>(image.width()) * image.height() > maxTexturePixels)
        throw TextureImageError(TextureImageError::Kind::tooLarge, file);
    try {
        // A JPEG missing only its end marker is decoded with the marker put back.
        const std::optional<vips::VImage> completed = decodedWithEndMarker(file);
        // When decodedWithEndMarker gives nothing, the image opened above is decoded instead;
        // either result is then turned upright by its stored orientation.
        image = shownUpright(completed ? *completed : vipsx::decoded(image));
    } catch (const vips::VError&) {
        vips_error_clear();
        throw TextureImageError(TextureImageError::Kind::unreadable, file);
    } catch (const std::bad_alloc&) {
        // Running out of memory while decoding is reported as too large, with the cause as detail.
        throw TextureImageError(TextureImageError::Kind::tooLarge, file, "not enough memory to decode it");
    }
    return image;
}

// Maximum stored value of a band format, used to bring samples to 0...1.
double formatScale(VipsBandFormat format) {
    switch (format) {
        // Signed formats use their positive maximum, so negative samples map below 0 and are
        // clamped by the callers; float, double and the other formats are taken as already in
        // 0...1.
        case VIPS_FORMAT_UCHAR: return 255.0;
        case VIPS_FORMAT_CHAR: return 127.0;
        case VIPS_FORMAT_USHORT: return 65535.0;
        case VIPS_FORMAT_SHORT: return 32767.0;
        case VIPS_FORMAT_UINT: return 4294967295.0;
        case VIPS_FORMAT_INT: return 2147483647.0;
        default: return 1.0;
    }
}

bool hasAlpha(const vips::VImage& image) {
    const int bands = image.bands();
    // Two bands are grey with alpha and four are RGB with alpha; a fifth band counts as alpha only
    // on CMYK images.
    return bands == 2 || bands == 4 || (bands == 5 && image.interpretation() == VIPS_INTERPRETATION_CMYK);
}

// Bring CMYK, Lab and other non-RGB colour encodings to sRGB; grey and RGB stay as stored.
vips::VImage storedRgbOrGrey(vips::VImage image) {
    const auto interp = image.interpretation();
    // Any other interpretation passes through unchanged and callers take its first bands as
    // colour.
    if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB ||
        interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_XYZ ||
        interp == VIPS_INTERPRETATION_LCH) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    return image;
}

// Copies the whole evaluated image into a Raster<T>; the caller must already have cast it to T's
// band format, since the buffer size must equal width × height × bands × sizeof(T) or a VError is
// thrown.
template <class T>
Raster<T> toRaster(const vips::VImage& image) {
    Raster<T> out(image.width(), image.height(), image.bands());
    size_t size = 0;
    void* memory = nullptr;
    try {
        memory = image.write_to_memory(&size);
    } catch (const vips::VError&) {
        vips_error_clear();
        throw;
    }
    if (size != out.pixels.size() * sizeof(T)) {
        // The buffer comes from glib and is freed with g_free on both the error and the success
        // path.
        g_free(memory);
        throw vips::VError("unexpected pixel buffer size");
    }
    std::memcpy(out.pixels.data(), memory, size);
    g_free(memory);
    return out;
}

// Uses separate horizontal and vertical factors, so the aspect ratio may change: 1000×500 to
// 512×512 gives sx 0.512 and sy 1.024.
vips::VImage fitExactly(vips::VImage image, int width, int height) {
    if (image.width() == width && image.height() == height) return image;
    const double sx = static_cast<double>(width) / image.width();
    const double sy = static_cast<double>(height) / image.height();
    image = image.resize(sx, vips::VImage::option()->set("vscale", sy)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (image.width() != width || image.height() != height) {
        // Rounding inside the resampler can leave a pixel more or less.
        if (image.width() > width || image.height() > height)
            image = image.extract_area(0, 0, std::min(width, image.width()), std::min(height, image.height()));
        if (image.width() < width || image.height() < height)
            image = image.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return image;
}

// ---- PNG writing: rows filtered, strips deflated in parallel and joined into one zlib stream.

constexpr int stripRows = 64;

// Filters one row with "sub" or "up", whichever output has the smaller sum of absolute values
// (the usual PNG heuristic, restricted to the two filters that vectorise well).
void filterRow(const std::uint8_t* row, const std::uint8_t* prev, std::size_t length, std::size_t bpp,
               std::uint8_t* out) {
    // out must hold length + 1 bytes: out[0] receives the PNG filter type and the filtered row
    // follows; the "sub" output is written first. Example with bpp 1 and bytes 10, 12: sub gives
    // 10, 2.
    std::uint8_t* sub = out + 1;
    for (std::size_t i = 0; i < std::min(bpp, length); ++i) sub[i] = row[i];
    for (std::size_t i = bpp; i < length; ++i) sub[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
    out[0] = 1;
    // The first row has no previous row, so it always keeps the "sub" filter.
    if (!prev) return;
    std::uint32_t sumSub = 0, sumUp = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Bytes are summed as signed values, so 255 counts as 1 and small negative differences
        // stay cheap; on a tie "sub" is kept.
        const auto s8 = static_cast<std::int8_t>(sub[i]);
        const auto u8 = static_cast<std::int8_t>(static_cast<std::uint8_t>(row[i] - prev[i]));
        sumSub += static_cast<std::uint32_t>(s8 < 0 ? -s8 : s8);
        sumUp += static_cast<std::uint32_t>(u8 < 0 ? -u8 : u8);
    }
    if (sumUp < sumSub) {
        out[0] = 2;
        // The "up" output is computed a second time into the buffer only when it wins.
        for (std::size_t i = 0; i < length; ++i) sub[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    }
}

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // PNG stores all integers most significant byte first.
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t length) {
    putBE32(out, static_cast<std::uint32_t>(length));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (length) out.insert(out.end(), data, data + length);
    // The CRC covers the chunk type and data but not the length field, which is why it starts at
    // start.
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(4 + length));
    putBE32(out, static_cast<std::uint32_t>(crc));
}

// rowBytes(y) gives a pointer to the unfiltered bytes of row y (big-endian samples).
template <class RowFn>
std::vector<std::uint8_t> encodePngRows(int width, int height, int channels, int bitDepth, RowFn rowBytes,
                                        PngOptions options) {
    // Indexed by channel count: 1 is grey (0), 2 grey with alpha (4), 3 RGB (2), 4 RGBA (6); index
    // 0 is never used.
    static const int colorTypes[] = {0, 0, 4, 2, 6};
    if (width < 1 || height < 1 || channels < 1 || channels > 4) throw std::invalid_argument("bad PNG geometry");
    // Bytes per pixel, the distance "sub" looks back: 16-bit RGBA gives 4 × 2 = 8.
    const std::size_t bpp = static_cast<std::size_t>(channels) * (bitDepth / 8);
    const std::size_t length = bpp * static_cast<std::size_t>(width);
    const int level = std::clamp(options.compression, 0, 9);
    // Ceiling division: a height of 130 gives 3 strips of 64, 64 and 2 rows.
    const int strips = (height + stripRows - 1) / stripRows;

    // Each strip is filtered, then deflated as raw blocks ending on a byte boundary (sync flush),
    // primed with the previous 32 KiB of filtered data so the join loses little compression.
    std::vector<std::vector<std::uint8_t>> filtered(static_cast<std::size_t>(strips));
    // Strips can be filtered independently because a row's filter reads only the previous row's
    // unfiltered bytes, including across a strip boundary.
    tbb::parallel_for(0, strips, [&](int s) {
        const int y0 = s * stripRows, y1 = std::min(height, y0 + stripRows);
        auto& buf = filtered[static_cast<std::size_t>(s)];
        buf.resize(static_cast<std::size_t>(y1 - y0) * (length + 1));
        for (int y = y0; y < y1; ++y) {
            filterRow(rowBytes(y), y > 0 ? rowBytes(y - 1) : nullptr, length, bpp,
                      buf.data() + static_cast<std::size_t>(y - y0) * (length + 1));
        }
    });
    std::vector<std::vector<std::uint8_t>> deflated(static_cast<std::size_t>(strips));
    std::vector<uLong> adlers(static_cast<std::size_t>(strips));
    tbb::parallel_for(0, strips, [&](int s) {
        const auto& in = filtered[static_cast<std::size_t>(s)];
        z_stream z{};
        // windowBits -15 produces raw deflate data with no zlib header or trailer, so strips can
        // be concatenated; the header and Adler-32 are written by hand below.
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        // The previous strip's last 32 KiB of filtered bytes are exactly what a decoder has just
        // produced before this strip, so back-references into them stay valid in the joined
        // stream; level 0 finds no matches, so it is skipped.
        if (s > 0 && level > 0) {
            const auto& prev = filtered[static_cast<std::size_t>(s - 1)];
            const std::size_t dict = std::min<std::size_t>(32768, prev.size());
            deflateSetDictionary(&z, prev.data() + prev.size() - dict, static_cast<uInt>(dict));
        }
        auto& out = deflated[static_cast<std::size_t>(s)];
        // Room for the worst case plus the flush marker, so one deflate call consumes all input.
        out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Sync flush ends each earlier strip on a byte boundary without the final-block bit; only
        // the last strip finishes the stream.
        const int flush = s == strips - 1 ? Z_FINISH : Z_SYNC_FLUSH;
        const int rc = deflate(&z, flush);
        const bool ok = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK;
        out.resize(out.size() - z.avail_out);
        // The stream is ended before any throw so its memory is released either way; an exception
        // raised in the body propagates out of parallel_for to the caller.
        deflateEnd(&z);
        if (!ok || z.avail_in != 0) throw std::runtime_error("deflate failed");
        // Checksum of this strip's uncompressed filtered bytes, merged in order below.
        adlers[static_cast<std::size_t>(s)] = adler32(adler32(0L, nullptr, 0), in.data(), static_cast<uInt>(in.size()));
    });
    uLong adler = adlers[0];
    for (std::size_t s = 1; s < adlers.size(); ++s)
        adler = adler32_combine(adler, adlers[s], static_cast<z_off_t>(filtered[s].size()));

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    putBE32(ihdr, static_cast<std::uint32_t>(width));
    putBE32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.push_back(static_cast<std::uint8_t>(bitDepth));
    ihdr.push_back(static_cast<std::uint8_t>(colorTypes[channels]));
    // Compression method 0, filter method 0 and no interlacing, the only values the encoder
    // produces.
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    putChunk(png, "IHDR", ihdr.data(), ihdr.size());

    // A zlib header for deflate with a 32 KiB window; 0x7801 is divisible by 31, as the header
    // check requires.
    std::vector<std::uint8_t> stream = {0x78, 0x01};
    std::size_t total = 2 + 4;
    for (const auto& d : deflated) total += d.size();
    stream.reserve(total);
    for (const auto& d : deflated) stream.insert(stream.end(), d.begin(), d.end());
    putBE32(stream, static_cast<std::uint32_t>(adler));
    // A chunk length must stay below 2^31, so the stream is split into 1 GiB IDAT chunks; decoders
    // join consecutive IDAT data.
    constexpr std::size_t idatMax = 1u << 30;
    for (std::size_t at = 0; at < stream.size(); at += idatMax)
        putChunk(png, "IDAT", stream.data() + at, std::min(idatMax, stream.size() - at));
    putChunk(png, "IEND", nullptr, 0);
    return png;
}

// Swaps each 16-bit sample to big-endian in a full-size copy, rows in parallel, because the row
// callback must return bytes in PNG order.
std::vector<std::uint8_t> encode16(const Raster16& image, PngOptions options) {
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * image.channels;
    std::vector<std::uint8_t> bigEndian(image.pixels.size() * 2);
    tbb::parallel_for(0, image.height, [&](int y) {
        const std::uint16_t* in = image.row(y);
        std::uint8_t* out = bigEndian.data() + static_cast<std::size_t>(y) * rowSamples * 2;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
            out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
        }
    });
    return encodePngRows(
        image.width, image.height, image.channels, 16,
        [&](int y) { return bigEndian.data() + static_cast<std::size_t>(y) * rowSamples * 2; }, options);
}

// Any std::exception from the atomic write becomes an unwritable TextureImageError carrying the
// exception's text as detail.
void writeBytes(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination) {
    try {
        writeFileAtomically(destination, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    } catch (const std::exception& e) {
        throw TextureImageError(TextureImageError::Kind::unwritable, destination, e.what());
    }
}

}  // namespace

// Builds two texts: the message names the file, the reason is a standalone sentence. The megapixel
// figure uses integer division of maxTexturePixels by one million; the detail "no such file" gets
// its own reason sentence only for unreadable errors.
TextureImageError::TextureImageError(Kind kind, std::filesystem::path file, const std::string& detail)
    : Error(kind == Kind::tooLarge
                ? "Texture image " + file.filename().string() +
                      (detail.empty() ? " is larger than " + std::to_string(maxTexturePixels / 1'000'000) + " megapixels."
                                      : " is too large (" + detail + ").")
            : kind == Kind::unwritable
                ? "Could not write texture image " + file.filename().string() +
                      (detail.empty() ? std::string(".") : " (" + detail + ").")
                : "Could not read texture image " + file.filename().string() +
                      (detail.empty() ? std::string(".") : " (" + detail + ")."))
    , kind(kind)
    , file(std::move(file))
    , reason(kind == Kind::tooLarge
                 ? (detail.empty() ? "It is larger than " + std::to_string(maxTexturePixels / 1'000'000) +
                                         " megapixels."
                                   : "It is too large: " + detail + ".")
             : kind == Kind::unwritable ? (detail.empty() ? std::string("It could not be written.")
                                                          : "It could not be written: " + detail + ".")
             : detail.empty() ? std::string("It is not an image that can be read, or it is damaged.")
             : detail == "no such file" ? std::string("There is no such file.")
                                        : "It could not be read: " + detail + ".") {}

namespace {

int storedOrientation(const vips::VImage& image) {
    // A missing tag or a value outside 1...8 counts as 1, upright.
    if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
    const int orientation = image.get_int(VIPS_META_ORIENTATION);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

}  // namespace

vips::VImage shownUpright(const vips::VImage& image) {
    // libvips reports a TGA's origin corner as the matching orientation (bottom-left is 4).
    return storedOrientation(image) == 1 ? image : image.autorot();
}

// Reads only the header and returns nothing instead of throwing; the size is reported as openImage
// would show it after turning upright.
std::optional<TextureSize> readTextureSize(const std::filesystem::path& file) {
    ensureVips();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    try {
        auto image = vips::VImage::new_from_file(file.c_str(),
                                                 vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (image.width() < 1 || image.height() < 1) return std::nullopt;
        // Orientations 5 to 8 include a quarter turn, which is why width and height swap here.
        if (storedOrientation(image) >= 5) return TextureSize{image.height(), image.width()};  // turned a quarter
        return TextureSize{image.width(), image.height()};
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

RasterF loadDataMap(const std::filesystem::path& file, std::optional<TextureSize> target) {
    vips::VImage image = openImage(file);
    // The target is checked after opening, so an unreadable file reports unreadable before a bad
    // target size does.
    if (target && (target->width < 1 || target->height < 1 ||
                   static_cast<std::int64_t>(target->width) * target->height > maxTexturePixels))
        throw TextureImageError(TextureImageError::Kind::tooLarge, file);
    try {
        image = storedRgbOrGrey(image);
        const double scale = formatScale(image.format());
        const int colourBands = image.bands() - (hasAlpha(image) ? 1 : 0);
        if (colourBands >= 3) {
            // Rec. 709 luma weights combine the first three bands into one; alpha is dropped.
            image = image.extract_band(0, vips::VImage::option()->set("n", 3))
                        .cast(VIPS_FORMAT_FLOAT)
                        .recomb(vips::VImage::new_matrixv(3, 1, 0.2126, 0.7152, 0.0722));
        } else {
            image = image.extract_band(0).cast(VIPS_FORMAT_FLOAT);
        }
        // Brings stored values to 0...1: a 16-bit sample of 32768 becomes about 0.5, and float
        // sources keep their values.
        if (scale != 1.0) image = image.linear(1.0 / scale, 0.0);
        image = image.cast(VIPS_FORMAT_FLOAT);
        // Resampling happens on the single float band, after conversion.
        if (target) image = fitExactly(image, target->width, target->height);
        RasterF out = toRaster<float>(image);
        tbb::parallel_for(0, out.height, [&](int y) {
            float* row = out.row(y);
            for (int x = 0; x < out.width; ++x) {
                const float v = row[x];
                // NaN becomes 0, and Lanczos overshoot or out-of-range float input is clipped to
                // 0...1.
                row[x] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
            }
        });
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        throw TextureImageError(TextureImageError::Kind::unreadable, file);
    }
}

ColorRaster loadColorRaster(const std::filesystem::path& file, ColorLoadOptions options) {
    vips::VImage image = openImage(file);
    try {
        image = storedRgbOrGrey(image);
        const bool alpha = hasAlpha(image);
        const int colourBands = image.bands() - (alpha ? 1 : 0);
        // Grey is repeated into three bands, so the result always has three or four channels.
        vips::VImage colour = colourBands >= 3 ? image.extract_band(0, vips::VImage::option()->set("n", 3))
                                               : vips::VImage::bandjoin({image.extract_band(0), image.extract_band(0), image.extract_band(0)});
        if (alpha) colour = colour.bandjoin(image.extract_band(image.bands() - 1));
        const auto format = image.format();
        // 8-bit sources stay 8-bit and 16-bit unsigned sources are returned as stored; every other
        // format takes the 16-bit path below.
        if (format == VIPS_FORMAT_UCHAR) return toRaster<std::uint8_t>(colour.copy(vips::VImage::option()->set("format", VIPS_FORMAT_UCHAR)));
        if (format == VIPS_FORMAT_USHORT) return toRaster<std::uint16_t>(colour);
        // Anything else is brought to 16 bits.
        const double scale = formatScale(format);
        colour = colour.cast(VIPS_FORMAT_FLOAT);
        // libvips hands EXR alpha over as 0...255 beside colour in 0...1.
        if (alpha && image.get_typeof(VIPS_META_LOADER) != 0 &&
            std::string(image.get_string(VIPS_META_LOADER)) == "openexrload")
            colour = colour.extract_band(0, vips::VImage::option()->set("n", 3)).bandjoin(colour.extract_band(3) / 255.0);
        if (options.linearToSRGB && (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE)) {
            // The sRGB curve on the colour bands, clamped to 0...1 first (HDR highlights clip).
            vips::VImage rgb = colour.extract_band(0, vips::VImage::option()->set("n", 3));
            rgb = (rgb < 0.0).ifthenelse(0.0, (rgb > 1.0).ifthenelse(1.0, rgb));
            // The sRGB transfer curve: 0.002 becomes 0.0258, and 0.5 becomes 1.055 × 0.5^(1/2.4) −
            // 0.055 ≈ 0.735.
            rgb = (rgb <= 0.0031308).ifthenelse(rgb * 12.92, rgb.pow(1.0 / 2.4) * 1.055 - 0.055);
            colour = alpha ? rgb.bandjoin(colour.extract_band(3)) : rgb;
        }
        // Maps the format's range onto 0...65535; a float 0.5 becomes 32767.5 and rounds to 32768
        // below.
        colour = colour.linear(65535.0 / scale, 0.0);
        Raster16 out(colour.width(), colour.height(), colour.bands());
        RasterF f = toRaster<float>(colour.cast(VIPS_FORMAT_FLOAT));
        tbb::parallel_for(0, f.height, [&](int y) {
            const float* in = f.row(y);
            std::uint16_t* o = out.row(y);
            for (std::size_t i = 0; i < static_cast<std::size_t>(f.width) * f.channels; ++i) {
                // NaN becomes 0 and values are clamped before lround, so the cast to 16 bits
                // cannot wrap.
                const float v = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], 0.0f, 65535.0f);
                o[i] = static_cast<std::uint16_t>(std::lround(v));
            }
        });
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        throw TextureImageError(TextureImageError::Kind::unreadable, file);
    }
}

namespace {

template <class T>
Raster<T> resizeImpl(const Raster<T>& image, TextureSize size, AlphaRole role) {
    ensureVips();
    // Zero, negative and over-limit targets are refused before any work, with "resized image" as
    // the file name.
    if (size.width < 1 || size.height < 1 || static_cast<std::int64_t>(size.width) * size.height > maxTexturePixels)
        throw TextureImageError(TextureImageError::Kind::tooLarge, "resized image");
    // An unchanged size returns a copy of the input without touching libvips.
    if (image.width == size.width && image.height == size.height) return image;
    const VipsBandFormat format = sizeof(T) == 1 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT;
    // new_from_memory wraps the raster's pixels without copying them, so image must stay alive
    // until toRaster below has evaluated the pipeline.
    vips::VImage in = vips::VImage::new_from_memory(const_cast<T*>(image.pixels.data()), image.pixels.size() * sizeof(T),
                                                    image.width, image.height, image.channels, format);
    // Only two- and four-channel rasters whose alpha is coverage are premultiplied; otherwise the
    // last channel is resampled like any other.
    const bool alpha = (image.channels == 2 || image.channels == 4) && role == AlphaRole::coverage;
    const double maxAlpha = sizeof(T) == 1 ? 255.0 : 65535.0;
    vips::VImage work = in.cast(VIPS_FORMAT_FLOAT);
    // Premultiplying keeps the colour of fully transparent pixels from bleeding into visible edges
    // during resampling.
    if (alpha) work = work.premultiply(vips::VImage::option()->set("max_alpha", maxAlpha));
    work = fitExactly(work, size.width, size.height);
    if (alpha) work = work.unpremultiply(vips::VImage::option()->set("max_alpha", maxAlpha));
    // Adding 0.5 before the truncating cast rounds to nearest; the cast also clips Lanczos
    // overshoot to the format's range.
    work = (work + 0.5).cast(format, vips::VImage::option()->set("shift", false));
    return toRaster<T>(work);
}

}  // namespace

Raster8 resizeRaster(const Raster8& image, TextureSize size, AlphaRole alpha) { return resizeImpl(image, size, alpha); }
Raster16 resizeRaster(const Raster16& image, TextureSize size, AlphaRole alpha) {
    return resizeImpl(image, size, alpha);
}

std::vector<std::uint8_t> encodePng(const Raster8& image, PngOptions options) {
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * image.channels;
    // 8-bit rows need no byte swap, so the encoder reads the raster's pixels directly.
    return encodePngRows(
        image.width, image.height, image.channels, 8,
        [&](int y) { return image.pixels.data() + static_cast<std::size_t>(y) * rowBytes; }, options);
}

std::vector<std::uint8_t> encodePng(const Raster16& image, PngOptions options) { return encode16(image, options); }

void writePng(const Raster8& image, const std::filesystem::path& destination, PngOptions options) {
    // The whole PNG is built in memory before the atomic write, so a failed encode leaves the
    // destination untouched.
    writeBytes(encodePng(image, options), destination);
}

void writePng(const Raster16& image, const std::filesystem::path& destination, PngOptions options) {
    writeBytes(encode16(image, options), destination);
}

}  // namespace lw
