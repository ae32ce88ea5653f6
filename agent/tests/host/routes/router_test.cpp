// The router of the main port in this process, served by the host thread over
// real sockets on loopback; the gate asks a stand-in checker and the
// neighbouring subsystems are stand-ins that record what reached them.

#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

// ------------------------------------------------------------ rules alone

TEST(RouterChecks, PathClassesAndTheHostHeader) {
    for (const char* path : {"/agent/automations", "/agent//automations", "agent/automation/x", "//agent/automation"}) {
        EXPECT_TRUE(is_automation_path(path)) << path;
    }
    for (const char* path : {"/agent/automationsx", "/agent", "/Agent/automations", "/x/agent/automations"}) {
        EXPECT_FALSE(is_automation_path(path)) << path;
    }
    EXPECT_TRUE(is_files_path("/files/v1"));
    EXPECT_TRUE(is_files_path("/files/v1/list"));
    EXPECT_FALSE(is_files_path("/files/v1x"));
    EXPECT_TRUE(compat_route_class("/monitor/v1"));
    EXPECT_FALSE(compat_route_class("/monitor/v1/"));

    struct Case {
        const char* value;
        bool passes;
    };
    const Case cases[] = {
        {"localhost:1177", true},   {"[::1]:1177", true},         {" LOCALHOST:1177 ", true},
        {"127.0.0.1:01177", true},  {"127.0.0.1", false},         {"example.com:1177", false},
        {"localhost:1178", false},  {"[::1]", false},             {"[::1:1177", false},
        {"::1:1177", false},        {"localhost:", false},        {"localhost:99999", false},
        {"", false},                {"localhost:+1177", false},   {"[::1]x:1177", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_header_names_this_host(c.value, 1177), c.passes) << c.value;

    EXPECT_EQ(request_line_path("GET /files/v1/list?path=/ HTTP/1.1\r\n"), "/files/v1/list");
    EXPECT_EQ(request_line_path("GET /host/v1 HTTP/1.1"), std::nullopt);  // no line end yet
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("127.9.9.9")));
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("::ffff:127.0.0.2")));
    EXPECT_TRUE(is_loopback_caller(*IpAddress::parse("::1")));
    EXPECT_FALSE(is_loopback_caller(*IpAddress::parse("::2")));
    EXPECT_FALSE(is_loopback_caller(*IpAddress::parse("192.168.1.9")));
}

// ------------------------------------------------------------ unattended agent

