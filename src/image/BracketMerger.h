#pragma once
// Finds the exposure bracket (a burst of one scene at different exposures) a photo belongs
// to among the images of its folder, from EXIF capture times, exposure settings, camera and size.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/JobModel.h"

namespace lw {

class BracketMerger {
public:
    struct Shot {
        std::filesystem::path url;
        std::optional<std::chrono::system_clock::time_point> time;  // capture time
        bool subseconds = false;  // the time holds the sub-seconds the file records
        std::optional<double> exposureValue;
        double exposureTime = 0;  // seconds; 0 when not recorded
        int width = 0;            // pixels as shown, the EXIF orientation applied: a shot turned
        int height = 0;           // the other way is no member of its neighbours' bracket
        std::string camera;       // make and model, trimmed and lower-case; empty when neither is recorded
        std::string serial;       // the body's serial number, trimmed; empty when none is recorded
    };

    // A shot taken within a bracket of its camera but of another size as shown, so no member.
    struct Outsider {
        std::filesystem::path leader;  // the bracket's first shot
        int width = 0, height = 0;     // the outsider's size as shown
        int leaderWidth = 0, leaderHeight = 0;
    };

    // The bracket holding `containing` (its folder's files with one of `extensions`,
    // lower-case, no dot), in capture order; a list of `containing` alone when it is in
    // none. Never fails. Groups are cached per folder until a file name, a modification
    // time or the set of files changes; safe to call from any thread (callers that ask for a
    // folder being read wait for that reading rather than read it again).
    static std::vector<std::filesystem::path> brackets(const std::filesystem::path& containing,
                                                       const std::set<std::string>& extensions);

    // Where `photo` stands in its folder's grouping, from one look at the folder: its bracket
    // (as `brackets` gives it); the member it repeats byte for byte when it is such a copy (a
    // copy is left out of the grouping; of identical files the one with the shortest name, then
    // the first in folder order, is the member); the bracket it was shot in without being a
    // member, for its size; the camera RAW of the same shot when `photo` is the JPEG (or other
    // picture) a camera wrote beside it: same stem, capture time and camera. Such a picture is
    // left out of the grouping, its RAW stands for the shot. And for each camera RAW of the
    // bracket, the picture the camera wrote beside it, when there is one (not a copy of it).
    struct Place {
        std::vector<std::filesystem::path> bracket;
        std::optional<std::filesystem::path> copyOf;
        std::optional<Outsider> outsider;
        std::optional<std::filesystem::path> rawOfShot;
        std::map<std::filesystem::path, std::filesystem::path> pictureOfRaw;
    };
    //
    // `scope` names one batch (a job, a plan): its first look at a folder checks the folder as
    // `brackets` does, and its later looks take the grouping found then without listing the
    // folder again, so every item of a batch sees one grouping and a look costs no listing.
    // Empty: every look checks the folder.
    //
    // `items`, the batch's items when known, decide which file of a RAW+picture pair stands for
    // its shot: a picture is left to its RAW only when the RAW is an item (only then is
    // `rawOfShot` set). Where the batch holds such a picture without its RAW, the folder's pictures
    // stand for every shot whose RAW is no item, and are grouped in their stead. Likewise a copy
    // stands in for the member it repeats when that member is no item but the copy is (of several
    // such copies, the one with the shortest name, then the first in folder order): it takes the
    // member's place in the bracket, and `copyOf` names it for the others; a copy of a RAW so
    // standing in is also the RAW of its shot for the camera's picture beside the RAW. A camera's
    // picture that repeats another picture of its shot has `copyOf` set when that picture is an
    // item and the shot's RAW is one too (the RAW may not read). Null: every file of the folder
    // counts as an item.
    static Place place(const std::filesystem::path& photo, const std::set<std::string>& extensions,
                       const std::string& scope = {}, const ItemSources* items = nullptr);

    // One file's capture time, exposure, size and camera; nothing when it is not a readable image.
    static std::optional<Shot> shot(const std::filesystem::path& url);

    // The grouping rule: shots with time and exposure value, each camera's shots of each size
    // on a time line of their own, sorted by time (ties by file name), split where an exposure
    // repeats (within 0.3 EV), the gap exceeds the previous exposure plus 3 s or 9 shots are
    // reached; groups of 2 or more spanning at least 0.9 EV are brackets, in the order of
    // their first shots. A camera is its make and model; bodies of one model are told apart by
    // their serial numbers, and a shot that records none goes with the one body that shot
    // close to it (with every body when the model has only one in the folder).
    static std::vector<std::vector<std::filesystem::path>> group(std::vector<Shot> shots);

    // Parses an EXIF date "yyyy:MM:dd HH:mm:ss" (read as UTC); nothing when it is not a
    // valid date.
    static std::optional<std::chrono::system_clock::time_point> parseExifDate(const std::string& text);

private:
    // Keyed by the files' paths as listed (folder standardised, then the file's name).
    struct Grouping {
        std::vector<std::vector<std::filesystem::path>> groups;
        std::map<std::filesystem::path, std::size_t> groupOf;           // member -> its group
        std::map<std::filesystem::path, std::filesystem::path> copies;  // copy -> member it repeats
        std::map<std::filesystem::path, Outsider> outsiders;
        std::map<std::filesystem::path, std::filesystem::path> standIns;  // member -> the copy in its place
    };
    struct CacheEntry {
        Grouping grouping;  // each camera's picture beside a RAW of its shot left to the RAW
        std::map<std::filesystem::path, std::filesystem::path> raws;  // camera's picture -> RAW of its shot
        std::map<std::filesystem::path, std::filesystem::path> pictures;  // RAW -> camera's picture (no copy)
        std::map<std::filesystem::path, std::filesystem::path> pictureCopies;  // copy of such a picture -> picture
        // What a batch that leaves some pictures out of `raws` to no RAW groups anew (kept only
        // when `raws` is not empty): the groupable shots and every copy among them.
        std::vector<Shot> shots;
        std::map<std::filesystem::path, std::filesystem::path> allCopies;
    };
    // A folder's grouping for one stamp: computed by the first caller to ask, awaited by the others.
    struct CacheSlot {
        std::string stamp;
        std::shared_future<std::shared_ptr<const CacheEntry>> entry;
        std::string scope;  // the batch that last checked the stamp, when one did
        // The grouping as the batch `viewScope` sees the entry `viewOf`, when it is not the entry's own.
        std::string viewScope;
        std::shared_ptr<const CacheEntry> viewOf;
        std::shared_ptr<const Grouping> view;
    };
    // The grouping of a folder's `files` (in folder order), read from the files.
    static CacheEntry readFolder(const std::vector<std::filesystem::path>& files);
    // The grouping of `entry` as a batch with these items sees it (see `place`).
    static std::shared_ptr<const Grouping> groupingFor(const std::shared_ptr<const CacheEntry>& entry,
                                                       const std::string& key, const std::string& scope,
                                                       const ItemSources& items);
    // The folder's grouping of `containing`, from the cache when the folder is unchanged.
    static std::shared_ptr<const CacheEntry> folderGrouping(const std::filesystem::path& containing,
                                                            const std::set<std::string>& extensions,
                                                            const std::string& scope);
    static std::mutex& cacheLock();
    static std::map<std::string, CacheSlot>& cache();  // only touched under cacheLock()
};

}  // namespace lw
