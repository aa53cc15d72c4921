// The audiogram bench tool prints the clip it renders: a clip asked for past the end of the audio
// is cut at the end, and the printed length is that of the video it writes (read by ffprobe).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "../audio/AudioTestUtil.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

const fs::path benchTool = fs::path(LW_BINARY_DIR) / "bench" / "audiogram-bench";

TEST(AudiogramBench, PrintsTheLengthOfTheClipItWrites) {
    if (!fs::exists(benchTool)) GTEST_SKIP() << "audiogram-bench is not built in this tree";
    if (!test::haveTool("ffprobe")) GTEST_SKIP() << "no ffprobe";
    const fs::path dir = test::makeTempDir("audiogram_bench");
    const fs::path audio = dir / "episode.wav";
    constexpr double kRate = 16000;
    test::writeWav(audio, kRate, 1, static_cast<std::size_t>(30.7 * kRate), [&](std::size_t i, int) {
        return static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
    });
    struct Case {
        const char* arguments;
        double seconds;  // of the clip and of the video
    };
    const Case cases[] = {
        {"--start 30 --seconds 20", 0.7},
        {"--start 10 --seconds 2", 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fs::path video = dir / "clip.mp4";
        fs::remove(video);
        const std::string printed = test::capture(test::quoted(benchTool) + " " + c.arguments + " " +
                                                  test::quoted(audio) + " " + test::quoted(video) + " 2>&1");
        char expected[64];
        std::snprintf(expected, sizeof expected, "clip: %.1f s from ", c.seconds);
        EXPECT_EQ(printed.rfind(expected, 0), 0u) << printed;
        const std::string duration = test::capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                   "stream=duration -of csv=p=0 " + test::quoted(video));
        ASSERT_FALSE(duration.empty()) << printed;
        EXPECT_NEAR(std::stod(duration), c.seconds, 0.05) << printed;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lw
