/*
 * Exercises TokenRenamer::resolve and resolveStem. These expand brace tokens in a rename pattern
 * from a batch item's path and metadata, caller variables, a counter and the clock. They then turn
 * each character unsafe in a file name into "_". Most tests are tables: each row builds an item
 * with itemFor, resolves the pattern and compares the whole string. Others pin the width limit
 * kMaxWidth, the output cap kMaxExpandedLength, and dates formatted with ICU's default locale and
 * zone, which IcuDefaults swaps for one test. The rest are patterns that must neither fail nor
 * grow much.
 */
#include "core/TokenRenamer.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <ctime>

using namespace lw;

namespace {

// Only the path and the metadata feed the renamer in these tests. The item is pending, with a
// default Uuid and no other data.
BatchItem itemFor(const std::string& path, StringMap metadata = {}) {
    return BatchItem(Uuid(), path, std::nullopt, ProcessingStatus::pending, 0, std::nullopt, std::move(metadata));
}

// Today in the process's local zone as eight digits, year then month then day. This is the form
// the bare {date} token is expected to give.
std::string localToday() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// Digits shown as 9, everything else kept.
std::string shape(std::string text) {
    // A time like 10:42:07.123 leaves the renamer as 10_42_07.123 and shapes to 99_99_99.999.
    // Tests can then check the format without knowing the clock.
    for (auto& c : text)
        if (c >= '0' && c <= '9') c = '9';
    return text;
}

// Sets ICU's default locale and zone for one test, restoring them afterwards.
struct IcuDefaults {
    // Member initialisers run before the constructor body, so the current locale and zone are
    // saved here before the body replaces them.
    icu::Locale locale = icu::Locale::getDefault();
    // createDefault hands back a new zone owned here; the destructor restores from it and the
    // unique_ptr frees it.
    std::unique_ptr<icu::TimeZone> zone{icu::TimeZone::createDefault()};
    IcuDefaults(const char* localeName, const char* zoneName) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(localeName), status);
        // adoptDefault takes ownership of the zone just created.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneName)));
    }
    ~IcuDefaults() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale, status);
        // setDefault copies the zone it is given, so the saved one is still freed by its
        // unique_ptr.
        icu::TimeZone::setDefault(*zone);
    }
};

}  // namespace

