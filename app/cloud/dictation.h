// The route of one dictation: at the key press the cloud takes it (and opens the live stream) or
// this machine does it, with the reason told on the pill; while the key is held the recorder's
// hook feeds the stream; at the release the stream's words, else one request, else this machine's
// model; on cancel the stream is let go. The cloud dictation's slots are process-wide, one lock
// each, never two held at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/cloud/options.h"
#include "app/cloud/problems.h"
#include "app/cloud/replies.h"
#include "app/cloud/stream.h"
#include "base/result.h"

namespace pravik::cloud {

enum class SetupPractice { none, onMac, inCloud };

bool cloud_dictation_start(SetupPractice practice);
void feed_cloud_audio(std::span<const float> samples);
void cancel_cloud_dictation();
void set_route_reason(FallbackReason reason);

// The slots the pipeline takes after a dictation.
std::optional<PillNotice> take_pending_notice();
std::optional<PillNotice> take_final_notice();
void set_pending_notice(std::optional<PillNotice> notice);
// Offers a notice only when none is pending (true when it was taken).
bool offer_pending_notice(const PillNotice& notice);
// The same, when `accept` (run under the pending notice's lock) agrees.
bool offer_pending_notice_if(const std::function<bool()>& accept, const PillNotice& notice);

// What the release gives the pipeline.
struct ReleaseResult {
  enum class Kind { no_cloud_result, text, error };
  Kind kind = Kind::no_cloud_result;
  std::string text;
};

// The whole release for one stopped dictation: begins the tidy turn, then runs the release
// sequence (stream, one request, this machine's model).
ReleaseResult cloud_release(const std::vector<float>& recording, SetupPractice practice);

// 2 when the user's key made the words of the last dictation, else 0 (the usage counts read it).
uint8_t dictation_word_source();

std::variant<CloudTranscript, ProblemKind> send_recording_to_deepgram(const std::string& key,
                                                                      const std::vector<float>& recording,
                                                                      CloudOptions options);
std::variant<CloudTranscript, ProblemKind> check_heard_words(CloudTranscript transcript,
                                                             const std::vector<float>& recording);
std::string finish_cloud_transcript(const CloudTranscript& transcript,
                                    const std::optional<std::string>& language);
Result<std::string> transcribe_on_mac(const std::vector<float>& recording);
void emit_transcription_error(const std::string& message);

void reset_dictation_for_tests();

}  // namespace pravik::cloud
