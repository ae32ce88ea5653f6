/*
 * Checks the HTTP client in three layers: the answer parser on plain byte strings, the client
 * against a scripted server on loopback, and the step that turns a failed call into a bridge
 * refusal. Parser and client results pass through outcome() and refusals through describe(), which
 * flatten them to one line so that tables can compare text. The error texts are therefore pinned
 * here, and rewording one in the client breaks its row. The tests share no state; those that need
 * a server or an io_context make their own.
 */
#include "service/http_client.h"

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/http_test_server.h"

namespace telvoro {
namespace {

using testing::ServerScript;
using testing::TestServer;
using namespace std::chrono_literals;

// What a reader made of some bytes: an answer, an error text, or "waiting".
std::string outcome(const Result<HttpAnswer>& result) {
    if (!result) return result.error().message;
    // A missing hint prints as "-", which keeps it apart from a hint of 0. A 503 with a hint of
    // 120 and no body reads "503 [] retry=120".
    std::string retry = result->retry_after ? std::to_string(*result->retry_after) : "-";
    return fmt::format("{} [{}] retry={}", result->status, result->body, retry);
}

// Plays a connection that delivers the bytes in slices. feed() gives an error, an answer, or an
// empty optional while it needs more; the first error or answer ends the loop, so later slices are
// not fed. A piece of 0 would never advance.
std::string read_in_pieces(const std::string& bytes, bool end_of_stream, std::size_t piece) {
    AnswerReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto step = reader.feed(std::string_view(bytes).substr(at, piece));
        if (!step) return step.error().message;
        if (*step) return outcome(**step);
    }
    if (!end_of_stream) return "waiting";
    // finish() tells the reader that the peer closed, which completes a body without a length and
    // turns an otherwise unfinished answer into an error.
    return outcome(reader.finish());
}

// The closing Content-Length is a field too, so the head holds count + 1 fields: 63 gives the 64
// that are accepted, 64 gives the 65 that are refused.
std::string head_with_fields(int count) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i) head += fmt::format("X-Field-{}: {}\r\n", i, i);
    return head + "Content-Length: 0\r\n\r\n";
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    bool end_of_stream;
    std::string expected;
};

