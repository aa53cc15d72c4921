/*
 * Implements TokenRenamer: `resolve` copies the pattern and runs it through fixed stages (literal
 * {name}, {ext} and {total}; scanned {index} and {date} tokens; metadata and caller variables
 * under a growth cap; padded integer variables), then sanitises the result. The scanners record
 * Match spans against an unchanged text and apply them back to front. Text inserted by one stage
 * is scanned by the later ones. Date formatters are cached per thread, keyed by zone, locale and
 * pattern. `resolveStem` wraps `resolve` to replace a stem that is empty or only dots, and
 * `sanitize` reuses the public `withoutControlCharacters`.
 */
#include "core/TokenRenamer.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace lw {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces every non-overlapping occurrence of `token`, left to right; inserted text is not rescanned.
void replaceAll(std::string& text, std::string_view token, std::string_view value, std::size_t limit) {
    // An empty token would be found at every position without advancing, so it is refused
    // outright.
    if (token.empty()) return;
    std::size_t pos = text.find(token);
    // Returning before building `out` avoids copying a text that holds no occurrence.
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (pos != std::string::npos) {
        out.append(text, from, pos - from);
        // Past the cap the remaining occurrences stay as written.
        if (out.size() + value.size() + (text.size() - pos - token.size()) > limit) {
            from = pos;
            break;
        }
        out.append(value);
        from = pos + token.size();
        pos = text.find(token, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Reads a run of ASCII digits as a signed 64-bit value; nullopt when out of range.
std::optional<std::int64_t> parseWidth(std::string_view digits) {
    // Callers pass only ASCII digits; twenty digits such as 99999999999999999999 overflow and give
    // nullopt.
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// An optional single sign followed by ASCII digits and nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!isAsciiDigit(c)) return std::nullopt;
    // The sign is put back before parsing so that the most negative 64-bit value, whose magnitude
    // has no positive counterpart, still parses; from_chars would not accept a leading '+', which
    // is why the sign was stripped.
    if (negative) {
        std::int64_t value = 0;
        std::string withSign = "-" + std::string(digits);
        auto [ptr, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
        if (ec != std::errc() || ptr != withSign.data() + withSign.size()) return std::nullopt;
        return value;
    }
    return parseWidth(digits);
}

// printf-style "%0Nd": zero padding after the sign, never truncating.
std::string zeroPadded(std::int64_t value, std::int64_t width) {
    // Example: -7 at width 4 gives digits "7" and 4-1-1=2 zeros, so "-007"; 1234 at width 2 stays
    // "1234", and a width of 0 adds nothing.
    std::string digits = std::to_string(value);
    bool negative = value < 0;
    if (negative) digits.erase(0, 1);
    std::size_t signWidth = negative ? 1 : 0;
    std::string out = negative ? "-" : "";
    if (width > 0 && static_cast<std::size_t>(width) > digits.size() + signWidth)
        out.append(static_cast<std::size_t>(width) - digits.size() - signWidth, '0');
    out += digits;
    return out;
}

// Offsets refer to the text as scanned, before any replacement is made.
struct Match {
    std::size_t begin;
    std::size_t end;  // one past the closing brace
    std::string replacement;
};

// Applies replacements found on one text, last to first.
void applyMatches(std::string& text, const std::vector<Match>& matches) {
    // Matches are pushed in rising, non-overlapping order, so replacing the last first keeps each
    // earlier `begin` valid.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it)
        text.replace(it->begin, it->end - it->begin, it->replacement);
}

// \{index(?::(\d+))?\}
void expandIndex(std::string& text, std::int64_t index) {
    // A bare {index} means width 1, the unpadded number; index 7 with "{index:03}" gives "007". A
    // token that does not close, such as "{indexes}", is searched again from the next byte.
    static constexpr std::string_view head = "{index";
    std::vector<Match> matches;
    std::size_t pos = text.find(head);
    while (pos != std::string::npos) {
        std::size_t cursor = pos + head.size();
        std::optional<std::int64_t> width;
        bool matched = false;
        std::size_t end = 0;
        if (cursor < text.size() && text[cursor] == '}') {
            matched = true;
            width = 1;
            end = cursor + 1;
        } else if (cursor < text.size() && text[cursor] == ':') {
            std::size_t digitsBegin = cursor + 1, d = digitsBegin;
            while (d < text.size() && isAsciiDigit(text[d])) ++d;
            if (d > digitsBegin && d < text.size() && text[d] == '}') {
                matched = true;
                end = d + 1;
                // A width beyond 64 bits counts as 1.
                width = parseWidth(std::string_view(text).substr(digitsBegin, d - digitsBegin)).value_or(1);
            }
        }
        if (matched) {
            // A width above kMaxWidth leaves the token as written, but the search still resumes
            // after it.
            if (*width <= TokenRenamer::kMaxWidth) matches.push_back({pos, end, zeroPadded(index, *width)});
            pos = text.find(head, end);
        } else {
            pos = text.find(head, pos + 1);
        }
    }
    applyMatches(text, matches);
}

// Formatters are costly to build; each thread keeps the last few, keyed by pattern, locale
// and time zone so a change of the user's locale or zone is seen at once.
icu::SimpleDateFormat* cachedFormatter(const std::string& pattern) {
    // The cache holds at most 8 entries and evicts the oldest insertion, since a hit does not move
    // its entry. The returned pointer belongs to this thread's cache. A pattern ICU rejects
    // returns null and is not cached, so it is tried again on each call.
    struct Entry {
        std::string key;
        std::unique_ptr<icu::SimpleDateFormat> formatter;
    };
    thread_local std::vector<Entry> cache;
    // ICU hands back a new zone object; the unique_ptr frees it after its ID is read.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneID;
    zone->getID(zoneID);
    std::string key;
    zoneID.toUTF8String(key);
    key += '\n';
    key += icu::Locale::getDefault().getName();
    key += '\n';
    key += pattern;
    for (auto& entry : cache)
        if (entry.key == key) return entry.formatter.get();
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                             icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return nullptr;
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({std::move(key), std::move(formatter)});
    return cache.back().formatter.get();
}

std::optional<std::string> formatDate(const std::string& pattern, UDate instant) {
    icu::SimpleDateFormat* formatter = cachedFormatter(pattern);
    if (!formatter) return std::nullopt;
    icu::UnicodeString rendered;
    formatter->format(instant, rendered);
    std::string out;
    rendered.toUTF8String(out);
    return out;
}

// \{date(?::([^}]+))?\}
void expandDate(std::string& text) {
    static constexpr std::string_view head = "{date";
    std::size_t pos = text.find(head);
    if (pos == std::string::npos) return;
    // One instant, in the milliseconds ICU's UDate counts, serves every date token in the text, so
    // "{date:yyyy}{date:MM}" cannot straddle a year change.
    const UDate instant = static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::vector<Match> matches;
    while (pos != std::string::npos) {
        std::size_t cursor = pos + head.size();
        std::optional<std::string> pattern;
        std::size_t end = 0;
        if (cursor < text.size() && text[cursor] == '}') {
            pattern = "yyyyMMdd";
            end = cursor + 1;
        } else if (cursor < text.size() && text[cursor] == ':') {
            std::size_t close = text.find('}', cursor + 1);
            // "{date:}" matches neither form; the search then resumes one byte later.
            if (close != std::string::npos && close > cursor + 1) {
                // The pattern runs to the first '}', so it can never contain one.
                pattern = text.substr(cursor + 1, close - cursor - 1);
                end = close + 1;
            }
        }
        if (pattern) {
            // A pattern ICU refuses leaves the token as written.
            if (auto rendered = formatDate(*pattern, instant)) matches.push_back({pos, end, std::move(*rendered)});
            pos = text.find(head, end);
        } else {
            pos = text.find(head, pos + 1);
        }
    }
    applyMatches(text, matches);
}

// \w as ICU regular expressions define it.
bool isWordCodePoint(UChar32 c) {
    // Zero-width non-joiner and joiner count as word characters too.
    if (c == 0x200C || c == 0x200D) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION: return true;
        default: return false;
    }
}

// Length in bytes of the run of word characters starting at `from`.
std::size_t wordRun(const std::string& text, std::size_t from) {
    // U8_NEXT works on 32-bit indices. Ill-formed UTF-8 yields a negative code point and ends the
    // run.
    std::int32_t i = static_cast<std::int32_t>(from);
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        std::int32_t next = i;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !isWordCodePoint(c)) break;
        i = next;
    }
    return static_cast<std::size_t>(i) - from;
}

// \{(\w+):(\d+)\}
void expandPaddedVariables(std::string& text, const StringMap& variables) {
    // A key absent from the variables, or a value that is not a plain integer, leaves the token as
    // written. Example: episode "-3" with "{episode:03}" gives "-03".
    std::vector<Match> matches;
    std::size_t pos = text.find('{');
    while (pos != std::string::npos) {
        std::size_t keyBegin = pos + 1;
        std::size_t keyLength = wordRun(text, keyBegin);
        std::size_t colon = keyBegin + keyLength;
        bool matched = false;
        if (keyLength > 0 && colon < text.size() && text[colon] == ':') {
            std::size_t digitsBegin = colon + 1, d = digitsBegin;
            while (d < text.size() && isAsciiDigit(text[d])) ++d;
            if (d > digitsBegin && d < text.size() && text[d] == '}') {
                matched = true;
                auto found = variables.find(text.substr(keyBegin, keyLength));
                auto width = parseWidth(std::string_view(text).substr(digitsBegin, d - digitsBegin));
                if (found != variables.end() && width && *width <= TokenRenamer::kMaxWidth) {
                    if (auto value = parseInteger(found->second))
                        matches.push_back({pos, d + 1, zeroPadded(*value, *width)});
                }
                // The search resumes after the closing brace whether or not the token was
                // replaced.
                pos = text.find('{', d + 1);
            }
        }
        // On a mismatch the search resumes one byte on, so in "{{a:2}" the inner token is still
        // found.
        if (!matched) pos = text.find('{', pos + 1);
    }
    applyMatches(text, matches);
}

// Only ASCII bytes are compared, so the bytes of multi-byte UTF-8 characters, all at or above
// 0x80, pass unchanged.
void sanitize(std::string& text) {
    text = withoutControlCharacters(std::move(text));
    for (auto& c : text) {
        switch (c) {
            case ':':
            case '/':
            case '\\':
            case '?':
            case '%':
            case '*':
            case '|':
            case '"':
            case '<':
            case '>':
            case '#': c = '_'; break;
            default: break;
        }
    }
}

}  // namespace

