/*
 * Tests BracketMerger's grouping of exposure brackets. group() turns Shot records into brackets,
 * parseExifDate reads EXIF capture times, and shot() reads a Shot from a file. brackets() returns
 * the bracket a file's folder puts it in. place() adds what else is known of the file: the
 * original it copies, the outsider record of a turned shot, the RAW of a camera JPEG and the
 * picture of each RAW. Folder tests build photos in a freshDir, query, change files, query again
 * and delete the folder. A scope string plus ItemSources make place() see a folder as one batch
 * does.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <cmath>
#include <functional>
#include <thread>

#include "CameraFiles.h"
#include "ImageTestSupport.h"
#include "image/BracketMerger.h"

namespace fs = std::filesystem;
using lw::BracketMerger;
using namespace lw::testing;
using Shot = BracketMerger::Shot;
using namespace std::chrono_literals;

namespace {

// The fixed instant from which every synthetic shot's time is an offset, so only the gaps between
// shots matter.
const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// A Shot with the given name, time offset and exposure value. Exposure time is 0.01 s and the size
// 100 x 80 unless given; camera and serial are empty.
Shot at(const std::string& name, double seconds, double ev, double exposure = 0.01, int w = 100, int h = 80,
        const std::string& camera = "", const std::string& serial = "") {
    Shot s;
    s.camera = camera;
    s.serial = serial;
    s.url = name;
    // The double-seconds duration is cast to the clock's own, so half-second offsets survive.
    s.time = t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
    s.exposureValue = ev;
    s.exposureTime = exposure;
    s.width = w;
    s.height = h;
    return s;
}

using Groups = std::vector<std::vector<fs::path>>;

// Shots are taken in time order, ties by name, separately per camera and per body where serials
// differ. A group needs at least two shots spanning 0.9 EV or more and holds at most nine. An
// exposure value close to one already in the group (0.1 or 0.2 EV here) starts a new group, as
// does a gap longer than the earlier shot's exposure plus 3 s. A shot of another size is left out
// without splitting the rest. A shot lacking time or exposure value is never grouped.
TEST(BracketMergerGroup, Rules) {
    struct Case {
        const char* what;
        std::vector<Shot> shots;
        Groups expected;
    };
    // Ten shots 0.5 s and 1 EV apart: the first nine form the group, and the tenth alone is no
    // bracket.
    std::vector<Shot> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(at("s" + std::to_string(i), i * 0.5, i * 1.0));
    // A shot without a capture time and one without an exposure value are both dropped, leaving a
    // alone and so no group.
    Shot noTime = at("c", 1, 4);
    noTime.time.reset();
    Shot noEv = at("d", 1.5, 6);
    noEv.exposureValue.reset();
    const Case cases[] = {
        {"three-shot bracket", {at("a", 0, 10), at("b", 0.5, 12), at("c", 1, 8)}, {{"a", "b", "c"}}},
        {"0.2 EV apart never share a group", {at("a", 0, 10), at("b", 0.5, 10.2)}, {}},
        {"span under 0.9 EV is no bracket", {at("a", 0, 10), at("b", 0.5, 10.4), at("c", 1, 10.8)}, {}},
        {"span of exactly 0.9 EV", {at("a", 0, 10), at("b", 0.5, 10.9)}, {{"a", "b"}}},
        {"repeat splits, both halves brackets",
         {at("a", 0, 10), at("b", 0.5, 12), at("c", 1, 10.1), at("d", 1.5, 8)},
         {{"a", "b"}, {"c", "d"}}},
        {"tenth shot starts a new group", ten,
         {{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}}},
        {"2 s exposure then 4.5 s stays", {at("a", 0, 10, 2.0), at("b", 4.5, 12)}, {{"a", "b"}}},
        {"gap over exposure + 3 s splits", {at("a", 0, 10, 0.5), at("b", 3.6, 12)}, {}},
        {"size change splits", {at("a", 0, 10), at("b", 0.5, 12, 0.01, 80, 100)}, {}},
        {"no time or no exposure value never grouped", {at("a", 0, 10), noTime, noEv}, {}},
        {"sorted by time, ties by name", {at("z", 1, 12), at("b", 0, 8), at("a", 0, 10)}, {{"a", "b", "z"}}},
        {"a shot turned the other way leaves the rest together",
         {at("a", 0, 10), at("b", 1, 12, 0.01, 80, 100), at("c", 2, 14)},
         {{"a", "c"}}},
        {"two cameras at the same moments, each its own bracket",
         {at("IMG_A0", 0, 10, 0.01, 100, 80, "A"), at("IMG_A1", 1, 12, 0.01, 100, 80, "A"),
          at("IMG_A2", 2, 14, 0.01, 100, 80, "A"), at("DSC_B0", 0, 10, 0.01, 100, 80, "B"),
          at("DSC_B1", 1, 12, 0.01, 100, 80, "B"), at("DSC_B2", 2, 14, 0.01, 100, 80, "B")},
         {{"DSC_B0", "DSC_B1", "DSC_B2"}, {"IMG_A0", "IMG_A1", "IMG_A2"}}},
        {"another camera in between does not stretch a gap",
         {at("a", 0, 10, 0.01, 100, 80, "A"), at("b", 2.5, 12, 0.01, 100, 80, "B"), at("c", 5, 12, 0.01, 100, 80, "A")},
         {}},
        {"a member without a serial number stays in its bracket",
         {at("a", 0, 10, 0.01, 100, 80, "A", "111"), at("b", 1, 12, 0.01, 100, 80, "A"),
          at("c", 2, 14, 0.01, 100, 80, "A", "111")},
         {{"a", "b", "c"}}},
        {"two bodies of one model, a member without serial near one of them",
         {at("a0", 0, 10, 0.01, 100, 80, "A", "111"), at("a1", 1, 12, 0.01, 100, 80, "A"),
          at("a2", 2, 14, 0.01, 100, 80, "A", "111"), at("b0", 60, 10, 0.01, 100, 80, "A", "222"),
          at("b1", 61, 12, 0.01, 100, 80, "A", "222"), at("b2", 62, 14, 0.01, 100, 80, "A", "222")},
         {{"a0", "a1", "a2"}, {"b0", "b1", "b2"}}},
        {"two bodies of one model at the same moments: a member without serial joins neither",
         {at("a0", 0, 10, 0.01, 100, 80, "A", "111"), at("a1", 1, 12, 0.01, 100, 80, "A"),
          at("a2", 2, 14, 0.01, 100, 80, "A", "111"), at("b0", 0, 10, 0.01, 100, 80, "A", "222"),
          at("b1", 1, 12, 0.01, 100, 80, "A", "222"), at("b2", 2, 14, 0.01, 100, 80, "A", "222")},
         {{"a0", "a2"}, {"b0", "b1", "b2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(BracketMerger::group(c.shots), c.expected) << c.what;
}

TEST(BracketMergerDates, ParsesOnlyValidExifDates) {
    // EXIF times carry no zone and are read as UTC: the leap day's second-to-last second is
    // 1709251198 s after the epoch.
    auto t = BracketMerger::parseExifDate("2024:02:29 23:59:58");
    ASSERT_TRUE(t);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1709251198);
    // Rejected: empty text, an all-zero date, a leap day in a non-leap year, month 13, hour 24,
    // dashes instead of colons, missing seconds and trailing text.
    for (const char* bad : {"", "0000:00:00 00:00:00", "2023:02:29 10:00:00", "2024:13:01 10:00:00",
                            "2024:01:01 24:00:00", "2024-01-01 10:00:00", "2024:01:01 10:00", "garbage",
                            "2024:01:01 10:00:00 extra"})
        EXPECT_FALSE(BracketMerger::parseExifDate(bad)) << bad;
}

// A small JPEG with the given EXIF tags.
fs::path photo(const fs::path& dir, const std::string& name, std::vector<std::pair<std::string, std::string>> tags,
               int w = 24, int h = 16) {
    // A small four-quadrant image saved as JPEG; EXIF is written only when tags are given.
    fs::path p = dir / name;
    saveJpeg(quadrantRaster(w, h), p);
    if (!tags.empty()) setExif(p, tags);
    return p;
}

std::vector<std::pair<std::string, std::string>> exposure(const std::string& time, const std::string& exposureTime,
                                                          const std::string& sub = "") {
    // Aperture and ISO are fixed at f/8 and ISO 100, so exposure values differ only by exposure
    // time: each halving adds 1 EV.
    std::vector<std::pair<std::string, std::string>> tags{{"Exif.Photo.DateTimeOriginal", time},
                                                          {"Exif.Photo.ExposureTime", exposureTime},
                                                          {"Exif.Photo.FNumber", "8/1"},
                                                          {"Exif.Photo.ISOSpeedRatings", "100"}};
    if (!sub.empty()) tags.push_back({"Exif.Photo.SubSecTimeOriginal", sub});
    return tags;
}

TEST(BracketMergerShot, ReadsExifAndCopesWithAbsurdValues) {
    auto dir = freshDir("shot");
    auto full = BracketMerger::shot(photo(dir, "a.jpg",
                                          {{"Exif.Photo.DateTimeOriginal", "2024:05:01 10:00:00"},
                                           {"Exif.Photo.SubSecTimeOriginal", "25"},
                                           {"Exif.Photo.ExposureTime", "1/125"},
                                           {"Exif.Photo.FNumber", "11/1"},
                                           {"Exif.Photo.ISOSpeedRatings", "400"}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 24);
    EXPECT_EQ(full->height, 16);
    ASSERT_TRUE(full->time);
    // Sub-seconds "25" are the fraction .25, so 250 ms are added.
    EXPECT_EQ(*full->time, *BracketMerger::parseExifDate("2024:05:01 10:00:00") + 250ms);
    EXPECT_DOUBLE_EQ(full->exposureTime, 0.008);
    ASSERT_TRUE(full->exposureValue);
    // EV = log2(N^2 / t) - log2(ISO / 100). Here f/11 at 1/125 s gives log2(121 / 0.008), and ISO
    // 400 takes 2 off.
    EXPECT_NEAR(*full->exposureValue, std::log2(121 / 0.008) - 2.0, 1e-9);

    // The size is the photo's as shown: a shot turned by a quarter is 16 x 24, and so is no member
    // of its 24 x 16 neighbours' bracket.
    for (const auto& [orientation, w, h] : std::vector<std::tuple<const char*, int, int>>{{"6", 16, 24}, {"8", 16, 24},
                                                                                           {"3", 24, 16}}) {
        // Orientations 6 and 8 are quarter turns, so width and height swap; 3 is a half turn and
        // keeps them.
        auto turned = BracketMerger::shot(photo(dir, "turned.jpg", {{"Exif.Image.Orientation", orientation}}));
        ASSERT_TRUE(turned) << orientation;
        EXPECT_EQ(turned->width, w) << orientation;
        EXPECT_EQ(turned->height, h) << orientation;
    }

    // Defaults: f/8 and ISO 100 when absent; also when recorded as 0.
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::string>>{{"b.jpg", ""}, {"c.jpg", "0/1"}}) {
        // Only an exposure time is given, so f/8 and ISO 100 are assumed. In c.jpg the recorded
        // zeros count as absent.
        std::vector<std::pair<std::string, std::string>> tags{{"Exif.Photo.ExposureTime", "1/64"}};
        if (!extra.empty()) {
            tags.push_back({"Exif.Photo.FNumber", extra});
            tags.push_back({"Exif.Photo.ISOSpeedRatings", "0"});
        }
        auto s = BracketMerger::shot(photo(dir, name, tags));
        ASSERT_TRUE(s) << name;
        ASSERT_TRUE(s->exposureValue) << name;
        EXPECT_NEAR(*s->exposureValue, 12.0, 1e-9) << name;  // log2(64 * 64)
        EXPECT_FALSE(s->time) << name;
    }
    // Exposure 0 (or 0/0): no exposure value. Unparsable date or sub-seconds.
    auto zero = BracketMerger::shot(photo(dir, "d.jpg", exposure("2024:05:01 10:00:00", "0/1", "xx")));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->exposureTime, 0);
    EXPECT_FALSE(zero->exposureValue);
    EXPECT_EQ(*zero->time, *BracketMerger::parseExifDate("2024:05:01 10:00:00"));
    // 0/0 is no exposure time, and text that is not a date gives no time.
    auto undefinedRatio = BracketMerger::shot(photo(dir, "e.jpg", exposure("not a date", "0/0")));
    ASSERT_TRUE(undefinedRatio);
    EXPECT_FALSE(undefinedRatio->exposureValue);
    EXPECT_FALSE(undefinedRatio->time);
    // No EXIF at all still gives a shot (never grouped); not an image gives none.
    auto bare = BracketMerger::shot(photo(dir, "f.jpg", {}));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->time);
    // A two-byte file is not an image and a missing file cannot be read, so neither gives a Shot.
    spit(dir / "g.jpg", {'n', 'o'});
    EXPECT_FALSE(BracketMerger::shot(dir / "g.jpg"));
    EXPECT_FALSE(BracketMerger::shot(dir / "missing.jpg"));
    fs::remove_all(dir);
}

TEST(BracketMergerFolder, FindsBracketsAndFollowsChanges) {
    auto dir = freshDir("folder");
    const std::set<std::string> exts{"jpg", "jpeg"};
    // IMG_1 and IMG_2 share a second and are ordered by sub-seconds, .10 before .60, and IMG_3
    // follows a second later. Exposures 1/100, 1/25 and 1/400 are 2 EV steps apart. IMG_9, an hour
    // later, is alone.
    auto a = photo(dir, "IMG_1.jpg", exposure("2024:05:01 10:00:00", "1/100", "10"));
    auto b = photo(dir, "IMG_2.JPG", exposure("2024:05:01 10:00:00", "1/25", "60"));
    auto c = photo(dir, "IMG_3.jpg", exposure("2024:05:01 10:00:01", "1/400"));
    auto lone = photo(dir, "IMG_9.jpg", exposure("2024:05:01 11:00:00", "1/100"));
    // A dot-file and a .png beside them are not considered. The upper-case .JPG is, so extension
    // matching ignores case.
    photo(dir, ".hidden.jpg", exposure("2024:05:01 10:00:01", "1/1600"));
    photo(dir, "other.png", exposure("2024:05:01 10:00:01", "1/1600"));

    const std::vector<fs::path> expected{a, b, c};
    // Every member gives the same bracket, as does a path through "." to one of them.
    for (const auto& member : expected) EXPECT_EQ(BracketMerger::brackets(member, exts), expected);
    EXPECT_EQ(BracketMerger::brackets(dir / "." / "IMG_2.JPG", exts), expected);
    EXPECT_EQ(BracketMerger::brackets(lone, exts), std::vector<fs::path>{lone});

    // A changed file is read again: IMG_3 now repeats IMG_1's exposure.
    photo(dir, "IMG_3.jpg", exposure("2024:05:01 10:00:01", "1/100"));
    // The time is pushed 5 s on so the rewrite reads as a change even if it lands in the same
    // timestamp tick.
    fs::last_write_time(c, fs::last_write_time(c) + 5s);
    // IMG_3 now repeats IMG_1's exposure value, so it starts a new group and is left alone.
    EXPECT_EQ(BracketMerger::brackets(a, exts), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(BracketMerger::brackets(c, exts), std::vector<fs::path>{c});

    // One batch sees one grouping of a folder: a file changed during it counts from the next batch.
    EXPECT_EQ(BracketMerger::place(a, exts, "batch 1").bracket, (std::vector<fs::path>{a, b}));
    photo(dir, "IMG_3.jpg", exposure("2024:05:01 10:00:01", "1/400"));
    fs::last_write_time(c, fs::last_write_time(c) + 5s);
    // Within batch 1, IMG_3 is still grouped as when the batch first looked, alone, though the
    // file again fits the bracket.
    EXPECT_EQ(BracketMerger::place(c, exts, "batch 1").bracket, std::vector<fs::path>{c});
    EXPECT_EQ(BracketMerger::place(c, exts, "batch 2").bracket, expected);
    EXPECT_EQ(BracketMerger::brackets(a, exts), expected);

    // Unlistable (here: missing) folder.
    auto gone = dir / "nowhere" / "x.jpg";
    // A folder that cannot be listed gives the file alone rather than an error.
    EXPECT_EQ(BracketMerger::brackets(gone, exts), std::vector<fs::path>{gone});
    fs::remove_all(dir);
}

// Files as cameras leave them: a byte-identical copy of a member, a member turned by a quarter,
// two bodies of one model shooting at the same moments.
TEST(BracketMergerFolder, CopiesTurnedShotsAndCameras) {
    auto dir = freshDir("kinds");
    // Three subfolders keep the cases apart, since each folder is grouped as a whole.
    for (const char* sub : {"copy", "turn", "cams"}) fs::create_directories(dir / sub);
    const std::set<std::string> exts{"jpg"};
    // Tags for seconds 0 to 9 of one minute; the second is a single digit appended to the time
    // text.
    const auto at = [](const std::string& second, const std::string& exposureTime,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto tags = exposure("2024:05:01 10:00:0" + second, exposureTime);
        tags.insert(tags.end(), extra.begin(), extra.end());
        return tags;
    };

    // A copy: one bracket of the three exposures, the copy named with the member it repeats.
    const auto m0 = photo(dir / "copy", "m0.jpg", at("0", "1/240")), m1 = photo(dir / "copy", "m1.jpg", at("1", "1/60")),
               m2 = photo(dir / "copy", "m2.jpg", at("2", "1/15")), lone = photo(dir / "copy", "z.jpg", at("9", "1/60"));
    fs::copy_file(m1, dir / "copy" / "m1 copy.jpg");
    fs::copy_file(lone, dir / "copy" / "z copy.jpg");
    // The byte-identical copy joins no bracket; the three originals stay as they are.
    for (const auto& m : {m0, m1, m2}) EXPECT_EQ(BracketMerger::brackets(m, exts), (std::vector<fs::path>{m0, m1, m2}));
    // place() names the original that a copy repeats.
    EXPECT_EQ(BracketMerger::place(dir / "copy" / "m1 copy.jpg", exts).copyOf, m1);
    EXPECT_EQ(BracketMerger::brackets(dir / "copy" / "m1 copy.jpg", exts), std::vector<fs::path>{dir / "copy" / "m1 copy.jpg"});
    // An original is no copy, and the copy of z, a shot in no bracket, is not reported as one
    // either.
    for (const auto& p : {m1, lone, dir / "copy" / "z copy.jpg"}) EXPECT_FALSE(BracketMerger::place(p, exts).copyOf) << p;
    {
        // A batch that holds copies of a member but not the member: the copy with the shorter name
        // takes its place, the other repeats it. With the member, both repeat the member.
        const fs::path c1 = dir / "copy" / "m1 copy.jpg", c2 = dir / "copy" / "m1 copy 2.jpg";
        fs::copy_file(m1, c2);
        // Builds ItemSources for a batch of pending items, one per file.
        const auto batch = [](std::vector<fs::path> files) {
            std::vector<lw::BatchItem> items;
            for (const auto& file : files)
                items.emplace_back(lw::Uuid::random(), file, std::nullopt, lw::ProcessingStatus::pending, 0,
                                   std::nullopt, lw::StringMap{});
            return std::make_unique<lw::ItemSources>(items);
        };
        const auto copies = batch({c2, c1}), withMember = batch({c2, c1, m1});
        // Two scopes, so each batch's grouping is formed afresh and neither sees the other's.
        const std::string scope = lw::Uuid::random().toString(), other = lw::Uuid::random().toString();
        // Without m1 in the batch, c1, the shorter name, takes m1's place in the bracket and is no
        // copy itself.
        const auto standIn = BracketMerger::place(c1, exts, scope, copies.get());
        EXPECT_EQ(standIn.bracket, (std::vector<fs::path>{m0, c1, m2}));
        EXPECT_FALSE(standIn.copyOf);
        EXPECT_EQ(BracketMerger::place(c2, exts, scope, copies.get()).copyOf, c1);
        EXPECT_EQ(BracketMerger::place(c1, exts, other, withMember.get()).copyOf, m1);
        EXPECT_EQ(BracketMerger::place(c2, exts, other, withMember.get()).copyOf, m1);
        EXPECT_EQ(BracketMerger::place(m1, exts, other, withMember.get()).bracket, (std::vector<fs::path>{m0, m1, m2}));
        fs::remove(c2);
    }

    // The middle shot turned: the first and third are the bracket, the middle one is its outsider.
    const auto t0 = photo(dir / "turn", "t0.jpg", at("0", "1/240")), t2 = photo(dir / "turn", "t2.jpg", at("2", "1/15"));
    // t1 is turned by a quarter to 16 x 24, between 24 x 16 neighbours.
    const auto t1 = photo(dir / "turn", "t1.jpg", at("1", "1/60", {{"Exif.Image.Orientation", "6"}}));
    EXPECT_EQ(BracketMerger::brackets(t0, exts), (std::vector<fs::path>{t0, t2}));
    EXPECT_EQ(BracketMerger::brackets(t1, exts), std::vector<fs::path>{t1});
    // The outsider record names the bracket's first member, t1's own size and the leader's size
    // that kept them apart.
    const auto outsider = BracketMerger::place(t1, exts).outsider;
    ASSERT_TRUE(outsider);
    EXPECT_EQ(outsider->leader, t0);
    EXPECT_EQ(std::tie(outsider->width, outsider->height, outsider->leaderWidth, outsider->leaderHeight),
              std::make_tuple(16, 24, 24, 16));
    EXPECT_FALSE(BracketMerger::place(t0, exts).outsider);

    // Two bodies of one model, told apart by their serial numbers (in the EXIF tag or in the maker
    // note); each camera's bracket is the one its files would make alone.
    for (const char* serialTag : {"Exif.Photo.BodySerialNumber", "Exif.Canon.SerialNumber"}) {
        // Both bodies share make, model, times and exposures; only the serial differs.
        SCOPED_TRACE(serialTag);
        const fs::path folder = dir / "cams" / serialTag;
        fs::create_directories(folder);
        std::vector<fs::path> a, b;
        const char* times[] = {"1/240", "1/60", "1/15"};
        for (int k = 0; k < 3; ++k) {
            const auto body = [&](const char* serial) {
                return at(std::to_string(k), times[k],
                          {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 5D"}, {serialTag, serial}});
            };
            a.push_back(photo(folder, "IMG_A" + std::to_string(k) + ".jpg", body("111")));
            b.push_back(photo(folder, "DSC_B" + std::to_string(k) + ".jpg", body("222")));
        }
        // Each body's three shots form exactly its own bracket.
        for (const auto& group : {a, b})
            for (const auto& m : group) EXPECT_EQ(BracketMerger::brackets(m, exts), group);
    }
    fs::remove_all(dir);
}

// A camera set to RAW+JPEG writes both files of each shot: the shot is the RAW's, and the JPEG
// (however its size differs) is no bracket member.
TEST(BracketMergerFolder, RawAndCameraJpegOfOneShot) {
    auto dir = freshDir("raw-jpeg");
    const std::set<std::string> exts{"jpg", "dng"};
    // One JPEG the RAW's size and one a few pixels smaller, each in its own folder.
    for (const auto& [jpegWidth, jpegHeight] : {std::pair{96, 64}, std::pair{88, 56}}) {
        SCOPED_TRACE(jpegWidth);
        const fs::path folder = dir / std::to_string(jpegWidth);
        fs::create_directories(folder);
        std::vector<fs::path> raws, jpegs;
        for (int k = 0; k < 3; ++k) {
            const CameraShot shot = bracketMember(k);
            const std::string stem = "DSC_000" + std::to_string(k + 1);
            raws.push_back(folder / (stem + ".dng"));
            jpegs.push_back(folder / (stem + ".JPG"));
            writeDng(raws.back(), 96, 64, bracketStops(k), shot);
            writeCameraJpeg(jpegs.back(), jpegWidth, jpegHeight, bracketStops(k), shot);
        }
        // A byte copy of the middle RAW, used by the last batch below.
        const fs::path rawCopy = folder / "DSC_0002 copy.dng";
        fs::copy_file(raws[1], rawCopy);
        for (int k = 0; k < 3; ++k) {
            // The RAWs form the bracket. Each JPEG is alone, names its RAW as the shot's, and is
            // no outsider despite any size difference.
            EXPECT_EQ(BracketMerger::brackets(raws[k], exts), raws);
            EXPECT_FALSE(BracketMerger::place(raws[k], exts).rawOfShot);
            const auto place = BracketMerger::place(jpegs[k], exts);
            EXPECT_EQ(place.bracket, std::vector<fs::path>{jpegs[k]});
            EXPECT_EQ(place.rawOfShot, raws[k]);
            EXPECT_FALSE(place.outsider);
        }

        // A batch leaves a picture to its RAW only when it has the RAW, or a copy of it that stands
        // in for it; where it has a picture without its RAW, the pictures stand for the shots whose
        // RAWs it lacks.
        struct Batch {
            // A batch's files, the first file's expected bracket compared by file name, and the
            // RAW each JPEG should be left to.
            const char* what;
            std::vector<fs::path> items;
            std::vector<fs::path> bracketOfFirstItem;
            std::vector<std::optional<fs::path>> rawOfShot;  // of each JPEG
        };
        // With only JPEGs, or one JPEG, the JPEGs stand for the shots and form the bracket. With
        // only the first RAW, the bracket is the RAWs but only the first JPEG goes to its RAW. The
        // link batch reaches that RAW by another path. With the copy in place of the second RAW,
        // the copy stands in for it.
        const std::vector<Batch> batches{
            {"every file", {raws[0], raws[1], raws[2], jpegs[0], jpegs[1], jpegs[2]}, raws, {raws[0], raws[1], raws[2]}},
            {"the JPEGs", jpegs, jpegs, {std::nullopt, std::nullopt, std::nullopt}},
            {"the second JPEG", {jpegs[1]}, jpegs, {std::nullopt, std::nullopt, std::nullopt}},
            {"the first RAW", {raws[0]}, raws, {raws[0], std::nullopt, std::nullopt}},
            {"the first RAW through a link to its folder", {dir / "link" / raws[0].filename()}, raws,
             {raws[0], std::nullopt, std::nullopt}},
            {"every file, a copy of the second RAW in its place", {raws[0], rawCopy, raws[2], jpegs[0], jpegs[1], jpegs[2]},
             {raws[0], rawCopy, raws[2]}, {raws[0], rawCopy, raws[2]}},
        };
        fs::remove(dir / "link");
        // The link is relative, to the folder's name inside dir. It is removed first because the
        // previous width's pass left one behind.
        fs::create_directory_symlink(folder.filename(), dir / "link");
        for (const Batch& b : batches) {
            SCOPED_TRACE(b.what);
            std::vector<lw::BatchItem> items;
            for (const auto& file : b.items)
                items.emplace_back(lw::Uuid::random(), file, std::nullopt, lw::ProcessingStatus::pending, 0,
                                   std::nullopt, lw::StringMap{});
            const lw::ItemSources sources(items);
            const std::string scope = lw::Uuid::random().toString();
            const auto place = BracketMerger::place(b.items[0], exts, scope, &sources);
            // Only file names are compared, since the link batch gets paths under the link.
            EXPECT_EQ(place.bracket.size(), b.bracketOfFirstItem.size());
            for (std::size_t k = 0; k < std::min(place.bracket.size(), b.bracketOfFirstItem.size()); ++k)
                EXPECT_EQ(place.bracket[k].filename(), b.bracketOfFirstItem[k].filename()) << k;
            // A RAW bracket names each member's camera picture beside it.
            std::map<fs::path, fs::path> pictures;
            // Only a RAW bracket maps each member to the JPEG of the same index beside it; a JPEG
            // bracket expects an empty map.
            if (b.bracketOfFirstItem[0] == raws[0])
                for (int k = 0; k < 3; ++k) pictures[place.bracket[k]] = place.bracket[k].parent_path() / jpegs[k].filename();
            EXPECT_EQ(place.pictureOfRaw, pictures);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(BracketMerger::place(jpegs[k], exts, scope, &sources).rawOfShot, b.rawOfShot[k]) << k;
        }
    }

    // One shot is a RAW and a picture of the same stem, capture time and camera, nothing less.
    struct Case {
        // A RAW X.dng and a camera JPEG of the same scene. change edits one or both shots, and
        // sameShot says whether the JPEG must name the RAW.
        const char* what;
        std::string pictureName;
        std::function<void(CameraShot& raw, CameraShot& picture)> change;
        bool sameShot;
    };
    // Stems match ignoring case, and make and model ignoring case and padding. Sub-seconds count
    // only when both files record them, a serial only when both have one. Another stem, second,
    // sub-seconds, body or model each break the pair.
    const std::vector<Case> cases{
        {"same stem, time and camera", "X.JPG", [](CameraShot&, CameraShot&) {}, true},
        {"the stem in another letter case", "x.jpg", [](CameraShot&, CameraShot&) {}, true},
        {"make and model padded, in other case", "X.JPG",
         [](CameraShot&, CameraShot& p) {
             p.make = "ACME ";
             p.model = " r1";
         },
         true},
        {"sub-seconds recorded by one of them", "X.JPG", [](CameraShot&, CameraShot& p) { p.subseconds = "40"; }, true},
        {"no serial number in the picture", "X.JPG", [](CameraShot&, CameraShot& p) { p.serial.clear(); }, true},
        {"another stem", "X_1.JPG", [](CameraShot&, CameraShot&) {}, false},
        {"another second", "X.JPG", [](CameraShot&, CameraShot& p) { p.time = "2024:05:01 10:00:01"; }, false},
        {"other sub-seconds", "X.JPG",
         [](CameraShot& r, CameraShot& p) {
             r.subseconds = "10";
             p.subseconds = "40";
         },
         false},
        {"another body of the model", "X.JPG", [](CameraShot&, CameraShot& p) { p.serial = "BODY2"; }, false},
        {"another model", "X.JPG", [](CameraShot&, CameraShot& p) { p.model = "R2"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case, so no earlier file can pair.
        const fs::path folder = freshDir("pair");
        CameraShot raw, picture;
        c.change(raw, picture);
        writeDng(folder / "X.dng", 96, 64, 0, raw);
        writeCameraJpeg(folder / c.pictureName, 88, 56, 0, picture);
        EXPECT_EQ(BracketMerger::place(folder / c.pictureName, exts).rawOfShot,
                  c.sameShot ? std::optional<fs::path>(folder / "X.dng") : std::nullopt);
        // A RAW never names a RAW of its own shot.
        EXPECT_FALSE(BracketMerger::place(folder / "X.dng", exts).rawOfShot);
        fs::remove_all(folder);
    }
    fs::remove_all(dir);
}

// A bracket member that lost its body's serial number (re-saved by an editor that drops the maker
// note) or spells the make differently is still its camera's.
TEST(BracketMergerFolder, MembersOfOneCameraRecordedDifferently) {
    auto dir = freshDir("serial");
    const std::set<std::string> exts{"dng"};
    std::vector<fs::path> members;
    for (int k = 0; k < 3; ++k) {
        CameraShot shot = bracketMember(k);
        // The middle member loses its serial and spells the make in capitals with trailing spaces.
        if (k == 1) {
            shot.serial.clear();
            shot.make = "ACME  ";
        }
        members.push_back(dir / ("IMG_" + std::to_string(k) + ".dng"));
        writeDng(members.back(), 96, 64, bracketStops(k), shot);
    }
    for (const auto& m : members) EXPECT_EQ(BracketMerger::brackets(m, exts), members) << m;
    fs::remove_all(dir);
}

// Files of one size that read alike (an uncompressed RAW re-developed, two bodies' shots with
// their serials dropped) are copies only when their bytes are the same.
TEST(BracketMergerFolder, CopiesAmongFilesOfOneSizeThatReadAlike) {
    auto dir = freshDir("alike");
    const std::set<std::string> exts{"dng"};
    std::vector<fs::path> bracket;
    // A_ and B_ files carry the same EXIF and, uncompressed at 96 x 64, the same size; B's pixels
    // are half a stop brighter.
    for (int k = 0; k < 3; ++k) {
        const CameraShot shot = bracketMember(k);
        bracket.push_back(dir / ("A_" + std::to_string(k) + ".dng"));
        writeDng(bracket.back(), 96, 64, bracketStops(k), shot);
        // The same reading and size, other pixels: no copy.
        writeDng(dir / ("B_" + std::to_string(k) + ".dng"), 96, 64, bracketStops(k) + 0.5, shot);
    }
    fs::copy_file(bracket[1], dir / "A_1 copy.dng");
    // Only the byte-identical file is a copy; each B_k reads like A_k but differs in its pixels.
    const auto copy = BracketMerger::place(dir / "A_1 copy.dng", exts);
    EXPECT_EQ(copy.copyOf, bracket[1]);
    for (const char* name : {"A_0.dng", "A_1.dng", "B_0.dng", "B_1.dng", "B_2.dng"})
        EXPECT_FALSE(BracketMerger::place(dir / name, exts).copyOf) << name;
    fs::remove_all(dir);
}

// Eight threads ask about one folder at once. p0 to p2 share a second, so ties fall to name order,
// and 1/10, 1/40 and 1/160 are 2 EV apart.
TEST(BracketMergerFolder, ConcurrentCallersAgree) {
    auto dir = freshDir("parallel");
    const std::set<std::string> exts{"jpg"};
    std::vector<fs::path> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(
            photo(dir, "p" + std::to_string(i) + ".jpg", exposure("2024:05:01 10:00:00", i == 0 ? "1/10" : i == 1 ? "1/40" : "1/160")));
    std::vector<std::vector<fs::path>> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { results[t] = BracketMerger::brackets(expected[t % 3], exts); });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);

    // The items of one batch, grouped as that batch sees the folder: its JPEGs without their RAWs.
    const fs::path pairs = dir / "pairs";
    fs::create_directories(pairs);
    std::vector<fs::path> jpegs;
    std::vector<lw::BatchItem> items;
    for (int k = 0; k < 3; ++k) {
        const CameraShot shot = bracketMember(k);
        const std::string stem = "DSC_000" + std::to_string(k + 1);
        writeDng(pairs / (stem + ".dng"), 96, 64, bracketStops(k), shot);
        jpegs.push_back(pairs / (stem + ".JPG"));
        writeCameraJpeg(jpegs.back(), 96, 64, bracketStops(k), shot);
        items.emplace_back(lw::Uuid::random(), jpegs.back(), std::nullopt, lw::ProcessingStatus::pending, 0,
                           std::nullopt, lw::StringMap{});
    }
    const lw::ItemSources sources(items);
    const std::string scope = lw::Uuid::random().toString();
    threads.clear();
    // Eight threads place the JPEGs within one scope. Each must get the batch's bracket of JPEGs,
    // as the batch holds none of the RAWs.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            results[t] = BracketMerger::place(jpegs[t % 3], {"jpg", "dng"}, scope, &sources).bracket;
        });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, jpegs);
    fs::remove_all(dir);
}

}  // namespace
