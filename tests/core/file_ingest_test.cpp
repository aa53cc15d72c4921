/*
 * Tests FileIngest, which turns files and folders named by the user into a list of candidate
 * paths. expand walks the folders and keeps regular, non-hidden files whose extension is in a
 * lower-case list, in file-manager order. eachFileOnce then drops later spellings of a file
 * already listed. Optional arguments of expand name the job's output folder with a predicate for
 * deliverable names, and collect what was left out and the named inputs not taken, with reasons;
 * the *Line helpers turn these into messages. Each test builds a tree in a TempDir, runs expand
 * and compares the paths made relative to that folder.
 */
#include "core/FileIngest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>

#include "platform/Uuid.h"

using namespace lw;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system temporary folder, named with a new Uuid so separate runs do not
// share files.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("lw_ingest_" + Uuid().toString());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        // UnlistableFoldersAreSkipped strips every permission from "locked", and remove_all cannot
        // empty it until they are given back. The error_code overloads keep the destructor from
        // throwing.
        fs::permissions(path / "locked", fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    // Writes one byte so the result is a non-empty regular file; parent folders are made first, so
    // nested names work in one call.
    fs::path touch(const fs::path& relative) const {
        auto p = path / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }
};

// Keeps the input order, so comparing with an expected list checks the order expand returned as
// well as the set.
std::vector<std::string> relativeNames(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
    return out;
}

}  // namespace

TEST(FileIngestTest, WalksFoldersAndFiltersCandidates) {
    TempDir dir;
    // Each name probes one rule. IMG10.JPG is taken although its extension is upper-case,
    // notes.txt and noext are not, and .hidden.jpg and everything under .cache are left out.
    // Spaces, non-ASCII letters and a newline do not stop a name.
    for (const char* name : {"shoot/IMG10.JPG", "shoot/img2.jpg", "shoot/img1.png", "shoot/notes.txt", "shoot/.hidden.jpg",
                             "shoot/.cache/inner.jpg", "shoot/deep/er/a b.jpg", "shoot/deep/ünï.jpg",
                             "shoot/line\nbreak.jpg", "shoot/noext", "Another.jpg"})
        dir.touch(name);
    // Listed nowhere in the result: the rules ask for a file, not just a matching name.
    fs::create_directories(dir.path / "shoot" / "folder.jpg");  // a folder named like a photo
    // Nothing under deep/loop appears in the result, so the walk does not go round this cycle.
    fs::create_symlink(dir.path / "shoot", dir.path / "shoot" / "deep" / "loop");  // link loop
    // Taken under its own spelling, link.jpg, besides Another.jpg named directly.
    fs::create_symlink(dir.path / "Another.jpg", dir.path / "shoot" / "link.jpg");
    // A link whose target does not exist is left out of the walk.
    fs::create_symlink(dir.path / "gone.jpg", dir.path / "shoot" / "dangling.jpg");

    // "missing" is dropped without notice here, since no notTaken list is passed. img2.jpg is
    // named twice more, once through "." and "..", yet appears once in the result.
    auto found = FileIngest::expand({dir.path / "shoot", dir.path / "Another.jpg", dir.path / "missing",
                                     dir.path / "shoot" / "img2.jpg", dir.path / "shoot" / "." / "deep" / ".." / "img2.jpg"},
                                    {"jpg", "png"});
    // The order shows the sort rules: img1 < img2 < IMG10 compares numbers by value and ignores
    // case, and "Another.jpg" comes before the whole shoot folder.
    EXPECT_EQ(relativeNames(found, dir.path),
              (std::vector<std::string>{"Another.jpg", "shoot/deep/er/a b.jpg", "shoot/deep/ünï.jpg", "shoot/img1.png",
                                        "shoot/img2.jpg", "shoot/IMG10.JPG", "shoot/line\nbreak.jpg", "shoot/link.jpg"}));
}