// A C1 control is 0xC2 followed by 0x80–0x9F in UTF-8; both bytes become one "_", so "a\xC2\x85b"
// gives "a_b". Every other byte, ill-formed UTF-8 included, is copied.
std::string withoutControlCharacters(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '_';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += '_';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string TokenRenamer::resolve(const std::string& pattern, const BatchItem& item, std::int64_t index,
                                  std::int64_t total, const StringMap& contextVariables) {
    // Steps before the variables grow the text at most linearly; variable values may reference
    // further variables, so their growth is capped.
    constexpr std::size_t unlimited = std::string::npos;
    std::string text = pattern;

    auto name = contextVariables.find("name");
    // A caller's "name" or "ext" variable takes precedence over the item's own base name or
    // extension.
    replaceAll(text, "{name}", name != contextVariables.end() ? name->second : item.originalFileName, unlimited);
    auto ext = contextVariables.find("ext");
    replaceAll(text, "{ext}", ext != contextVariables.end() ? ext->second : item.fileExtension, unlimited);
    replaceAll(text, "{total}", std::to_string(total), unlimited);

    expandIndex(text, index);
    expandDate(text);

    // The cap is 64 KiB or twice the text at this point, whichever is larger; a 100 KB text may
    // grow to 200 KB.
    const std::size_t limit = std::max(kMaxExpandedLength, text.size() * 2);
    StringMap variables = item.metadata;
    // Caller variables replace metadata entries with the same key.
    for (const auto& [key, value] : contextVariables) variables[key] = value;
    // std::map visits keys in sorted order, so a value for "a" that contains "{b}" is expanded
    // when "b" comes later, but "{a}" inside the value of "b" is not.
    for (const auto& [key, value] : variables) {
        if (text.find('{') == std::string::npos) break;
        replaceAll(text, "{" + key + "}", value, limit);
    }

    // Padded tokens draw on the same merged map, caller values included.
    expandPaddedVariables(text, variables);
    // Sanitising last means separators that arrive through any substituted value become "_" as
    // well.
    sanitize(text);
    return text;
}

std::string TokenRenamer::resolveStem(const std::string& pattern, const BatchItem& item, std::int64_t index,
                                      std::int64_t total, const StringMap& contextVariables) {
    // An empty stem also counts as unnamed, since no character other than '.' is found.
    const auto unnamed = [](const std::string& stem) { return stem.find_first_not_of('.') == std::string::npos; };
    std::string stem = resolve(pattern, item, index, total, contextVariables);
    if (!unnamed(stem)) return stem;
    const auto name = contextVariables.find("name");
    // The fallback ignores the pattern, so no token is expanded in it.
    stem = name != contextVariables.end() ? name->second : item.originalFileName;
    sanitize(stem);
    return unnamed(stem) ? "_" : stem;
}

}  // namespace lw
