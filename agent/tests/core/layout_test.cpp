/*
 * Checks how install paths are resolved from the options, the HOME value and the paths that exist.
 * The table and the client data lookups run on a fake probe and touch no disk: a row supplies
 * options and path names, fake_probe turns the names into lookups, resolve_layout builds the
 * layout, and expect_layout compares it field by field. Two further tests use the default probe,
 * one with real links and folders, the other with the process's own HOME, which has to be put back
 * afterwards.
 */
#include "core/layout.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

// A file system of named paths; folders are listed separately.
LayoutProbe fake_probe(std::optional<std::string> home_env, std::set<std::string> files,
                       std::set<std::string> dirs = {}) {
    LayoutProbe probe;
    // A null optional plays the part of an unset HOME, so the result does not depend on the
    // environment of the machine that runs the test.
    probe.home_env = std::move(home_env);
    // The sets are captured by value because the probe outlives this function's parameters. Lookup
    // is by exact text: "./telvoro" and "telvoro" are different entries, so a row must spell a
    // path just as the resolver builds it.
    probe.exists = [files, dirs](const fs::path& p) { return files.contains(p.string()) || dirs.contains(p.string()); };
    // A name listed in files alone gets false here while exists says true, which lets a row put a
    // plain file where a folder is wanted.
    probe.is_directory = [dirs](const fs::path& p) { return dirs.contains(p.string()); };
    return probe;
}

// Arguments go by position: home, install root, state folder, properties file. One left out stays
// nullopt, which means the option was not given.
CommonOptions options(std::optional<std::string> home, std::optional<std::string> telbon_root = {},
                      std::optional<std::string> state_dir = {}, std::optional<std::string> properties = {}) {
    CommonOptions o;
    o.home = std::move(home);
    o.telbon_root = std::move(telbon_root);
    o.state_dir = std::move(state_dir);
    o.properties = std::move(properties);
    return o;
}

// The paths are plain strings filled by position, so two swapped values in a row still compile and
// show up as failed comparisons.
struct Expected {
    std::string base, identity, client, shared, properties, state, virtualip;
    LayoutKind kind;
};

// EXPECT is used rather than ASSERT so that one wrong path does not hide the others of the same
// row.
void expect_layout(const InstallLayout& got, const Expected& want) {
    EXPECT_EQ(got.base_dir, want.base);
    EXPECT_EQ(got.identity_dir, want.identity);
    EXPECT_EQ(got.client_dir, want.client);
    EXPECT_EQ(got.shared_dir, want.shared);
    EXPECT_EQ(got.properties_file, want.properties);
    EXPECT_EQ(got.state_dir, want.state);
    EXPECT_EQ(got.virtualip_dir, want.virtualip);
    // Comparing the names makes a failure print text such as "mac" instead of a bare enum value.
    EXPECT_EQ(layout_kind_name(got.kind), layout_kind_name(want.kind));
}

struct LayoutCase {
    const char* name;
    CommonOptions options;
    std::optional<std::string> home_env;
    // These names merely exist. Rows also list data folders such as "./divudivoda/.telbon" here,
    // because existence is enough for the resolver to choose them.
    std::set<std::string> files;
    // Needed where a path must be a folder. For /home/dee the plain file telvoro/virtualip loses
    // to the folder divudivoda/virtualip, though both exist.
    std::set<std::string> dirs;
    Expected want;
};

