/*
 * Turns a user's chapter list, or timed transcript words, into chapters and writes them as a
 * Podcasting 2.0 JSON document, clock text or an ffmpeg metadata file. parse splits the list into
 * entries, reads each leading time with seconds and keeps the rest as the title; automatic instead
 * places chapters at long pauses and names each with title. tidy drops starts outside the episode,
 * merges starts under a millisecond apart and puts the first start at 0. ffmetadata ends each
 * chapter at the next one's start and the last at duration. The unnamed-namespace helpers walk
 * UTF-8, read decimals and format numbers.
 */
#include "audio/podcast/ChapterBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lw::ChapterBuilder {

namespace {

// True only when the very last byte is '.', '?' or '!'; a closing quote or bracket after the
// punctuation hides it.
bool endsSentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

// Code point at byte i (UTF-8) and its byte length; malformed bytes read as U+FFFD of length 1.
UChar32 codePointAt(const std::string& s, std::size_t i, std::size_t& length) {
    // U8_NEXT moves offset past what it read, so the length is the distance moved; a negative c
    // marks malformed input.
    int32_t offset = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), offset, static_cast<int32_t>(s.size()), c);
    length = static_cast<std::size_t>(offset) - i;
    return c < 0 ? 0xFFFD : c;
}

// Mirror of codePointAt for the code point ending at byte end: U8_PREV moves offset back to its
// start, never below 0, and the length is how far it moved.
UChar32 codePointBefore(const std::string& s, std::size_t end, std::size_t& length) {
    int32_t offset = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, offset, c);
    length = end - static_cast<std::size_t>(offset);
    return c < 0 ? 0xFFFD : c;
}

// Spaces, tabs and the other space separators; not line breaks.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
// Hyphen-minus, en dash and em dash, which parse strips between a time and its title.
bool isDash(UChar32 c) { return c == '-' || c == 0x2013 || c == 0x2014; }

// Trims matching code points from both ends a whole UTF-8 sequence at a time, so a multi-byte
// character is never cut; the second loop stops at begin, so a string made only of stripped
// characters yields "".
template <class Pred>
std::string stripped(const std::string& s, Pred strip) {
    std::size_t begin = 0, end = s.size(), n = 0;
    while (begin < end && strip(codePointAt(s, begin, n))) begin += n;
    while (end > begin && strip(codePointBefore(s, end, n))) end -= n;
    return s.substr(begin, end - begin);
}

// A plain decimal number: optional sign, digits with an optional fraction (or a fraction alone).
std::optional<double> decimal(const std::string& piece) {
    // Accepts "+5", "-2.5", ".5" and "5." but refuses "", "+", "." and "1e3", because every byte
    // must be consumed and at least one digit seen.
    if (piece.empty()) return std::nullopt;
    std::size_t i = 0;
    if (piece[i] == '+' || piece[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i]))) ++i, ++digits;
    if (i < piece.size() && piece[i] == '.') {
        ++i;
        while (i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i]))) ++i, ++digits;
    }
    if (i != piece.size() || digits == 0) return std::nullopt;
    // strtod converts the already checked text; a digit run too long for a double overflows to
    // infinity and is refused below.
    const double value = std::strtod(piece.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// NaN, zero and negatives give 0 (the negated comparison also catches NaN), and the cap at 1e15
// keeps the cast within long long.
long long wholeSeconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<long long>(std::floor(std::min(seconds, 1e15)));
}

// Truncates toward zero, so 1.2345 s gives 1234; NaN gives 0 and the clamp keeps the cast within
// long long.
long long milliseconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    return static_cast<long long>(std::trunc(std::clamp(seconds * 1000.0, -1e18, 1e18)));
}

// Malformed UTF-8 is written as U+FFFD so the document stays valid.
std::string jsonString(const std::string& text) {
    // The first pass replaces each malformed sequence with the three-byte U+FFFD; a genuine U+FFFD
    // decodes to the same value, so it is told apart by its exact bytes and copied as is.
    std::string s;
    for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
        const UChar32 c = codePointAt(text, i, n);
        if (c == 0xFFFD && !(n == 3 && text.compare(i, 3, "\uFFFD") == 0)) {
            s += "\uFFFD";
        } else {
            s.append(text, i, n);
        }
    }
    // The second pass escapes the quote, the backslash and control bytes below 0x20; bytes from
    // 0x80 up are copied raw, which JSON allows in UTF-8.
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Seconds rounded to milliseconds, written as the shortest decimal that reads back the same;
// whole numbers without a decimal point.
std::string jsonSeconds(double seconds) {
    // Non-finite input becomes 0. For 90.1 s, ms is 90100 and value 90.1 is not whole, so the loop
    // tries "9e+01", then "90", then "90.1", the first that reads back equal.
    if (!std::isfinite(seconds)) seconds = 0;
    const double ms = std::round(std::clamp(seconds, -1e12, 1e12) * 1000.0);
    const double value = ms / 1000.0;
    if (value == std::trunc(value)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
        // A small negative such as -0.0004 rounds to -0.0, which %.0f prints as "-0".
        return std::string(buffer) == "-0" ? "0" : buffer;
    }
    char buffer[32];
    // Seventeen significant digits always reproduce a double, so a match is found by then at the
    // latest.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

}  // namespace