TEST_F(Router, ChecksRunInTheirOrderOnTheUnattendedAgent) {
    testing::LogCapture log;
    start(unattended_setup());
    struct Case {
        const char* name;
        Ask ask;
        int status;
        std::string body;  // the whole body, or "" to skip
        std::string reached = "<none>";
    };
    const Case cases[] = {
        {"unreadable", {"GET", "/x\r\nbroken"}, 400, R"({"error":"AGENT-BAD-REQUEST","message":"bad head"})"},
        {"no credential", {"GET", "/agent/devices/local/sessions"}, 403,
         R"({"error":"AGENT-UNAUTHORISED","message":"no Telvoro sign-in sent"})"},
        {"agentic refusal", {"GET", "/agent/x", "tvdt_denied"}, 403,
         R"x({"error":"AGENT-UNAUTHORISED","message":"this account may not use Vezoraz lumo on this device (not_a_member)"})x"},
        {"device refusal on files", {"GET", "/files/v1/roots", "tvdt_denied"}, 403,
         R"x({"error":"AGENT-UNAUTHORISED","message":"this account may not use this device (not_a_member)"})x"},
        {"gate unavailable", {"GET", "/files/v1/roots", "tvdt_down"}, 503,
         R"({"error":"AGENT-GATE-UNAVAILABLE","message":"this device cannot check your sign-in right now; try again shortly"})"},
        {"attach without key", {"GET", "/agent/attach", "tvdt_never_asked", "Upgrade: websocket\r\n"}, 400,
         R"({"error":"AGENT-BAD-REQUEST","message":"this endpoint speaks WebSocket"})"},
        {"identity PUT", {"PUT", "/agent/host/identity", "tvdt_owner"}, 405,
         R"({"error":"AGENT-BAD-REQUEST","message":"POST or DELETE"})"},
        {"identity by a member", {"DELETE", "/agent/host/identity", "tvdt_member"}, 403,
         R"({"error":"AGENT-READ-ONLY","message":"the unattended Telvoro agent serves this Mac for its own account"})"},
        {"identity by the owner", {"post", "/agent/host/identity", "tvdt_owner"}, 200, R"({"host":"unattended","ok":true})"},
        {"download-only write", {"POST", "/files/v1/mkdir", "tvdt_reader", "", R"({"path":"/tmp"})"}, 403,
         R"({"detail":"download only","error":"not_allowed"})"},
        {"download-only hello", {"POST", "/files/v1/hello", "tvdt_reader"}, 200, ""},
        {"ticket has no files", {"GET", "/files/v1/roots", "tvat_ticket"}, 403, R"({"detail":"","error":"not_allowed"})"},
        {"files root alone", {"GET", "/files/v1", "tvdt_owner"}, 404,
         R"({"detail":"no such operation","error":"not_found"})"},
        {"automation", {"GET", "/agent//automations", "tvdt_member"}, 200, "", "automation /agent//automations member-1 1"},
        {"automation, no slash", {"GET", "agent/automation/x", "tvdt_reader"}, 200, "", "automation agent/automation/x reader-1 0"},
        {"not automation", {"GET", "/agent/automationsx", "tvdt_owner", "", "[1,"}, 200, "",
         "session GET /agent/automationsx " + std::string(kOwner) + " 2 body={}"},
        {"CLI run, device admission", {"post", "/agent/cli/run", "tvdt_reader"}, 200, "",
         "desktop post /agent/cli/run loopback=true cli=false ai=true"},
        {"CLI run GET, agentic", {"GET", "/agent/cli/run", "tvdt_owner"}, 200, "",
         "desktop GET /agent/cli/run loopback=true cli=true ai=true"},
        {"update, member", {"GET", "/agent/host/update", "tvdt_member"}, 200, "",
         "desktop GET /agent/host/update loopback=true cli=false ai=false"},
        {"session route", {"POST", "/agent/devices/local/start", "tvdt_member", "", R"({"cli":"claude"})"}, 200, "",
         R"(session POST /agent/devices/local/start member-1 1 body={"cli":"claude"})"},
        {"failed handler", {"GET", "/agent/boom", "tvdt_owner"}, 500,
         R"({"error":"AGENT-INTERNAL","message":"the request failed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = rec_->last();
        const Reply reply = ask(c.ask);
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.reached != "<none>") {
            EXPECT_EQ(rec_->last(), c.reached);
        } else {
            EXPECT_EQ(rec_->last(), before);  // no handler reached
        }
    }
    EXPECT_EQ(gate_.asked("tvdt_never_asked"), 0);
    EXPECT_EQ(log.count("agentic lumo: refused a caller (AGENT-UNAUTHORISED)"), 3u) << log.text();
    EXPECT_EQ(log.count("agentic lumo: the account check is not available: device_self 500"), 1u);
}

TEST_F(Router, RefusedSignInsAreCountedAgainstTheAddress) {
    testing::LogCapture log;
    // On both families a caller from 127.0.0.2 arrives as ::ffff:127.0.0.2 and is counted.
    start(unattended_setup(), "::");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask({"GET", "/files/v1/list", "tvdt_denied"}, "127.0.0.1", "127.0.0.2").status, 403);
    EXPECT_EQ(log.count("agentic lumo: ::ffff:127.0.0.2 blocked for 300 s after repeated refused sign-ins"), 1u)
        << log.text();
    // A gate that cannot answer counts nothing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_down"}, "127.0.0.1", "127.0.0.3").status, 503);
    EXPECT_EQ(log.count("::ffff:127.0.0.3 blocked"), 0u);
}