// The home comes from the option, then HOME, then the current folder. In these rows a home under
// /opt/telbon gives the telbon kind, one under /Users gives mac, and others give linux_user. The
// base folder takes the current name unless data exists under the older name alone.
TEST(Layout, ResolvesEachShapeFromOptionsEnvironmentAndExistingPaths) {
    // Names are chosen separately, not as one set. With /Users/ann and just
    // divudivoda/.telvorodata present, the base is the older folder, but the properties file
    // inside it is still telvoro.properties and the virtual-IP folder is
    // /Users/ann/telvoro/virtualip, since no older one exists to prefer.
    const LayoutCase cases[] = {
        {"no home anywhere: current folder, current names",
         {}, std::nullopt, {}, {},
         {"./telvoro", "./telvoro/.telbon", "./telvoro/.telbon/zurazizavuziv", "./telvoro/shared",
          "./telvoro/shared/telvoro.properties", "./telvoro/.telbon/telvoroagent", "./telvoro/virtualip",
          LayoutKind::linux_user}},
        {"no home anywhere, only the older data folder exists",
         {}, std::nullopt, {"./divudivoda/.telbon", "./divudivoda/.telbon/zaduredazerozero",
                             "./divudivoda/shared/divudivoda.properties"}, {"./divudivoda/virtualip"},
         {"./divudivoda", "./divudivoda/.telbon", "./divudivoda/.telbon/zaduredazerozero", "./divudivoda/shared",
          "./divudivoda/shared/divudivoda.properties", "./divudivoda/.telbon/telvoroagent", "./divudivoda/virtualip",
          LayoutKind::linux_user}},
        {"HOME used when no option names one",
         {}, "/home/bo", {}, {},
         {"/home/bo/telvoro", "/home/bo/telvoro/.telbon", "/home/bo/telvoro/.telbon/zurazizavuziv",
          "/home/bo/telvoro/shared", "/home/bo/telvoro/shared/telvoro.properties",
          "/home/bo/telvoro/.telbon/telvoroagent", "/home/bo/telvoro/virtualip", LayoutKind::linux_user}},
        {"the home option beats HOME; an existing install root holds the virtual-IP folder",
         options("/home/cy"), "/home/bo", {}, {"/opt/telbon", "/home/cy/telvoro/virtualip"},
         {"/home/cy/telvoro", "/home/cy/telvoro/.telbon", "/home/cy/telvoro/.telbon/zurazizavuziv",
          "/home/cy/telvoro/shared", "/home/cy/telvoro/shared/telvoro.properties",
          "/home/cy/telvoro/.telbon/telvoroagent", "/opt/telbon/apps/conf/virtualip", LayoutKind::linux_user}},
        {"a plain file at the current virtual-IP name does not count as its folder",
         options("/home/dee"), std::nullopt, {"/home/dee/telvoro/virtualip"}, {"/home/dee/divudivoda/virtualip"},
         {"/home/dee/telvoro", "/home/dee/telvoro/.telbon", "/home/dee/telvoro/.telbon/zurazizavuziv",
          "/home/dee/telvoro/shared", "/home/dee/telvoro/shared/telvoro.properties",
          "/home/dee/telvoro/.telbon/telvoroagent", "/home/dee/divudivoda/virtualip", LayoutKind::linux_user}},
        {"macOS home with only the older data folder",
         options("/Users/ann"), std::nullopt, {"/Users/ann/divudivoda/.telvorodata"}, {},
         {"/Users/ann/divudivoda", "/Users/ann/divudivoda/.telvorodata", "/Users/ann/divudivoda/.telvorodata",
          "/Users/ann/divudivoda/.telvorodata", "/Users/ann/divudivoda/.telvorodata/telvoro.properties",
          "/Users/ann/divudivoda/.telvorodata/telvoroagent", "/Users/ann/telvoro/virtualip", LayoutKind::mac}},
        {"macOS home whose folder holds only the older properties name",
         options("/Users/ann"), std::nullopt,
         {"/Users/ann/divudivoda/.telvorodata", "/Users/ann/divudivoda/.telvorodata/divudivoda.properties"}, {},
         {"/Users/ann/divudivoda", "/Users/ann/divudivoda/.telvorodata", "/Users/ann/divudivoda/.telvorodata",
          "/Users/ann/divudivoda/.telvorodata", "/Users/ann/divudivoda/.telvorodata/divudivoda.properties",
          "/Users/ann/divudivoda/.telvorodata/telvoroagent", "/Users/ann/telvoro/virtualip", LayoutKind::mac}},
        {"macOS home: the second current name wins over the older names",
         options("/Users/ann"), std::nullopt,
         {"/Users/ann/telvoro/.pelworthaidata", "/Users/ann/divudivoda/.telvorodata"}, {},
         {"/Users/ann/telvoro", "/Users/ann/telvoro/.pelworthaidata", "/Users/ann/telvoro/.pelworthaidata",
          "/Users/ann/telvoro/.pelworthaidata", "/Users/ann/telvoro/.pelworthaidata/telvoro.properties",
          "/Users/ann/telvoro/.pelworthaidata/telvoroagent", "/Users/ann/telvoro/virtualip", LayoutKind::mac}},
        {"a home under the fixed install path with another root: every path from the root option",
         options("/opt/telbon/svc", "/srv/x"), std::nullopt,
         {"/srv/x/.telbon/zaduredazerozero", "/srv/x/shared/divudivoda.properties"}, {},
         {"/srv/x", "/srv/x/.telbon", "/srv/x/.telbon/zaduredazerozero", "/srv/x/shared",
          "/srv/x/shared/divudivoda.properties", "/srv/x/.telbon/telvoroagent", "/srv/x/apps/conf/virtualip",
          LayoutKind::telbon}},
        {"a root option alone does not make a root install",
         options("/home/eve", "/srv/x"), std::nullopt, {}, {"/srv/x"},
         {"/home/eve/telvoro", "/home/eve/telvoro/.telbon", "/home/eve/telvoro/.telbon/zurazizavuziv",
          "/home/eve/telvoro/shared", "/home/eve/telvoro/shared/telvoro.properties",
          "/home/eve/telvoro/.telbon/telvoroagent", "/srv/x/apps/conf/virtualip", LayoutKind::linux_user}},
        {"a Windows-style home is tested with forward slashes and is not a macOS home",
         options("C:\\Users\\ann"), std::nullopt, {}, {},
         {"C:\\Users\\ann/telvoro", "C:\\Users\\ann/telvoro/.telbon", "C:\\Users\\ann/telvoro/.telbon/zurazizavuziv",
          "C:\\Users\\ann/telvoro/shared", "C:\\Users\\ann/telvoro/shared/telvoro.properties",
          "C:\\Users\\ann/telvoro/.telbon/telvoroagent", "C:\\Users\\ann/telvoro/virtualip",
          LayoutKind::linux_user}},
        {"a backslash home that reads as /Users after conversion is a macOS home",
         options("\\Users\\ann"), std::nullopt, {}, {},
         {"\\Users\\ann/telvoro", "\\Users\\ann/telvoro/.telvorodata", "\\Users\\ann/telvoro/.telvorodata",
          "\\Users\\ann/telvoro/.telvorodata", "\\Users\\ann/telvoro/.telvorodata/telvoro.properties",
          "\\Users\\ann/telvoro/.telvorodata/telvoroagent", "\\Users\\ann/telvoro/virtualip", LayoutKind::mac}},
        {"the state folder and properties options replace only their own fields",
         options("/home/fay", std::nullopt, "rel/state", "/etc/x.properties"), std::nullopt, {}, {},
         {"/home/fay/telvoro", "/home/fay/telvoro/.telbon", "/home/fay/telvoro/.telbon/zurazizavuziv",
          "/home/fay/telvoro/shared", "/etc/x.properties", "rel/state", "/home/fay/telvoro/virtualip",
          LayoutKind::linux_user}},
    };
    for (const LayoutCase& c : cases) {
        // The comparisons sit in a shared helper, so without the row name a failure would not tell
        // which row it came from.
        SCOPED_TRACE(c.name);
        // The virtual-IP folder follows its own order. For /home/cy the existing root /opt/telbon
        // wins and gives /opt/telbon/apps/conf/virtualip, even though /home/cy/telvoro/virtualip
        // is a folder too. With no root present, the current name and then the older one is tried,
        // and the current name is the fallback.
        expect_layout(resolve_layout(c.options, fake_probe(c.home_env, c.files, c.dirs)), c.want);
    }
}

