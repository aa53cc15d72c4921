#include "platform/Paths.h"
#include "image/BracketMerger.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "image/ImageProperties.h"

namespace lw {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {


std::optional<double> number(const nlohmann::json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.is_array() && !v.empty()) return number(v.front());
    return std::nullopt;
}

// The text without the spaces and NULs that cameras pad their tags with.
std::string trimmed(const std::string& text) {
    const auto padding = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
    auto begin = std::find_if_not(text.begin(), text.end(), padding);
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), padding).base();
    return std::string(begin, end);
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::mutex& BracketMerger::cacheLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, BracketMerger::CacheSlot>& BracketMerger::cache() {
    static std::map<std::string, CacheSlot> entries;
    return entries;
}

std::optional<Clock::time_point> BracketMerger::parseExifDate(const std::string& text) {
    // Exactly "dddd:dd:dd dd:dd:dd".
    static constexpr const char* pattern = "dddd:dd:dd dd:dd:dd";
    if (text.size() != 19) return std::nullopt;
    for (size_t i = 0; i < 19; ++i) {
        const char c = text[i];
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) return std::nullopt;
    }
    auto field = [&](size_t at, size_t n) { return std::atoi(text.substr(at, n).c_str()); };
    const int y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2), s = field(17, 2);
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || mo < 1 || mo > 12 || d < 1) return std::nullopt;
    if (d > days[mo - 1] + (mo == 2 && isLeap(y) ? 1 : 0)) return std::nullopt;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const long long secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
                           h * 3600LL + mi * 60LL + s;
    return Clock::time_point(std::chrono::seconds(secs));
}

std::optional<BracketMerger::Shot> BracketMerger::shot(const fs::path& url) {
    auto props = readImageProperties(url);
    if (!props) return std::nullopt;
    auto w = props->find("PixelWidth"), h = props->find("PixelHeight");
    if (w == props->end() || h == props->end() || !w->is_number_integer() || !h->is_number_integer())
        return std::nullopt;
    Shot s;
    s.url = url;
    s.width = w->get<int>();
    s.height = h->get<int>();
    // The stored size turned as the photo is shown (RAW sizes come turned already).
    if (auto o = props->find(ImageProperty::orientation);
        !isCameraRaw(url) && o != props->end() && o->is_number_integer() && o->get<int>() >= 5 && o->get<int>() <= 8)
        std::swap(s.width, s.height);
    nlohmann::json exif = nlohmann::json::object();
    if (auto it = props->find(ImageProperty::exifDictionary); it != props->end() && it->is_object()) exif = *it;

    if (auto it = exif.find(ImageProperty::exifDateTimeOriginal); it != exif.end() && it->is_string()) {
        s.time = parseExifDate(it->get<std::string>());
        if (s.time) {
            if (auto sub = exif.find(ImageProperty::exifSubsecTimeOriginal); sub != exif.end()) {
                std::string digits = sub->is_string() ? sub->get<std::string>()
                                     : sub->is_number_integer() ? std::to_string(sub->get<long long>())
                                                                : std::string();
                std::string text = "0." + digits;
                char* end = nullptr;
                double frac = std::strtod(text.c_str(), &end);
                if (!digits.empty() && end == text.c_str() + text.size() && std::isfinite(frac)) {
                    *s.time += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frac));
                    s.subseconds = true;
                }
            }
        }
    }
    // The camera: make and model, and the body's serial number (from the EXIF tag or else the
    // maker note), as far as recorded.
    const auto text = [](const nlohmann::json& dictionary, const char* key) {
        auto it = dictionary.find(key);
        return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    nlohmann::json tiff = nlohmann::json::object();
    if (auto it = props->find(ImageProperty::tiffDictionary); it != props->end() && it->is_object()) tiff = *it;
    s.serial = trimmed(text(exif, ImageProperty::exifBodySerialNumber));
    if (auto it = props->find(ImageProperty::exifAuxDictionary); s.serial.empty() && it != props->end())
        s.serial = trimmed(text(*it, ImageProperty::exifAuxSerialNumber));
    const std::string make = lowerCase(trimmed(text(tiff, ImageProperty::tiffMake))),
                      model = lowerCase(trimmed(text(tiff, ImageProperty::tiffModel)));
    if (!make.empty() || !model.empty()) s.camera = make + '\n' + model;
    if (auto it = exif.find(ImageProperty::exifExposureTime); it != exif.end()) s.exposureTime = number(*it).value_or(0);
    if (s.exposureTime > 0) {
        // A lens without contacts records f/0 and some files ISO 0: taken as not recorded.
        double n = 8;
        if (auto it = exif.find(ImageProperty::exifFNumber); it != exif.end())
            if (auto v = number(*it); v && *v > 0) n = *v;
        double iso = 100;
        if (auto it = exif.find(ImageProperty::exifISOSpeedRatings); it != exif.end())
            if (auto v = number(*it); v && *v > 0) iso = *v;
        const double ev = std::log2(n * n / s.exposureTime) - std::log2(iso / 100.0);
        if (std::isfinite(ev)) s.exposureValue = ev;
    }
    return s;
}

