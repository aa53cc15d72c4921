// A plan and a run agree: the same batch is planned with `batch-bench --plan` and then run with
// `batch-bench`, and the projected names are compared with the files the run wrote, together
// with the warnings the plan predicts; a second run into the folder it reads takes no deliverables.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "../image/CameraFiles.h"
#include "image/TextureImage.h"
#include "platform/Uuid.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Resolved against the build tree; SetUp skips every test in this fixture when the tool has not
// been built there, so nothing below runs without it.
const fs::path benchTool = fs::path(LW_BINARY_DIR) / "bench" / "batch-bench";

// One invocation of the tool: its exit status and its output split into lines, with standard error
// merged in by batchBench. The status stays -1 when the command could not be started or did not
// exit normally.
struct Result {
    int status = -1;
    Strings lines;
};

// Wraps text in single quotes for the POSIX shell that popen and std::system use. Each embedded
// quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'. Spaces and braces
// then reach the tool inside one argument.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What the shell command prints on its standard output, and its exit status (-1 when it could not
// be run or did not exit).
std::pair<std::string, int> commandOutput(const std::string& command) {
    // popen starts the command through the shell and reads only its standard output. Callers that
    // also want standard error must add 2>&1 themselves, as batchBench and the ImageMagick compare
    // call do.
    FILE* pipe = ::popen(command.c_str(), "r");
    // When no pipe can be opened, the result is empty text with status -1, which callers see the
    // same way as a command that did not exit.
    if (!pipe) return {{}, -1};
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // pclose returns a wait status, not an exit code. WIFEXITED separates a normal exit from a
    // death by signal, and a process killed by a signal gives -1 here.
    const int status = ::pclose(pipe);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs the tool with each argument quoted separately, so names with spaces such as "BRK_2
// copy.jpg" or "address=..." settings stay single arguments.
Result batchBench(const Strings& args) {
    std::string command = quoted(benchTool.string());
    for (const auto& a : args) command += " " + quoted(a);
    // Standard error is merged into the captured text, so warnings and failures the tool writes
    // there are also found by withPrefix, linesContaining and reportLine.
    const auto [text, status] = commandOutput(command + " 2>&1");
    Result result;
    result.status = status;
    // getline splits on newlines and does not yield an empty entry after a final newline; the
    // lines keep their order.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
}

// Keeps only the lines that start with prefix and strips it. For example, "PLAN a.jpg" with prefix
// "PLAN " gives "a.jpg". rfind(prefix, 0) tests only position 0, and the result keeps the tool's
// order.
Strings withPrefix(const Strings& lines, const std::string& prefix) {
    Strings out;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// How many of `lines` hold `text`.
long linesContaining(const Strings& lines, const std::string& text) {
    // Counts lines, not occurrences, so a line holding text twice counts once. The tests compare
    // this count with 1 to check that a message is logged exactly once, or with 0 to check that it
    // never appears.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Returns the last "report: " summary without its prefix.
std::string reportLine(const Strings& lines) {
    const Strings reports = withPrefix(lines, "report: ");
    // An empty string when no report line exists. The callers' find on it then fails and the
    // expectation prints the empty line.
    return reports.empty() ? std::string() : reports.back();
}

// Every file below `folder`, relative to it, sorted.
Strings filesBelow(const fs::path& folder) {
    Strings names;
    // A folder that was never created yields an empty list instead of an iterator error.
    // SpriteFramesOverTheSheetLimit relies on this when the run writes nothing.
    if (!fs::exists(folder)) return names;
    // The iterator does not descend through directory symlinks by default, so the "link" symlink
    // to "in" under root does not list the input files a second time.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
    // Sorted so that comparisons with expected lists do not depend on the filesystem's iteration
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

// The projected names as the files they stand for: a mipmap-chain entry stands for every
// "<base>_mip<N>_<side>.png" the run wrote.
void expectRunMatchesPlan(const Strings& planned, const Strings& written) {
    // The suffix carries a UTF-8 ellipsis. Any planned name ending in it stands for a whole family
    // of written mip files rather than for one file.
    const std::string chain = "_mip1\u2026 (mipmap chain)";
    std::set<std::string> expected, chains;
    // A name such as "Wood_ORM_64x32_mip1… (mipmap chain)" becomes the prefix
    // "Wood_ORM_64x32_mip". The strict size check requires some base before the suffix; every
    // other planned name must appear literally.
    for (const auto& name : planned) {
        if (name.size() > chain.size() && name.compare(name.size() - chain.size(), chain.size(), chain) == 0)
            chains.insert(name.substr(0, name.size() - chain.size()) + "_mip");
        else
            expected.insert(name);
    }
    std::set<std::string> seenChains;
    std::set<std::string> rest;
    // A written file counts towards a chain when it starts with that chain's prefix and is not
    // itself a literally planned name. A file that matches several prefixes marks each of them as
    // seen.
    for (const auto& file : written) {
        bool inChain = false;
        for (const auto& prefix : chains)
            if (file.rfind(prefix, 0) == 0 && !expected.count(file)) {
                inChain = true;
                seenChains.insert(prefix);
            }
        if (!inChain) rest.insert(file);
    }
    // The written files outside any chain must equal the literal planned names exactly, so an
    // extra or a missing file fails. Both are sets, so a name planned twice (as in a collision)
    // counts once.
    EXPECT_EQ(rest, expected);
    // Every planned chain needs at least one written member. How many mip levels were written is
    // not checked.
    EXPECT_EQ(seenChains, chains);
}

class PlanRunAgreement : public ::testing::Test {
protected:
    // If the tool is missing, GTEST_SKIP ends SetUp and the test body does not run.
    void SetUp() override {
        if (!fs::exists(benchTool)) GTEST_SKIP() << "batch-bench is not built in this tree";
        // VIPS_INIT returns 0 on success. The fixture calls libvips itself to write test photos
        // and to read back texture sizes.
        ASSERT_EQ(VIPS_INIT("plan_run_agreement_test"), 0);
        // A random UUID gives each test its own temporary root, so concurrent test processes never
        // share folders. TearDown removes the whole root.
        root = fs::temp_directory_path() / ("lw-plan-run-" + Uuid::random().toString());
        in = root / "in";
        // out is deliberately not created, so anything found under it afterwards was made by the
        // run.
        out = root / "out";
        fs::create_directories(in);
    }
    // TearDown deletes root and everything under it, including folders made beside in and out.
    void TearDown() override {
        // An error_code overload is used, so a root that is missing or cannot be fully removed
        // does not throw during teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Plans and then runs the batch; returns the plan's lines and the run's lines.
    std::pair<Result, Result> planAndRun(const Strings& args) {
        // args must start with the preset name. "--plan" goes right after it, so {"photo",
        // "brackets=true", ...} becomes {"photo", "--plan", "brackets=true", ...}.
        Strings plan = args;
        plan.insert(plan.begin() + 1, "--plan");
        // Snapshot of every file under root, not just out. A plan that wrote anything anywhere,
        // including a pre-made folder, fails the check two lines below.
        const Strings before = filesBelow(root);
        Result planned = batchBench(plan);
        // EXPECT rather than ASSERT, so a failed plan still lets the run proceed and report its
        // own results.
        EXPECT_EQ(planned.status, 0) << ::testing::PrintToString(planned.lines);
        EXPECT_EQ(filesBelow(root), before);  // planning writes nothing
        // The run gets the same arguments and sees the same input, because the plan changed
        // nothing.
        Result ran = batchBench(args);
        return {planned, ran};
    }

    // Writes a 64 x 48 sRGB JPEG of uniform grey 100 * gain, e.g. 60 for gain 0.6 and 160 for 1.6.
    // It then sets its EXIF capture time and an exposure time of 1/denominator seconds. Shots one
    // second apart with different brightness and exposure are what the tests expect to merge as a
    // bracket.
    void photo(const std::string& name, const std::string& time, int denominator, double gain) const {
        // Adding a double to the black image gives a non-8-bit image, hence the cast to unsigned
        // char before saving. Every gain used keeps the value at or below 255.
        vips::VImage grey = vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + 100 * gain;
        grey.cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave((in / name).c_str());
        // Exiv2 reopens the saved JPEG and rewrites it in place with the two EXIF fields added.
        // The pixels written by libvips stay as they are.
        auto image = Exiv2::ImageFactory::open((in / name).string());
        image->readMetadata();
        image->exifData()["Exif.Photo.DateTimeOriginal"] = time;
        // Stored as a rational 1/denominator, e.g. 1/500 s for 500 and 1/30 s for 30.
        image->exifData()["Exif.Photo.ExposureTime"] = Exiv2::URational(1, denominator);
        image->writeMetadata();
    }

    // Other folders made by tests (textures, link, reference, episodes) also sit under root, so
    // TearDown removes them too.
    fs::path root, in, out;
};

// Three photos one second apart at 1/500, 1/125 and 1/30 s form a bracket. The lone photo is hours
// later, so it stays a photo of its own.
TEST_F(PlanRunAgreement, Photos) {
    photo("BRK_1.jpg", "2024:06:01 09:00:00", 500, 0.6);
    photo("BRK_2.jpg", "2024:06:01 09:00:01", 125, 1.0);
    photo("BRK_3.jpg", "2024:06:01 09:00:02", 30, 1.6);
    photo("lone.jpg", "2024:06:01 15:00:00", 125, 1.0);
    // A three-byte "old" file already sits where the lone photo's web deliverable goes. The plan
    // must warn that it will be replaced, and the size check at the end confirms the run overwrote
    // it.
    fs::create_directories(out / "Zillow_Package");
    std::ofstream(out / "Zillow_Package" / "lone_Web.jpg") << "old";

    // "--jobs 2" lets items run concurrently, and the result must still match the plan.
    const Strings args{"photo", "brackets=true", "straighten=false", "portal=zillow", "--pattern", "{name}_{size}",
                       "--jobs", "2", "--out", out.string(), in.string()};
    const auto [plan, run] = planAndRun(args);
    const Strings planned = withPrefix(plan.lines, "PLAN ");
    // Compared as vectors, so the plan's order of PLAN lines matters here, not only their set.
    EXPECT_EQ(planned, (Strings{"Print_Package/BRK_1_Print.jpg", "Zillow_Package/BRK_1_Web.jpg",
                                "Print_Package/lone_Print.jpg", "Zillow_Package/lone_Web.jpg"}));
    EXPECT_EQ(withPrefix(plan.lines, "WARN "),
              (Strings{"BRK_1.jpg: Merges 3 exposures into one photo", "BRK_2.jpg: Skipped: merged into BRK_1.jpg's bracket",
                       "BRK_3.jpg: Skipped: merged into BRK_1.jpg's bracket",
                       "lone.jpg: Zillow_Package/lone_Web.jpg already exists and will be replaced"}));
    // The report's counts must agree with the PLAN and WARN lines above: four names and four
    // warnings.
    EXPECT_EQ(reportLine(plan.lines), "planned=4 warnings=4 collisions=false");

    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    // All four sources are processed: the bracket and the lone photo succeed, and the two merged
    // members are skipped.
    EXPECT_NE(reportLine(run.lines).find("processed=4 succeeded=2 failed=0 skipped=2"), std::string::npos)
        << reportLine(run.lines);
    expectRunMatchesPlan(planned, filesBelow(out));
    // Larger than the three bytes of "old", so the run wrote a real image over the file.
    EXPECT_GT(fs::file_size(out / "Zillow_Package" / "lone_Web.jpg"), 3u);  // replaced
}

// A bracket member turned the other way is planned and run as a photo of its own, with a line
// saying why, and the others still merge; one cut short (which a plan, reading headers only,
// cannot tell) fails alone; a byte-identical copy of a member is skipped, naming the member. The
// run writes what the plan names.
TEST_F(PlanRunAgreement, PhotosWithABadBracketMember) {
    // Each case damages BRK_2.jpg in one way; the other two bracket members stay intact.
    enum class Bad { turned, cutShort, copied };
    struct Case {
        Bad how;
        const char* what;
        Strings planned;
        Strings warnings;
        int status;
        const char* counts;
        // nullptr in the cut-short case: that case checks only the counts and the status 1.
        const char* runLine;  // a line the run logs, when any
    };
    // Orientation 6 makes BRK_2.jpg shown at 48 x 64, its sides swapped, against the first shot's
    // 64 x 48.
    const std::string turnedWhy =
        "Left out of BRK_1.jpg's bracket: Bracket member BRK_2.jpg is 48 x 64 pixels, but the first shot of its "
        "bracket is 64 x 48";
    const Case cases[] = {
        {Bad::turned, "turned", {"Print_Package/BRK_1_Print.jpg", "Print_Package/BRK_2_Print.jpg"},
         {"BRK_1.jpg: Merges 2 exposures into one photo", "BRK_2.jpg: " + turnedWhy,
          "BRK_3.jpg: Skipped: merged into BRK_1.jpg's bracket"},
         0, "succeeded=2 failed=0 skipped=1",
         "Left BRK_2.jpg out of BRK_1.jpg's bracket: Bracket member BRK_2.jpg is 48 x 64 pixels, but the first shot "
         "of its bracket is 64 x 48"},
        {Bad::cutShort, "cut short", {"Print_Package/BRK_1_Print.jpg"},
         {"BRK_1.jpg: Merges 3 exposures into one photo", "BRK_2.jpg: Skipped: merged into BRK_1.jpg's bracket",
          "BRK_3.jpg: Skipped: merged into BRK_1.jpg's bracket"},
         1, "succeeded=1 failed=1 skipped=1", nullptr},
        {Bad::copied, "copied", {"Print_Package/BRK_1_Print.jpg"},
         {"BRK_1.jpg: Merges 3 exposures into one photo", "BRK_2 copy.jpg: Skipped: repeats BRK_2.jpg byte for byte",
          "BRK_2.jpg: Skipped: merged into BRK_1.jpg's bracket", "BRK_3.jpg: Skipped: merged into BRK_1.jpg's bracket"},
         0, "succeeded=1 failed=0 skipped=3", "Skipped item BRK_2 copy.jpg: BRK_2 copy.jpg repeats BRK_2.jpg byte for byte"},
    };
    // in and out are rebuilt from scratch for each case, because the previous case damaged or
    // copied BRK_2.jpg.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        photo("BRK_1.jpg", "2024:06:01 09:00:00", 500, 0.6);
        photo("BRK_2.jpg", "2024:06:01 09:00:01", 125, 1.0);
        photo("BRK_3.jpg", "2024:06:01 09:00:02", 30, 1.6);
        const fs::path bad = in / "BRK_2.jpg";
        // Only the EXIF orientation tag changes; the stored pixels stay 64 x 48. The expected
        // warning shows that the tool judges the size as shown.
        if (c.how == Bad::turned) {
            auto image = Exiv2::ImageFactory::open(bad.string());
            image->readMetadata();
            image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
            image->writeMetadata();
        } else if (c.how == Bad::cutShort) {
            // The whole file is read into memory so it can be rewritten shorter.
            std::ifstream file(bad, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
            file.close();
            // Cut half-way through the pixel data, after the start-of-scan marker: the headers stay.
            std::size_t scan = 0;
            // The loop does not stop at a match, so scan ends at the last FF DA pair in the file.
            // A file without one leaves scan at 0, which the assertion rejects.
            for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
                if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xDA) scan = i;
            ASSERT_GT(scan, 0u);
            // Keeps everything before the scan marker plus half of what follows. A 2000-byte file
            // with the marker at 600 is cut to 600 + 700 = 1300 bytes.
            bytes.resize(scan + (bytes.size() - scan) / 2);
            std::ofstream(bad, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        } else {
            // A byte-identical copy under another name. The plan is expected to skip it as a
            // repeat of BRK_2.jpg, while BRK_2.jpg itself still merges.
            fs::copy_file(bad, in / "BRK_2 copy.jpg");
        }
        // web=false leaves only the print deliverables to plan and compare. No --jobs is given,
        // unlike the Photos test.
        const auto [plan, run] = planAndRun({"photo", "brackets=true", "straighten=false", "web=false", "--pattern",
                                             "{name}_{size}", "--out", out.string(), in.string()});
        const Strings planned = withPrefix(plan.lines, "PLAN ");
        EXPECT_EQ(planned, c.planned);
        EXPECT_EQ(withPrefix(plan.lines, "WARN "), c.warnings);
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(run.lines);
        EXPECT_NE(reportLine(run.lines).find(c.counts), std::string::npos) << reportLine(run.lines);
        if (c.runLine) {
            // The run must log its explanatory line exactly once, not once per worker or per
            // attempt.
            EXPECT_EQ(linesContaining(run.lines, c.runLine), 1) << ::testing::PrintToString(run.lines);
        }
        // Even the cut-short case, which the plan cannot foresee, must write no file the plan did
        // not name.
        expectRunMatchesPlan(planned, filesBelow(out));
    }
}

// Two photos hours apart, planned with a pattern made only of an address setting. Both would
// deliver to one file name, and each warning names the other source.
TEST_F(PlanRunAgreement, PhotosWhoseNamesCollide) {
    // With print=false each photo plans a single web deliverable, so the two PLAN lines are
    // identical.
    photo("a.jpg", "2024:06:01 09:00:00", 125, 1.0);
    photo("b.jpg", "2024:06:01 12:00:00", 125, 1.0);
    const Strings args{"photo", "straighten=false", "print=false", "address=Elm Row", "--pattern", "{address}",
                       "--out", out.string(), in.string()};
    const auto [plan, run] = planAndRun(args);
    EXPECT_EQ(withPrefix(plan.lines, "PLAN "), (Strings{"MLS_Web_Package/Elm Row.jpg", "MLS_Web_Package/Elm Row.jpg"}));
    EXPECT_EQ(withPrefix(plan.lines, "WARN "),
              (Strings{"a.jpg: MLS_Web_Package/Elm Row.jpg is also written by b.jpg; add {index} or {name} to the pattern",
                       "b.jpg: MLS_Web_Package/Elm Row.jpg is also written by a.jpg; add {index} or {name} to the pattern"}));
    EXPECT_EQ(reportLine(plan.lines), "planned=2 warnings=2 collisions=true");
    // Both items aim at one file: whatever the run makes of it, that file is all it leaves.
    EXPECT_EQ(filesBelow(out), Strings{"MLS_Web_Package/Elm Row.jpg"});

    // Two photos of one name and a pattern that names them already: only {index} sets them apart.
    fs::remove(in / "b.jpg");
    // A single-band black PNG named a.png. With the {name} pattern its web deliverable becomes
    // a.jpg, the same as a.jpg's, so both warnings ask only for {index}. The tool is called in
    // plan mode alone, with no run.
    vips::VImage::black(64, 48).cast(VIPS_FORMAT_UCHAR).pngsave((in / "a.png").c_str());
    const Result named = batchBench({"photo", "--plan", "print=false", "--pattern", "{name}", "--out", out.string(),
                                     in.string()});
    EXPECT_EQ(withPrefix(named.lines, "WARN "),
              (Strings{"a.jpg: MLS_Web_Package/a.jpg is also written by a.png; add {index} to the pattern",
                       "a.png: MLS_Web_Package/a.jpg is also written by a.jpg; add {index} to the pattern"}));
}

// A camera set to RAW+JPEG leaves two files of each shot: the shot is planned and delivered once,
// from the RAW (whatever the JPEG's size), the JPEG skipped with a word naming the RAW, and a
// bracket is made of the RAWs alone.
TEST_F(PlanRunAgreement, RawAndCameraJpegOfOneShot) {
    // The DNG is always 96 x 64, while the camera JPEG's size varies by case. The print's measured
    // size then shows which file was developed, at least when the sizes differ.
    struct Case {
        const char* what;
        int shots;  // 1: one shot; 3: a bracket at -2, 0 and +2 EV
        int jpegWidth, jpegHeight;
        Strings settings;
        Strings planned;
        Strings warnings;
        const char* counts;
    };
    // Shared middle of every JPEG warning. The full text adds the RAW's name and ", which is used
    // instead".
    const std::string skip = ": Skipped: same shot as the RAW ";
    // First case: the JPEG is smaller than the RAW. Second: it is as large, with brackets on.
    // Third: a three-shot bracket, where every JPEG is skipped for its RAW and the RAWs alone are
    // merged.
    const std::vector<Case> cases{
        {"one shot", 1, 88, 56, {"brackets=false"},
         {"MLS_Web_Package/DSC_0001.jpg", "Print_Package/DSC_0001.jpg"},
         {"DSC_0001.JPG" + skip + "DSC_0001.dng, which is used instead"},
         "processed=2 succeeded=1 failed=0 skipped=1"},
        {"one shot, brackets on, the JPEG as large as the RAW", 1, 96, 64, {"brackets=true"},
         {"MLS_Web_Package/DSC_0001.jpg", "Print_Package/DSC_0001.jpg"},
         {"DSC_0001.JPG" + skip + "DSC_0001.dng, which is used instead"},
         "processed=2 succeeded=1 failed=0 skipped=1"},
        {"a bracket", 3, 96, 64, {"brackets=true"},
         {"MLS_Web_Package/DSC_0001.jpg", "Print_Package/DSC_0001.jpg"},
         {"DSC_0001.dng: Merges 3 exposures into one photo",
          "DSC_0001.JPG" + skip + "DSC_0001.dng, which is used instead",
          "DSC_0002.dng: Skipped: merged into DSC_0001.dng's bracket",
          "DSC_0002.JPG" + skip + "DSC_0002.dng, which is used instead",
          "DSC_0003.dng: Skipped: merged into DSC_0001.dng's bracket",
          "DSC_0003.JPG" + skip + "DSC_0003.dng, which is used instead"},
         "processed=6 succeeded=1 failed=0 skipped=5"},
    };
    // Every case rebuilds in and out, so files from a previous case cannot join a bracket or be
    // skipped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        for (int k = 0; k < c.shots; ++k) {
            // A shot alone: 0 EV, at the first member's time.
            const testing::CameraShot shot = c.shots == 1 ? testing::CameraShot{} : testing::bracketMember(k);
            const double stops = c.shots == 1 ? 0 : testing::bracketStops(k);
            // "DSC_000" plus one digit, which holds only for the at most three shots written here.
            const std::string stem = "DSC_000" + std::to_string(k + 1);
            testing::writeDng(in / (stem + ".dng"), 96, 64, stops, shot);
            testing::writeCameraJpeg(in / (stem + ".JPG"), c.jpegWidth, c.jpegHeight, stops, shot);
        }
        Strings args{"photo", "straighten=false", "--pattern", "{name}", "--out", out.string(), in.string()};
        // The case's settings go right after the preset name, before "straighten=false".
        args.insert(args.begin() + 1, c.settings.begin(), c.settings.end());
        const auto [plan, run] = planAndRun(args);
        Strings planned = withPrefix(plan.lines, "PLAN ");
        // Sorted before comparison. The expected lists are written in sorted order,
        // "MLS_Web_Package" before "Print_Package".
        std::sort(planned.begin(), planned.end());
        EXPECT_EQ(planned, c.planned);
        // Warnings are compared unsorted, so their order in the plan is part of the expectation
        // here.
        EXPECT_EQ(withPrefix(plan.lines, "WARN "), c.warnings);
        EXPECT_NE(reportLine(plan.lines).find("collisions=false"), std::string::npos) << reportLine(plan.lines);

        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
        EXPECT_NE(reportLine(run.lines).find(c.counts), std::string::npos) << reportLine(run.lines);
        // Every JPEG must be logged as skipped exactly once during the run, with the wording that
        // names its RAW.
        for (int k = 1; k <= c.shots; ++k) {
            const std::string line = "Skipped item DSC_000" + std::to_string(k) + ".JPG: DSC_000" + std::to_string(k) +
                                     ".JPG is the same shot as the RAW DSC_000" + std::to_string(k) +
                                     ".dng, which is used instead";
            EXPECT_EQ(linesContaining(run.lines, line), 1) << line << "\n" << ::testing::PrintToString(run.lines);
        }
        // Only the three-shot case merges. For one shot, the line would not be expected at all.
        if (c.shots == 3) {
            EXPECT_EQ(linesContaining(run.lines, "Merged 3 exposures into DSC_0001.dng"), 1)
                << ::testing::PrintToString(run.lines);
        }
        // The output holds exactly the planned deliverables; both lists are sorted.
        EXPECT_EQ(filesBelow(out), c.planned);
        // The print is the RAW's development: its size, as ImageMagick reads it.
        const auto [size, identified] =
            commandOutput("identify -format '%w x %h' " + quoted((out / "Print_Package" / "DSC_0001.jpg").string()));
        EXPECT_EQ(identified, 0);
        EXPECT_EQ(size, "96 x 64");
    }
}

// Photos are skipped only for files the job itself processes. A camera's JPEG named without its
// RAW is an ordinary photo, and its bracket is made of the JPEGs; a bracket member named without
// the first shot leads the bracket, fusing all of it, and the members named after it are merged
// into it; a RAW that cannot be read leaves its shot to its JPEG, which says so in the log.
TEST_F(PlanRunAgreement, PhotosSkippedOnlyForFilesOfTheJob) {
    // Five shots are written per case, three bracket members and two lone shots; the flags and
    // lists choose which files exist and which are named.
    struct Case {
        const char* what;
        bool raws;                   // each JPEG has its RAW beside it
        const char* cutShort;        // the RAW cut short by 100 bytes, when any
        Strings named;               // the files given; none: the folder
        const char* brackets;
        Strings planned;             // DSC_000N: its print and web names
        Strings warnings;
        int status;
        const char* counts;
        Strings runLines;            // lines the run logs once each
        const char* copied = nullptr;  // a JPEG of which "<stem> copy.JPG" is a byte copy
    };
    // Common middles of warnings. Each full text adds the leading member's or the RAW's name.
    const std::string merged = ": Skipped: merged into ";
    const std::string sameShot = ": Skipped: same shot as the RAW ";
    // Each shot's RAW and JPEG, the RAWs named through "link", a link to the folder.
    const Strings throughALink{"link/DSC_0001.dng", "link/DSC_0002.dng", "link/DSC_0003.dng", "link/DSC_0004.dng",
                               "link/DSC_0005.dng", "DSC_0001.JPG",      "DSC_0002.JPG",      "DSC_0003.JPG",
                               "DSC_0004.JPG",      "DSC_0005.JPG"};
    // One warning per shot: each JPEG is skipped for the RAW beside it.
    const Strings everyJpegLeftToItsRaw{"DSC_0001.JPG" + sameShot + "DSC_0001.dng, which is used instead",
                                        "DSC_0002.JPG" + sameShot + "DSC_0002.dng, which is used instead",
                                        "DSC_0003.JPG" + sameShot + "DSC_0003.dng, which is used instead",
                                        "DSC_0004.JPG" + sameShot + "DSC_0004.dng, which is used instead",
                                        "DSC_0005.JPG" + sameShot + "DSC_0005.dng, which is used instead"};
    // The link cases with brackets on expect the RAW skips plus the bracket lines for the first
    // three RAWs.
    Strings bracketOfRawsThroughALink = everyJpegLeftToItsRaw;
    bracketOfRawsThroughALink.insert(bracketOfRawsThroughALink.end(),
                                     {"DSC_0001.dng: Merges 3 exposures into one photo",
                                      "DSC_0002.dng" + merged + "DSC_0001.dng's bracket",
                                      "DSC_0003.dng" + merged + "DSC_0001.dng's bracket"});
    // Sorted, because the plan's warnings are sorted before comparison in this test.
    std::sort(bracketOfRawsThroughALink.begin(), bracketOfRawsThroughALink.end());
    // Worth noting in the data: naming all ten files plus one RAW again through the link still
    // expects processed=10, so a file reached twice counts once. The cut-short case expects status
    // 1 with its shot delivered from the JPEG.
    const std::vector<Case> cases{
        {"a camera JPEG named without its RAW", true, nullptr, {"DSC_0004.JPG"}, "false", {"DSC_0004"}, {}, 0,
         "processed=1 succeeded=1 failed=0 skipped=0", {}},
        {"five camera JPEGs named without their RAWs", true, nullptr,
         {"DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG", "DSC_0004.JPG", "DSC_0005.JPG"}, "false",
         {"DSC_0001", "DSC_0002", "DSC_0003", "DSC_0004", "DSC_0005"}, {}, 0,
         "processed=5 succeeded=5 failed=0 skipped=0", {}},
        {"five camera JPEGs named without their RAWs, brackets on", true, nullptr,
         {"DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG", "DSC_0004.JPG", "DSC_0005.JPG"}, "true",
         {"DSC_0001", "DSC_0004", "DSC_0005"},
         {"DSC_0001.JPG: Merges 3 exposures into one photo", "DSC_0002.JPG" + merged + "DSC_0001.JPG's bracket",
          "DSC_0003.JPG" + merged + "DSC_0001.JPG's bracket"},
         0, "processed=5 succeeded=3 failed=0 skipped=2", {"Merged 3 exposures into DSC_0001.JPG"}},
        {"a camera JPEG of a bracket named without its RAW, brackets on", true, nullptr, {"DSC_0002.JPG"}, "true",
         {"DSC_0002"}, {"DSC_0002.JPG: Merges 3 exposures into one photo"}, 0,
         "processed=1 succeeded=1 failed=0 skipped=0", {"Merged 3 exposures into DSC_0002.JPG"}},
        {"a bracket member named without the first shot", false, nullptr, {"DSC_0002.JPG"}, "true", {"DSC_0002"},
         {"DSC_0002.JPG: Merges 3 exposures into one photo"}, 0, "processed=1 succeeded=1 failed=0 skipped=0",
         {"Merged 3 exposures into DSC_0002.JPG"}},
        {"the second and third members of a bracket", false, nullptr, {"DSC_0002.JPG", "DSC_0003.JPG"}, "true",
         {"DSC_0002"},
         {"DSC_0002.JPG: Merges 3 exposures into one photo", "DSC_0003.JPG" + merged + "DSC_0002.JPG's bracket"}, 0,
         "processed=2 succeeded=1 failed=0 skipped=1",
         {"Merged 3 exposures into DSC_0002.JPG", "Skipped item DSC_0003.JPG: DSC_0003.JPG is merged into "
                                                  "DSC_0002.JPG's bracket"}},
        {"the first member and the rest, as before", false, nullptr, {}, "true", {"DSC_0001", "DSC_0004", "DSC_0005"},
         {"DSC_0001.JPG: Merges 3 exposures into one photo", "DSC_0002.JPG" + merged + "DSC_0001.JPG's bracket",
          "DSC_0003.JPG" + merged + "DSC_0001.JPG's bracket"},
         0, "processed=5 succeeded=3 failed=0 skipped=2", {"Merged 3 exposures into DSC_0001.JPG"}},
        {"a RAW cut short beside its JPEG", true, "DSC_0004.dng", {}, "false",
         {"DSC_0001", "DSC_0002", "DSC_0003", "DSC_0004", "DSC_0005"},
         {"DSC_0001.JPG" + sameShot + "DSC_0001.dng, which is used instead",
          "DSC_0002.JPG" + sameShot + "DSC_0002.dng, which is used instead",
          "DSC_0003.JPG" + sameShot + "DSC_0003.dng, which is used instead",
          "DSC_0004.JPG" + sameShot + "DSC_0004.dng, which is used instead",
          "DSC_0005.JPG" + sameShot + "DSC_0005.dng, which is used instead"},
         1, "processed=10 succeeded=5 failed=1 skipped=4",
         {"Error processing item DSC_0004.dng: Could not decode architectural image at DSC_0004.dng: the file is cut "
          "short",
          "DSC_0004.JPG: the RAW of the same shot, DSC_0004.dng, cannot be read (the file is cut short); "
          "DSC_0004.JPG is used instead",
          "DSC_0004.dng: libraw: unexpected end of file"}},
        {"a copy of the first member named alone", false, nullptr, {"DSC_0001 copy.JPG"}, "true", {"DSC_0001 copy"},
         {"DSC_0001 copy.JPG: Merges 3 exposures into one photo"}, 0, "processed=1 succeeded=1 failed=0 skipped=0",
         {"Merged 3 exposures into DSC_0001 copy.JPG"}, "DSC_0001.JPG"},
        {"a copy of the second member named with the third", false, nullptr, {"DSC_0002 copy.JPG", "DSC_0003.JPG"},
         "true", {"DSC_0002 copy"},
         {"DSC_0002 copy.JPG: Merges 3 exposures into one photo", "DSC_0003.JPG" + merged + "DSC_0002 copy.JPG's bracket"},
         0, "processed=2 succeeded=1 failed=0 skipped=1", {"Merged 3 exposures into DSC_0002 copy.JPG"}, "DSC_0002.JPG"},
        {"a copy named with its original", false, nullptr, {"DSC_0001 copy.JPG", "DSC_0001.JPG"}, "true", {"DSC_0001"},
         {"DSC_0001 copy.JPG: Skipped: repeats DSC_0001.JPG byte for byte",
          "DSC_0001.JPG: Merges 3 exposures into one photo"},
         0, "processed=2 succeeded=1 failed=0 skipped=1",
         {"Skipped item DSC_0001 copy.JPG: DSC_0001 copy.JPG repeats DSC_0001.JPG byte for byte"}, "DSC_0001.JPG"},
        {"RAWs named through a link, their JPEGs not", true, nullptr, throughALink, "false",
         {"DSC_0001", "DSC_0002", "DSC_0003", "DSC_0004", "DSC_0005"}, everyJpegLeftToItsRaw, 0,
         "processed=10 succeeded=5 failed=0 skipped=5", {}},
        {"RAWs named through a link, their JPEGs not, brackets on", true, nullptr, throughALink, "true",
         {"DSC_0001", "DSC_0004", "DSC_0005"}, bracketOfRawsThroughALink, 0,
         "processed=10 succeeded=3 failed=0 skipped=7", {"Merged 3 exposures into DSC_0001.dng"}},
        {"every file, and the first RAW again through a link", true, nullptr,
         {"DSC_0001.dng", "DSC_0002.dng", "DSC_0003.dng", "DSC_0004.dng", "DSC_0005.dng", "DSC_0001.JPG",
          "DSC_0002.JPG", "DSC_0003.JPG", "DSC_0004.JPG", "DSC_0005.JPG", "link/DSC_0001.dng"},
         "true", {"DSC_0001", "DSC_0004", "DSC_0005"}, bracketOfRawsThroughALink, 0,
         "processed=10 succeeded=3 failed=0 skipped=7", {"Merged 3 exposures into DSC_0001.dng"}},
        {"one shot's RAW through a link and its JPEG", true, nullptr, {"link/DSC_0003.dng", "DSC_0003.JPG"}, "false",
         {"DSC_0003"}, {"DSC_0003.JPG" + sameShot + "DSC_0003.dng, which is used instead"}, 0,
         "processed=2 succeeded=1 failed=0 skipped=1", {}},
    };
    // The target "in" is relative, so the link resolves against root. It stays valid while in is
    // deleted and recreated for each case, which is why it is made once, outside the loop.
    fs::create_directory_symlink("in", root / "link");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty input folder and no output folder.
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        // A bracket at -2, 0 and +2 EV, 1 s apart, then two shots of their own.
        const char* times[] = {"2024:05:01 10:00:00", "2024:05:01 10:00:01", "2024:05:01 10:00:02",
                               "2024:05:01 10:05:00", "2024:05:01 10:10:00"};
        // The bracket is shot at 1/500, 1/125 and 1/30 s, matching stops of -2, 0 and +2. The two
        // later shots are single exposures at 1/125 s.
        const int denominators[] = {500, 125, 30, 125, 125};
        const double stops[] = {-2, 0, 2, 0, 0};
        // Every shot gets an 88 x 56 camera JPEG, and a 96 x 64 DNG only when raws is set. The
        // print's size therefore tells which file was developed.
        for (int k = 0; k < 5; ++k) {
            testing::CameraShot shot;
            shot.time = times[k];
            shot.exposureDenominator = denominators[k];
            const std::string stem = "DSC_000" + std::to_string(k + 1);
            if (c.raws) testing::writeDng(in / (stem + ".dng"), 96, 64, stops[k], shot);
            testing::writeCameraJpeg(in / (stem + ".JPG"), 88, 56, stops[k], shot);
        }
        // Removes the last 100 bytes of the named RAW, leaving its headers whole.
        if (c.cutShort) fs::resize_file(in / c.cutShort, fs::file_size(in / c.cutShort) - 100);
        // The copy sits beside the original, e.g. DSC_0001.JPG gives "DSC_0001 copy.JPG", and is
        // byte-identical to it.
        if (c.copied) fs::copy_file(in / c.copied, in / (fs::path(c.copied).stem().string() + " copy.JPG"));

        Strings args{"photo", "brackets=" + std::string(c.brackets), "straighten=false", "--pattern", "{name}",
                     "--out", out.string()};
        // With no names given, the whole input folder is passed and the tool walks it.
        if (c.named.empty()) args.push_back(in.string());
        // Names beginning "link/" resolve against root. "link/DSC_0001.dng" is then the same file
        // as in/DSC_0001.dng, reached through the symlink.
        for (const auto& name : c.named) args.push_back(((name.rfind("link/", 0) == 0 ? root : in) / name).string());
        const auto [plan, run] = planAndRun(args);
        // Each planned stem expands to one web and one print deliverable, e.g. "DSC_0004" gives
        // "MLS_Web_Package/DSC_0004.jpg" and "Print_Package/DSC_0004.jpg".
        Strings expected;
        for (const auto& stem : c.planned) {
            expected.push_back("MLS_Web_Package/" + stem + ".jpg");
            expected.push_back("Print_Package/" + stem + ".jpg");
        }
        std::sort(expected.begin(), expected.end());
        Strings planned = withPrefix(plan.lines, "PLAN ");
        std::sort(planned.begin(), planned.end());
        EXPECT_EQ(planned, expected);
        // Sorted on both sides, so here only the set of warnings matters, not the order the plan
        // prints them in.
        Strings warnings = withPrefix(plan.lines, "WARN ");
        std::sort(warnings.begin(), warnings.end());
        EXPECT_EQ(warnings, c.warnings);

        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(run.lines);
        EXPECT_NE(reportLine(run.lines).find(c.counts), std::string::npos) << reportLine(run.lines);
        // Each listed line must appear in the run's output exactly once.
        for (const auto& line : c.runLines)
            EXPECT_EQ(linesContaining(run.lines, line), 1) << line << "\n" << ::testing::PrintToString(run.lines);
        // The run writes exactly what the plan named, even when an item fails and its shot falls
        // back to the JPEG.
        EXPECT_EQ(filesBelow(out), expected);
        // 88 x 56 is the JPEG's size, against the RAW's 96 x 64, so this proves the fallback
        // actually used the JPEG.
        if (c.cutShort) {
            // The shot whose RAW is cut short is delivered from its JPEG, at the JPEG's size, as
            // ImageMagick reads it.
            const auto [size, identified] =
                commandOutput("identify -format '%w x %h' " + quoted((out / "Print_Package" / "DSC_0004.jpg").string()));
            EXPECT_EQ(identified, 0);
            EXPECT_EQ(size, "88 x 56");
        }
    }
}

// A RAW+JPEG bracket whose RAW does not read keeps that exposure: the camera's JPEG of the shot
// takes the RAW's place in the fusion, or, when the JPEGs are smaller than the RAWs' development
// and all of one size, the bracket is fused from its JPEGs. A JPEG that fits neither leaves the
// RAWs that read to be fused without it, and is no print of its own. The damaged RAW's item fails
// with its cause, libraw's words about it are logged once, and no line says a file is used that is
// not. A byte copy of a camera JPEG repeats it; a copy of a RAW named in its place stands for it.
// Each print is compared pixel for pixel, by ImageMagick, with the print of a folder that holds
// just the files it should be fused from.
TEST_F(PlanRunAgreement, ABracketKeepsTheExposureOfARawThatDoesNotRead) {
    // Every case writes a three-shot bracket of RAWs and camera JPEGs. At most one RAW is cut, and
    // the single print is compared with a reference fusion.
    struct Case {
        const char* what;
        int jpegWidth, jpegHeight;  // the RAWs develop to 96 x 64
        const char* cut;            // the RAW cut to 6000 bytes; none: every RAW reads
        Strings named;              // none: the folder
        const char* print;          // the one print's stem
        Strings runLines;           // lines the run logs once each
        Strings neverLogged;
        const char* counts;
        Strings fusedFrom;   // the files the print is fused from, the first leading
        // Maps a JPEG name to the size it gets instead of the case's size, e.g. DSC_0002.JPG at 92
        // x 60.
        std::map<std::string, std::pair<int, int>> resized = {};      // a JPEG of another size than the rest
        // Each pair names a file in in and the name of its byte copy, made before any cut.
        std::vector<std::pair<std::string, std::string>> copies = {};  // a file, and the name of its byte copy
    };
    // Common ending of the run's "is used" lines; neverLogged lists check that such lines are
    // absent where no file is used.
    const std::string used = ", which is used instead";
    // The three JPEGs alone, the files fused when the JPEGs stand in for the RAWs.
    const Strings smaller{"DSC_0001.JPG", "DSC_0002.JPG", "DSC_0003.JPG"};
    // The first case's neverLogged entries hold: no RAW's JPEG is said to be used instead, since
    // the whole bracket is fused from the JPEGs.
    const std::vector<Case> cases{
        {"the middle RAW cut, the folder named, JPEGs smaller", 88, 56, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.dng", "DSC_0002.dng: libraw: unexpected end of file"},
         {"DSC_0001.dng" + used, "DSC_0002.dng" + used, "DSC_0003.dng" + used},
         "processed=6 succeeded=1 failed=1 skipped=4", smaller},
        {"the middle RAW cut, the folder named, JPEGs as large", 96, 64, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.dng", "DSC_0002.dng: libraw: unexpected end of file",
          "DSC_0001.JPG is the same shot as the RAW DSC_0001.dng" + used,
          "DSC_0003.JPG is the same shot as the RAW DSC_0003.dng" + used},
         {"DSC_0002.dng" + used}, "processed=6 succeeded=1 failed=1 skipped=4",
         {"DSC_0001.dng", "DSC_0002.JPG", "DSC_0003.dng"}},
        {"the middle RAW cut, named with its JPEG", 88, 56, "DSC_0002.dng", {"DSC_0002.dng", "DSC_0002.JPG"}, "DSC_0002",
         {"Merged 3 exposures into DSC_0002.JPG", "DSC_0002.dng: libraw: unexpected end of file"},
         {"DSC_0002.dng" + used}, "processed=2 succeeded=1 failed=1 skipped=0",
         {"DSC_0002.JPG", "DSC_0001.JPG", "DSC_0003.JPG"}},
        {"the first RAW cut, named with its JPEG", 88, 56, "DSC_0001.dng", {"DSC_0001.dng", "DSC_0001.JPG"}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.JPG", "DSC_0001.dng: libraw: unexpected end of file"},
         {"DSC_0001.dng" + used}, "processed=2 succeeded=1 failed=1 skipped=0", smaller},
        {"the first RAW cut, the folder named, JPEGs as large", 96, 64, "DSC_0001.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.JPG", "DSC_0001.dng: libraw: unexpected end of file",
          "Skipped item DSC_0002.dng: DSC_0002.dng is merged into DSC_0001.JPG's bracket"},
         {"DSC_0001.dng" + used}, "processed=6 succeeded=1 failed=1 skipped=4",
         {"DSC_0001.JPG", "DSC_0002.dng", "DSC_0003.dng"}},
        {"the first RAW cut, the folder named, JPEGs smaller", 88, 56, "DSC_0001.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.JPG", "DSC_0001.JPG: fused from DSC_0001.JPG, DSC_0002.JPG, DSC_0003.JPG",
          "DSC_0001.dng: libraw: unexpected end of file"},
         {"DSC_0001.dng" + used}, "processed=6 succeeded=1 failed=1 skipped=4", smaller},
        {"the middle RAW cut, its JPEG alone smaller", 96, 64, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 2 exposures into DSC_0001.dng", "DSC_0001.dng: fused from DSC_0001.dng, DSC_0003.dng",
          "DSC_0002.dng: libraw: unexpected end of file",
          "Skipped item DSC_0002.JPG: DSC_0002.JPG is left out of DSC_0001.dng's bracket",
          "Skipped item DSC_0003.dng: DSC_0003.dng is merged into DSC_0001.dng's bracket"},
         {"DSC_0002.JPG is used instead", "fused from the camera's pictures"},
         "processed=6 succeeded=1 failed=1 skipped=4", {"DSC_0001.dng", "DSC_0003.dng"},
         {{"DSC_0002.JPG", {92, 60}}}},
        {"the middle RAW cut, JPEGs smaller, the first smaller again", 88, 56, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 2 exposures into DSC_0001.dng", "DSC_0001.dng: fused from DSC_0001.dng, DSC_0003.dng",
          "DSC_0002.dng: libraw: unexpected end of file",
          "Skipped item DSC_0002.JPG: DSC_0002.JPG is left out of DSC_0001.dng's bracket"},
         {"DSC_0002.JPG is used instead", "fused from the camera's pictures"},
         "processed=6 succeeded=1 failed=1 skipped=4", {"DSC_0001.dng", "DSC_0003.dng"},
         {{"DSC_0001.JPG", {84, 52}}}},
        {"the middle RAW cut, a byte copy beside its JPEG", 96, 64, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.dng", "DSC_0002.dng: libraw: unexpected end of file",
          "Skipped item DSC_0002 copy.JPG: DSC_0002 copy.JPG repeats DSC_0002.JPG byte for byte"},
         {"DSC_0002 copy.JPG is used instead"}, "processed=7 succeeded=1 failed=1 skipped=5",
         {"DSC_0001.dng", "DSC_0002.JPG", "DSC_0003.dng"}, {}, {{"DSC_0002.JPG", "DSC_0002 copy.JPG"}}},
        {"the middle RAW cut, its JPEG beside one named in lower case", 96, 64, "DSC_0002.dng", {}, "DSC_0001",
         {"Merged 3 exposures into DSC_0001.dng", "DSC_0002.dng: libraw: unexpected end of file",
          "Skipped item DSC_0002.jpg: DSC_0002.jpg repeats DSC_0002.JPG byte for byte"},
         {"DSC_0002.jpg is used instead"}, "processed=7 succeeded=1 failed=1 skipped=5",
         {"DSC_0001.dng", "DSC_0002.JPG", "DSC_0003.dng"}, {}, {{"DSC_0002.JPG", "DSC_0002.jpg"}}},
        {"a copy of the middle RAW named in its place", 96, 64, nullptr,
         {"DSC_0001.dng", "DSC_0001.JPG", "DSC_0002 copy.dng", "DSC_0002.JPG", "DSC_0003.dng", "DSC_0003.JPG"},
         "DSC_0001",
         {"Merged 3 exposures into DSC_0001.dng",
          "Skipped item DSC_0002.JPG: DSC_0002.JPG is the same shot as the RAW DSC_0002 copy.dng" + used},
         {}, "processed=6 succeeded=1 failed=0 skipped=5", {"DSC_0001.dng", "DSC_0002.dng", "DSC_0003.dng"}, {},
         {{"DSC_0002.dng", "DSC_0002 copy.dng"}}},
        {"a copy of the first RAW named in its place", 96, 64, nullptr,
         {"DSC_0001 copy.dng", "DSC_0001.JPG", "DSC_0002.dng", "DSC_0002.JPG", "DSC_0003.dng", "DSC_0003.JPG"},
         "DSC_0001 copy",
         {"Merged 3 exposures into DSC_0001 copy.dng",
          "Skipped item DSC_0001.JPG: DSC_0001.JPG is the same shot as the RAW DSC_0001 copy.dng" + used},
         {}, "processed=6 succeeded=1 failed=0 skipped=5", {"DSC_0001.dng", "DSC_0002.dng", "DSC_0003.dng"}, {},
         {{"DSC_0001.dng", "DSC_0001 copy.dng"}}},
    };
    // The reference input and output folders sit under root beside in and out.
    const fs::path reference = root / "reference", referenceOut = root / "reference-out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All four folders are cleared each case, so neither the run nor the reference sees files
        // from an earlier case.
        for (const fs::path& folder : {in, out, reference, referenceOut}) fs::remove_all(folder);
        fs::create_directories(in);
        fs::create_directories(reference);
        // Every RAW is written at 96 x 64 with its bracket exposure. Each JPEG gets the case size
        // unless the resized map names it.
        for (int k = 0; k < 3; ++k) {
            const std::string stem = "DSC_000" + std::to_string(k + 1);
            testing::writeDng(in / (stem + ".dng"), 96, 64, testing::bracketStops(k), testing::bracketMember(k));
            const auto resized = c.resized.find(stem + ".JPG");
            const auto [width, height] =
                resized == c.resized.end() ? std::pair(c.jpegWidth, c.jpegHeight) : resized->second;
            testing::writeCameraJpeg(in / (stem + ".JPG"), width, height, testing::bracketStops(k),
                                     testing::bracketMember(k));
        }
        for (const auto& file : c.fusedFrom) fs::copy_file(in / file, reference / file);
        // Copies are made before the cut too, so a copy always holds the whole original.
        for (const auto& [file, copy] : c.copies) fs::copy_file(in / file, in / copy);
        // Truncates the chosen RAW to its first 6000 bytes, which the tool fails to decode as cut
        // short.
        if (c.cut) fs::resize_file(in / c.cut, 6000);

        Strings args{"photo", "brackets=true", "straighten=false", "web=false", "--pattern", "{name}", "--out",
                     out.string()};
        if (c.named.empty()) args.push_back(in.string());
        for (const auto& name : c.named) args.push_back((in / name).string());
        const auto [plan, run] = planAndRun(args);
        const Strings planned = withPrefix(plan.lines, "PLAN ");
        // Exactly one print, since the bracket fuses into one photo and web=false.
        EXPECT_EQ(planned, Strings{"Print_Package/" + std::string(c.print) + ".jpg"});
        // The run fails exactly when a RAW is cut: that RAW's item fails while the print is still
        // made.
        EXPECT_EQ(run.status, c.cut ? 1 : 0) << ::testing::PrintToString(run.lines);
        EXPECT_NE(reportLine(run.lines).find(c.counts), std::string::npos) << reportLine(run.lines);
        // The failing item's line must appear exactly once and give the cut as the cause.
        if (c.cut) {
            const std::string failure = "Error processing item " + std::string(c.cut) +
                                        ": Could not decode architectural image at " + c.cut + ": the file is cut short";
            EXPECT_EQ(linesContaining(run.lines, failure), 1) << ::testing::PrintToString(run.lines);
        }
        for (const auto& line : c.runLines)
            EXPECT_EQ(linesContaining(run.lines, line), 1) << line << "\n" << ::testing::PrintToString(run.lines);
        // Lines that must never appear, such as a claim that a JPEG is used when it is left out of
        // the fusion.
        for (const auto& line : c.neverLogged)
            EXPECT_EQ(linesContaining(run.lines, line), 0) << line << "\n" << ::testing::PrintToString(run.lines);
        // The output holds only the planned print.
        EXPECT_EQ(filesBelow(out), planned);

        // The same print from the reference folder, its first file named alone: it leads, fusing the others.
        const Result fused = batchBench({"photo", "brackets=true", "straighten=false", "web=false", "--pattern",
                                         "{name}", "--out", referenceOut.string(),
                                         (reference / c.fusedFrom.front()).string()});
        // The reference run is passed only the first file, which then leads the bracket and fuses
        // the other copied files.
        ASSERT_EQ(fused.status, 0) << ::testing::PrintToString(fused.lines);
        // The reference print is named after the leading file's stem, e.g. "DSC_0002.JPG" gives
        // "Print_Package/DSC_0002.jpg".
        const fs::path expected = referenceOut / "Print_Package" / (fs::path(c.fusedFrom.front()).stem().string() + ".jpg");
        // ImageMagick's compare with the AE metric prints the count of differing pixels on
        // standard error, hence 2>&1, and null: discards the difference image. Only the printed
        // count is checked, not the exit status.
        const auto [differing, compared] =
            commandOutput("compare -metric AE " + quoted((out / "Print_Package" / (std::string(c.print) + ".jpg")).string()) +
                          " " + quoted(expected.string()) + " null: 2>&1");
        // Zero differing pixels: the print matches the fusion of exactly the intended files.
        EXPECT_EQ(differing, "0") << "pixels that differ from " << expected;
    }
}

