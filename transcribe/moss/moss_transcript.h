// The moss family's transcript reader. A moss answer is plain text in which speaker tags ("[S1]")
// open turns and time stamps in seconds ("[12.34]") place them; this turns it into one segment and
// one speaker segment per turn, the joined text without tags, and applies the run's timestamp and
// diarization options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model.h"
#include "transcribe.h"

namespace transcribe::moss {

struct ParsedTurn {
  int64_t start = -1;  // ms, -1 unknown
  int64_t end = -1;
  int32_t speaker = 0;
  std::string text;
};

// The state of one left-to-right pass.
struct TranscriptParser {
  ParsedTurn current;
  bool open = false;
  std::vector<ParsedTurn> turns;
  std::string leftover;
};

// "[S.ms]" at pos: the milliseconds and the position after ']'.
bool parse_time_ms(const std::string& text, size_t pos, int64_t& ms, size_t& next);
// "[S<n>]" at pos with n >= 1: n and the position after ']'.
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next);
void close_turn(TranscriptParser& state, int64_t end_ms);
std::string trim_ws(const std::string& s);
// True when at least one speaker turn was found; the outputs are replaced only then.
bool parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentResult>& segments,
                      std::vector<SpeakerSegmentResult>& speakers, std::string& full_text);
void apply_result_options(const transcribe_run_params* params, std::vector<SegmentResult>& segments,
                          std::vector<SpeakerSegmentResult>& speakers);
int32_t returned_timestamp_kind(const transcribe_run_params* params);
void set_run_result(transcribe_session& session, const transcribe_run_params* params,
                    const std::string& decoded, int64_t duration_ms);

}  // namespace transcribe::moss