namespace {

using Shot = BracketMerger::Shot;
using Line = std::vector<const Shot*>;

// Capture order: by time, ties by file name.
bool earlier(const Shot& a, const Shot& b) {
    if (*a.time != *b.time) return *a.time < *b.time;
    return a.url.filename() < b.url.filename();
}

double secondsBetween(const Shot& from, const Shot& to) {
    return std::chrono::duration<double>(*to.time - *from.time).count();
}

// Whether two shots may come from one camera body: the same make and model, and not two
// different serial numbers.
bool sameBody(const Shot& a, const Shot& b) {
    return a.camera == b.camera && (a.serial.empty() || b.serial.empty() || a.serial == b.serial);
}

bool repeatsExposure(const Line& group, const Shot& shot) {
    return std::any_of(group.begin(), group.end(), [&](const Shot* m) {
        return std::fabs(*m->exposureValue - *shot.exposureValue) < 0.3;
    });
}

bool isBracket(const Line& group) {
    if (group.size() < 2) return false;
    auto [lo, hi] = std::minmax_element(group.begin(), group.end(), [](const Shot* a, const Shot* b) {
        return *a->exposureValue < *b->exposureValue;
    });
    return *(*hi)->exposureValue - *(*lo)->exposureValue >= 0.9;
}

// The body each shot of one model's line (in capture order) was taken with: its serial number.
// With one body (or none) recorded, every shot is that body's; with several, a shot without a
// serial number goes with the one body that shot within a bracket's reach of it, so an edited
// member stays in its bracket while two bodies shooting at once keep apart, and with none or
// several it stays apart.
std::vector<std::string> bodiesOn(const Line& line) {
    std::set<std::string> serials;
    double longest = 0;
    for (const Shot* s : line) {
        if (!s->serial.empty()) serials.insert(s->serial);
        longest = std::max(longest, s->exposureTime);
    }
    if (serials.size() <= 1) return std::vector<std::string>(line.size(), serials.empty() ? "" : *serials.begin());
    std::vector<std::string> bodies;
    for (const Shot* s : line) bodies.push_back(s->serial);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Shot& shot = *line[i];
        if (!shot.serial.empty()) continue;
        std::set<std::string> near;
        for (std::size_t j = i; j-- > 0 && secondsBetween(*line[j], shot) <= longest + 3.0;)
            if (!bodies[j].empty() && secondsBetween(*line[j], shot) <= line[j]->exposureTime + 3.0) near.insert(bodies[j]);
        for (std::size_t j = i + 1; j < line.size() && secondsBetween(shot, *line[j]) <= shot.exposureTime + 3.0; ++j)
            if (!line[j]->serial.empty()) near.insert(line[j]->serial);
        if (near.size() == 1) bodies[i] = *near.begin();
    }
    return bodies;
}

// The brackets among `shots` (all with time and exposure value, in capture order): each
// camera's shots of each size are walked on a time line of their own, so that another camera
// shooting at the same moments, or one shot turned the other way, does not break a bracket.
// In the order of their first shots.
std::vector<Line> bracketsAmong(const std::vector<Shot>& shots) {
    std::map<std::tuple<std::string, int, int>, Line> models;
    for (const Shot& s : shots) models[{s.camera, s.width, s.height}].push_back(&s);
    std::map<std::tuple<std::string, int, int, std::string>, Line> lines;
    for (const auto& [model, line] : models) {
        const std::vector<std::string> bodies = bodiesOn(line);
        for (std::size_t i = 0; i < line.size(); ++i)
            lines[std::tuple_cat(model, std::make_tuple(bodies[i]))].push_back(line[i]);
    }
    std::vector<Line> result;
    for (const auto& [key, line] : lines) {
        Line current;
        const auto close = [&] {
            if (isBracket(current)) result.push_back(current);
            current.clear();
        };
        for (const Shot* shot : line) {
            if (!current.empty()) {
                const Shot& last = *current.back();
                if (repeatsExposure(current, *shot) || secondsBetween(last, *shot) > last.exposureTime + 3.0 ||
                    current.size() >= 9)
                    close();
            }
            current.push_back(shot);
        }
        close();
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Line& a, const Line& b) { return std::less<const Shot*>()(a.front(), b.front()); });
    return result;
}

