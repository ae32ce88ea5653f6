// What of the agent's environment reaches a held session's holder process and
// its tool. For another user's home the holder, a process of that user's,
// carries the owner's HOME, USER and LOGNAME and nothing of the agent's; the
// tool gets what the tools' list lets through, with the owner's identity. For
// root's own home both are as they were.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"

namespace telvoro::holder_environment_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using Environment = std::map<std::string, std::string>;

enum class Home { NamedUsers, NamelessUsers, Roots };

std::string case_name(const ::testing::TestParamInfo<Home>& info) {
    switch (info.param) {
        case Home::NamedUsers: return "ANamedUsersHome";
        case Home::NamelessUsers: return "AUsersHomeWithoutAName";
        case Home::Roots: return "RootsHome";
    }
    return "";
}

// "NAME=value" entries split on `separator`.
Environment parse_environment(const std::string& text, char separator) {
    Environment out;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, separator);) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

std::optional<std::string> value_of(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// The agent's environment for the test, and back as it was after it.
constexpr std::pair<const char*, const char*> kAgentVariables[] = {
    {"HTTPS_PROXY", "http://agent:s3cret@proxy.invalid:3128"},  // on the tools' list
    {"LANG", "C.UTF-8"},                                        // on the tools' list
    {"USER", "agent-user"},
    {"LOGNAME", nullptr},
    {"AWS_SECRET_ACCESS_KEY", "agents-own-secret"},
    {"TELVORO_AGENT_ALLOW_INSECURE_URLS", "1"},
    {"NOTIFY_SOCKET", "/run/notify-agent"},
};

class HolderEnvironment : public ::testing::TestWithParam<Home> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting a holder as another user needs root";
        if (GetParam() == Home::NamedUsers) {
            const passwd* entry = ::getpwnam("nobody");
            if (entry == nullptr) GTEST_SKIP() << "no user \"nobody\" in the user database";
            owner_ = entry->pw_uid;
            group_ = entry->pw_gid;
            user_ = entry->pw_name;
        }
        for (const auto& [name, value] : kAgentVariables) {
            if (const char* was = std::getenv(name)) saved_[name] = was;
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(bin_);
        // Writes down its own environment and its holder's id, then waits to
        // be hung up. Its PATH is the search folder alone.
        testing::put(tool_,
                     "#!/bin/sh\n"
                     "/usr/bin/env > \"$0.env.tmp\"; /usr/bin/mv \"$0.env.tmp\" \"$0.env\"\n"
                     "echo $PPID > \"$0.holder.tmp\"; /usr/bin/mv \"$0.holder.tmp\" \"$0.holder\"\n"
                     "exec /usr/bin/sleep 60\n");
        fs::permissions(tool_, fs::perms(0755));
        if (GetParam() != Home::Roots) {
            for (const fs::path& mine : {home_, bin_, tool_}) ASSERT_EQ(::lchown(mine.c_str(), owner_, group_), 0);
        }
    }

    void TearDown() override {
        for (const auto& [name, value] : kAgentVariables) {
            const auto was = saved_.find(name);
            if (was != saved_.end()) ::setenv(name, was->second.c_str(), 1);
            else ::unsetenv(name);
        }
    }

    TempDir dir_{"telvoro-holder-env"};
    fs::path home_ = dir_ / "home";
    fs::path bin_ = home_ / "bin";
    fs::path tool_ = bin_ / "claude";
    uid_t owner_ = 65533;  // no entry in the user database
    gid_t group_ = 65533;
    std::string user_;
    std::map<std::string, std::string> saved_;
};

TEST_P(HolderEnvironment, CarriesOnlyWhatTheToolNeeds) {
    ProcessContextOptions options;
    options.home = home_;
    options.sessions_dir = home_ / ".telvoro" / "sessions";
    options.hooks_dir = dir_ / "hooks";
    options.search_dirs = ToolSearchDirs{{bin_}, {}};
    options.holder_executable = std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY);
    ProcessContext context = new_process_context(std::move(options), nullptr);
    const JsonAnswer answer = start_agent_session(*context.host, *context.sessions, "sid-1", AiCli::Claude, tool_, {},
                                                  home_.string(), "label", "user-1", "started", false);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const fs::path holder_file = tool_.string() + ".holder";
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(holder_file) && fs::exists(tool_.string() + ".env"); }, 20s));
    const std::string holder_pid = testing::slurp(holder_file).substr(0, testing::slurp(holder_file).find('\n'));
    const Environment holder =
        parse_environment(testing::slurp(fs::path("/proc") / holder_pid / "environ"), '\0');
    const Environment tool = parse_environment(testing::slurp(tool_.string() + ".env"), '\n');
    (void)end_agent_held_sessions(*context.sessions);
    EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(fs::path("/proc") / holder_pid / "environ"); }, 20s));

    const std::optional<std::string> user = user_.empty() ? std::nullopt : std::optional(user_);
    if (GetParam() != Home::Roots) {
        Environment expected{{"HOME", home_.string()}};
        if (user) expected.insert({{"USER", *user}, {"LOGNAME", *user}});
        EXPECT_EQ(holder, expected);
    } else {
        // As before: the agent's, less the service manager's.
        for (const auto& [name, value] : kAgentVariables) {
            EXPECT_EQ(value_of(holder, name), name == std::string("NOTIFY_SOCKET") || !value
                                                  ? std::nullopt
                                                  : std::optional<std::string>(value))
                << name;
        }
    }

    // name, what the tool holds for another user's home, and for root's.
    const std::tuple<const char*, std::optional<std::string>, std::optional<std::string>> rows[] = {
        {"HTTPS_PROXY", "http://agent:s3cret@proxy.invalid:3128", "http://agent:s3cret@proxy.invalid:3128"},
        {"LANG", "C.UTF-8", "C.UTF-8"},
        {"HOME", home_.string(), home_.string()},
        {"USER", user, "agent-user"},
        {"LOGNAME", user, std::nullopt},
        {"AWS_SECRET_ACCESS_KEY", std::nullopt, std::nullopt},
        {"TELVORO_AGENT_ALLOW_INSECURE_URLS", std::nullopt, std::nullopt},
        {"NOTIFY_SOCKET", std::nullopt, std::nullopt},
    };
    for (const auto& [name, users, roots] : rows) {
        EXPECT_EQ(value_of(tool, name), GetParam() == Home::Roots ? roots : users) << name;
    }
    EXPECT_EQ(value_of(tool, "PATH"), bin_.string());
    EXPECT_TRUE(value_of(tool, "TELVORO_SESSION"));
}

INSTANTIATE_TEST_SUITE_P(Homes, HolderEnvironment,
                         ::testing::Values(Home::NamedUsers, Home::NamelessUsers, Home::Roots), case_name);

}  // namespace telvoro::holder_environment_test