TEST(Layout, KindNames) {
    EXPECT_EQ(layout_kind_name(LayoutKind::telbon), "telbon");
    EXPECT_EQ(layout_kind_name(LayoutKind::linux_user), "linux_user");
    EXPECT_EQ(layout_kind_name(LayoutKind::mac), "mac");
    // No row of the table above expects this kind, so its name is checked here alone.
    EXPECT_EQ(layout_kind_name(LayoutKind::windows), "windows");
}

TEST(Layout, ClientDataDirSitsUnderTheBaseFolder) {
    InstallLayout layout;
    // Setting just the base folder is enough for this lookup. It searches directly under the base,
    // unlike the client_dir of a Linux home, which lies inside .telbon.
    layout.base_dir = "/home/gil/telvoro";
    // With neither name present the current one is returned, so a caller gets a usable path before
    // the folder exists.
    EXPECT_EQ(find_client_data_dir(layout, fake_probe(std::nullopt, {})), "/home/gil/telvoro/zurazizavuziv");
    EXPECT_EQ(find_client_data_dir(layout, fake_probe(std::nullopt, {"/home/gil/telvoro/zaduredazerozero"})),
              "/home/gil/telvoro/zaduredazerozero");
    // With both present the current name wins, so leftover older data does not take over.
    EXPECT_EQ(find_client_data_dir(layout, fake_probe(std::nullopt, {"/home/gil/telvoro/zurazizavuziv",
                                                                     "/home/gil/telvoro/zaduredazerozero"})),
              "/home/gil/telvoro/zurazizavuziv");
}

// The default probe asks the real file system: a dangling link does not exist.
TEST(Layout, PickFirstExistingPathOnDisk) {
    const testing::TempDir temp("layout_test");
    // A reference into temp, so temp has to stay alive for as long as dir is used.
    const fs::path& dir = temp.path();
    // The link itself is on disk but its target is not. A check that looked at the link without
    // following it would pick it in the first expectation below.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "real");

    EXPECT_EQ(pick_first_existing_path({dir / "dangling", dir / "real"}), dir / "real");
    // When nothing exists the first candidate is the fallback, so the order of the list also
    // decides where new data would go.
    EXPECT_EQ(pick_first_existing_path({dir / "a", dir / "b"}), dir / "a");
    // An empty list has no fallback and gives an empty path.
    EXPECT_EQ(pick_first_existing_path({}), fs::path());
}

TEST(Layout, ReadsHomeFromTheEnvironmentByDefault) {
    const char* saved = std::getenv("HOME");
    // The text is copied before HOME changes, because the pointer from getenv may no longer be
    // valid after setenv.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/home/layout-test-home", 1);
    // No probe is passed, so the real environment and disk are read. The root option names a path
    // that should not exist, which keeps an install on the test machine out of the result.
    const InstallLayout layout = resolve_layout(options(std::nullopt, "/nonexistent/telbon-root"));
    EXPECT_EQ(layout.identity_dir, "/home/layout-test-home/telvoro/.telbon");
    // A HOME that was unset before must be unset again, not left as an empty string. The EXPECT
    // above does not end the test, so this runs after a mismatch too.
    if (restore) {
        ::setenv("HOME", restore->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace telvoro