TEST_F(Router, FilesAreServedToLoopbackCallersOnly) {
    const auto lan = lan_address();
    if (!lan) GTEST_SKIP() << "no address outside loopback";
    start(unattended_setup(), "0.0.0.0");
    const Reply lan_reply = ask({"GET", path_query("list", home_), "tvdt_owner"}, lan->c_str(), lan->c_str());
    EXPECT_EQ(lan_reply.status, 403);
    EXPECT_EQ(lan_reply.body, R"({"detail":"loopback only","error":"not_allowed"})");
    const Reply identity = ask({"POST", "/agent/host/identity", "tvdt_owner"}, lan->c_str(), lan->c_str());
    EXPECT_EQ(identity.body, R"({"error":"AGENT-UNAUTHORISED","message":"loopback only"})");
    EXPECT_EQ(ask({"GET", path_query("list", home_), "tvdt_owner"}).status, 200);
}

TEST_F(Router, EveryFileOperationWorksThroughTheRouter) {
    start(unattended_setup());
    const std::string owner = "tvdt_owner";
    const Reply hello = ask({"GET", "/files/v1/hello/", owner});
    EXPECT_EQ(hello.json(), files_hello_json(platform::system_name(), true));

    const fs::path docs = home_ / "docs";
    EXPECT_EQ(ask({"POST", "/files/v1/mkdir", owner, "", Json{{"path", docs.string()}}.dump()}).body, R"({"ok":true})");

    // An upload in two parts, the first larger than an ordinary body may be.
    std::string data(2 * 1024 * 1024 + 100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    const fs::path target = docs / "big file.bin";
    const std::string first = data.substr(0, 2 * 1024 * 1024);
    EXPECT_EQ(ask({"PUT", path_query("content", target, "&offset=0"), owner, "", first}).body, R"({"size":2097152})");
    const Reply again = ask({"PUT", path_query("content", target, "&offset=0"), owner, "", first});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["size"], 2097152);
    EXPECT_EQ(ask({"PUT", path_query("content", target, "&offset=2097152"), owner, "", data.substr(2097152)}).body,
              R"({"size":2197152})");
    EXPECT_EQ(ask({"GET", path_query("item", target), owner}).body, R"({"size":2197152})");
    const Json commit{{"path", target.string()}, {"sha256", method_upper_case(sha256_hex(data))}};
    EXPECT_EQ(ask({"POST", "/files/v1/commit", owner, "", commit.dump()}).body, R"({"ok":true})");

    // Downloads: whole (several chunks), ranged, and beyond the end.
    const Reply whole = ask({"GET", path_query("content", target), owner});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(whole.header("Content-Range"), "<none>");
    EXPECT_TRUE(whole.body == data);
    const Reply ranged = ask({"GET", path_query("content", target), owner, "Range: bytes=100-\r\n"});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 100-2197151/2197152");
    EXPECT_TRUE(ranged.body == data.substr(100));
    const Reply beyond = ask({"GET", path_query("content", target), owner, "Range: bytes=2197153-\r\n"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.body, R"({"detail":"the file has 2197152 bytes","error":"offset"})");

    const fs::path renamed = docs / "renamed.bin";
    const Json rename{{"from", target.string()}, {"to", renamed.string()}};
    EXPECT_EQ(ask({"POST", "/files/v1/rename", owner, "", rename.dump()}).body, R"({"ok":true})");
    EXPECT_EQ(ask({"POST", "/files/v1/chmod", owner, "", Json{{"path", renamed.string()}, {"mode", "600"}}.dump()}).body,
              R"({"ok":true})");
    EXPECT_EQ(fs::status(renamed).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    const Json listing = ask({"GET", path_query("list", docs), owner}).json();
    ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["entries"][0]["name"], "renamed.bin");
    EXPECT_EQ(listing["entries"][0]["mode"], 0600);
    EXPECT_EQ(ask({"GET", path_query("hash", renamed), owner}).json()["sha256"], sha256_hex(data));

    // A delete goes to the file API's own trash in the home folder.
    const Reply deleted = ask({"POST", "/files/v1/delete", owner, "", Json{{"path", renamed.string()}}.dump()});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    const std::string trashed = deleted.json().value("trash", "");
    EXPECT_TRUE(trashed.starts_with((home_ / ".telvoro-trash").string() + "/")) << trashed;
    EXPECT_TRUE(fs::exists(trashed));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_EQ(ask({"GET", path_query("stat", renamed), owner}).status, 404);
}

TEST_F(Router, AnUploadPartIsCheckedBeforeItsBodyAndAnsweredAfterIt) {
    constexpr auto kDeadline = 1500ms;
    start(unattended_setup(), "127.0.0.1", [&](HostContext& context) {
        context.clock = clock_;
        context.read.deadline = kDeadline;
    });
    const fs::path target = home_ / "streamed.bin";
    const fs::path part = home_ / "streamed.bin.telpart";
    const std::string half(1024 * 1024, 'h');
    const auto head = [&](const std::string& credential, std::uint64_t offset, std::size_t length) {
        return fmt::format("PUT {} HTTP/1.1\r\nx-telvoro-account: {}\r\nContent-Length: {}\r\n\r\n",
                           path_query("content", target, fmt::format("&offset={}", offset)), credential, length);
    };
    const auto nothing_yet = [](LoopbackClient& client) {
        return !client.read_until([](const std::string& in) { return !in.empty(); }, 200ms).has_value();
    };
    const auto part_holds = [&](std::uintmax_t size) {
        return testing::wait_until([&] {
            std::error_code ec;
            return fs::file_size(part, ec) == size && !ec;
        });
    };

    // A refused caller, and a part its head already refuses (a wrong offset),
    // are answered from the head, while the body is still to come.
    for (const auto& [credential, offset, status] :
         {std::tuple{"tvdt_denied", 0, 403}, std::tuple{"tvdt_owner", 5, 409}}) {
        LoopbackClient client(port_);
        client.send(head(credential, offset, 2 * half.size()) + half);
        EXPECT_EQ(parse_reply(client.read_to_end().value_or("")).status, status) << credential;
        EXPECT_FALSE(fs::exists(part));
    }

    // An admitted part is in its file before its body has all arrived.
    {
        LoopbackClient client(port_);
        client.send(head("tvdt_owner", 0, 2 * half.size()) + half);
        EXPECT_TRUE(part_holds(half.size()));
        EXPECT_TRUE(nothing_yet(client));
        client.send(half);
        EXPECT_EQ(parse_reply(client.read_to_end().value_or("")).body, R"({"size":2097152})");
    }
    // A part that ends early, or outlasts the deadline, is cut back unanswered.
    for (const bool deadline : {false, true}) {
        SCOPED_TRACE(deadline ? "deadline" : "closed");
        LoopbackClient client(port_);
        client.send(head("tvdt_owner", 2 * half.size(), 2 * half.size()) + half);
        ASSERT_TRUE(part_holds(3 * half.size()));
        if (deadline) {
            // The earliest wait is the read's deadline, set at its start (the clock has not moved).
            EXPECT_EQ(clock_->next_wake(), clock_->now() + kDeadline);
            clock_->advance(kDeadline);
        } else {
            client.stop_sending();
        }
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_EQ(fs::file_size(part), 2 * half.size());
    }
    LoopbackClient fresh(port_);
    fs::remove(part);
    fresh.send(head("tvdt_owner", 0, 2 * half.size()) + half);
    fresh.stop_sending();
    EXPECT_EQ(fresh.read_to_end(), "");
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Router, TheInstallsFoldersAreNeverServed) {
    start(unattended_setup());
    fs::create_directories(home_ / ".telvorodata");
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "open");
    const fs::path refused[] = {layout_.identity_dir / "deviceuuid.txt", layout_.identity_dir, layout_.state_dir,
                                home_ / ".telvorodata", home_ / "bin"};
    for (const fs::path& path : refused) {
        const Reply reply = ask({"GET", path_query("stat", path), "tvdt_owner"});
        EXPECT_EQ(reply.body, R"({"detail":"not_served","error":"bad_path"})") << path;
    }
    const Reply hidden = ask({"GET", path_query("content", layout_.identity_dir / "deviceuuid.txt"), "tvdt_owner"});
    EXPECT_EQ(hidden.status, 400);
    EXPECT_EQ(ask({"GET", path_query("stat", home_ / "open"), "tvdt_owner"}).status, 200);
}