// libvips' words about a damaged camera JPEG that stands in for a RAW that does not read come from
// that JPEG's own item alone, the same lines at any concurrency, however the items interleave.
TEST_F(PlanRunAgreement, LibvipsWordsAboutADamagedJpegComeFromItsOwnItem) {
    // The JPEGs match the RAWs' 96 x 64, so DSC_0002.JPG can stand in for its unreadable RAW
    // within the bracket.
    for (int k = 0; k < 3; ++k) {
        const std::string stem = "DSC_000" + std::to_string(k + 1);
        testing::writeDng(in / (stem + ".dng"), 96, 64, testing::bracketStops(k), testing::bracketMember(k));
        testing::writeCameraJpeg(in / (stem + ".JPG"), 96, 64, testing::bracketStops(k), testing::bracketMember(k));
    }
    // The middle RAW is cut to 6000 bytes so it does not decode, and its JPEG is the one expected
    // to take its place.
    fs::resize_file(in / "DSC_0002.dng", 6000);
    fs::resize_file(in / "DSC_0002.JPG", fs::file_size(in / "DSC_0002.JPG") * 2 / 3);

    // Holds the first run's sorted libvips lines; each later run must match them exactly.
    std::optional<Strings> first;
    // One job, then several runs at eight jobs, then one again. Repeated concurrent runs give
    // different interleavings a chance to change which item a message is attributed to.
    for (const char* jobs : {"1", "8", "8", "8", "1"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        fs::remove_all(out);
        const Result run = batchBench({"photo", "brackets=true", "straighten=false", "web=false", "--pattern", "{name}",
                                       "--jobs", jobs, "--out", out.string(), in.string()});
        Strings words;
        for (const auto& line : run.lines)
            if (const auto at = line.find("libvips"); at != std::string::npos) words.push_back(line.substr(line.find("] ") + 2));
        // Sorted, so only which lines appear counts, not the order concurrent items printed them
        // in.
        std::sort(words.begin(), words.end());
        EXPECT_FALSE(words.empty()) << ::testing::PrintToString(run.lines);
        // Every libvips line must be attributed to the damaged JPEG's item, none to another
        // bracket member.
        for (const auto& line : words) EXPECT_EQ(line.rfind("DSC_0002.JPG: libvips: ", 0), 0u) << line;
        if (!first) first = words;
        EXPECT_EQ(words, *first) << ::testing::PrintToString(run.lines);
    }
}

// A pattern that names nothing: empty is the preset's own pattern; one that resolves to no name
// or only dots gives each file its source's name, never a hidden file.
TEST_F(PlanRunAgreement, PatternsThatNameNothing) {
    // Two photos hours apart, so with brackets at their default they are expected to plan
    // separately.
    photo("a.jpg", "2024:06:01 09:00:00", 125, 1.0);
    photo("b.jpg", "2024:06:01 12:00:00", 125, 1.0);
    const fs::path wall = root / "textures" / "wall.png";
    fs::create_directories(wall.parent_path());
    // A 24 x 24 single-band grey PNG outside in, passed by name to the texture cases.
    writePng(Raster8(24, 24, 1, 128), wall);
    struct Case {
        Strings settings;
        std::string pattern;
        Strings files;  // below the output folder
    };
    // Each photo's deliverables under its source's own name.
    const Strings ownNames{"MLS_Web_Package/a.jpg", "MLS_Web_Package/b.jpg", "Print_Package/a.jpg",
                           "Print_Package/b.jpg"};
    // An empty pattern uses the preset's own naming; "." and "..." and an empty address give
    // source names. For textures the own pattern plans the 24 x 24 source as wall_POT_32x32.png,
    // and ".." falls back to wall.png.
    const std::vector<Case> cases{
        {{"photo", "address=Elm"}, "",
         {"MLS_Web_Package/Elm_01_Web.jpg", "MLS_Web_Package/Elm_02_Web.jpg", "Print_Package/Elm_01_Print.jpg",
          "Print_Package/Elm_02_Print.jpg"}},
        {{"photo", "address=Elm"}, ".", ownNames},
        {{"photo", "address=Elm"}, "...", ownNames},
        {{"photo", "address="}, "{address}", ownNames},
        {{"texture", "mode=pot"}, "", {"wall_POT_32x32.png"}},
        {{"texture", "mode=pot"}, "..", {"wall.png"}},
    };
    for (const auto& c : cases) {
        // The trace shows the pattern between quotes, so the empty one is visible in failures.
        SCOPED_TRACE("pattern '" + c.pattern + "' " + c.settings[0]);
        fs::remove_all(out);
        Strings args = c.settings;
        // The pattern goes in as one argument even when empty, since batchBench quotes each one.
        args.insert(args.end(), {"straighten=false", "--pattern", c.pattern, "--out", out.string()});
        // Texture runs get no straighten setting, so it is removed again for them.
        if (c.settings[0] == "texture") args.erase(std::find(args.begin(), args.end(), "straighten=false"));
        // Photo cases pass the input folder; texture cases pass the single wall.png file.
        args.push_back(c.settings[0] == "texture" ? wall.string() : in.string());
        const auto [plan, run] = planAndRun(args);
        Strings planned = withPrefix(plan.lines, "PLAN ");
        std::sort(planned.begin(), planned.end());
        EXPECT_EQ(planned, c.files);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
        // Every case runs successfully and writes exactly the planned files, none with a name
        // starting with a dot.
        EXPECT_EQ(filesBelow(out), c.files);
    }
}

TEST_F(PlanRunAgreement, Textures) {
    // Writes a single-band grey image of value 128 at the given size.
    const auto png = [&](const fs::path& file, int w, int h) { writePng(Raster8(w, h, 1, 128), file); };
    // Three 60 x 40 maps sharing the "Wood" base pack into one image. The Stone albedo is not a
    // packable map and is skipped.
    fs::create_directories(in / "wood");
    png(in / "wood" / "Wood_AO.png", 60, 40);
    png(in / "wood" / "Wood_Roughness.png", 60, 40);
    png(in / "wood" / "Wood_Height.png", 60, 40);
    png(in / "wood" / "Stone_Albedo.png", 8, 8);
    // Not const, so std::tie can reassign the pair for the later sub-cases.
    auto [plan, run] = planAndRun({"texture", "mipmaps=true", "makeNormal=true", "--out", (out / "wood").string(),
                                   (in / "wood").string()});
    Strings planned = withPrefix(plan.lines, "PLAN ");
    // The packed image is planned at 64x32 from 60 x 40 sources, with a mip chain and a generated
    // normal map.
    EXPECT_EQ(planned, (Strings{"Wood_ORM_64x32.png", "Wood_ORM_64x32_mip1\u2026 (mipmap chain)", "Wood_NormalGL.png"}));
    EXPECT_EQ(withPrefix(plan.lines, "WARN "),
              (Strings{"Stone_Albedo.png: Skipped: not an AO / Roughness / Smoothness / Metallic / Height map",
                       "Wood_AO.png: No Metallic map found; Unreal Engine (ORM) defaults will be used",
                       "Wood_Height.png: Skipped: packed together with Wood_AO.png",
                       "Wood_Roughness.png: Skipped: packed together with Wood_AO.png"}));
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    EXPECT_NE(reportLine(run.lines).find("succeeded=1 failed=0 skipped=3"), std::string::npos) << reportLine(run.lines);
    // The mip chain entry must match at least one written file starting "Wood_ORM_64x32_mip".
    expectRunMatchesPlan(planned, filesBelow(out / "wood"));

    fs::create_directories(in / "sprites");
    // Three 8 x 8 frames named run_1 to run_3 form one sheet, led by run_1.png. The other two are
    // skipped as its frames.
    for (int i = 1; i <= 3; ++i) png(in / "sprites" / ("run_" + std::to_string(i) + ".png"), 8, 8);
    std::tie(plan, run) = planAndRun({"texture", "mode=sprite", "halfScale=true", "format=godot", "rotate=true",
                                      "--out", (out / "sprites").string(), (in / "sprites").string()});
    planned = withPrefix(plan.lines, "PLAN ");
    // The chosen format cannot take rotated frames, so the plan warns that rotation is turned off
    // despite rotate=true.
    EXPECT_EQ(withPrefix(plan.lines, "WARN "),
              (Strings{"run_1.png: Godot 4 SpriteFrames (.tres) can't use rotated frames; rotation is off for this format",
                       "run_2.png: Skipped: frame of the run sprite sheet",
                       "run_3.png: Skipped: frame of the run sprite sheet"}));
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    expectRunMatchesPlan(planned, filesBelow(out / "sprites"));

    // Power-of-two sizes under a limit that is no power of two, and a JPEG shown turned by its
    // EXIF orientation: plan and run give the same shown, power-of-two sizes.
    fs::create_directories(in / "pot");
    // A 1000 x 600 three-band source under a limit of 1000 is planned at 512x256.
    writePng(Raster8(1000, 600, 3, 90), in / "pot" / "wall.png");
    {
        // Stored 512 x 256 with EXIF orientation 6, so it is shown 256 x 512. That shown size is
        // what both plan and run must use.
        vips::VImage turned = (vips::VImage::black(512, 256, vips::VImage::option()->set("bands", 3)) + 100)
                                  .cast(VIPS_FORMAT_UCHAR)
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        turned.set("orientation", 6);
        turned.jpegsave((in / "pot" / "turned.jpg").c_str());
    }
    std::tie(plan, run) = planAndRun(
        {"texture", "mode=pot", "maxSize=1000", "--out", (out / "pot").string(), (in / "pot").string()});
    planned = withPrefix(plan.lines, "PLAN ");
    EXPECT_EQ(planned, (Strings{"turned_POT_256x512.png", "wall_POT_512x256.png"}));
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    expectRunMatchesPlan(planned, filesBelow(out / "pot"));
    // Reads each written file back with libvips and checks its stored size matches the planned
    // name.
    for (const auto& [name, w, h] : {std::tuple<std::string, int, int>{"turned_POT_256x512.png", 256, 512},
                                     {"wall_POT_512x256.png", 512, 256}}) {
        // A missing file is skipped here, because expectRunMatchesPlan has already reported it.
        if (!fs::exists(out / "pot" / name)) continue;
        const vips::VImage written = vips::VImage::new_from_file((out / "pot" / name).c_str());
        EXPECT_EQ(written.width(), w) << name;
        EXPECT_EQ(written.height(), h) << name;
    }

    fs::create_directories(in / "tiles");
    // Channel 0 rises as x * 16, from 0 at the left edge to 240 at the right. The edges differ and
    // the texture cannot tile.
    Raster8 ramp(16, 16, 3);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ramp.at(x, y, 0) = static_cast<std::uint8_t>(x * 16);
    writePng(ramp, in / "tiles" / "ramp.png");
    // A uniform image whose edges match, yet it is not planned. Only ramp_Tiled2x2.png is named.
    writePng(Raster8(16, 16, 3, 90), in / "tiles" / "flat.png");
    std::tie(plan, run) =
        planAndRun({"texture", "mode=tiling", "--out", (out / "tiles").string(), (in / "tiles").string()});
    planned = withPrefix(plan.lines, "PLAN ");
    EXPECT_EQ(planned, Strings{"ramp_Tiled2x2.png"});
    const Strings warnings = withPrefix(plan.lines, "WARN ");
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start of the warning is fixed, so the figures that follow it are not compared.
    EXPECT_EQ(warnings[0].rfind("ramp.png: Left and right edges differ ", 0), 0u) << warnings[0];
    EXPECT_EQ(run.status, 1);  // the texture that does not tile fails, with its preview written
    // The failed item still leaves exactly its planned preview.
    expectRunMatchesPlan(planned, filesBelow(out / "tiles"));
}

// A sprite frame the sheet limit can't hold: the plan warns in the words the run then fails with,
// and the run writes nothing.
TEST_F(PlanRunAgreement, SpriteFramesOverTheSheetLimit) {
    struct Case {
        std::string maxSize;
        int side;
        std::string warning;
    };
    // Frames of 300 x 200 exceed a 128 limit outright. Frames of 256 x 170 fit within 256, but not
    // with one extruded pixel on each side, which makes them 258 wide.
    const std::vector<Case> cases{
        {"128", 300, "hero_01.png is larger than the 128x128 sheet limit."},
        {"256", 256,
         "hero_01.png (256x170) does not fit the 256x256 sheet limit with its 1-pixel extrude on each side."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        for (const char* name : {"hero_01.png", "hero_02.png"})
            writePng(Raster8(c.side, c.side * 2 / 3, 3, 90), in / name);
        const auto [plan, run] =
            planAndRun({"texture", "mode=sprite", "maxSize=" + c.maxSize, "--out", out.string(), in.string()});
        EXPECT_EQ(withPrefix(plan.lines, "WARN "),
                  (Strings{"hero_01.png: " + c.warning, "hero_02.png: Skipped: frame of the hero sprite sheet"}));
        EXPECT_EQ(run.status, 1) << ::testing::PrintToString(run.lines);
        // The run's failure line ends with the same text.
        EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [&](const std::string& line) {
            return line.size() >= c.warning.size() &&
                   line.compare(line.size() - c.warning.size(), c.warning.size(), c.warning) == 0;
        })) << ::testing::PrintToString(run.lines);
        // No partial sheet or frame is left behind.
        EXPECT_EQ(filesBelow(out), Strings{});
    }
}