// Whether the rule would keep `shot` in `bracket` were its size the bracket's: put at its place
// in time, it repeats no exposure, follows its predecessor and precedes its successor closely
// enough, and the bracket has room for it.
bool fitsInto(const Line& bracket, const Shot& shot) {
    if (bracket.size() >= 9 || repeatsExposure(bracket, shot)) return false;
    const auto next = std::find_if(bracket.begin(), bracket.end(), [&](const Shot* m) { return earlier(shot, *m); });
    if (next != bracket.begin()) {
        const Shot& previous = **(next - 1);
        if (secondsBetween(previous, shot) > previous.exposureTime + 3.0) return false;
    }
    return next == bracket.end() || secondsBetween(shot, **next) <= shot.exposureTime + 3.0;
}

void keepGroupable(std::vector<Shot>& shots) {
    std::erase_if(shots, [](const Shot& s) { return !s.time || !s.exposureValue; });
    std::stable_sort(shots.begin(), shots.end(), earlier);
}

// Whether `picture` (no RAW) is the camera's own picture of the shot in `raw`: the same stem (in
// any letter case), capture time (sub-seconds compared where both record them) and camera.
bool sameShot(const Shot& raw, const Shot& picture) {
    using std::chrono::floor;
    using std::chrono::seconds;
    if (!raw.time || !picture.time) return false;
    if (lowerCase(raw.url.stem().string()) != lowerCase(picture.url.stem().string())) return false;
    const bool sameTime = raw.subseconds && picture.subseconds ? *raw.time == *picture.time
                                                               : floor<seconds>(*raw.time) == floor<seconds>(*picture.time);
    return sameTime && sameBody(raw, picture);
}

// The pictures among `shots` that a camera wrote beside a RAW of the same shot, each with that
// RAW (the first in folder order when several match).
std::map<fs::path, fs::path> rawsAmong(const std::vector<Shot>& shots) {
    std::map<std::string, std::vector<const Shot*>> byStem;
    for (const Shot& s : shots)
        if (s.time) byStem[lowerCase(s.url.stem().string())].push_back(&s);
    std::map<fs::path, fs::path> raws;
    for (const auto& [stem, same] : byStem) {
        if (same.size() < 2) continue;
        for (const Shot* picture : same) {
            if (isCameraRaw(picture->url)) continue;
            const auto raw = std::find_if(same.begin(), same.end(),
                                          [&](const Shot* r) { return isCameraRaw(r->url) && sameShot(*r, *picture); });
            if (raw != same.end()) raws[picture->url] = (*raw)->url;
        }
    }
    return raws;
}

// A hash of the file's bytes; nothing when it cannot be read whole.
std::optional<std::uint64_t> contentHash(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t at = 0; at < n; at += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, buffer.data() + at, std::min<std::size_t>(8, n - at));
            h = (h ^ word) * 0xff51afd7ed558ccdULL;
            h ^= h >> 29;
        }
    }
    if (in.bad()) return std::nullopt;
    return h;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 16), q(1 << 16);
    while (true) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
        if (x.gcount() == 0) return !x.bad() && !y.bad();
    }
}

// The shots among `shots` (in folder order, all with time and exposure value) that repeat another
// byte for byte, each with the one it repeats: of identical files, the one with the shortest name,
// then the first. Identical files read alike, so only files of one size and one reading (time,
// exposure, camera, size as shown) can be copies; among those, only files of one content hash
// are compared. Each file is read at most twice, however many share its size.
std::map<fs::path, fs::path> copiesAmong(const std::vector<Shot>& shots) {
    using Reading = std::tuple<std::uintmax_t, Clock::time_point, double, double, std::string, std::string, int, int>;
    std::map<Reading, std::vector<const Shot*>> candidates;
    for (const Shot& s : shots) {
        std::error_code ec;
        const auto size = fs::file_size(s.url, ec);
        if (!ec)
            candidates[{size, *s.time, s.exposureTime, *s.exposureValue, s.camera, s.serial, s.width, s.height}]
                .push_back(&s);
    }
    std::map<fs::path, fs::path> copies;
    for (const auto& [reading, same] : candidates) {
        if (same.size() < 2) continue;
        std::map<std::uint64_t, std::vector<std::vector<const Shot*>>> identical;  // by content hash
        for (const Shot* s : same) {
            const auto hash = contentHash(s->url);
            if (!hash) continue;
            auto& groups = identical[*hash];
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& files) { return sameBytes(files.front()->url, s->url); });
            if (it == groups.end())
                groups.push_back({s});
            else
                it->push_back(s);
        }
        for (const auto& [hash, groups] : identical)
            for (const auto& files : groups) {
                const Shot* kept = *std::min_element(files.begin(), files.end(), [](const Shot* a, const Shot* b) {
                    return a->url.filename().string().size() < b->url.filename().string().size();
                });
                for (const Shot* s : files)
                    if (s != kept) copies[s->url] = kept->url;
            }
    }
    return copies;
}