TEST_F(Router, IncompleteRequestsAreClosedUnansweredAtTheDeadline) {
    struct Case {
        const char* name;
        bool file_host;
        std::chrono::milliseconds deadline;  // its reader's; the other reader's is longer
        std::string large_upload;            // the answer to a part above the ordinary body limit
    };
    const Case cases[] = {
        {"with a file host", true, 300ms, R"({"detail":"outside_roots","error":"bad_path"})"},
        {"without one", false, 700ms, R"({"error":"AGENT-BAD-REQUEST","message":"body too large"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouterSetup setup = unattended_setup();
        if (!c.file_host) {
            setup.unattended.reset();
            setup.without_file_host.deadline = c.deadline;
        }
        start(std::move(setup), "127.0.0.1", [&](HostContext& context) {
            context.clock = clock_;
            if (c.file_host) context.read.deadline = c.deadline;
        });
        LoopbackClient slow(port_);
        slow.send("GET /agent/x HTTP/1.1\r\n");
        ASSERT_TRUE(next_wake_in(c.deadline));
        clock_->advance(c.deadline);
        EXPECT_EQ(slow.read_to_end(), "");

        // Only a host with files takes the larger body of an upload part; the
        // refusal comes from the head alone, before any body byte is sent.
        Ask upload{"PUT", "/files/v1/content?path=/x&offset=0", "tvdt_owner"};
        if (c.file_host) {
            upload.body = std::string(1024 * 1024 + 1, 'x');
        } else {
            upload.headers = "Content-Length: 1048577\r\n";
        }
        EXPECT_EQ(ask(upload).body, c.large_upload);
        host_.reset();
    }
}

TEST_F(Router, AutomationFilesAreSentAsTheyAre) {
    start(unattended_setup());
    const Reply reply = ask({"GET", "/agent/automations/file", "tvdt_owner"});
    EXPECT_EQ(reply.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nX-Telvoro-Truncated: 1\r\n"
              "Connection: close\r\n");
    EXPECT_EQ(reply.body, "run output");
}

TEST_F(Router, AnAutomationBodyPastItsLimitIsAnsweredFromItsHead) {
    RouterSetup setup = unattended_setup();
    setup.neighbours.serve_automation_request = [rec = rec_](const AutomationCall& call, HostContext&) -> AutomationAnswer {
        rec->note(fmt::format("automation {} body={} unread={}", call.path, call.raw_body.size(), call.unread_body_length));
        return JsonAnswer{413, Json{{"error", "AGENT-BAD-REQUEST"}}};
    };
    start(std::move(setup));
    for (const char* credential : {"tvdt_reader", "tvdt_owner"}) {
        // Only the head is sent: the answer comes without the body.
        LoopbackClient client(port_);
        client.send(fmt::format("POST /agent/automations HTTP/1.1\r\nHost: localhost:{}\r\nx-telvoro-account: {}\r\n"
                                "Content-Length: {}\r\n\r\n",
                                context_->listener_port, credential, kMaxAutomationBodyBytes + 1));
        const auto answer = client.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
        ASSERT_TRUE(answer) << credential;
        EXPECT_EQ(parse_reply(*answer).status, 413);
        EXPECT_EQ(rec_->last(), fmt::format("automation /agent/automations body=0 unread={}", kMaxAutomationBodyBytes + 1));
    }
    // At the limit the body is read and handed on; one that is no JSON only
    // as its length, never built.
    const std::string body = '"' + std::string(kMaxAutomationBodyBytes - 2, 'a') + '"';
    EXPECT_EQ(ask({"POST", "/agent/automations", "tvdt_reader", "", body}).status, 413);
    EXPECT_EQ(rec_->last(), fmt::format("automation /agent/automations body={} unread=0", kMaxAutomationBodyBytes));
    EXPECT_EQ(ask({"POST", "/agent/automations", "tvdt_reader", "", std::string(kMaxAutomationBodyBytes, ' ')}).status,
              413);
    EXPECT_EQ(rec_->last(), fmt::format("automation /agent/automations body=0 unread={}", kMaxAutomationBodyBytes));
}

TEST_F(Router, CompatibilityPathsAreHandedOverUnread) {
    std::atomic<int> handed_over = 0;
    start(unattended_setup(), "127.0.0.1", [&](HostContext& context) {
        context.clock = clock_;
        context.compat.enabled = true;
        context.compat.serve = [&handed_over](std::shared_ptr<HostConnection> connection) {
            ++handed_over;
            read_request_within_timeout(connection, [connection](const ReadOutcome& request) {
                write_answer_bytes(connection, "COMPAT " + (request ? request->path : std::string("unread")));
            });
        };
    });
    const auto peek_every = RouterSetup{}.peek_every;
    // The peek looks again each time the clock passes its period; moves the
    // clock on at each look until `done`.
    const auto peek_until = [&](const std::function<bool()>& done) {
        return testing::wait_until([&] {
            if (done()) return true;
            if (clock_->next_wake() == clock_->now() + peek_every) clock_->advance(peek_every);
            return false;
        });
    };

    // The request line comes in two parts, the peek looking in between.
    LoopbackClient split(port_);
    ASSERT_TRUE(next_wake_in(peek_every));  // nothing to see yet
    split.send("GET /files/v1/li");
    clock_->advance(peek_every);
    ASSERT_TRUE(next_wake_in(peek_every));
    EXPECT_EQ(handed_over, 0);
    split.send("st HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peek_until([&] { return handed_over == 1; }));
    EXPECT_EQ(split.read_to_end(), "COMPAT /files/v1/list");

    // Not a compatibility path: routed as usual.
    LoopbackClient usual(port_);
    usual.send(request_text({"GET", "/agent/x", "tvdt_owner"}, context_->listener_port));
    const std::string routed = std::string("session GET /agent/x ") + kOwner + " 2 body={}";
    ASSERT_TRUE(peek_until([&] { return rec_->last() == routed; }));
    EXPECT_EQ(parse_reply(usual.read_to_end().value_or("")).status, 200);
    EXPECT_EQ(handed_over, 1);
}

TEST_F(Router, ADesktopRouteLearnsWhenItsCallerGoesAway) {
    RouterSetup setup = unattended_setup();
    // Waits (at most 5 s) for the caller to go when asked to, and notes what it saw.
    setup.neighbours.handle_desktop_route = [rec = rec_](const DesktopRouteCall& call, HostContext&) {
        const bool wait = call.body.value("wait", false);
        const auto gone = [&call] { return call.caller_gone && call.caller_gone->load(); };
        if (wait) testing::wait_until(gone, 5s);
        rec->note(fmt::format("desktop gone={}", gone()));
        return JsonAnswer{200, Json{{"route", "desktop"}}};
    };
    start(std::move(setup));
    const std::string json = "Content-Type: application/json\r\n";

    // A caller that stays is answered, and was never counted as gone.
    EXPECT_EQ(ask({"POST", "/agent/cli/run", "tvdt_owner", json, R"({"cli":"claude"})"}).body, R"({"route":"desktop"})");
    EXPECT_EQ(rec_->last(), "desktop gone=false");

    // A caller that leaves while the route runs: the flag turns, nothing is answered, the slot comes back.
    {
        LoopbackClient client(port_);
        client.send(request_text({"POST", "/agent/cli/run", "tvdt_owner", json, R"({"wait":true})"},
                                 context_->listener_port));
        EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == 1; }));
    }
    EXPECT_TRUE(rec_->wait_for_last("desktop gone=true")) << rec_->last();
    EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == 0; }));
}

