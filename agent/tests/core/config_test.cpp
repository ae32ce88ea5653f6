/*
 * Pins down how agent settings get from text to a usable configuration. parse_properties turns
 * text into an ordered key/value list, build_agent_config turns such a list into trimmed, checked
 * settings or one error, and load_properties does both for a file while taking the insecure-URL
 * switch from the environment. The table tests feed the first two steps directly and need no file.
 * The helpers that sort hosts and tokens into backend generations are tested on their own as well.
 * The fixture at the end works on real files and puts the shared environment variable back after
 * each test.
 */
#include "core/config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// want is written in the order the parser must give. A repeated key keeps its first place but
// takes the later value: a=1, b=2, a=3 must give a=3 and then b=2.
struct ParseCase {
    const char* name;
    std::string text;
    PropertyList want;
};

TEST(Properties, ParsesTheKeyValueSyntax) {
    const ParseCase cases[] = {
        {"indented comment; a value may begin with a hash", "   # a note\n! another\nkey=#value\n",
         {{"key", "#value"}}},
        {"separators: colon, blanks alone, equals with blanks, escaped colon in the key",
         "a:1\nb   2\nc = 3\n\t\fd\\:e=4\nf\t:\t5\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d:e", "4"}, {"f", "5"}}},
        {"only one separator character is eaten", "a==b\nc :: d\n", {{"a", "=b"}, {"c", ": d"}}},
        {"a key alone has an empty value", "lonely\n", {{"lonely", ""}}},
        {"trailing blanks stay in the value; CR LF line ends", "a=v  \r\nb=w\r\n", {{"a", "v  "}, {"b", "w"}}},
        {"two final backslashes end the line and leave one", "a=v\\\\\nb=w\n", {{"a", "v\\"}, {"b", "w"}}},
        {"three final backslashes continue it, even onto a hash line", "a=v\\\\\\\n   #more\nb=w\n",
         {{"a", "v\\#more"}, {"b", "w"}}},
        {"continuation onto an indented line drops the indent", "a=one \\\n    two\n", {{"a", "one two"}}},
        {"a line still continuing at the end of the file is kept", "a=v\\", {{"a", "v"}}},
        {"escapes", "a=x\\ty\\nz\\r\\f\\q\\\\\n", {{"a", "x\ty\nz\r\fq\\"}}},
        {"unicode escapes", "a=caf\\u00e9\nb=\\u00g1\nc=\\ud800x\nd=\\u12\ne=\\u00E9\\u0041",
         {{"a", "caf\xc3\xa9"}, {"b", "\\u00g1"}, {"c", "\\ud800x"}, {"d", "\\u12"}, {"e", "\xc3\xa9" "A"}}},
        {"the characters read after \\u are kept whole, even a backslash", "a=\\u \xc3\xa9z\\n",
         {{"a", "\\u \xc3\xa9z\\n"}}},
        {"the same key twice: the second value wins, the first position stays", "a=1\nb=2\na=3\n",
         {{"a", "3"}, {"b", "2"}}},
        {"empty text", "", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_properties(c.text), c.want);
    }
}

// Tokens whose payloads name an issuer: {"iss":"supabase"}, {"ref":"abc"}, a current API host.
constexpr const char* kV1IssuerToken = "eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJzdXBhYmFzZSIsInJvbGUiOiJhbm9uIn0.sig";
constexpr const char* kV1RefToken = "eyJhbGciOiJIUzI1NiJ9.eyJyZWYiOiJhYmMiLCJyb2xlIjoiYW5vbiJ9.sig";
constexpr const char* kV2Token =
    "eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJodHRwczovL2FwaS50ZWx2b3JvLmlvL2F1dGgiLCJyb2xlIjoiYW5vbiJ9.sig";

// The two keys without which a build is refused. bridgeUrl is left out on purpose, so a build from
// this list has to fall back to the default bridge.
PropertyList base_properties() {
    return {{"ostrelinApiUrl", "https://api.telvoro.io/"}, {"ostrelinPublicAuthKey", "plainkey"}};
}

