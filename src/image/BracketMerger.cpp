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

std::map<std::string, BracketMerger::CacheEntry>& BracketMerger::cache() {
    static std::map<std::string, CacheEntry> entries;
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
                if (!digits.empty() && end == text.c_str() + text.size() && std::isfinite(frac))
                    *s.time += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frac));
            }
        }
    }
    // The camera: make, model and body serial number (from the EXIF tag or else the maker note),
    // as far as recorded.
    const auto text = [](const nlohmann::json& dictionary, const char* key) {
        auto it = dictionary.find(key);
        return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    nlohmann::json tiff = nlohmann::json::object();
    if (auto it = props->find(ImageProperty::tiffDictionary); it != props->end() && it->is_object()) tiff = *it;
    std::string serial = text(exif, ImageProperty::exifBodySerialNumber);
    if (auto it = props->find(ImageProperty::exifAuxDictionary); serial.empty() && it != props->end())
        serial = text(*it, ImageProperty::exifAuxSerialNumber);
    const std::string make = text(tiff, ImageProperty::tiffMake), model = text(tiff, ImageProperty::tiffModel);
    if (!make.empty() || !model.empty() || !serial.empty()) s.camera = make + '\n' + model + '\n' + serial;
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

// The brackets among `shots` (all with time and exposure value, in capture order): each
// camera's shots of each size are walked on a time line of their own, so that another camera
// shooting at the same moments, or one shot turned the other way, does not break a bracket.
// In the order of their first shots.
std::vector<Line> bracketsAmong(const std::vector<Shot>& shots) {
    std::map<std::tuple<std::string, int, int>, Line> lines;
    for (const Shot& s : shots) lines[{s.camera, s.width, s.height}].push_back(&s);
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

// The shots among `shots` (in folder order) that repeat another byte for byte, each with the
// one it repeats: of identical files, the one with the shortest name, then the first.
std::map<fs::path, fs::path> copiesAmong(const std::vector<Shot>& shots) {
    std::map<std::uintmax_t, std::vector<const Shot*>> bySize;
    for (const Shot& s : shots) {
        std::error_code ec;
        const auto size = fs::file_size(s.url, ec);
        if (!ec) bySize[size].push_back(&s);
    }
    std::map<fs::path, fs::path> copies;
    for (const auto& [size, same] : bySize) {
        std::vector<std::vector<const Shot*>> identical;
        for (const Shot* s : same) {
            auto it = std::find_if(identical.begin(), identical.end(),
                                   [&](const auto& files) { return sameBytes(files.front()->url, s->url); });
            if (it == identical.end())
                identical.push_back({s});
            else
                it->push_back(s);
        }
        for (const auto& files : identical) {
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

BracketMerger::CacheEntry BracketMerger::folderGrouping(const fs::path& containing, const std::set<std::string>& extensions) {
    const fs::path folder = containing.lexically_normal().parent_path();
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

    const std::string key = folder.string();
    {
        std::lock_guard lock(cacheLock());
        auto it = cache().find(key);
        if (it != cache().end() && it->second.stamp == stamp) return it->second;
    }
    CacheEntry entry;
    entry.stamp = stamp;
    std::vector<Shot> shots;
    for (const auto& p : kept)
        if (auto s = shot(p)) shots.push_back(std::move(*s));
    std::erase_if(shots, [](const Shot& s) { return !s.time || !s.exposureValue; });
    const auto copies = copiesAmong(shots);
    std::erase_if(shots, [&](const Shot& s) { return copies.count(s.url) > 0; });
    keepGroupable(shots);
    const std::vector<Line> groups = bracketsAmong(shots);
    std::set<fs::path> members;
    for (const Line& g : groups) {
        entry.groups.push_back(urlsOf(g));
        for (const Shot* m : g) members.insert(m->url);
    }
    // A copy of a member is named with it; a copy of any other photo stays a photo of its own.
    for (const auto& [copy, original] : copies)
        if (members.count(original)) entry.copies[copy] = original;
    for (const Shot& s : shots) {
        if (members.count(s.url)) continue;
        for (const Line& g : groups) {
            const Shot& leader = *g.front();
            if (leader.camera != s.camera || (leader.width == s.width && leader.height == s.height) || !fitsInto(g, s))
                continue;
            entry.outsiders[s.url] = Outsider{leader.url, s.width, s.height, leader.width, leader.height};
            break;
        }
    }
    std::lock_guard lock(cacheLock());
    cache()[key] = entry;
    return entry;
}

namespace {

// The entry of `table` for `file`, its path compared standardised.
template <class Value>
std::optional<Value> entryFor(const std::map<fs::path, Value>& table, const fs::path& file) {
    const fs::path wanted = file.lexically_normal();
    for (const auto& [key, value] : table)
        if (key.lexically_normal() == wanted) return value;
    return std::nullopt;
}

}  // namespace

BracketMerger::Place BracketMerger::place(const fs::path& photo, const std::set<std::string>& extensions) {
    const CacheEntry entry = folderGrouping(photo, extensions);
    Place place;
    const fs::path wanted = photo.lexically_normal();
    for (const auto& g : entry.groups)
        if (place.bracket.empty() &&
            std::any_of(g.begin(), g.end(), [&](const fs::path& m) { return m.lexically_normal() == wanted; }))
            place.bracket = g;
    if (place.bracket.empty()) place.bracket = {photo};
    place.copyOf = entryFor(entry.copies, photo);
    place.outsider = entryFor(entry.outsiders, photo);
    return place;
}

std::vector<fs::path> BracketMerger::brackets(const fs::path& containing, const std::set<std::string>& extensions) {
    return place(containing, extensions).bracket;
}

}  // namespace lw