std::vector<fs::path> urlsOf(const Line& group) {
    std::vector<fs::path> urls;
    for (const Shot* s : group) urls.push_back(s->url);
    return urls;
}

}  // namespace

std::vector<std::vector<fs::path>> BracketMerger::group(std::vector<Shot> shots) {
    keepGroupable(shots);
    std::vector<std::vector<fs::path>> result;
    for (const Line& g : bracketsAmong(shots)) result.push_back(urlsOf(g));
    return result;
}

namespace {

// The grouping of `shots` (groupable, any order) without the copies in `copies` and the files in
// `leftOut`: brackets, the copies named with a member, and the outsiders of each bracket.
template <class Grouping>
Grouping groupingOf(const std::vector<Shot>& shots, const std::map<fs::path, fs::path>& copies,
                    const std::set<fs::path>& leftOut) {
    Grouping grouping;
    std::vector<Shot> kept;
    kept.reserve(shots.size());
    for (const Shot& s : shots)
        if (!copies.count(s.url) && !leftOut.count(s.url)) kept.push_back(s);
    keepGroupable(kept);
    const std::vector<Line> groups = bracketsAmong(kept);
    for (const Line& g : groups) {
        for (const Shot* m : g) grouping.groupOf[m->url] = grouping.groups.size();
        grouping.groups.push_back(urlsOf(g));
    }
    // A copy of a member is named with it; a copy of any other photo stays a photo of its own.
    for (const auto& [copy, original] : copies)
        if (grouping.groupOf.count(original) && !leftOut.count(copy)) grouping.copies[copy] = original;
    for (const Shot& s : kept) {
        if (grouping.groupOf.count(s.url)) continue;
        for (const Line& g : groups) {
            const Shot& leader = *g.front();
            if (!sameBody(leader, s) || (leader.width == s.width && leader.height == s.height) || !fitsInto(g, s))
                continue;
            grouping.outsiders[s.url] = BracketMerger::Outsider{leader.url, s.width, s.height, leader.width, leader.height};
            break;
        }
    }
    return grouping;
}

}  // namespace

BracketMerger::CacheEntry BracketMerger::readFolder(const std::vector<fs::path>& files) {
    CacheEntry entry;
    std::vector<Shot> shots;
    for (const auto& p : files)
        if (auto s = shot(p)) shots.push_back(std::move(*s));
    // The camera's own picture beside a RAW of the same shot is no shot of its own.
    entry.raws = rawsAmong(shots);
    std::erase_if(shots, [](const Shot& s) { return !s.time || !s.exposureValue; });
    auto copies = copiesAmong(shots);
    // A copy of such a picture is one too, named with the picture it repeats.
    for (const auto& [copy, original] : copies)
        if (auto it = entry.raws.find(original); it != entry.raws.end()) {
            entry.raws[copy] = it->second;
            entry.pictureCopies[copy] = original;
        }
    for (const auto& [picture, raw] : entry.raws)
        if (!entry.pictureCopies.count(picture)) entry.pictures.emplace(raw, picture);
    std::set<fs::path> pictures;
    for (const auto& [picture, raw] : entry.raws) pictures.insert(picture);
    entry.grouping = groupingOf<Grouping>(shots, copies, pictures);
    if (!entry.raws.empty()) {
        entry.shots = std::move(shots);
        entry.allCopies = std::move(copies);
    }
    return entry;
}