TEST(TokenRenamerTest, ExpandsTokens) {
    // One row holds the pattern, the item's source path, counter and total, the item's metadata,
    // the caller's variables and the exact expected result.
    struct Case {
        std::string pattern;
        std::string source;
        std::int64_t index;
        std::int64_t total;
        StringMap metadata;
        StringMap variables;
        std::string expected;
    };
    // A value with spaces, a dot and digits comes back unchanged, so none of those characters
    // counts as unsafe.
    const std::string street = "12 Elm St. Apt 4";
    // A width is a minimum and never truncates (123 at 2 stays 123). It counts the sign (-7 at 5
    // gives -0007) and may carry leading zeros (003 is 3); width 0 pads nothing. {total} takes no
    // width, but a variable of that name does. Variables beat the built-in name and ext and beat
    // metadata; metadata never replaces {name}. The extension is lowercased. Only a plain,
    // optionally signed integer is padded ("+7" loses its plus); "25px", " 7", "+-7" and values
    // past 64 bits leave the token. Keys are case-sensitive.
    const Case cases[] = {
        {"{name}_{index:02}", "/in/IMG_0001.JPG", 3, 10, {}, {}, "IMG_0001_03"},
        {"{index:02}", "/in/a.png", 123, 1, {}, {}, "123"},
        {"{index:0}-{index}", "/in/a.png", 7, 1, {}, {}, "7-7"},
        {"{index:003}", "/in/a.png", 7, 1, {}, {}, "007"},
        {"{index:5}", "/in/a.png", -7, 1, {}, {}, "-0007"},
        {"{total}", "/in/a.png", 1, 12, {}, {}, "12"},
        {"{total:3}", "/in/a.png", 1, 12, {}, {}, "{total_3}"},
        {"{total:3}", "/in/a.png", 1, 12, {}, {{"total", "5"}}, "005"},
        {"{name}.{ext}", "/in/Photo.TIFF", 1, 1, {}, {}, "Photo.tiff"},
        {"{name}.{ext}", "/in/Photo.TIFF", 1, 1, {}, {{"name", "x"}, {"ext", "png"}}, "x.png"},
        {"{name}", "/in/Photo.jpg", 1, 1, {{"name", "meta"}}, {}, "Photo"},
        {"{address}", "/in/a.jpg", 1, 1, {}, {{"address", street}}, street},
        {"{address}", "/in/a.jpg", 1, 1, {}, {{"address", "a/b"}}, "a_b"},
        {"{size:4}", "/in/a.jpg", 1, 1, {}, {{"size", "25"}}, "0025"},
        {"{size:4}", "/in/a.jpg", 1, 1, {}, {{"size", "25px"}}, "{size_4}"},
        {"{n:3}|{p:3}", "/in/a.jpg", 1, 1, {}, {{"n", "-7"}, {"p", "+7"}}, "-07_007"},
        {"{n:3}", "/in/a.jpg", 1, 1, {}, {{"n", " 7"}}, "{n_3}"},
        {"{n:3}", "/in/a.jpg", 1, 1, {}, {{"n", "+-7"}}, "{n_3}"},
        {"{n:3}", "/in/a.jpg", 1, 1, {}, {{"n", "99999999999999999999"}}, "{n_3}"},
        {"{k}-{k:3}", "/in/a.jpg", 1, 1, {{"k", "1"}}, {{"k", "2"}}, "2-002"},
        {"{k}", "/in/a.jpg", 1, 1, {{"k", "from-metadata"}}, {}, "from-metadata"},
        {"{Name}-{INDEX}", "/in/a.jpg", 1, 1, {}, {}, "{Name}-{INDEX}"},
        {"a:b%c/d/e#f", "/in/a.jpg", 1, 1, {}, {}, "a_b_c_d_e_f"},
        {"x::y", "/in/a.jpg", 1, 1, {}, {}, "x__y"},
        {R"(\?*|"<>)", "/in/a.jpg", 1, 1, {}, {}, "_______"},
        {" plain . name ", "/in/a.jpg", 1, 1, {}, {}, " plain . name "},
        // Control characters from a name, a variable or the pattern are unsafe too, one "_" each;
        // other characters beyond ASCII stay.
        {"{name}_Print", "/in/new\nline.jpg", 1, 1, {}, {}, "new_line_Print"},
        {"{title}", "/in/a.jpg", 1, 1, {}, {{"title", "a\tb\r\x01\x1f\x7f c"}}, "a_b____ c"},
        {"x\xc2\x85y\xc2\x9fz\xc2\xa0\xc3\xbc", "/in/a.jpg", 1, 1, {}, {}, "x_y_z\xc2\xa0\xc3\xbc"},
        {"", "/in/a.jpg", 1, 1, {}, {}, ""},
        // Leftovers stay as written (then sanitised).
        {"{foo}{index:}{index:abc}{index:-1}{date:}{name", "/in/a.jpg", 4, 1, {}, {},
         "{foo}{index_}{index_abc}{index_-1}{date_}{name"},
        // A file name that carries a token is expanded by the later steps.
        {"{name}", "/in/shot_{index:03}.jpg", 9, 1, {}, {}, "shot_009"},
        // Word characters beyond ASCII form keys.
        {"{größe:3}", "/in/a.jpg", 1, 1, {}, {{"größe", "4"}}, "004"},
    };
    // The pattern is streamed into the failure message so a failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(TokenRenamer::resolve(c.pattern, itemFor(c.source, c.metadata), c.index, c.total, c.variables),
                  c.expected)
            << c.pattern;
    }
}

// At kMaxWidth the counter is padded to exactly that length, ending in its 7. One more leaves the
// token as written, with its colon sanitised to "_", for the counter and for a variable alike.
TEST(TokenRenamerTest, WidthsBeyondTheLimitStayAsWritten) {
    auto item = itemFor("/in/a.jpg");
    const std::string atLimit = "{index:" + std::to_string(TokenRenamer::kMaxWidth) + "}";
    auto padded = TokenRenamer().resolve(atLimit, item, 7, 1, {});
    EXPECT_EQ(padded.size(), static_cast<std::size_t>(TokenRenamer::kMaxWidth));
    EXPECT_EQ(padded.back(), '7');

    const std::string over = std::to_string(TokenRenamer::kMaxWidth + 1);
    EXPECT_EQ(TokenRenamer::resolve("{index:" + over + "}", item, 7, 1, {}), "{index_" + over + "}");
    EXPECT_EQ(TokenRenamer::resolve("{n:" + over + "}", item, 7, 1, {{"n", "1"}}), "{n_" + over + "}");
    EXPECT_EQ(TokenRenamer::resolve("{n:999999999999999999999999}", item, 7, 1, {{"n", "1"}}),
              "{n_999999999999999999999999}");
    // A width too large for 64 bits counts as 1.
    EXPECT_EQ(TokenRenamer::resolve("{index:99999999999999999999999}", item, 7, 1, {}), "7");
}

// Keys a to y each expand to two references to the next key, and z to "zz". The output must stay
// within twice kMaxExpandedLength yet pass 1000 characters, so expansion is cut off rather than
// refused.
TEST(TokenRenamerTest, SelfReferencingVariablesCannotGrowWithoutBound) {
    // Each value doubles the references to the next key: 2^26 copies unless capped.
    StringMap vars;
    for (char c = 'a'; c < 'z'; ++c) vars[std::string(1, c)] = std::string("{") + char(c + 1) + "}{" + char(c + 1) + "}";
    vars["z"] = "zz";
    auto out = TokenRenamer::resolve("{a}", itemFor("/in/a.jpg"), 1, 1, vars);
    EXPECT_LE(out.size(), 2 * TokenRenamer::kMaxExpandedLength);
    EXPECT_GT(out.size(), 1000u);
}