// A file named through a link to its folder, to a folder above it or to itself is the file already
// named: what makes a job takes it once, by its first spelling in file-manager order.
TEST(FileIngestTest, AFileIsTakenOnceHoweverItIsSpelled) {
    TempDir dir;
    dir.touch("shoot/IMG_0001.dng");
    dir.touch("shoot/IMG_0002.dng");
    // "link" and "up" are links to folders; "up" points at the test folder itself, so up/shoot/...
    // reaches the same files one level round.
    fs::create_directory_symlink(dir.path / "shoot", dir.path / "link");
    fs::create_directory_symlink(dir.path, dir.path / "up");
    fs::create_symlink(dir.path / "shoot" / "IMG_0001.dng", dir.path / "other.dng");
    struct Case {
        const char* what;
        std::vector<std::string> named;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases{
        {"the folder, and one file through the link", {"shoot", "link/IMG_0001.dng"},
         {"link/IMG_0001.dng", "shoot/IMG_0002.dng"}},
        {"the folder through both spellings", {"link", "shoot"}, {"link/IMG_0001.dng", "link/IMG_0002.dng"}},
        {"a file through a link to a folder above it", {"up/shoot/IMG_0002.dng", "shoot/IMG_0002.dng"},
         {"shoot/IMG_0002.dng"}},
        {"each file once through the link", {"link/IMG_0001.dng", "shoot/IMG_0002.dng"},
         {"link/IMG_0001.dng", "shoot/IMG_0002.dng"}},
        {"a link to a file, and the file", {"shoot", "other.dng"}, {"other.dng", "shoot/IMG_0002.dng"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> named;
        for (const auto& name : c.named) named.push_back(dir.path / name);
        // expand sorts, and eachFileOnce keeps the first path to each file. In the first case the
        // sorted list is link/IMG_0001, shoot/IMG_0001, shoot/IMG_0002, so shoot/IMG_0001 is
        // dropped as a second spelling. In the last case other.dng sorts before shoot/, so the
        // link's name survives.
        EXPECT_EQ(relativeNames(FileIngest::eachFileOnce(FileIngest::expand(named, {"dng"})), dir.path), c.taken);
    }
}

TEST(FileIngestTest, DirectInputsFollowTheSameRules) {
    TempDir dir;
    auto hidden = dir.touch(".secret.jpg");
    auto text = dir.touch("a.txt");
    auto ok = dir.touch("sub/B.JPEG");
    // Of the three only a.txt is taken: the hidden file is refused even when named directly, and
    // nope.jpg does not exist.
    EXPECT_TRUE(FileIngest::expand({hidden, text, dir.path / "nope.jpg"}, {"jpg", "txt"}).size() == 1);
    EXPECT_EQ(FileIngest::expand({ok}, {"jpeg"}), std::vector<fs::path>{ok});
    // The file's extension is matched without regard to case, but the list is expected lower-case,
    // so "JPEG" there matches nothing.
    EXPECT_TRUE(FileIngest::expand({ok}, {"JPEG"}).empty());  // allowed extensions are lower-case
    EXPECT_TRUE(FileIngest::expand({}, {"jpg"}).empty());
    // A trailing slash on a folder still walks it.
    EXPECT_EQ(FileIngest::expand({dir.path / "sub/"}, {"jpeg"}), std::vector<fs::path>{ok});
}

// Every input given by name that is not taken is told with the reason; a walk leaves its
// other files out quietly.
TEST(FileIngestTest, NamedInputsNotTakenAreToldWhy) {
    TempDir dir;
    dir.touch("shoot/a.jpg");
    dir.touch("shoot/notes.txt");
    dir.touch("p.avif");
    dir.touch(".hidden.jpg");
    dir.touch("room.jpg");
    // A pipe named like a photo passes the extension check and is refused only as not a regular
    // file. The link to it is refused the same way, so a link is judged by its target.
    ASSERT_EQ(::mkfifo((dir.path / "pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(dir.path / "pipe.jpg", dir.path / "link.jpg");
    struct Case {
        const char* name;
        const char* reason;  // empty: taken
    };
    const Case cases[] = {
        {"room.jpg", ""},
        {"p.avif", "not a type of file this vertical reads"},
        {"notes", "there is no such file or folder"},
        {"pipe.jpg", "not a regular file"},
        {"link.jpg", "not a regular file"},
        {".hidden.jpg", "a hidden file"},
        {"room.jpg/inner.jpg", "there is no such file or folder"},
        {"shoot", ""},
    };
    std::vector<fs::path> given;
    std::vector<FileIngest::NotTaken> expected;
    for (const auto& c : cases) {
        given.push_back(dir.path / c.name);
        // An empty reason marks an input expected to be taken, so it adds no entry.
        if (*c.reason) expected.push_back({dir.path / c.name, c.reason});
    }
    std::vector<FileIngest::NotTaken> notTaken;
    // No output-folder rule and no left-out list; reasons are collected in input order, as the
    // index-wise check below relies on.
    const auto found = FileIngest::expand(given, {"jpg"}, {}, nullptr, &notTaken);
    EXPECT_EQ(relativeNames(found, dir.path), (std::vector<std::string>{"room.jpg", "shoot/a.jpg"}));
    // ASSERT rather than EXPECT, so the loop below never indexes past the shorter list.
    ASSERT_EQ(notTaken.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notTaken[i].path, expected[i].path);
        EXPECT_EQ(notTaken[i].reason, expected[i].reason) << expected[i].path;
    }
    EXPECT_EQ(FileIngest::notTakenLine({"in/notes.txt", "not a type of file this vertical reads"}),
              "Not taken: in/notes.txt (not a type of file this vertical reads).");
}

TEST(FileIngestTest, UnlistableFoldersAreSkipped) {
    // Root can list a folder without permissions, and the test would then find a.jpg.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    dir.touch("locked/a.jpg");
    auto visible = dir.touch("open/b.jpg");
    fs::permissions(dir.path / "locked", fs::perms::none);
    // The unlistable folder neither throws nor ends the walk: open/b.jpg is still found.
    EXPECT_EQ(FileIngest::expand({dir.path}, {"jpg"}), std::vector<fs::path>{visible});
}

TEST(FileIngestTest, AFolderThatCannotBeOpenedIsSkippedAndTheWalkGoesOn) {
    // With few file descriptors left, the deep folders cannot all be opened at once: a walk
    // that holds one open per level fails part-way and must still go on with the rest.
    TempDir dir;
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        const std::string folder = "f" + std::to_string(i);
        expected.push_back(folder + "/a/b/c/d/e/f/g/h/p.jpg");
        dir.touch(expected.back());
        expected.push_back(folder + "/q.jpg");
        dir.touch(expected.back());
    }
    std::sort(expected.begin(), expected.end());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open = 0;
    // Counts the descriptors open now, the directory iterator's own included, so the limit below
    // leaves only a few free. That is fewer than the ten folder levels down to each p.jpg.
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto found = FileIngest::expand({dir.path}, {"jpg"});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto names = relativeNames(found, dir.path);
    // Both lists are sorted, so only the set is compared: every deep file must still be found.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST(FileIngestTest, FileManagerOrder) {
    struct Case {
        const char* a;
        const char* b;
    };
    const Case ordered[] = {{"/x/img2.jpg", "/x/img10.jpg"}, {"/x/a.jpg", "/x/B.jpg"}, {"/x/b.jpg", "/x/C.jpg"},
                            {"/x/Shot 9", "/x/shot 10"},     {"/a/z.jpg", "/b/a.jpg"}};
    for (const auto& c : ordered) {
        // Checked both ways, so the relation is strict. The cases cover numbers compared by value,
        // case ignored, "Shot 9" before "shot 10", and folders compared before names.
        EXPECT_TRUE(FileIngest::localizedStandardLess(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(FileIngest::localizedStandardLess(c.b, c.a)) << c.b << " < " << c.a;
    }
    // Names equal but for case still order one way, never both.
    EXPECT_NE(FileIngest::localizedStandardLess("/x/a.jpg", "/x/A.jpg"), FileIngest::localizedStandardLess("/x/A.jpg", "/x/a.jpg"));
}

// The job's output folder is no source of inputs: a walk does not enter it, however it is
// spelled; walking the output folder itself (or a folder in it) leaves out the files named as
// deliverables, and tells which; a file dropped by name is taken all the same.
TEST(FileIngestTest, TheOutputFolderIsNotTakenAsInput) {
    TempDir dir;
    for (const char* name : {"shoot/a.jpg", "shoot/b.jpg", "shoot/Out/a_Web.jpg", "shoot/Out/keep.jpg",
                             "shoot/Out/Web/b_Web.jpg", "shoot/Outside/c.jpg"})
        dir.touch(name);
    fs::create_symlink(dir.path / "shoot" / "Out", dir.path / "linkToOut");
    std::vector<fs::path> asked;
    const auto deliverable = [&](const fs::path& relative) {
        asked.push_back(relative);
        const std::string name = relative.filename().string();
        // True only for names longer than "_Web.jpg" that end with it; each question is recorded
        // in `asked`.
        return name.size() > 8 && name.compare(name.size() - 8, 8, "_Web.jpg") == 0;
    };
    struct Case {
        std::vector<fs::path> dropped;  // relative to dir
        fs::path output;
        std::vector<std::string> expected;
        std::vector<fs::path> leftOut;  // relative to the output folder
    };
    const std::vector<Case> cases{
        {{"shoot"}, dir.path / "shoot" / "Out", {"shoot/a.jpg", "shoot/b.jpg", "shoot/Outside/c.jpg"}, {}},
        {{"shoot"}, dir.path / "shoot" / "." / "Out" / "", {"shoot/a.jpg", "shoot/b.jpg", "shoot/Outside/c.jpg"}, {}},
        {{"shoot"}, dir.path / "linkToOut", {"shoot/a.jpg", "shoot/b.jpg", "shoot/Outside/c.jpg"}, {}},
        {{"shoot/Out"}, dir.path / "shoot" / "Out", {"shoot/Out/keep.jpg"}, {"a_Web.jpg", "Web/b_Web.jpg"}},
        {{"linkToOut"}, dir.path / "shoot" / "Out", {"linkToOut/keep.jpg"}, {"a_Web.jpg", "Web/b_Web.jpg"}},
        {{"shoot/Out", "linkToOut"}, dir.path / "shoot" / "Out", {"linkToOut/keep.jpg", "shoot/Out/keep.jpg"},
         {"a_Web.jpg", "Web/b_Web.jpg"}},
        {{"shoot/Out/Web"}, dir.path / "shoot" / "Out", {}, {"Web/b_Web.jpg"}},
        {{"shoot/Out/a_Web.jpg"}, dir.path / "shoot" / "Out", {"shoot/Out/a_Web.jpg"}, {}},
        {{"shoot/Out", "shoot/Out/a_Web.jpg"}, dir.path / "shoot" / "Out", {"shoot/Out/a_Web.jpg", "shoot/Out/keep.jpg"},
         {"Web/b_Web.jpg"}},
        {{"shoot/Out"}, dir.path / "elsewhere", {"shoot/Out/a_Web.jpg", "shoot/Out/keep.jpg", "shoot/Out/Web/b_Web.jpg"},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> dropped;
        for (const auto& d : c.dropped) dropped.push_back(dir.path / d);
        std::vector<fs::path> leftOut;
        const auto found = FileIngest::expand(dropped, {"jpg"}, {c.output, deliverable}, &leftOut);
        EXPECT_EQ(relativeNames(found, dir.path), c.expected) << c.dropped.front() << " into " << c.output;
        EXPECT_EQ(leftOut, c.leftOut) << c.dropped.front() << " into " << c.output;
    }
    // What was left out is told in one line, the names after the first ten counted.
    EXPECT_EQ(FileIngest::deliverableNamesLine({"a_Web.jpg", "Web/b_Web.jpg"}),
              "Left out 2 files of the output folder, named like this preset's outputs: a_Web.jpg, Web/b_Web.jpg. "
              "Add such a file by itself to process it.");
    EXPECT_EQ(FileIngest::deliverableNamesLine({}), "");
    std::vector<fs::path> many;
    for (int i = 1; i <= 12; ++i) many.push_back("m" + std::to_string(i) + ".png");
    // Twelve names: the first ten are listed and the rest counted, "and 2 more".
    EXPECT_EQ(FileIngest::leftOutLine(many, "this window has written"),
              "Left out 12 files this window has written: m1.png, m2.png, m3.png, m4.png, m5.png, m6.png, m7.png, "
              "m8.png, m9.png, m10.png, and 2 more.");
    // The deliverable names are asked relative to the output folder.
    asked.clear();
    FileIngest::expand({dir.path / "shoot" / "Out"}, {"jpg"}, {dir.path / "shoot" / "Out", deliverable});
    std::sort(asked.begin(), asked.end());
    // Only files under Out are asked about, keep.jpg too, each relative to the output folder.
    // After sorting, "Web/..." comes before "a_Web.jpg" because the path comparison is
    // case-sensitive.
    EXPECT_EQ(asked, (std::vector<fs::path>{"Web/b_Web.jpg", "a_Web.jpg", "keep.jpg"}));
}