// Splits on ':' and folds the pieces as base-60 digits: "1:02:03" is (1*60+2)*60+3 = 3723 and
// "2:30.5" is 150.5. Empty pieces are skipped, not refused, so "1::30" reads as 90 and ":30" as
// 30; no pieces, or more than three, is not a time.
std::optional<double> seconds(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i <= text.size()) {
        // Past the last colon find returns npos, which min maps to the end, so i becomes size + 1
        // and the loop ends.
        const std::size_t j = std::min(text.find(':', i), text.size());
        if (j > i) pieces.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    if (pieces.empty() || pieces.size() > 3) return std::nullopt;
    double value = 0;
    for (const auto& piece : pieces) {
        const auto number = decimal(piece);
        if (!number) return std::nullopt;
        value = value * 60 + *number;
    }
    return value;
}

std::vector<Chapter> parse(const std::string& text, std::vector<std::string>* unread) {
    std::vector<Chapter> chapters;
    std::size_t i = 0;
    while (i <= text.size()) {
        // Entries end at CR, LF or ';', so a CRLF line ending leaves an empty entry that is
        // skipped, and "0:00 Intro; 5:30 Talk" holds two chapters.
        std::size_t j = text.find_first_of("\r\n;", i);
        if (j == std::string::npos) j = text.size();
        const std::string entry = stripped(text.substr(i, j - i), isBlank);
        i = j + 1;
        if (entry.empty()) continue;

        // The time runs up to the first space or tab.
        const std::size_t split = entry.find_first_of(" \t");
        // An entry with no blank, such as "0:10", or one whose first word is not a time, gets no
        // start; its title stays empty and the entry goes to unread.
        const auto start = split == std::string::npos ? std::nullopt : seconds(entry.substr(0, split));
        // Trims blanks and dashes, so "5:30 - Interview" gives "Interview"; a title made only of
        // dashes becomes empty and the entry is unread.
        const std::string title =
            start ? stripped(entry.substr(split), [](UChar32 c) { return isBlank(c) || isDash(c); }) : std::string();
        if (title.empty()) {
            if (unread) unread->push_back(entry);
            continue;
        }
        chapters.push_back({*start, title});
    }
    // Stable, so entries with equal starts keep their written order, and tidy keeps the first of
    // them.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return a.start < b.start; });
    return chapters;
}

std::string unreadNote(const std::vector<std::string>& unread) {
    std::string line = "Chapter list lines not read (use lines like \"5:30 Interview\"): ";
    // Entries are quoted exactly as written, without escaping, and joined by ", ".
    for (std::size_t i = 0; i < unread.size(); ++i) line += (i ? ", \"" : "\"") + unread[i] + "\"";
    return line;
}

// 125 s gives "02:05", or "0:02:05" with alwaysHours; 3725 s gives "1:02:05", with the hours
// unpadded.
std::string clock(double seconds, bool alwaysHours) {
    const long long s = wholeSeconds(seconds);
    char buffer[64];
    if (s < 3600 && !alwaysHours)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return buffer;
}

std::vector<Chapter> tidy(std::vector<Chapter> chapters, double duration, TidyNotes* notes) {
    // With duration 100, a start of 98.9 stays and 99 goes; a NaN start fails both tests and is
    // dropped.
    const auto outside = [&](const Chapter& c) { return !(c.start >= 0 && c.start < duration - 1.0); };
    if (notes)
        std::copy_if(chapters.begin(), chapters.end(), std::back_inserter(notes->outside), outside);
    std::erase_if(chapters, outside);
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return a.start < b.start; });
    std::vector<Chapter> kept;
    for (auto& chapter : chapters) {
        // Less than a millisecond apart: the same start in every chapter file.
        if (!kept.empty() && chapter.start * 1000.0 - kept.back().start * 1000.0 < 1.0) {
            if (notes) {
                // Consecutive merges into the same kept chapter share one entry; Chapter equality
                // compares both start and title.
                if (notes->merged.empty() || !(notes->merged.back().first == kept.back()))
                    notes->merged.push_back({kept.back(), {}});
                notes->merged.back().second.push_back(std::move(chapter));
            }
            continue;
        }
        kept.push_back(std::move(chapter));
    }
    // An empty list stays empty, with no Start chapter added.
    if (kept.empty()) return kept;
    // A first chapter more than a second in gets a "Start" chapter at 0 before it; one within the
    // first second is moved to 0 itself.
    if (kept.front().start > 1.0)
        kept.insert(kept.begin(), Chapter{0, "Start"});
    else
        kept.front().start = 0;
    return kept;
}

