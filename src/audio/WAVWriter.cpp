/*
 * Validates the bit depth, channel count and rate, then opens libsndfile on the temporary path of
 * an AtomicFile for the destination. write() and writeEncoded() append frames and add them to
 * framesWritten_. close() closes the sound file first and only then commits the AtomicFile, so the
 * destination changes only once the data is complete. The destructor closes the sound file without
 * committing, which leaves the AtomicFile to discard the temporary file. Plain WAV is used up to
 * 16 bits and two channels, with a size cap; other layouts are RF64 set to downgrade on close.
 */
#include "audio/WAVWriter.h"

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "audio/LibraryErrors.h"
#include "platform/AtomicFile.h"
#include "platform/FileSafety.h"

namespace fs = std::filesystem;

namespace lw {

// The message names only the file's name; the full path and the kind stay on the error for
// callers.
WAVWriter::WriteError::WriteError(Kind kind, const fs::path& url, const std::string& detail)
    : Error("Could not write audio to " + url.filename().string() + ": " + detail), kind_(kind), url_(url) {}

struct WAVWriter::Impl {
    // Optional so that it is created only after the arguments pass, and can be reset when
    // libsndfile cannot open it.
    std::optional<AtomicFile> out;
    SNDFILE* file = nullptr;
    std::uint64_t maxDataBytes = 0;  // 0: no limit (RF64 past 4 GiB)
};

namespace {
constexpr std::uint64_t kPlainHeaderBytes = 36;  // RIFF size counts "WAVE", fmt and the data header

// Returns 0 for any other depth, which the constructor refuses. 8-bit WAV data is unsigned, hence
// PCM_U8.
int subtypeFor(int bitDepth) {
    switch (bitDepth) {
        case 8: return SF_FORMAT_PCM_U8;
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        case 32: return SF_FORMAT_PCM_32;
        default: return 0;
    }
}
}  // namespace

WAVWriter::WAVWriter(const fs::path& url, double sampleRate, int channels, int bitDepth)
    : impl_(std::make_unique<Impl>()), url_(url), sampleRate_(sampleRate), channels_(channels), bitDepth_(bitDepth) {
    using Kind = WriteError::Kind;
    int subtype = subtypeFor(bitDepth);
    // Every argument is checked before the destination is touched, so refused arguments leave
    // nothing on disk.
    if (subtype == 0) throw WriteError(Kind::openFailed, url, "unsupported bit depth " + std::to_string(bitDepth));
    if (channels < 1 || channels > 1024)
        throw WriteError(Kind::openFailed, url, "unsupported channel count " + std::to_string(channels));
    if (!(sampleRate >= 1 && sampleRate <= 1e7))
        throw WriteError(Kind::openFailed, url, "unsupported sample rate");

    checkDestination(url);  // a folder, device or fifo under that name is never replaced
    // withLibraryErrorsAs turns a failure to create the temporary file into an openFailed
    // WriteError carrying its reason.
    withLibraryErrorsAs([&] { impl_->out.emplace(url); },
                        [&](const std::string& reason) { return WriteError(Kind::openFailed, url, reason); });
    SF_INFO info{};
    // The header holds an integer rate: 44100.4 is stored as 44100, while sampleRate() still
    // returns the value passed.
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = channels;
    // Up to 16 bits in one or two channels the plain PCM header (format tag 1) says it all, and
    // every reader takes it; its sizes are 32-bit. Other layouts need the extensible header: RF64
    // that falls back to a WAV header on close when the data stays under 4 GiB.
    const bool plain = bitDepth <= 16 && channels <= 2;
    info.format = (plain ? SF_FORMAT_WAV : SF_FORMAT_RF64) | subtype;
    // The RIFF size field is 32 bits and counts 36 header bytes besides the data: 4294967295 - 36
    // = 4294967259 data bytes at most.
    if (plain) impl_->maxDataBytes = 0xFFFFFFFFull - kPlainHeaderBytes;
    impl_->file = sf_open(impl_->out->tempPath().c_str(), SFM_WRITE, &info);
    if (!impl_->file) {
        // The reason is read before out is reset; resetting out discards the temporary file.
        std::string detail = sf_strerror(nullptr);
        impl_->out.reset();
        throw WriteError(Kind::openFailed, url, detail);
    }
    // libsndfile writes a plain WAV header instead of RF64 on close when the data fits.
    if (!plain) sf_command(impl_->file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Float samples beyond full scale saturate rather than wrap when converted to integers.
    sf_command(impl_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

WAVWriter::~WAVWriter() {
    if (impl_ && impl_->file) {
        sf_close(impl_->file);
        impl_->file = nullptr;
    }
    // impl_->out discards the temporary file unless close() committed it.
}

bool WAVWriter::isOpen() const { return impl_->file != nullptr; }

void WAVWriter::write(std::span<const float> samples, std::size_t frames) {
    if (frames == 0 || !impl_->file) return;
    // Compares by division so no frames x channels product can overflow: 10 samples in 2 channels
    // hold 5 frames, so asking for 6 throws.
    if (samples.size() / static_cast<std::size_t>(channels_) < frames)
        throw std::invalid_argument("WAVWriter::write: fewer samples than frames x channels");
    write(samples.data(), frames);
}

void WAVWriter::write(const float* samples, std::size_t frames) {
    if (frames == 0 || !impl_->file) return;
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels_) * static_cast<std::uint64_t>(bitDepth_ / 8);
    // Checked before writing, so nothing partial is written. For 16-bit stereo, 4 bytes a frame,
    // at most 1073741814 frames fit. Only plain files have a limit.
    if (impl_->maxDataBytes > 0 && (framesWritten_ + frames) * frameBytes > impl_->maxDataBytes)
        throw WriteError(WriteError::Kind::writeFailed, url_, "the audio is too long for a WAV file (4 GiB)");
    sf_count_t n = sf_writef_float(impl_->file, samples, static_cast<sf_count_t>(frames));
    // A short count is a failure, reported with libsndfile's message for this file.
    if (n != static_cast<sf_count_t>(frames))
        throw WriteError(WriteError::Kind::writeFailed, url_, sf_strerror(impl_->file));
    framesWritten_ += frames;
}

void WAVWriter::encode24(const float* samples, std::size_t count, unsigned char* out) {
    // As libsndfile does with clipping on: scaled to 32 bits, rounded to nearest, top three bytes.
    for (std::size_t i = 0; i < count; ++i) {
        // Full scale is 2^31. The float nearest 2147483647 is 2^31 itself, so an input of 1.0
        // saturates to 0x7FFFFFFF.
        const float scaled = samples[i] * 2147483648.0f;
        std::int32_t v;
        if (scaled >= 2147483647.0f) v = 0x7FFFFFFF;
        else if (scaled <= -2147483648.0f) v = static_cast<std::int32_t>(0x80000000u);
        else v = static_cast<std::int32_t>(std::lrintf(scaled));
        // Bits 8 to 31 of the rounded value, lowest byte first: 0x40000000 (input 0.5) gives 00 00
        // 40.
        out[3 * i] = static_cast<unsigned char>(v >> 8);
        out[3 * i + 1] = static_cast<unsigned char>(v >> 16);
        out[3 * i + 2] = static_cast<unsigned char>(v >> 24);
    }
}

void WAVWriter::writeEncoded(const unsigned char* bytes, std::size_t frames) {
    if (frames == 0 || !impl_->file) return;
    if (bitDepth_ != 24) throw std::logic_error("WAVWriter::writeEncoded: the file is not 24-bit");
    // Three bytes a sample. A 24-bit file is never plain, so no size cap applies here.
    const sf_count_t size = static_cast<sf_count_t>(frames * static_cast<std::size_t>(channels_) * 3);
    // Raw bytes bypass libsndfile's conversion and clipping, so they must already be encoded as
    // encode24 does.
    if (sf_write_raw(impl_->file, bytes, size) != size)
        throw WriteError(WriteError::Kind::writeFailed, url_, sf_strerror(impl_->file));
    framesWritten_ += frames;
}

void WAVWriter::close() {
    if (!impl_->file) return;
    // Cleared before closing, so the writer counts as closed even if closing fails: a second
    // close() and the destructor then do nothing.
    SNDFILE* file = impl_->file;
    impl_->file = nullptr;
    // On failure commit is never reached, and the temporary file is discarded with the writer.
    if (int rc = sf_close(file); rc != 0)
        throw WriteError(WriteError::Kind::writeFailed, url_, sf_error_number(rc));
    withLibraryErrorsAs([&] { impl_->out->commit(); }, [&](const std::string& reason) {
        return WriteError(WriteError::Kind::writeFailed, url_, reason);
    });
}

}  // namespace lw