TEST(AgentConfigBuild, TrimsLooksUpAndKeepsOtherKeysAsStored) {
    // The two unreserved keys stand first and last, around the reserved ones, so the checks on
    // extra and properties can tell a kept order from a lost one.
    PropertyList props = {{"first", " keep me "},
                          {"ostrelinApiUrl", "  https://api.telvoro.io/ "},
                          {"bridgeUrl", "https://bridgev2.example.test "},
                          {"ostrelinPublicAuthKey", "\tkey\t"},
                          {"webSocketUrlOnlineStatus", "   "},
                          {"last", "x"}};
    auto config = build_agent_config(props, false);
    // The lines below dereference config, so a refusal has to end the test here. The streamed
    // error text is evaluated only when the assertion fails, when there is an error to read.
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->api_url, "https://api.telvoro.io/");
    EXPECT_EQ(config->public_key, "key");
    EXPECT_EQ(config->bridge_url, "https://bridgev2.example.test");
    EXPECT_TRUE(config->online_status_url.starts_with("wss://")) << config->online_status_url;
    // Only reserved values are trimmed. Other keys keep their blanks, as " keep me " shows.
    EXPECT_EQ(config->extra, (PropertyList{{"first", " keep me "}, {"last", "x"}}));
    // The whole file stays readable in its order, reserved keys in their place.
    EXPECT_EQ(config->properties, props);

    auto defaults = build_agent_config(base_properties(), false);
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->bridge_url.starts_with("https://bridgev2.")) << defaults->bridge_url;
}

// want is compared with the whole error text, so the wording, the key named first and the order of
// the generation fields are all fixed by these cases.
struct RefusalCase {
    const char* name;
    PropertyList props;
    bool allow_insecure;
    std::string want;  // empty: accepted
};

TEST(AgentConfigBuild, RefusesMissingKeysOlderGenerationsAndPlainUrls) {
    // An Unknown generation beside V2 is accepted, as with the key k.x.y, but a V1 part anywhere
    // refuses the set. vip_worker follows the bridge: Bridge.telvoro.io makes both V1, whatever
    // the case of its letters. The insecure switch lifts only the scheme check, so the older login
    // host is refused even with it on.
    const RefusalCase cases[] = {
        {"no API URL", {{"ostrelinPublicAuthKey", "k"}}, false, "required key ostrelinApiUrl missing"},
        {"blank API URL", {{"ostrelinApiUrl", "   "}, {"ostrelinPublicAuthKey", "k"}}, false,
         "required key ostrelinApiUrl missing"},
        {"no public key", {{"ostrelinApiUrl", "https://a.test"}}, false, "required key ostrelinPublicAuthKey missing"},
        {"both missing: the API URL is named first", {}, false, "required key ostrelinApiUrl missing"},
        {"a key issued by the older account server",
         {{"ostrelinApiUrl", "https://api.telvoro.io"}, {"ostrelinPublicAuthKey", kV1IssuerToken}}, false,
         "backend generations mixed: api=V2 key=V1 bridge=V2 vip_worker=V2"},
        {"a key with a project ref",
         {{"ostrelinApiUrl", "https://local.test"}, {"ostrelinPublicAuthKey", kV1RefToken}}, false,
         "backend generations mixed: api=Unknown key=V1 bridge=V2 vip_worker=V2"},
        {"an older bridge",
         {{"ostrelinApiUrl", "https://api.telvoro.io"}, {"ostrelinPublicAuthKey", kV2Token},
          {"bridgeUrl", "https://Bridge.telvoro.io/x"}}, false,
         "backend generations mixed: api=V2 key=V2 bridge=V1 vip_worker=V1"},
        {"the older login host, even with insecure URLs allowed",
         {{"ostrelinApiUrl", "https://LOGIN.ostrelin.io"}, {"ostrelinPublicAuthKey", "k"}}, true,
         "backend generations mixed: api=V1 key=Unknown bridge=V2 vip_worker=V2"},
        {"a host under the older account server's domain",
         {{"ostrelinApiUrl", "https://abc.ostrelin-accounts.io/rest"}, {"ostrelinPublicAuthKey", "k"}}, false,
         "backend generations mixed: api=V1 key=Unknown bridge=V2 vip_worker=V2"},
        {"a look-alike of the older domain is not it",
         {{"ostrelinApiUrl", "https://xostrelin-accounts.io"}, {"ostrelinPublicAuthKey", "k.x.y"}}, false, ""},
        {"plain http API URL",
         {{"ostrelinApiUrl", "http://127.0.0.1:9000"}, {"ostrelinPublicAuthKey", "k"}}, false,
         "ostrelinApiUrl is not https:// / wss:// (set TELVORO_AGENT_ALLOW_INSECURE_URLS=1 for a local test "
         "backend only)"},
        {"plain bridge URL is named before the API URL",
         {{"ostrelinApiUrl", "http://127.0.0.1:9000"}, {"ostrelinPublicAuthKey", "k"},
          {"bridgeUrl", "ws://127.0.0.1:9001"}}, false,
         "bridgeUrl is not https:// / wss:// (set TELVORO_AGENT_ALLOW_INSECURE_URLS=1 for a local test backend "
         "only)"},
        {"plain URLs allowed",
         {{"ostrelinApiUrl", "http://127.0.0.1:9000"}, {"ostrelinPublicAuthKey", "k"},
          {"bridgeUrl", "ws://127.0.0.1:9001"}}, true, ""},
        {"upper-case secure schemes pass",
         {{"ostrelinApiUrl", "HTTPS://api.telvoro.io"}, {"ostrelinPublicAuthKey", "k"},
          {"bridgeUrl", "WSS://bridgev2.telvoro.io"}}, false, ""},
        {"the online-status URL is not checked",
         {{"ostrelinApiUrl", "https://a.test"}, {"ostrelinPublicAuthKey", "k"},
          {"webSocketUrlOnlineStatus", "ws://plain.test"}}, false, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = build_agent_config(c.props, c.allow_insecure);
        if (c.want.empty()) {
            EXPECT_TRUE(config) << config.error().text();
        } else {
            // Stops before error() is read on a result that holds a configuration. It also leaves
            // the whole test, so later cases do not run after such a failure.
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().text(), c.want);
        }
    }
}

