// The opening the family suites share: a file of the fixture folder a family's set-up test writes,
// the English clip the references hear, run parameters with a language hint, and the reference
// readers and measures a suite names unqualified (`using namespace transcribe_test::suite;`).
#pragma once

#include <string>
#include <vector>

#include "log_capture.h"
#include "reference_util.h"
#include "transcribe.h"

namespace transcribe_test {

// `name` in the build tree's "<family>_fixtures" folder.
inline std::string family_fixture(const char* family, const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/" + family + "_fixtures/" + name;
}

// The English speech clip every reference was made from.
inline std::vector<float> speech_en() {
  return read_pcm16_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
}

// The library's run defaults with a language hint (null for none).
inline transcribe_run_params run_params(const char* language = nullptr) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  return rp;
}

namespace suite {
using transcribe_test::compare;
using transcribe_test::Diff;
using transcribe_test::json_int;
using transcribe_test::json_ints;
using transcribe_test::json_number;
using transcribe_test::json_string;
using transcribe_test::LogCapture;
using transcribe_test::read_f32;
using transcribe_test::read_ids;
using transcribe_test::read_line;
using transcribe_test::read_text;
using transcribe_test::rel_diff;
using transcribe_test::run_params;
using transcribe_test::session_ids;
using transcribe_test::speech_en;
}  // namespace suite

}  // namespace transcribe_test
