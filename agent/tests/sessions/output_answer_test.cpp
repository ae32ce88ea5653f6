// A held session's output answer made a window at a time: the same bytes as
// the whole value's compact JSON, wherever the windows and the chunks cut it.

#include "sessions/output_answer.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace telvoro {
namespace {

std::shared_ptr<const OutputSince> shared_output(const std::vector<std::string>& texts, std::uint64_t seq = 9,
                                                  SessionState state = SessionState::Running) {
    auto output = std::make_shared<OutputSince>();
    std::uint64_t n = 0;
    for (const std::string& text : texts) output->chunks.push_back(std::make_shared<const OutputChunk>(text, ++n));
    output->status.seq = seq;
    output->status.state = state;
    return output;
}

// The answer as the whole value gave it.
std::string whole_answer(const std::vector<std::string>& texts, std::uint64_t seq, SessionState state,
                         const std::string& id) {
    std::string data;
    for (const std::string& text : texts) data += text;
    return to_wire_json(Json{{"sessionId", id},
                             {"state", session_state_name(state)},
                             {"seq", seq},
                             {"data", utf8_lossy(data)}});
}

std::string in_windows(const BodyPieces& pieces, std::size_t window) {
    std::string body;
    std::string out;
    for (bool more = true; more;) {
        out.clear();
        more = pieces(out, window);
        EXPECT_LE(out.size(), window + 64) << "a window much larger than asked";
        body += out;
    }
    return body;
}

TEST(OutputAnswer, WindowsMakeTheWholeAnswerWhereverTheyCut) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"plain text"},
        // Terminal escapes, every control byte, quotes, backslashes, DEL.
        {"\x1b[1;32mgreen\x1b[0m\r\n", std::string("\0\x01\x08\x09\x0a\x0c\x0d\x1f", 8), "\"q\" \\ /\x7f"},
        // Characters cut between chunks, one of them over three chunks.
        {"caf\xC3", "\xA9 ", "\xE2", "\x82", "\xAC", "\xF0\x9F", "\x98\x80!"},
        // Bad UTF-8: stray continuation, overlong, surrogate, above U+10FFFF,
        // a sequence cut short by the next chunk and by the end.
        {"\x80x", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "z", "\xF0\x9F\x98"},
        {"\xE2", "", "\x82", "", "\xAC"},
        {std::string(70000, 'a') + "\xC3", "\xA9" + std::string(70000, '\x1b')},
    };
    const std::string id = "s-\"odd\"-\xC3\xA9";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string expected = whole_answer(cases[c], 42, SessionState::Exited, id);
        for (const std::size_t window : {1, 2, 3, 5, 7, 4096, 65536}) {
            const BodyPieces pieces = output_answer_pieces(shared_output(cases[c], 42, SessionState::Exited), id);
            EXPECT_EQ(in_windows(pieces, window), expected) << "case " << c << ", windows of " << window;
        }
    }
}

}  // namespace
}  // namespace telvoro