namespace {

// `grouping` with each member that is no item but has copies that are put in its place by one of
// them: of those copies, the one with the shortest name, then the first in folder order (the
// grouping's order for copies of one member). Nothing when no member has such a copy.
template <class Grouping>
std::optional<Grouping> copiesStandingIn(const Grouping& grouping, const ItemSources& items) {
    std::map<fs::path, std::vector<fs::path>> heldCopies;  // member -> its copies that are items
    for (const auto& [copy, original] : grouping.copies)
        if (items.holds(copy) && !items.holds(original)) heldCopies[original].push_back(copy);
    if (heldCopies.empty()) return std::nullopt;
    Grouping view = grouping;
    for (const auto& [original, copies] : heldCopies) {
        const fs::path standIn = *std::min_element(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().string().size() < b.filename().string().size();
        });
        const std::size_t g = view.groupOf.at(original);
        std::replace(view.groups[g].begin(), view.groups[g].end(), original, standIn);
        view.groupOf.erase(original);
        view.groupOf[standIn] = g;
        view.standIns[original] = standIn;
        view.copies.erase(standIn);
        for (auto& [copy, of] : view.copies)
            if (of == original) of = standIn;
        for (auto& [outsider, place] : view.outsiders)
            if (place.leader == original) place.leader = standIn;
    }
    return view;
}

}  // namespace

std::shared_ptr<const BracketMerger::Grouping> BracketMerger::groupingFor(const std::shared_ptr<const CacheEntry>& entry,
                                                                          const std::string& key,
                                                                          const std::string& scope,
                                                                          const ItemSources& items) {
    const std::shared_ptr<const Grouping> own(entry, &entry->grouping);
    if (entry->raws.empty() && entry->grouping.copies.empty()) return own;
    if (!scope.empty()) {
        std::lock_guard lock(cacheLock());
        if (auto it = cache().find(key);
            it != cache().end() && it->second.viewScope == scope && it->second.viewOf == entry)
            return it->second.view;
    }
    // Which file stands for each shot of a pair: the RAW when it is an item, else the picture,
    // where the batch holds a picture without its RAW; else the RAW, as in the entry's own.
    // A RAW counts as held when a copy of it is: the copy stands in for it.
    std::set<fs::path> copied;
    for (const auto& [copy, original] : entry->allCopies)
        if (items.holds(copy)) copied.insert(original);
    std::set<fs::path> leftOut;
    bool pictureAlone = false;
    for (const auto& [picture, raw] : entry->raws) {
        const bool rawHeld = items.holds(raw) || copied.count(raw);
        pictureAlone = pictureAlone || (!rawHeld && items.holds(picture));
        leftOut.insert(rawHeld ? picture : raw);
    }
    std::shared_ptr<const Grouping> view =
        pictureAlone ? std::make_shared<const Grouping>(groupingOf<Grouping>(entry->shots, entry->allCopies, leftOut))
                     : own;
    if (auto standing = copiesStandingIn(*view, items)) view = std::make_shared<const Grouping>(std::move(*standing));
    if (!scope.empty()) {
        std::lock_guard lock(cacheLock());
        if (auto it = cache().find(key); it != cache().end()) {
            it->second.viewScope = scope;
            it->second.viewOf = entry;
            it->second.view = view;
        }
    }
    return view;
}

std::shared_ptr<const BracketMerger::CacheEntry> BracketMerger::folderGrouping(const fs::path& containing,
                                                                               const std::set<std::string>& extensions,
                                                                               const std::string& scope) {
    const fs::path folder = containing.lexically_normal().parent_path();
    const std::string key = folder.string();
    if (!scope.empty()) {
        // Checked already in this batch: its grouping, without a listing.
        std::shared_future<std::shared_ptr<const CacheEntry>> checked;
        {
            std::lock_guard lock(cacheLock());
            if (auto it = cache().find(key); it != cache().end() && it->second.scope == scope) checked = it->second.entry;
        }
        if (checked.valid()) {
            try {
                return checked.get();
            } catch (...) {
                return std::make_shared<const CacheEntry>();
            }
        }
    }
    std::vector<fs::path> kept;
    {
        std::error_code ec;
        fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            if (name.empty() || name[0] == '.') continue;
            if (!extensions.count(lowerExtension(p))) continue;
            kept.push_back(folder.empty() ? p.filename() : p);
        }
        if (ec) kept.clear();
    }
    std::stable_sort(kept.begin(), kept.end());

    std::string stamp;
    for (const auto& p : kept) {
        std::error_code ec;
        double seconds = 0;
        auto t = fs::last_write_time(p, ec);
        if (!ec) {
            auto sys = std::chrono::file_clock::to_sys(t);
            seconds = std::chrono::duration<double>(sys.time_since_epoch()).count();
        }
        if (!stamp.empty()) stamp += '|';
        stamp += fmt::format("{}:{}", p.filename().string(), seconds);
    }

    // The first caller to ask for this stamp reads the folder; the others wait for its reading.
    std::promise<std::shared_ptr<const CacheEntry>> reading;
    std::shared_future<std::shared_ptr<const CacheEntry>> result;
    bool reader = false;
    {
        std::lock_guard lock(cacheLock());
        CacheSlot& slot = cache()[key];
        if (!slot.entry.valid() || slot.stamp != stamp) {
            slot = CacheSlot{stamp, reading.get_future().share(), {}, {}, {}, {}};
            reader = true;
        }
        slot.scope = scope;
        result = slot.entry;
    }
    if (reader) {
        try {
            reading.set_value(std::make_shared<const CacheEntry>(readFolder(kept)));
        } catch (...) {
            reading.set_exception(std::current_exception());
            std::lock_guard lock(cacheLock());
            if (auto it = cache().find(key); it != cache().end() && it->second.stamp == stamp) cache().erase(it);
        }
    }
    try {
        return result.get();
    } catch (...) {
        return std::make_shared<const CacheEntry>();  // out of memory: no grouping
    }
}