TEST(AgentConfigBuild, PublicKeyGeneration) {
    // The Unknown cases fail one stage later each time: no payload part, an empty payload,
    // characters outside the base64 alphabet, decoded text that is no JSON, and JSON that is no
    // object. None of them may be reported as an error or a guess.
    EXPECT_EQ(public_key_generation("no-dots-at-all"), BackendGeneration::Unknown);
    EXPECT_EQ(public_key_generation("a."), BackendGeneration::Unknown);
    EXPECT_EQ(public_key_generation("a.!!!.c"), BackendGeneration::Unknown);
    EXPECT_EQ(public_key_generation("a.bm90IGpzb24.c"), BackendGeneration::Unknown);  // "not json"
    EXPECT_EQ(public_key_generation("a.WzFd.c"), BackendGeneration::Unknown);         // [1]: not an object
    EXPECT_EQ(public_key_generation(kV1IssuerToken), BackendGeneration::V1);
    EXPECT_EQ(public_key_generation(kV1RefToken), BackendGeneration::V1);
    EXPECT_EQ(public_key_generation(kV2Token), BackendGeneration::V2);
    // Padding at the end of the payload is ignored: {"iss":"supabase"} padded to a multiple of four.
    EXPECT_EQ(public_key_generation("a.eyJpc3MiOiJzdXBhYmFzZSJ9.c"), BackendGeneration::V1);
    EXPECT_EQ(public_key_generation("a.eyJpc3MiOiJzdXBhYmFzZSJ9==.c"), BackendGeneration::V1);
}

