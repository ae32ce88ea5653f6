#pragma once
// The body of a held session's output answer, made a window at a time from
// the chunks the record shares: the answer holds a window, not the output.

#include <cstdint>
#include <memory>
#include <string>

#include "host/answer_body.h"
#include "sessions/registry.h"

namespace telvoro {

// {"data":...,"seq":...,"sessionId":...,"state":...}, byte for byte the
// compact JSON of that value, whose "data" is the chunks joined and read as
// UTF-8 with each invalid sequence replaced (a character cut between two
// chunks is joined whole).
BodyPieces output_answer_pieces(std::shared_ptr<const OutputSince> output, const std::string& session_id);

// The same body for each making, from the chunks after `since` as the record
// holds them at the first: nothing is taken from the record before then.
BodyMaker output_answer_body(HeldSessionRef session, std::uint64_t since);

}  // namespace telvoro
