/*
 * Drives the request parser from strings in memory, with no socket, and checks the request it
 * yields, the failure it reports or the point where it pauses. Bytes go in through feed() until
 * the parser is complete, and the request is then taken out. A parser asked to pause stops after
 * the head, and its owner either resumes it or takes the body bytes that came early. Large bodies
 * can also be written straight into the parser's own space and then announced by count. The last
 * tests cover percent decoding and the text of the host's answers.
 */
#include "host/wire/request.h"

#include <algorithm>
#include <span>

#include <gtest/gtest.h>

#include "host/wire/answers.h"

namespace telvoro {
namespace {

// Feeds `wire` in reads of at most the size the parser asks for, then an end
// of stream; the outcome as the reader would report it.
std::expected<HostRequest, ReadFailure> read_all(const std::string& wire, bool large = false) {
    RequestParser parser(large);
    std::size_t at = 0;
    while (!parser.complete()) {
        // Once all of `wire` is used, `at` equals its size and substr gives an empty view instead
        // of throwing. Feeding that empty chunk stands for the end of stream, and the failure it
        // brings is what ends the loop for a request cut short.
        const std::string_view chunk = std::string_view(wire).substr(at, parser.read_size());
        at += chunk.size();
        if (auto fed = parser.feed(chunk); !fed) return std::unexpected(fed.error());
    }
    return parser.take_request();
}

// The names differ (X-H0, X-H1 and so on), so the count is of header lines and does not shrink by
// later ones replacing earlier ones.
std::string headers_of(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
}

TEST(RequestReader, ABodyStillToComeWaitsAfterItsHeadWhenAsked) {
    const std::string head = "PUT /files/v1/content?path=/a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    // The second argument asks for the pause; parsers built without it read on into the body.
    RequestParser parser(true, true);
    ASSERT_TRUE(parser.feed(head + "0123"));
    ASSERT_TRUE(parser.paused());
    EXPECT_FALSE(parser.complete());
    EXPECT_EQ(parser.head().path, "/files/v1/content");
    EXPECT_EQ(parser.content_length(), 10u);
    RequestParser resumed(true, true);
    ASSERT_TRUE(resumed.feed(head + "0123"));
    // One way on from the pause: the parser gathers the body itself, joining the 0123 it already
    // holds to the 456789 fed next.
    resumed.resume();
    ASSERT_TRUE(resumed.feed("456789"));
    ASSERT_TRUE(resumed.complete());
    EXPECT_EQ(resumed.take_request().body, "0123456789");
    // The other way on: the first parser is still paused and hands over the four body bytes that
    // arrived with the head, which a caller reading the rest itself would otherwise miss.
    EXPECT_EQ(parser.take_body_start(), "0123");

    // Any body waits while some of it is still to come; one that came whole
    // with its head, or none, completes the request at once.
    struct Case {
        std::string wire;
        bool large;
        bool paused;
    };
    // Neither the method, its letter case nor the large flag decides the pause, only whether body
    // bytes are still missing.
    const Case cases[] = {
        {head + "0123456789", true, false},
        {"GET /x HTTP/1.1\r\n\r\n", true, false},
        {"POST /agent/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false, true},
        {"put /files/v1/content HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, true},
        {head, false, true},
    };
    for (const Case& c : cases) {
        RequestParser other(c.large, true);
        ASSERT_TRUE(other.feed(c.wire)) << c.wire;
        EXPECT_EQ(other.paused(), c.paused) << c.wire;
        // After a whole head exactly one of the two holds, so a caller can choose its next step
        // from either.
        EXPECT_EQ(other.complete(), !c.paused) << c.wire;
    }
}

TEST(RequestReader, LimitsAndTheirFailures) {
    const std::string get = "GET /x HTTP/1.1\r\n";
    const std::string big_put = "PUT /files/v1/content HTTP/1.1\r\nContent-Length: ";
    struct Case {
        const char* name;
        std::string wire;
        bool large;
        std::optional<ReadFailure> failure;
    };
    // The request line is 17 bytes. In the first case 17 + 3 + 16362 + 2 makes 16384 up to the end
    // of the header line, and the blank line follows; in the second the 16384 bytes end before any
    // line break. Both pass, as the blank line comes with the read that crosses the limit. The
    // oversized bodies are declared but not sent, so BodyTooLarge, and not Closed, shows that the
    // length is judged from the head alone. The larger limit needs both the flag and PUT in
    // capitals: 8388608 + 65536 = 8454144 bytes pass, one more does not.
    const Case cases[] = {
        {"head of exactly 16384 bytes is read further", get + "X: " + std::string(16384 - get.size() - 5, 'a') + "\r\n\r\n",
         false, std::nullopt},
        {"blank line within the read that passes 16384", get + "X: " + std::string(16384 - get.size() - 3, 'a') + "\r\n\r\n",
         false, std::nullopt},
        {"no blank line after 16384 bytes", get + "X: " + std::string(20000, 'a'), false, ReadFailure::HeadTooLarge},
        {"64 header lines", get + headers_of(64) + "\r\n", false, std::nullopt},
        {"65 header lines", get + headers_of(65) + "\r\n", false, ReadFailure::BadHead},
        {"not a request line", "HELLO\r\n\r\n", false, ReadFailure::BadHead},
        {"not HTTP/1", "GET / HTTP/2.0\r\n\r\n", false, ReadFailure::BadHead},
        {"header without a colon", get + "Broken\r\n\r\n", false, ReadFailure::BadHead},
        {"control byte in a value", get + "X: a\x01" "b\r\n\r\n", false, ReadFailure::BadHead},
        {"peer ends before the head", get + "Host: x\r\n", false, ReadFailure::Closed},
        {"peer ends before the body", get + "Content-Length: 5\r\n\r\nabc", false, ReadFailure::Closed},
        {"body above 1 MiB", get + "Content-Length: 1048577\r\n\r\n", false, ReadFailure::BodyTooLarge},
        {"absurd length saturates", get + "Content-Length: 99999999999999999999999\r\n\r\n", false,
         ReadFailure::BodyTooLarge},
        {"upload of 8 MiB + 64 KiB", big_put + "8454144\r\n\r\n" + std::string(8454144, 'u'), true, std::nullopt},
        {"upload one byte more", big_put + "8454145\r\n\r\n", true, ReadFailure::BodyTooLarge},
        {"upload without large uploads", big_put + "1048577\r\n\r\n", false, ReadFailure::BodyTooLarge},
        {"chunked body", "PUT /files/v1/content HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true, ReadFailure::LengthRequired},
        {"any transfer coding, even beside a length", get + "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         false, ReadFailure::LengthRequired},
        {"upload method in lower case", "put /files/v1/content HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", true,
         ReadFailure::BodyTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = read_all(c.wire, c.large);
        if (c.failure) {
            // Has to stop the test here: calling error() on an outcome that holds a request is
            // undefined.
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.failure);
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(outcome) << read_failure_text(outcome.error());
        }
    }
}

TEST(RequestReader, FailureTexts) {
    EXPECT_EQ(read_failure_text(ReadFailure::Closed), "closed");
    EXPECT_EQ(read_failure_text(ReadFailure::Read), "read");
    EXPECT_EQ(read_failure_text(ReadFailure::HeadTooLarge), "head too large");
    EXPECT_EQ(read_failure_text(ReadFailure::BadHead), "bad head");
    EXPECT_EQ(read_failure_text(ReadFailure::BodyTooLarge), "body too large");
    EXPECT_EQ(read_failure_text(ReadFailure::LengthRequired), "length required");
}

TEST(RequestReader, BodyIsExactlyContentLengthBytes) {
    struct Case {
        std::string length_header;
        std::string sent;
        std::string body;
    };
    // Bytes beyond the length are dropped. A length that is not a number counts as no body, not as
    // a failure, and spaces around the number are ignored.
    const Case cases[] = {
        {"Content-Length: 3\r\n", "abcdef", "abc"},
        {"Content-Length: x1\r\n", "abc", ""},
        {"", "trailing", ""},
        {"Content-Length:  4 \r\n", "wxyz", "wxyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length_header);
        const auto request = read_all("POST /p HTTP/1.1\r\n" + c.length_header + "\r\n" + c.sent);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->body, c.body);
    }
    // A body spread over many reads.
    const std::string body(20000, 'b');
    const auto request = read_all("POST /p HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, body);
}

TEST(RequestReader, LargeBodyIsReadStraightIntoPlace) {
    // Above the size from which the parser offers its own space for the body; the ten-byte body at
    // the end of this test is offered none.
    std::string body(kSizedOnceBodyBytes + 5000, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 and
    // offset 256 holds 1. A block copied to the wrong place therefore shows up.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    const std::string head = "PUT /files/v1/content HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

    // Through feed(), bytes beyond the body dropped.
    const auto fed = read_all(head + body + "beyond", true);
    ASSERT_TRUE(fed);
    // Compared inside EXPECT_TRUE so that a failure does not print two large bodies.
    EXPECT_TRUE(fed->body == body);

    // Through the body's own space, after a first read that held the head and some body.
    RequestParser parser(true);
    ASSERT_TRUE(parser.feed(head + body.substr(0, 100)));
    std::size_t at = 100;
    while (!parser.complete()) {
        // The space is asked for anew on each turn, since it covers exactly the part still missing
        // and shrinks with each arrival.
        const std::span<char> space = parser.body_space();
        ASSERT_EQ(space.size(), body.size() - at);
        // At most 65536 bytes a turn, as a socket read may fill only part of the space.
        const std::size_t count = std::min<std::size_t>(space.size(), 65536);
        std::copy_n(body.data() + at, count, space.data());
        at += count;
        // The bytes are written first and counted afterwards; the count is all the parser learns
        // of them.
        ASSERT_TRUE(parser.body_arrived(count));
    }
    EXPECT_TRUE(parser.body_space().empty());
    EXPECT_TRUE(parser.take_request().body == body);

    // The peer ending part-way is a closed connection, not a short body.
    RequestParser cut(true);
    ASSERT_TRUE(cut.feed(head + body.substr(0, 10)));
    // An arrival of zero bytes is how the end of stream is told on this path, as the empty chunk
    // is for feed().
    EXPECT_EQ(cut.body_arrived(0).error(), ReadFailure::Closed);

    // Small bodies keep going through feed().
    RequestParser small(true);
    ASSERT_TRUE(small.feed("PUT /files/v1/content HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(small.body_space().empty());
}

TEST(RequestReader, AskingForContinue) {
    struct Case {
        const char* name;
        std::string wire;
        bool awaits;
    };
    // The parser waits only when an HTTP/1.1 request names this very expectation and its body is
    // still to come. Letter case and surrounding spaces do not matter.
    const Case cases[] = {
        {"asked", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true},
        {"any letter case", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\nexpect:  100-Continue \r\n\r\n", true},
        {"body already here", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nabcde", false},
        {"no body", "GET /p HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
        {"HTTP/1.0", "PUT /p HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
        {"another expectation", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\nExpect: something\r\n\r\n", false},
        {"not asked", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser(false);
        ASSERT_TRUE(parser.feed(c.wire));
        EXPECT_EQ(parser.awaits_continue(), c.awaits);
        if (c.awaits) {
            // The body arriving settles the wait, so a reader asking again would not send a
            // needless 100 answer.
            ASSERT_TRUE(parser.feed("abcde"));
            EXPECT_FALSE(parser.awaits_continue());
            EXPECT_EQ(parser.take_request().body, "abcde");
        }
    }
}

TEST(RequestReader, TargetHeadersAndQuery) {
    // The path stays encoded while query names and values are decoded. Each pair splits at its
    // first equals sign, so x==y gives "=y", and an empty pair is skipped. For a repeated name the
    // last value wins, in the query and in the headers. The lone byte FF is not UTF-8 and becomes
    // the replacement character, while the valid two-byte letter is kept.
    const auto request = read_all(
        "GeT /agent/x%20y?a=1&a=2&&x==y&flag&k%3D=a+b%2Bc HTTP/1.1\r\n"
        "X-Trace:   on  \r\nDup: first\r\ndup: last\r\nName: caf\xC3\xA9 \xFF\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GeT");
    EXPECT_EQ(request->path, "/agent/x%20y");
    const std::map<std::string, std::string> query = {
        {"a", "2"}, {"x", "=y"}, {"flag", ""}, {"k=", "a+b+c"}};
    EXPECT_EQ(request->query, query);
    EXPECT_EQ(request->header("x-trace"), "on");
    EXPECT_EQ(request->header("dup"), "last");
    EXPECT_EQ(request->header("name"), "caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(request->header("X-Trace"), std::nullopt);  // stored lower case
    EXPECT_EQ(request_header(request->headers, "x-trace"), "on");
    // Unlike header(), which gives nullopt, this lookup answers a missing name with an empty
    // string.
    EXPECT_EQ(request_header(request->headers, "missing"), "");
}

TEST(RequestReader, PercentDecoding) {
    // A percent sign without two hex digits after it stays as it is, and decoding goes on at the
    // very next character: in %%41 the first sign is kept and %41 becomes A. Bytes that decode to
    // invalid UTF-8 are replaced, as %FF shows.
    const std::pair<const char*, const char*> cases[] = {
        {"a+b%2Bc", "a+b+c"}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, {"100%", "100%"},
        {"%4", "%4"},         {"%zz1", "%zz1"},       {"%%41", "%A"},          {"%2f%2F", "//"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(HostAnswers, ReasonPhrasesAndBodies) {
    EXPECT_EQ(reason_phrase(413), "Content Too Large");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    // Codes without a phrase of their own share one neutral word, so the status line still has a
    // reason.
    for (int code : {401, 405, 501, 302}) EXPECT_EQ(reason_phrase(code), "Status") << code;

    EXPECT_EQ(to_wire_json(agent_error_json("AGENT-INTERNAL", "the request failed")),
              R"({"error":"AGENT-INTERNAL","message":"the request failed"})");
    EXPECT_EQ(write_ws_error_frame("AGENT-INTERNAL", "the request failed"),
              R"({"code":"AGENT-INTERNAL","message":"the request failed","type":"error"})");
    // Keys come out sorted, whatever order they were given in. The length counts bytes, not
    // characters: the body has 15 characters, but é takes two bytes, which makes 16.
    EXPECT_EQ(json_response_text(405, Json{{"z", 1}, {"a", "é"}}),
              "HTTP/1.1 405 Status\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 16\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"a\":\"é\",\"z\":1}");
}

}  // namespace
}  // namespace telvoro