TEST(AgentConfigBuild, InsecureSwitchTakesOnlyATrimmedOne) {
    EXPECT_TRUE(insecure_urls_allowed("1"));
    EXPECT_TRUE(insecure_urls_allowed(" 1\t"));
    // "11" and "1x" rule out a match on the first character alone, and "true" and "yes" rule out
    // the usual words for on.
    for (const char* value : {"", "true", "yes", "0", "11", "1x"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(insecure_urls_allowed(value));
    }
    EXPECT_FALSE(insecure_urls_allowed(std::nullopt));
}

TEST(UrlHelpers, HostSchemeAndWebSocketForm) {
    // The host ends at the port, path, query or fragment, and user:pw@ is dropped. Letter case is
    // kept, so code that compares hosts has to ignore case itself. Text without a scheme is taken
    // as a host.
    const std::pair<const char*, const char*> hosts[] = {
        {"https://user:pw@Host.Example:8443/path?q#f", "Host.Example"},
        {"host.only", "host.only"},
        {"wss://h.test?x=1", "h.test"},
        {"https://h.test#frag", "h.test"},
        {"", ""},
    };
    for (const auto& [url, host] : hosts) EXPECT_EQ(url_host(url), host) << url;

    EXPECT_EQ(websocket_url_for("https://b.test/x"), "wss://b.test/x");
    EXPECT_EQ(websocket_url_for("http://b.test/x"), "ws://b.test/x");
    EXPECT_EQ(websocket_url_for("HTTPS://b.test/x"), "wss://b.test/x");
    EXPECT_EQ(websocket_url_for("wss://b.test"), "wss://b.test");
    EXPECT_EQ(websocket_url_for("ftp://b.test"), "ftp://b.test");

    // Leading blanks and letter case do not matter, but the full :// does: https:/x lacks a slash
    // and is not secure.
    EXPECT_TRUE(is_secure_url("  HTTPS://x"));
    EXPECT_TRUE(is_secure_url("wss://x"));
    EXPECT_FALSE(is_secure_url("http://x"));
    EXPECT_FALSE(is_secure_url("https:/x"));

    EXPECT_EQ(bridge_url_generation("https://bridgev2.telvoro.io"), BackendGeneration::V2);
    EXPECT_EQ(bridge_url_generation("wss://BRIDGE.telvoro.io:443/ws"), BackendGeneration::V1);
    EXPECT_EQ(bridge_url_generation("ws://127.0.0.1:9001"), BackendGeneration::Unknown);
    EXPECT_FALSE(is_v2_bridge_url("https://bridge.telvoro.io"));
    // The loopback bridge is Unknown to bridge_url_generation yet passes here, which is how a
    // local test backend gets through the generation check.
    EXPECT_TRUE(is_v2_bridge_url("ws://127.0.0.1:9001"));
    EXPECT_EQ(backend_generation_name(BackendGeneration::Unknown), "Unknown");
}

// The environment belongs to the whole process, so a value left behind by one test would change
// what load_properties accepts in the next.
class PropertiesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may stop being valid once setenv or
        // unsetenv runs.
        if (const char* saved = std::getenv("TELVORO_AGENT_ALLOW_INSECURE_URLS")) saved_env_ = saved;
    }
    void TearDown() override {
        // An empty optional means the variable was not set, which is restored by unsetting it and
        // not by storing an empty value.
        if (saved_env_) {
            ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", saved_env_->c_str(), 1);
        } else {
            ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
        }
    }
    fs::path write(const std::string& text) {
        const fs::path path = dir_ / "telvoro.properties";
        // Binary mode writes the bytes as given. The temporary stream is closed at the end of this
        // statement, so the text is on file before the path is returned. Each call replaces the
        // earlier content.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    TempDir temp_{"config_test"};
    // Has to stay below temp_: members are initialised in declaration order, and this one reads
    // temp_.
    fs::path dir_ = temp_.path();
    std::optional<std::string> saved_env_;
};

TEST_F(PropertiesFile, ReadsTheFileAndTheInsecureSwitchFromTheEnvironment) {
    const fs::path path = write("# local backend\nostrelinApiUrl = http://127.0.0.1:9000/\n"
                                "ostrelinPublicAuthKey: test-key\nbridgeUrl=ws://127.0.0.1:9001\nlumolink.enabled=true\n");
    ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
    // The same file is loaded twice with only the variable changed, so the switch must be read on
    // each call and not cached.
    auto refused = load_properties(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConfigError::Kind::InsecureUrl);

    ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", " 1 ", 1);
    auto config = load_properties(path);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->api_url, "http://127.0.0.1:9000/");
    EXPECT_EQ(config->public_key, "test-key");
    EXPECT_EQ(config->extra, (PropertyList{{"lumolink.enabled", "true"}}));
}

TEST_F(PropertiesFile, UnreadableFiles) {
    auto missing = load_properties(dir_ / "absent.properties");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "properties file unreadable: entity not found");

    // On Linux a directory can be opened for reading and fails only at the read, so this takes
    // another error path than the absent file.
    auto folder = load_properties(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "properties file unreadable: is a directory");

    // The bytes ff and fe do not occur in UTF-8. The file also lacks the public key, yet the kind
    // must be Unreadable, so the text check comes before the key check.
    auto not_text = load_properties(write("ostrelinApiUrl=https://a.test\nx=\xff\xfe\n"));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().kind, ConfigError::Kind::Unreadable);
}

}  // namespace
}  // namespace telvoro
