// Caption cues and the SRT, WebVTT and plain-text transcript files.
#include <cmath>
#include <cstdio>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "audio/podcast/Transcriber.h"

namespace lw {

namespace {

// Only the final byte is checked, so a word ending in a closing quote or a space after the
// punctuation does not count as a sentence end.
bool endsSentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

// Joins word texts with single spaces; an empty vector gives an empty string.
std::string joined(const std::vector<CaptionWord>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w.text;
    }
    return out;
}

// The cue's last word's end, but at least 0.3 s after its start.
double displayedEnd(const CaptionCue& cue) { return std::max(cue.end(), cue.start() + 0.3); }

// Minutes are not wrapped into hours, e.g. 3725.9 s truncates to 3725 and prints "[62:05] ";
// negative and NaN input becomes "[00:00] " because !(seconds > 0) catches both.
std::string paragraphMark(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    // Far beyond any recording; keeps the conversion defined.
    const auto whole = static_cast<long long>(std::min(std::trunc(seconds), 1e15));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "[%02lld:%02lld] ", whole / 60, whole % 60);
    return buffer;
}

}  // namespace

// Counts user-perceived characters. ASCII text without CR returns its byte count directly. CR is
// kept off that fast path because CR LF forms a single cluster. Other text is counted by ICU
// root-locale character breaks, falling back to code points if the iterator cannot be created.
std::size_t characterCount(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\r') {
            ascii = false;
            break;
        }
    if (ascii) return text.size();

    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t count = 0;
    // Each next() before DONE crosses one cluster boundary, so an empty string counts 0.
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string CaptionCue::text() const { return joined(words); }

// Greedily fills the current cue and closes it before a word when adding that word would pass
// maxCharacters, would stretch the cue from its first start to this word's end past maxDuration,
// follows a gap over 0.8 s, or follows a sentence end in a cue of at least two words. A single
// over-long word still becomes its own cue.
std::vector<CaptionCue> Transcriber::cues(const std::vector<CaptionWord>& from, int maxCharacters,
                                          double maxDuration) {
    std::vector<CaptionCue> result;
    CaptionCue current;
    std::size_t length = 0;  // sum over the cue's words of (characters + 1)
    for (const auto& w : from) {
        const std::size_t wordLength = characterCount(w.text);
        if (!current.words.empty()) {
            const auto& last = current.words.back();
            // length + wordLength equals the joined text's length with the new word, e.g. "hi
            // there" (3 + 6 = 9) plus "four" gives 13, the size of "hi there four".
            const bool tooLong = static_cast<double>(length + wordLength) > static_cast<double>(maxCharacters);
            const bool tooSlow = w.end - current.words.front().start > maxDuration;
            const bool pause = w.start - last.end > 0.8;
            // The two-word minimum keeps a one-word sentence such as "Yes." together with the
            // words that follow it.
            const bool sentence = endsSentence(last.text) && current.words.size() >= 2;
            if (tooLong || tooSlow || pause || sentence) {
                result.push_back(std::move(current));
                // Reassigned after the move so the next cue starts from a known empty state.
                current = CaptionCue{};
                length = 0;
            }
        }
        current.words.push_back(w);
        length += wordLength + 1;
    }
    if (!current.words.empty()) result.push_back(std::move(current));
    return result;
}

// Rounding to whole milliseconds happens before splitting, so carries propagate: 59.9996 s becomes
// 60000 ms and "00:01:00" plus separator plus "000". Hours simply widen past 99. Negative and NaN
// input becomes zero.
std::string Transcriber::timestamp(double seconds, const std::string& separator) {
    if (!(seconds > 0)) seconds = 0;
    // Clamp far beyond any recording (about 31 700 years) so the conversion stays defined.
    const double rounded = std::round(std::min(seconds * 1000.0, 1e15));
    const auto ms = static_cast<long long>(rounded);
    char head[64];
    std::snprintf(head, sizeof head, "%02lld:%02lld:%02lld", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%03lld", ms % 1000);
    return std::string(head) + separator + tail;
}

// Cues are numbered from 1 and separated by a blank line. The end time uses displayedEnd, so a
// very short cue stays on screen at least 0.3 s. offset shifts every time.
std::string Transcriber::srt(const std::vector<CaptionCue>& cues, double offset) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0) out += '\n';
        out += std::to_string(i + 1) + '\n';
        out += timestamp(cues[i].start() + offset, ",") + " --> " + timestamp(displayedEnd(cues[i]) + offset, ",") + '\n';
        out += cues[i].text() + '\n';
    }
    return out;
}

// Same layout as srt but without cue numbers, with a header and a '.' before the milliseconds.
std::string Transcriber::vtt(const std::vector<CaptionCue>& cues, double offset) {
    std::string out = "WEBVTT\n\n";
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0) out += '\n';
        out += timestamp(cues[i].start() + offset, ".") + " --> " + timestamp(displayedEnd(cues[i]) + offset, ".") + '\n';
        out += cues[i].text() + '\n';
    }
    return out;
}

// Breaks paragraphs before a word that follows a gap over 1.5 s, or when the paragraph already
// holds more than 80 words and the previous one ends a sentence. Each paragraph is prefixed with
// its first word's start plus offset, and paragraphs are separated by a blank line. Empty input
// yields just "\n".
std::string Transcriber::plainText(const std::vector<CaptionWord>& words, double offset) {
    std::vector<std::string> lines;
    std::vector<CaptionWord> paragraph;
    double paragraphStart = words.empty() ? 0.0 : words.front().start;
    auto close = [&] {
        lines.push_back(paragraphMark(paragraphStart + offset) + joined(paragraph));
        paragraph.clear();
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        if (!paragraph.empty()) {
            // A non-empty paragraph implies i > 0, so words[i - 1] is in range.
            const bool pause = w.start - words[i - 1].end > 1.5;
            const bool longSentence = endsSentence(paragraph.back().text) && paragraph.size() > 80;
            if (pause || longSentence) {
                close();
                paragraphStart = w.start;
            }
        }
        paragraph.push_back(w);
    }
    if (!paragraph.empty()) close();

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += lines[i];
    }
    return out + '\n';
}

// Text with several space-separated pieces is split into separate words that share the time span
// equally. For example, "a b c" from 1.0 to 1.6 gives 1.0–1.2, 1.2–1.4 and 1.4–1.6, each keeping
// the original confidence. Only ' ' separates pieces. Text with one piece or none is copied
// unchanged.
std::vector<CaptionWord> Transcriber::splitMultiWordRuns(const std::vector<CaptionWord>& words) {
    std::vector<CaptionWord> out;
    out.reserve(words.size());
    for (const auto& w : words) {
        std::vector<std::string> pieces;
        std::size_t i = 0;
        while (i < w.text.size()) {
            while (i < w.text.size() && w.text[i] == ' ') ++i;
            std::size_t j = i;
            while (j < w.text.size() && w.text[j] != ' ') ++j;
            if (j > i) pieces.push_back(w.text.substr(i, j - i));
            i = j;
        }
        if (pieces.size() < 2) {
            out.push_back(w);
            continue;
        }
        const double d = (w.end - w.start) / static_cast<double>(pieces.size());
        for (std::size_t k = 0; k < pieces.size(); ++k)
            out.push_back({pieces[k], w.start + static_cast<double>(k) * d, w.start + static_cast<double>(k + 1) * d,
                           w.confidence});
    }
    return out;
}

}  // namespace lw
