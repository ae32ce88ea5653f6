/*
 * Puts different texts into host.json and host1178.json, reads the folder with read_host_switches
 * and compares the two switches that come back. The fixture gives each of its tests a fresh
 * folder. A last test covers the writing side: the file's path and its exact text.
 */
#include "host/compat/switches.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class HostSwitches : public ::testing::Test {
protected:

    void write(std::string_view name, std::string_view text) const {
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before a test reads it. Opening it also empties what the
        // previous case left.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    TempDir temp_{"host-switches"};
    fs::path dir_ = temp_.path();
};

struct Expected {
    bool shell;
    bool member_processes;
};

void expect_switches(const Switches& got, Expected want, std::string_view label) {
    EXPECT_EQ(got.shell, want.shell) << label;
    EXPECT_EQ(got.member_processes, want.member_processes) << label;
}

TEST_F(HostSwitches, ReadsTheFileOrFallsBackToTheDefaultsAsAWhole) {
    struct Case {
        std::string text;
        Expected want;
    };
    // A switch left out takes its own default, shell false and member_processes true. The list
    // form goes by position, so [true] sets shell and leaves member_processes at true.
    const std::vector<Case> cases = {
        {R"({"shell": true})", {true, true}},
        {R"({"member_processes": false, "extra": 1})", {false, false}},
        {"{\n  \"shell\": true,\n  \"member_processes\": false\n}", {true, false}},
        {"[true, false]", {true, false}},
        {"[true]", {true, true}},
        {"[]", {false, true}},
        {" {} \n", {false, true}},
        // Any fault gives both defaults, not only the bad switch's.
        {R"({"shell": "on", "member_processes": false})", {false, true}},
        {R"({"shell": true, "member_processes": false)", {false, true}},
        {R"({"shell": true, "shell": true, "member_processes": false})", {false, true}},
        {R"({"shell": null})", {false, true}},
        {"[true, false, true]", {false, true}},
        {R"({"shell": true} x)", {false, true}},
        {"true", {false, true}},
        {"", {false, true}},
    };
    for (const Case& c : cases) {
        write("host.json", c.text);
        expect_switches(read_host_switches(dir_), c.want, c.text);
    }
}

TEST_F(HostSwitches, TheOlderFileCountsOnlyWhenTheCurrentOneCannotBeRead) {
    expect_switches(read_host_switches(dir_), {false, true}, "no file");

    write("host1178.json", R"({"shell": true, "member_processes": false})");
    expect_switches(read_host_switches(dir_), {true, false}, "only the older file");

    // A folder of that name cannot be read as a file, so the older file still decides.
    fs::create_directory(dir_ / "host.json");
    expect_switches(read_host_switches(dir_), {true, false}, "host.json is a folder");
    fs::remove(dir_ / "host.json");

    // Text that can be read but not parsed does not lead back to the older file, whose values
    // would show here as {true, false}.
    write("host.json", "{not json");
    expect_switches(read_host_switches(dir_), {false, true}, "host.json exists but is broken");

    write("host.json", R"({"member_processes": false})");
    // The two files are not merged: shell is the default false, not the older file's true.
    expect_switches(read_host_switches(dir_), {false, false}, "both present");
}

TEST(HostSwitchesFile, IsWrittenWithTwoBlankIndentAndNoFinalLineEnd) {
    EXPECT_EQ(host_switches_path("/state"), fs::path("/state/host.json"));
    EXPECT_EQ(to_pretty_json(to_json(Switches{.shell = true, .member_processes = false})),
              "{\n  \"shell\": true,\n  \"member_processes\": false\n}");
}

}  // namespace
}  // namespace telvoro