// A second run into a folder the run also reads takes only the sources again, not the first
// run's deliverables: with the output folder inside the dropped folder and equal to it.
TEST_F(PlanRunAgreement, ASecondRunTakesNoDeliverablesAsInput) {
    photo("a.jpg", "2024:06:01 09:00:00", 125, 1.0);
    photo("b.jpg", "2024:06:01 12:00:00", 125, 1.0);
    // First the output folder is inside the read folder, then it is the read folder itself. Each
    // is run twice, so the second run meets the first run's deliverables while walking.
    for (const fs::path& folder : {in / "Out", in}) {
        for (int run = 1; run <= 2; ++run) {
            const Result result = batchBench({"photo", "straighten=false", "--out", folder.string(), in.string()});
            EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
            // Processing two items again on the second run shows the deliverables were not taken
            // as new sources.
            EXPECT_NE(reportLine(result.lines).find("processed=2 succeeded=2"), std::string::npos)
                << folder << " run " << run << ": " << reportLine(result.lines);
        }
    }
    // After two in-place runs the web folder holds exactly two files, one per photo, named by the
    // preset's default pattern.
    EXPECT_EQ(filesBelow(in / "MLS_Web_Package"), (Strings{"1042_Maple_Lane_01_Web.jpg", "1042_Maple_Lane_02_Web.jpg"}));

    const fs::path episodes = root / "episodes";
    fs::create_directories(episodes);
    // sox makes a 4-second 220 Hz tone with tremolo, mono 16-bit at 44.1 kHz; -R asks for
    // repeatable output.
    const std::string command = "sox -R -n -r 44100 -c 1 -b 16 " + quoted((episodes / "pilot.wav").string()) +
                                " synth 4 sine 220 tremolo 3 60 vol 0.3 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The podcast preset is run twice into the folder holding its own source, with transcription
    // and audiogram on.
    for (int run = 1; run <= 2; ++run) {
        const Result result = batchBench({"podcast", "whisper=true", "audiogram=true", "--out", episodes.string(),
                                          episodes.string()});
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);
        EXPECT_NE(reportLine(result.lines).find("processed=1 succeeded=1"), std::string::npos)
            << "run " << run << ": " << reportLine(result.lines);
    }
    // One source plus the first run's deliverables. A second run that added new outputs or took
    // the first run's files as input would change this count.
    EXPECT_EQ(filesBelow(episodes).size(), 5u) << ::testing::PrintToString(filesBelow(episodes));
}

