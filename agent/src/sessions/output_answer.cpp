#include "sessions/output_answer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace telvoro {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A byte that stands in a JSON text as it is.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_escaped(std::string& out, unsigned char c) {
    constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// The length of the valid UTF-8 sequence that `bytes` start with, or 0 with
// `bad` set to the bytes one U+FFFD replaces (the maximal invalid part), as
// the lossy reading of a whole text does.
std::size_t sequence_at(std::string_view bytes, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0;
        if (k >= bytes.size() || b < low || b > high) {
            bad = k;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

class OutputBody {
public:
    OutputBody(std::shared_ptr<const OutputSince> output, std::string tail)
        : output_(std::move(output)), tail_(std::move(tail)) {}

    bool next(std::string& out, std::size_t want) {
        const std::size_t until = out.size() + std::max<std::size_t>(want, 1);
        if (!started_) {
            started_ = true;
            out += R"({"data":")";
        }
        if (!data(out, until)) return true;
        out += tail_;
        return false;
    }

private:
    // Escapes data until `out` reaches `until`; true once all of it is out.
    bool data(std::string& out, std::size_t until) {
        while (out.size() < until) {
            if (!skip_ended()) return true;
            const std::string_view text = output_->chunks[chunk_]->data;
            const std::size_t limit = std::min(text.size(), at_ + (until - out.size()));
            std::size_t run = at_;
            while (run < limit && plain(static_cast<unsigned char>(text[run]))) ++run;
            if (run > at_) {
                out.append(text.data() + at_, run - at_);
                at_ = run;
                continue;
            }
            const auto c = static_cast<unsigned char>(text[at_]);
            if (c < 0x80) {
                append_escaped(out, c);
                ++at_;
                continue;
            }
            // A character may go on in the chunks that follow.
            std::array<char, 4> ahead{};
            const std::string_view bytes(ahead.data(), peek(ahead));
            std::size_t bad = 0;
            const std::size_t length = sequence_at(bytes, bad);
            if (length > 0) {
                out.append(bytes.substr(0, length));
            } else {
                out += kReplacement;
            }
            advance(length > 0 ? length : bad);
        }
        return !skip_ended();
    }

    // Moves past chunks read to their end; false once none is left.
    bool skip_ended() {
        const auto& chunks = output_->chunks;
        while (chunk_ < chunks.size() && at_ == chunks[chunk_]->data.size()) {
            ++chunk_;
            at_ = 0;
        }
        return chunk_ < chunks.size();
    }

    // Up to four bytes from here on, across chunks; how many there were.
    std::size_t peek(std::array<char, 4>& into) const {
        const auto& chunks = output_->chunks;
        std::size_t have = 0;
        std::size_t at = at_;
        for (std::size_t c = chunk_; c < chunks.size() && have < into.size(); ++c, at = 0) {
            const std::string& text = chunks[c]->data;
            while (at < text.size() && have < into.size()) into[have++] = text[at++];
        }
        return have;
    }

    void advance(std::size_t bytes) {
        while (bytes > 0 && skip_ended()) {
            const std::size_t step = std::min(bytes, output_->chunks[chunk_]->data.size() - at_);
            at_ += step;
            bytes -= step;
        }
    }

    std::shared_ptr<const OutputSince> output_;
    std::string tail_;  // from the "," after the data to the end
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
    bool started_ = false;
};

}  // namespace

BodyPieces output_answer_pieces(std::shared_ptr<const OutputSince> output, const std::string& session_id) {
    // The members after "data", as the whole value's text has them.
    const StatusSnapshot& status = output->status;
    const std::string rest = to_wire_json(
        Json{{"seq", status.seq}, {"sessionId", session_id}, {"state", session_state_name(status.state)}});
    auto body = std::make_shared<OutputBody>(std::move(output), "\"," + rest.substr(1));
    return [body](std::string& out, std::size_t want) { return body->next(out, want); };
}

BodyMaker output_answer_body(HeldSessionRef session, std::uint64_t since) {
    // Taken at the first making and kept for the next, so both make the same body.
    auto taken = std::make_shared<std::shared_ptr<const OutputSince>>();
    return [session = std::move(session), since, taken] {
        if (!*taken) *taken = std::make_shared<const OutputSince>(share_session_output_since(*session, since));
        return output_answer_pieces(*taken, session->session_id);
    };
}

}  // namespace telvoro
