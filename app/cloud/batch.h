// One-request transcription: the whole recording as a WAV body in one POST to the speech service's
// listen endpoint with the user's key, the timings and request id of the answer in the log, and
// the warm-up that opens the connection at the key press.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/cloud/options.h"
#include "app/cloud/replies.h"

namespace pravik::cloud {

struct SentRecording {
  long status = 0;
  std::string body;
};

// RIFF WAVE, PCM 16-bit mono 16 kHz, built in one pass.
std::string wav_body(const std::vector<float>& samples);
int16_t to_pcm16(float s);

std::variant<SentRecording, ProblemKind> send_recording(const std::string& address, const Query& query,
                                                        const std::vector<std::string>& headers,
                                                        const std::vector<float>& samples,
                                                        std::string_view label);
std::variant<CloudTranscript, ProblemKind> listen_with_key(const std::string& address, const std::string& key,
                                                           const CloudOptions& options,
                                                           const std::vector<float>& samples);
// A HEAD to the address in the background; the answer is only logged.
void warm_connection(const std::string& address, std::string label);

// The listen endpoint of the installed speech server ("https://host/v1/listen") and its stream.
std::string listen_address();
std::string stream_address();

// A key with a byte 0-8, 10-31 or 127 cannot go into a header.
bool usable_in_header(std::string_view value);

}  // namespace pravik::cloud