namespace {

// The entry of `table` for `file`, its path compared standardised.
template <class Value>
std::optional<Value> entryFor(const std::map<fs::path, Value>& table, const fs::path& file) {
    if (auto it = table.find(file.lexically_normal()); it != table.end()) return it->second;
    return std::nullopt;
}

// The copy of `file` that the batch holds and that stands in for it: the one `standIns` names,
// else of its copies in `copies` (copy -> original) that are items, the one with the shortest
// name, then the first. Nothing when the batch holds none.
std::optional<fs::path> heldCopy(const fs::path& file, const std::map<fs::path, fs::path>& standIns,
                                 const std::map<fs::path, fs::path>& copies, const ItemSources& items) {
    if (const auto standIn = entryFor(standIns, file)) return standIn;
    std::optional<fs::path> held;
    for (const auto& [copy, original] : copies)
        if (original == file.lexically_normal() && items.holds(copy) &&
            (!held || copy.filename().string().size() < held->filename().string().size()))
            held = copy;
    return held;
}

}  // namespace

BracketMerger::Place BracketMerger::place(const fs::path& photo, const std::set<std::string>& extensions,
                                          const std::string& scope, const ItemSources* items) {
    const std::shared_ptr<const CacheEntry> entry = folderGrouping(photo, extensions, scope);
    const std::shared_ptr<const Grouping> grouping =
        items ? groupingFor(entry, photo.lexically_normal().parent_path().string(), scope, *items)
              : std::shared_ptr<const Grouping>(entry, &entry->grouping);
    Place place;
    if (const auto group = entryFor(grouping->groupOf, photo)) place.bracket = grouping->groups[*group];
    if (place.bracket.empty()) place.bracket = {photo};
    place.copyOf = entryFor(grouping->copies, photo);
    place.outsider = entryFor(grouping->outsiders, photo);
    place.rawOfShot = entryFor(entry->raws, photo);
    if (place.rawOfShot && items && !items->holds(*place.rawOfShot))
        place.rawOfShot = heldCopy(*place.rawOfShot, grouping->standIns, entry->allCopies, *items);
    if (place.rawOfShot && !place.copyOf)
        if (const auto original = entryFor(entry->pictureCopies, photo); original && (!items || items->holds(*original)))
            place.copyOf = original;
    // The picture beside each RAW of the bracket (beside the RAW a copy stands in for), or a copy of
    // it in its place when only the copy is an item.
    std::map<fs::path, fs::path> originals;  // copy standing in -> the member it stands in for
    for (const auto& [original, standIn] : grouping->standIns) originals.emplace(standIn, original);
    for (const fs::path& member : place.bracket) {
        const auto standing = originals.find(member);
        auto picture = entryFor(entry->pictures, standing == originals.end() ? member : standing->second);
        if (picture && items && !items->holds(*picture))
            if (auto copy = heldCopy(*picture, {}, entry->pictureCopies, *items)) picture = copy;
        if (picture) place.pictureOfRaw.emplace(member, *picture);
    }
    return place;
}

std::vector<fs::path> BracketMerger::brackets(const fs::path& containing, const std::set<std::string>& extensions) {
    return place(containing, extensions, {}).bracket;
}

}  // namespace lw