// Stops after 7 words or after a word ending a sentence; the trim removes . , ; : ! at both ends
// but keeps '?', so "Welcome back." gives "Welcome back". Seven words without a sentence end get
// an ellipsis even when the list ends there, and an index past the end gives "Chapter".
std::string title(const std::vector<CaptionWord>& from, std::size_t at) {
    std::string joined;
    std::size_t taken = 0;
    bool stoppedAtSentence = false;
    for (std::size_t i = at; i < from.size() && taken < 7; ++i) {
        if (taken > 0) joined += ' ';
        joined += from[i].text;
        ++taken;
        if (endsSentence(from[i].text)) {
            stoppedAtSentence = true;
            break;
        }
    }
    std::string result = stripped(joined, [](UChar32 c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '!'; });
    if (taken == 7 && !stoppedAtSentence) result += "\u2026";
    return result.empty() ? "Chapter" : result;
}

std::vector<Chapter> automatic(const std::vector<CaptionWord>& words, double duration,
                               std::optional<double> minimumLength) {
    if (words.empty()) return {};
    // By default a 30-minute episode (1800 s) gets max(150, 60) = 150 s between chapters, and any
    // episode under 12 minutes gets 60 s.
    const double minimum = minimumLength ? *minimumLength : std::max(duration / 12.0, 60.0);
    // The first chapter is always at 0, while lastStart is the first word's own start, so the
    // first gap is measured from where speech begins.
    std::vector<Chapter> chapters{{0, title(words, 0)}};
    double lastStart = words.front().start;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double gap = words[i].start - words[i - 1].end;
        // A pause is 2 s of silence, or 1.2 s after a sentence end; it starts a chapter only at
        // least minimum after the last one and at least half the minimum before the end, so no
        // short closing chapter appears.
        const bool pause = gap >= 2.0 || (endsSentence(words[i - 1].text) && gap >= 1.2);
        if (pause && words[i].start - lastStart >= minimum && duration - words[i].start >= minimum / 2) {
            // The chapter starts 0.3 s before the word, but never below 0.
            chapters.push_back({std::max(0.0, words[i].start - 0.3), title(words, i)});
            lastStart = words[i].start;
        }
    }
    return chapters;
}

std::vector<std::uint8_t> json(const std::vector<Chapter>& chapters) {
    std::string out = "{\n  \"chapters\" : [";
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n      \"startTime\" : " + jsonSeconds(chapters[i].start) + ",\n";
        out += "      \"title\" : " + jsonString(chapters[i].title) + "\n    }";
    }
    // An empty list yields "chapters" : [] on one line.
    out += chapters.empty() ? "],\n" : "\n  ],\n";
    out += "  \"version\" : \"1.2.0\"\n}";
    return {out.begin(), out.end()};
}

std::string text(const std::vector<Chapter>& chapters) {
    // Every line uses H:MM:SS once the last chapter starts an hour or more in; an empty list gives
    // a single line feed.
    const bool hours = !chapters.empty() && chapters.back().start >= 3600;
    std::string out;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (i > 0) out += '\n';
        out += clock(chapters[i].start, hours) + " " + chapters[i].title;
    }
    return out + '\n';
}

std::string ffmetadata(const std::vector<Chapter>& chapters, double duration) {
    std::string out = ";FFMETADATA1\n";
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        // Ends are in milliseconds to match TIMEBASE=1/1000.
        const double end = i + 1 < chapters.size() ? chapters[i + 1].start : duration;
        std::string title;
        // Escapes the characters the ffmetadata format treats as special and turns line breaks
        // into spaces so the title stays on its key line.
        for (char c : chapters[i].title) {
            switch (c) {
                case '\\': title += "\\\\"; break;
                case '=': title += "\\="; break;
                case ';': title += "\\;"; break;
                case '#': title += "\\#"; break;
                case '\n':
                case '\r': title += ' '; break;
                default: title += c;
            }
        }
        out += "[CHAPTER]\nTIMEBASE=1/1000\n";
        out += "START=" + std::to_string(milliseconds(chapters[i].start)) + "\n";
        out += "END=" + std::to_string(milliseconds(end)) + "\n";
        out += "title=" + title + "\n";
    }
    return out;
}

}  // namespace lw::ChapterBuilder