TEST(TokenRenamerTest, DateTokensUseOneLocalInstant) {
    std::string before = localToday();
    auto out = TokenRenamer::resolve("{date}", itemFor("/in/a.jpg"), 1, 1, {});
    std::string after = localToday();
    EXPECT_TRUE(out == before || out == after) << out;

    // Each half is HH:mm:ss.SSS, 12 characters once colons become "_", and "=" joins them to 25.
    // Equal halves down to the millisecond show that both tokens read one instant.
    auto twice = TokenRenamer::resolve("{date:HH:mm:ss.SSS}={date:HH:mm:ss.SSS}", itemFor("/in/a.jpg"), 1, 1, {});
    ASSERT_EQ(twice.size(), 25u) << twice;
    EXPECT_EQ(twice.substr(0, 12), twice.substr(13)) << twice;
    EXPECT_EQ(shape(twice.substr(0, 12)), "99_99_99.999") << twice;

    // Text in single quotes is literal in an ICU date pattern, so only dd yields digits.
    auto quoted = TokenRenamer::resolve("{date:'Day' dd}", itemFor("/in/a.jpg"), 1, 1, {});
    EXPECT_EQ(shape(quoted), "Day 99") << quoted;
}

// Locale de_DE and zone Pacific/Kiritimati hold for this test only. ZZZZZ gives the zone's offset
// with a colon, which is sanitised to "_", and EEEE gives the weekday spelled in German.
TEST(TokenRenamerTest, DateFollowsTheUserLocaleAndZone) {
    IcuDefaults defaults("de_DE", "Pacific/Kiritimati");
    EXPECT_EQ(TokenRenamer::resolve("{date:ZZZZZ}", itemFor("/in/a.jpg"), 1, 1, {}), "+14_00");
    auto weekday = TokenRenamer::resolve("{date:EEEE}", itemFor("/in/a.jpg"), 1, 1, {});
    const std::set<std::string> german{"Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag", "Sonntag"};
    EXPECT_TRUE(german.count(weekday)) << weekday;
}

TEST(TokenRenamerTest, OddInputNeverFails) {
    auto item = itemFor("/in/a.jpg", {{"", "empty-key"}, {"{", "brace"}});
    // The three-argument constructor keeps the embedded NUL, where a plain literal would stop. The
    // last patterns carry bytes that are not valid UTF-8.
    const std::string patterns[] = {"{", "}", "{{}}", "{index:", "{date:", "{:3}", "{date:'unterminated}",
                                    std::string("a\0b", 3), "\xff\xfe{name}", "{date:\xff}"};
    for (const auto& p : patterns) {
        auto out = TokenRenamer::resolve(p, item, 1, 1, {});
        // There is no exception, and the output is at most 64 characters longer than the pattern.
        EXPECT_LE(out.size(), p.size() + 64) << p;
    }
    // An empty key is a real key: {} takes the metadata value stored under it.
    EXPECT_EQ(TokenRenamer::resolve("{}", item, 1, 1, {}), "empty-key");
}

// resolveStem falls back to the item's own name when the resolved pattern is empty or only dots,
// as with "", ".", "..." or a title of "" or "..". A lone space is kept. A name variable replaces
// that fallback and is sanitised, and the item "..jpg" gives "_".
TEST(TokenRenamerTest, StemsThatNameNothingTakeTheItemsName) {
    struct Case {
        std::string pattern;
        std::string source;
        StringMap variables;
        std::string expected;
    };
    const Case cases[] = {
        {"{name}_{index:02}", "/in/IMG_1.jpg", {}, "IMG_1_01"},
        {"", "/in/IMG_1.jpg", {}, "IMG_1"},
        {".", "/in/IMG_1.jpg", {}, "IMG_1"},
        {"...", "/in/IMG_1.jpg", {}, "IMG_1"},
        {"{title}", "/in/IMG_1.jpg", {{"title", ""}}, "IMG_1"},
        {"{title}", "/in/IMG_1.jpg", {{"title", ".."}}, "IMG_1"},
        {"", "/in/IMG_1.jpg", {{"name", "Wall_Normal:GL"}}, "Wall_Normal_GL"},
        {"", "/in/..jpg", {}, "_"},
        {" ", "/in/IMG_1.jpg", {}, " "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TokenRenamer::resolveStem(c.pattern, itemFor(c.source), 1, 1, c.variables), c.expected)
            << "'" << c.pattern << "' " << c.source;
}