// ------------------------------------------------------------ desktop host

TEST_F(Router, TheDesktopHostRefusesBrowsersAndTakesTickets) {
    testing::LogCapture log;
    RouterSetup setup = unattended_setup();
    setup.desktop = AccountChecker{dir_ / "desktop-state"};
    start(std::move(setup));
    const std::string port = std::to_string(context_->listener_port);
    const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string credential;
        std::string headers;  // with "Host:" when it replaces the default
        int status;
        std::string reached;
    };
    const std::string owner = std::string(kOwner) + " 2";
    const Case cases[] = {
        {"origin first", "GET", "/agent/host/identity", "tvdt_owner", "Origin: https://example.com\r\n", 403, "<none>"},
        {"empty origin", "GET", "/agent/x", "tvdt_owner", "Origin:\r\n", 200, "session GET /agent/x " + owner + " body={}"},
        {"fetch site", "GET", "/agent/x", "tvdt_owner", "Sec-Fetch-Site: cross-site\r\n", 403, "<none>"},
        {"host [::1]", "GET", "/agent/y", "tvdt_owner", "Host: [::1]:" + port + "\r\n", 200, "session GET /agent/y " + owner + " body={}"},
        {"host name", "GET", "/agent/x", "tvdt_owner", "Host: example.com:" + port + "\r\n", 403, "<none>"},
        {"post json", "POST", "/agent/z", "tvdt_owner", json, 200, "session POST /agent/z " + owner + " body={}"},
        {"post text", "POST", "/agent/x", "tvdt_owner", "Content-Type: text/plain\r\n", 403, "<none>"},
        {"post bare", "POST", "/agent/x", "tvdt_owner", "", 403, "<none>"},
        {"identity", "POST", "/agent/host/identity", "tvat_any", json, 403, "other account asked"},
        {"ticket answer", "GET", "/agent/x", " tvat_answer ", "", 418, "ticket tvat_answer"},
        {"ticket admits", "GET", "/agent/w", "tvat_admits", "", 200, "session GET /agent/w ticket-holder 1 body={}"},
        {"ticket refuses", "GET", "/agent/x", "tvat_refused", "", 403, "ticket tvat_refused"},
        {"files for a member", "GET", "/files/v1/roots", "tvdt_member", "", 403, "<none>"},
        {"files for the owner", "GET", "/files/v1/roots", "tvdt_owner", "", 200, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec_->note("<none>");
        std::string text = c.method + " " + c.path + " HTTP/1.1\r\n";
        if (c.headers.find("Host:") == std::string::npos) text += "Host: localhost:" + port + "\r\n";
        text += "x-telvoro-account: " + c.credential + "\r\n" + c.headers + "\r\n";
        LoopbackClient client(port_);
        client.send(text);
        const Reply reply = parse_reply(client.read_to_end().value_or(""));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(rec_->wait_for_last(c.reached)) << rec_->last();
    }
    EXPECT_EQ(log.count("agent host: refused a request (origin)"), 1u) << log.text();
    EXPECT_EQ(log.count("agent host: refused a request (host)"), 1u);
    EXPECT_EQ(log.count("agent host: refused a request (content-type)"), 2u);
    EXPECT_EQ(gate_.asked("tvat_admits"), 0);  // the ticket's own admission stood in for the gate
}

}  // namespace
}  // namespace telvoro