TEST(AnswerReader, ReadsAnswersWhicheverWayTheBytesArrive) {
    // 0x80000 is 524288 bytes. With the 0x80001 announced by the next chunk the sum is 0x100001,
    // the same size the single oversized chunk announces. No data follows that second size line,
    // so the refusal has to come from the announcement.
    const std::string big_chunk(0x80000, 'x');
    // When chunked and a length are both given, chunked wins, and A (ten) plus 2 makes twelve body
    // bytes. A chunked answer is complete at its zero size line, without the blank line after it.
    // Nine size digits are refused although their value is 5. A length of 5x counts as none, so
    // the body runs to the end. 4294967296 is 2^32, one more than 32 bits hold; the hint is
    // dropped and the answer stands. The SSH row has no line end, so the refusal must come from
    // the prefix.
    const ReaderCase cases[] = {
        {"length shorter than the bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello1234", false,
         "200 [hello] retry=-"},
        {"length too large, refused at once", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", false,
         "answer too large"},
        {"length of zero", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, "204 [] retry=-"},
        {"last of two lengths counts", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 4\r\n\r\nabcdef",
         false, "200 [abcd] retry=-"},
        {"length that does not parse is absent", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabc", true,
         "200 [abc] retry=-"},
        {"chunk extension dropped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n0\r\n",
         false, "200 [hello] retry=-"},
        {"chunks in capitals, chunked in any case",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 1\r\n\r\n"
         "A\r\n0123456789\r\n 2 \r\nab\r\n0\r\n\r\n",
         false, "200 [0123456789ab] retry=-"},
        {"chunk size of nine digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000005\r\nhello\r\n",
         false, "malformed chunk"},
        {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n", false,
         "malformed chunk"},
        {"chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         "malformed chunk"},
        {"chunk above the body limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", false,
         "answer too large"},
        {"chunks adding up above the body limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + big_chunk + "\r\n80001\r\n", false,
         "answer too large"},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
         "answer cut short"},
        {"length body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, "answer cut short"},
        {"body until the end", "HTTP/1.1 500 Oops\r\nServer: x\r\n\r\nall of it", true, "500 [all of it] retry=-"},
        {"body until the end still open", "HTTP/1.1 200 OK\r\n\r\npart", false, "waiting"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, "connection closed before an answer"},
        {"nothing at all", "", true, "connection closed before an answer"},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", false, "200 [hi] retry=-"},
        {"status without a reason", "HTTP/1.1 302\r\nContent-Length: 0\r\n\r\n", false, "302 [] retry=-"},
        {"retry-after in seconds", "HTTP/1.1 503 Busy\r\nRetry-After:  120 \r\nContent-Length: 0\r\n\r\n", false,
         "503 [] retry=120"},
        {"retry-after as a date", "HTTP/1.1 503 Busy\r\nRetry-After: Wed, 21 Oct 2037 07:28:00 GMT\r\n\r\n", true,
         "503 [] retry=-"},
        {"retry-after beyond 32 bits", "HTTP/1.1 503 Busy\r\nRetry-After: 4294967296\r\n\r\n", true,
         "503 [] retry=-"},
        {"sixty-four fields", head_with_fields(63), false, "200 [] retry=-"},
        {"sixty-five fields", head_with_fields(64), false, "malformed answer"},
        {"garbage status line", "garbage\r\n\r\n", false, "malformed answer"},
        {"wrong start seen before the line ends", "SSH-2.0", false, "malformed answer"},
        {"other protocol version", "HTTP/2 200 OK\r\n\r\n", false, "malformed answer"},
        {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, "malformed answer"},
        {"field without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, "malformed answer"},
        {"field name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false, "malformed answer"},
        {"folded field", "HTTP/1.1 200 OK\r\nX: a\r\n  b\r\n\r\n", false, "malformed answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_in_pieces(c.bytes, c.end_of_stream, c.bytes.size() + 1), c.expected);
        // Seven puts cuts at awkward spots: in the first row the fifth cut falls at offset 35,
        // between the CR and LF of the Content-Length line.
        EXPECT_EQ(read_in_pieces(c.bytes, c.end_of_stream, 7), c.expected);
        // Leaves out the row with big_chunk, which would need more than half a million one-byte
        // feeds.
        if (c.bytes.size() < 4096) {
            EXPECT_EQ(read_in_pieces(c.bytes, c.end_of_stream, 1), c.expected);
        }
    }
}

TEST(AnswerReader, RefusesMoreThanItHoldsWhenTheBodyRunsToTheEnd) {
    AnswerReader reader;
    // There is no length and no chunking, so the end of the head does not finish the answer and
    // the reader keeps waiting.
    ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\n\r\n").value() == std::nullopt);
    std::string piece(8192, 'x');
    std::size_t received = 19;
    Result<std::optional<HttpAnswer>> step;
    // Ends at the first refusal, or once head and body together exceed kMaxAnswerBytes. The second
    // condition keeps a reader without a limit from looping forever; the assertion after the loop
    // then fails.
    do {
        step = reader.feed(piece);
        received += piece.size();
    } while (step && received <= kMaxAnswerBytes);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message, "answer too large");
}

HttpRequest post(std::string url, std::chrono::milliseconds timeout = 5s) {
    return HttpRequest{.url = std::move(url), .headers = {}, .body = R"({"a":1})", .timeout = timeout};
}

TEST(HttpClient, PostSendsOneHeadAndBodyAndReadsTheAnswer) {
    TestServer server({.reply = "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone"});
    boost::asio::io_context io;
    HttpRequest request = post(server.url("127.0.0.1", "/v1/call?x=1"));
    request.headers = {{"X-First", "one"}, {"x-second", "two"}};
    auto answer = block_on_bridge_request(io, request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "done");
    ASSERT_EQ(server.requests().size(), 1u);
    // Compares the request byte for byte, so header order and letter case are fixed: the client's
    // own fields first, then the caller's as written. The doubled braces are fmt escapes for
    // single ones.
    EXPECT_EQ(server.requests()[0], fmt::format("POST /v1/call?x=1 HTTP/1.1\r\n"
                                                "Host: 127.0.0.1:{}\r\n"
                                                "Content-Type: application/json\r\n"
                                                "Accept: application/json\r\n"
                                                "User-Agent: telvoro-agent/1.2.54\r\n"
                                                "Connection: close\r\n"
                                                "Content-Length: 7\r\n"
                                                "X-First: one\r\n"
                                                "x-second: two\r\n"
                                                "\r\n"
                                                "{{\"a\":1}}",
                                                server.port()));
}

TEST(HttpClient, GetSendsNoBodyAndTheRootTarget) {
    TestServer server({.reply = "HTTP/1.1 200 OK\r\n\r\nuntil closed"});
    // Capital scheme and no path: the scheme must match in either case, and the target becomes
    // "/".
    std::string url = fmt::format("HTTP://127.0.0.1:{}", server.port());
    auto answer = http_get_blocking(5s, url, {{"X-Token", "t"}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "until closed");
    EXPECT_EQ(server.requests().at(0), fmt::format("GET / HTTP/1.1\r\n"
                                                   "Host: 127.0.0.1:{}\r\n"
                                                   "Accept: application/json\r\n"
                                                   "User-Agent: telvoro-agent/1.2.54\r\n"
                                                   "Connection: close\r\n"
                                                   "X-Token: t\r\n"
                                                   "\r\n",
                                                   server.port()));
}

struct FailureCase {
    const char* name;
    ServerScript script;
    std::string expected;
};

TEST(HttpClient, ReportsEachFailureByItsText) {
    // The row that announces 2000000 bytes and waits shows that the length alone triggers the
    // refusal: a client that waited for the body would report a timeout instead. The 1'200'000
    // bytes without a length reach the limit by counting.
    const FailureCase cases[] = {
        {"never answers", {.reply = "", .hold = true}, "timeout"},
        {"answers slower than the deadline", {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", .hold = true},
         "timeout"},
        {"malformed status line", {.reply = "HTTP/1.1 OK\r\n\r\n"}, "malformed answer"},
        {"oversized answer", {.reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(1'200'000, 'x')}, "answer too large"},
        {"announces too much and waits", {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", .hold = true},
         "answer too large"},
        {"closes before the head ends", {.reply = "HTTP/1.1 200 OK\r\nContent-"}, "connection closed before an answer"},
        {"closes half way through the body", {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
         "answer cut short"},
        {"malformed chunk", {.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"},
         "malformed chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.script);
        boost::asio::io_context io;
        auto answer = block_on_bridge_request(io, post(server.url(), 1s));
        EXPECT_EQ(outcome(answer), c.expected);
    }
}

TEST(HttpClient, RefusesBeforeConnectingWhenTheRequestCannotBeSent) {
    TestServer server({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    // A lone CR and a NUL are refused with the same text as a line feed. The NUL row passes the
    // length 3 because a string built from the bare literal would stop at "a". The ftp row points
    // at the live server, so a client that ignored the scheme would show up in the connection
    // count.
    const std::pair<HttpRequest, std::string> cases[] = {
        {{.url = server.url(), .headers = {{"X-Id", "a\nInjected: yes"}}}, "header value with a line break"},
        {{.url = server.url(), .headers = {{"X-Id", "a\r"}}}, "header value with a line break"},
        {{.url = server.url(), .headers = {{"X-Id", std::string("a\0b", 3)}}}, "header value with a line break"},
        {{.url = fmt::format("ftp://127.0.0.1:{}/", server.port())}, "unsupported url scheme"},
        {{.url = "not a url"}, "invalid url"},
        {{.url = "https:///path"}, "url without host"},
        {{.url = "https://-dash.test/"}, "invalid server name"},
        {{.url = "https://1.2.3/"}, "invalid server name"},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request.url);
        boost::asio::io_context io;
        EXPECT_EQ(outcome(block_on_bridge_request(io, request)), expected);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, ConnectionRefusedNamesTheKind) {
    boost::asio::io_context io;
    auto answer = block_on_bridge_request(io, post(fmt::format("http://127.0.0.1:{}/", testing::closed_port())));
    // The step that failed comes first, then the kind of error.
    EXPECT_EQ(outcome(answer), "connect: connection refused");
}

TEST(HttpClient, TimeoutCountsFromTheCall) {
    TestServer server({.reply = "", .hold = true});
    boost::asio::io_context io;
    auto start = std::chrono::steady_clock::now();
    auto answer = block_on_bridge_request(io, post(server.url(), 250ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(answer), "timeout");
    // The lower bound catches a deadline that fires early; the upper one is loose so that a busy
    // machine does not fail the test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(HttpClient, RunsOnTheCallersRuntimeAndCanBeDropped) {
    TestServer answering({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    TestServer silent({.reply = "", .hold = true});
    boost::asio::io_context io;
    std::optional<Result<HttpAnswer>> answered;
    bool dropped_called = false;
    // The returned handle is thrown away here and the answer is still expected: letting go of it
    // must not cancel the call.
    request_with_timeout(io, post(answering.url()), [&](Result<HttpAnswer> r) { answered = std::move(r); });
    HttpCall dropped = request_with_timeout(io, post(silent.url(), 10s), [&](auto) { dropped_called = true; });
    io.run_for(100ms);  // long enough for the silent server to accept
    dropped.cancel();
    // Nothing is left running once the answer is in and the other call dropped.
    auto start = std::chrono::steady_clock::now();
    io.restart();
    // run() comes back when no work is left. The cancelled call had a deadline of 10 s, so
    // returning within 2 s shows that cancel() ended its pending waits as well.
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(outcome(*answered), "200 [ok] retry=-");
    EXPECT_FALSE(dropped_called);
}

// ---- refusals ----

std::string describe(const BridgeRefusal& refusal) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, BridgeRefusal::NewSession>) return "NewSession";
            else if constexpr (std::is_same_v<T, BridgeRefusal::Replaced>) return "Replaced";
            else if constexpr (std::is_same_v<T, BridgeRefusal::Reauth>) {
                return v.kind == ReauthKind::KeyRetired ? "Reauth KeyRetired" : "Reauth AuthRefused";
            } else {
                // The last branch takes whatever alternative is left, so a new one without cause
                // and retry_hint stops compiling here.
                return fmt::format("Transient {} {}", transient_cause_name(v.cause),
                                   v.retry_hint ? std::to_string(*v.retry_hint) : "-");
            }
        },
        refusal.value);
}

TEST(RefusalOfAnswer, ClassifiesFailedBridgeCalls) {
    auto answer = [](std::uint16_t status, std::string body, std::optional<std::uint32_t> retry = std::nullopt) {
        return Result<HttpAnswer>(HttpAnswer{.status = status, .body = std::move(body), .retry_after = retry});
    };
    // A code such as 4401 in the body outranks the HTTP status and gives NewSession even under
    // 500. Code 4000 leaves the choice to the reason; with the reason "other" the call counts as
    // connection_lost and its retry_after of 30 is dropped. Code 1000 under 401, and "4401" as a
    // string, leave the result to the status. A retry_after in the body wins over the header (30
    // over 120), but -1 is unusable and the header's 120 stands. A 404 gives NewSession unless the
    // reason says replaced.
    const std::pair<Result<HttpAnswer>, std::string> cases[] = {
        {fail("timeout"), "Transient network_down -"},
        {answer(404, R"({"reason":"replaced"})"), "Replaced"},
        {answer(404, "not json"), "NewSession"},
        {answer(410, ""), "NewSession"},
        {answer(401, "{}"), "Reauth AuthRefused"},
        {answer(403, R"({"reason":"key_retired"})"), "Reauth KeyRetired"},
        {answer(503, "", 120), "Transient server_error 120"},
        {answer(503, R"({"retry_after":30})", 120), "Transient server_error 30"},
        {answer(503, R"({"retry_after":-1})", 120), "Transient server_error 120"},
        {answer(500, R"({"reason":"retry_later","retry_after":7})"), "Transient retry_later 7"},
        {answer(500, R"({"code":4401})"), "NewSession"},
        {answer(500, R"({"code":4403,"reason":"KEY_RETIRED"})"), "Reauth AuthRefused"},
        {answer(500, R"({"code":4409,"reason":"retry_later"})"), "Replaced"},
        {answer(500, R"({"code":4503,"retry_after":9})"), "Transient retry_later 9"},
        {answer(500, R"({"code":4000,"reason":"session_invalid"})"), "NewSession"},
        {answer(500, R"({"code":4000,"reason":"other","retry_after":30})"), "Transient connection_lost -"},
        {answer(400, R"({"code":70000})"), "NewSession"},
        {answer(401, R"({"code":1000})"), "Reauth AuthRefused"},
        {answer(200, R"({"code":"4401"})"), "Transient server_error -"},
    };
    for (const auto& [result, expected] : cases) {
        SCOPED_TRACE(result ? result->body : result.error().message);
        EXPECT_EQ(describe(refusal_of_answer(result)), expected);
    }
}

}  // namespace
}  // namespace telvoro