// Run in place, a source of the user's whose name looks like one of the preset's deliverables is
// left out of the walk with a line that names it; given by name it is taken.
TEST_F(PlanRunAgreement, ASourceNamedLikeADeliverableIsLeftOutWithAWord) {
    // For each preset, one ordinary source sits beside a source named like that preset's
    // deliverable, both inside the output folder.
    struct Case {
        std::string vertical;
        std::string source;       // an ordinary source
        std::string lookalike;    // a source named like a deliverable
    };
    const std::vector<Case> cases{
        {"texture", "rock_Height.png", "rock_NormalGL.png"},
        {"podcast", "Interview.wav", "Guest_Master_-16LUFS.wav"},
    };
    for (const auto& c : cases) {
        const fs::path folder = root / c.vertical;
        fs::create_directories(folder);
        // Textures are made with the vips command line as 64 x 64 black images; audio as 1 second
        // of tone with sox.
        for (const auto& name : {c.source, c.lookalike}) {
            const std::string command =
                c.vertical == "texture"
                    ? "vips black " + quoted((folder / name).string()) + " 64 64 2>&1"
                    : "sox -R -n -r 44100 -c 1 -b 16 " + quoted((folder / name).string()) + " synth 1 sine 220 vol 0.3 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        // The lookalike's name without its extension, which every mention of it contains.
        const std::string stem = fs::path(c.lookalike).stem().string();
        const auto mentions = [&](const Strings& lines) { return linesContaining(lines, stem); };
        // The exact line expected when walking; the file count in it is 1.
        const std::string told = "Left out 1 file of the output folder, named like this preset's outputs: " +
                                 c.lookalike + ". Add such a file by itself to process it.";

        // Plan only, with the output folder equal to the walked folder, so the lookalike would
        // otherwise look like an earlier output.
        const Result walked = batchBench({c.vertical, "--plan", "--out", folder.string(), folder.string()});
        EXPECT_EQ(walked.status, 0) << ::testing::PrintToString(walked.lines);
        // substr(9) drops "Left out " from the expected text, because withPrefix strips the same
        // nine characters.
        EXPECT_EQ(withPrefix(walked.lines, "Left out "), Strings{told.substr(9)}) << c.vertical;
        // The lookalike appears in that one line only, so it is neither planned nor warned about.
        EXPECT_EQ(mentions(walked.lines), 1) << ::testing::PrintToString(walked.lines);  // the line alone

        const Result named = batchBench(
            {c.vertical, "--plan", "--out", folder.string(), folder.string(), (folder / c.lookalike).string()});
        // Given by name as well, the lookalike draws no "Left out " line and is mentioned
        // elsewhere in the plan.
        EXPECT_EQ(withPrefix(named.lines, "Left out ").size(), 0u) << ::testing::PrintToString(named.lines);
        EXPECT_GT(mentions(named.lines), 0) << ::testing::PrintToString(named.lines);
    }
}

TEST_F(PlanRunAgreement, Podcasts) {
    // Recorded speech samples from a system package; the test is skipped when they are absent.
    const fs::path speech = "/usr/share/pocketsphinx/test/data/librivox";
    if (!fs::exists(speech / "sense_and_sensibility_01_austen_64kb-0870.wav")) GTEST_SKIP() << "no recorded speech";
    // One episode of real speech, about 15 seconds. The audiogram is left out to keep the run short;
    // its name is the plain base name plus a suffix, covered by the planner's own tests.
    const std::string episode = (in / "pilot.wav").string();
    // sox concatenates the two recordings into one episode file, pilot.wav.
    const std::string command = "sox -R " + quoted((speech / "sense_and_sensibility_01_austen_64kb-0870.wav").string()) +
                                " " + quoted((speech / "sense_and_sensibility_01_austen_64kb-0920.wav").string()) +
                                " " + quoted(episode) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // The outro points at a file that does not exist, which the plan must report as a warning
    // without failing.
    const auto [plan, run] = planAndRun({"podcast", "show=Night Shift", "episode=3", "standard=acx", "whisper=true",
                                         "audiogram=false", "chapters=manual", "chapterList=0:00 Opening; 0:05 Story",
                                         "outro=" + (in / "missing.wav").string(), "--out", out.string(),
                                         in.string()});
    const Strings planned = withPrefix(plan.lines, "PLAN ");
    ASSERT_FALSE(planned.empty()) << ::testing::PrintToString(plan.lines);
    // The master deliverable comes first, named from the show, the zero-padded episode number, the
    // source stem and the standard.
    EXPECT_EQ(planned.front(), "Night Shift_03_pilot_Master_ACX.wav");
    EXPECT_NE(std::find(planned.begin(), planned.end(), "Night Shift_03_pilot_ACX_Check.txt"), planned.end());
    EXPECT_NE(std::find(planned.begin(), planned.end(), "Night Shift_03_pilot_Chapters.json"), planned.end());
    // Warnings are searched for, not compared whole, so other warnings the plan may add do not
    // fail the test.
    const Strings warnings = withPrefix(plan.lines, "WARN ");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "pilot.wav: Outro music not found: missing.wav"),
              warnings.end());
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    // Every planned deliverable, and nothing else, is written to out.
    expectRunMatchesPlan(planned, filesBelow(out));
}

}  // namespace
}  // namespace lw
