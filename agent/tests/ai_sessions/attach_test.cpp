// The attach's frame helpers: what the apps get of holder lines and how the
// server's own frames are written.

#include "ai_sessions/attach.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Attach, ShortLinesNamingTheSizeTypeAreDropped) {
    const std::string size_line = R"({"cols":80,"rows":24,"type":"size"})";
    // Any short line carrying the marker, not only the size frame itself.
    const std::string quoted = R"({"data":"x","note":{"type":"size"},"seq":4,"type":"output"})";
    std::string long_output = R"({"data":"\"type\":\"size\")" + std::string(100, 'x') + R"(","seq":5,"type":"output"})";
    EXPECT_TRUE(is_dropped_holder_line(size_line));
    EXPECT_TRUE(is_dropped_holder_line(quoted));
    EXPECT_GT(long_output.size(), 119u);
    EXPECT_FALSE(is_dropped_holder_line(long_output));
    EXPECT_FALSE(is_dropped_holder_line(R"({"data":"size","seq":1,"type":"output"})"));
    EXPECT_FALSE(is_dropped_holder_line(R"({"type": "size"})"));  // not the compact form holders write
}

TEST(Attach, FramesAreCompactObjectsWithSortedKeys) {
    EXPECT_EQ(output_frame_text({"hi\n", 7}), R"({"data":"hi\n","seq":7,"type":"output"})");
    EXPECT_EQ(exit_frame_text(-1), R"({"code":-1,"type":"exit"})");
    EXPECT_TRUE(parse_frame_object(R"({"type":"attach"})"));
    for (const char* text : {"[1]", "\"attach\"", "3", "{", ""}) EXPECT_FALSE(parse_frame_object(text)) << text;
}

}  // namespace
}  // namespace telvoro
