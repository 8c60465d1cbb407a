// The front end's keys as the families read them through the shared reader: a full set fills the
// record and the front end's settings, absent optional keys take their defaults, a missing required
// key stops the read with its family's message, later keys unread, and a table of the options by
// which the families' reads differ (order, need, defaults, messages, prefix, wide values).
#include "family/frontend_keys.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "transcribe.h"

namespace {

using transcribe::FrontendKey;
using transcribe::FrontendKeyRead;
using transcribe::FrontendKeys;
using transcribe::FrontendMessages;
using transcribe::FrontendReadOptions;
using transcribe::HparamReader;
using transcribe::KeyNeed;
using transcribe::optional_key;
using transcribe::required_key;
using transcribe_test::LogCapture;

struct GgufFree {
  void operator()(gguf_context* g) const { gguf_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;

// Every required key, and the optional ones unless `with_optional` is false; `skip` is left out.
Gguf frontend_file(bool with_optional, const std::string& skip = "") {
  Gguf g(gguf_init_empty());
  const auto put_u32 = [&](const char* k, uint32_t v) {
    if (skip != k) gguf_set_val_u32(g.get(), k, v);
  };
  const auto put_f32 = [&](const char* k, float v) {
    if (skip != k) gguf_set_val_f32(g.get(), k, v);
  };
  const auto put_str = [&](const char* k, const char* v) {
    if (skip != k) gguf_set_val_str(g.get(), k, v);
  };
  put_str("stt.frontend.type", "mel");
  put_u32("stt.frontend.num_mels", 80);
  put_u32("stt.frontend.sample_rate", 16000);
  put_u32("stt.frontend.n_fft", 400);
  put_u32("stt.frontend.win_length", 400);
  put_u32("stt.frontend.hop_length", 160);
  put_str("stt.frontend.window", "hann_periodic");
  put_str("stt.frontend.normalize", "per_utterance");
  put_f32("stt.frontend.dither", 0.5f);
  put_f32("stt.frontend.pre_emphasis", 0.97f);
  put_f32("stt.frontend.f_min", 20.0f);
  put_f32("stt.frontend.f_max", 7600.0f);
  if (with_optional) {
    put_str("stt.frontend.pad_mode", "constant");
    put_str("stt.frontend.mel_norm", "none");
    gguf_set_val_bool(g.get(), "stt.frontend.center", false);
    put_u32("stt.frontend.chunk_length", 30);
    put_u32("stt.frontend.n_samples", 480000);
    put_u32("stt.frontend.nb_max_frames", 3000);
  }
  return g;
}

TEST(FrontendKeys, AFullSetFillsTheRecordAndTheFrontEndsSettings) {
  const Gguf g = frontend_file(true);
  HparamReader r(g.get(), "fam");
  FrontendKeys fe;
  transcribe::read_frontend_keys(r, fe, "slaney");
  transcribe::read_frontend_lengths(r, fe);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fe.type, "mel");
  EXPECT_EQ(fe.num_mels, 80);
  EXPECT_EQ(fe.sample_rate, 16000);
  EXPECT_EQ(fe.n_fft, 400);
  EXPECT_EQ(fe.win_length, 400);
  EXPECT_EQ(fe.hop_length, 160);
  EXPECT_EQ(fe.window, "hann_periodic");
  EXPECT_EQ(fe.normalize, "per_utterance");
  EXPECT_FLOAT_EQ(fe.dither, 0.5f);
  EXPECT_EQ(fe.pad_mode, "constant");
  EXPECT_EQ(fe.mel_norm, "none");
  EXPECT_FALSE(fe.center);
  EXPECT_EQ(fe.chunk_length, 30);
  EXPECT_EQ(fe.n_samples, 480000);
  EXPECT_EQ(fe.nb_max_frames, 3000);

  const transcribe::blocks::MelFrontendConfig fc = transcribe::mel_frontend_config(fe);
  EXPECT_EQ(fc.sample_rate, 16000);
  EXPECT_EQ(fc.num_mels, 80);
  EXPECT_EQ(fc.n_fft, 400);
  EXPECT_EQ(fc.win_length, 400);
  EXPECT_EQ(fc.hop_length, 160);
  EXPECT_FLOAT_EQ(fc.pre_emphasis, 0.97f);
  EXPECT_FLOAT_EQ(fc.f_min, 20.0f);
  EXPECT_FLOAT_EQ(fc.f_max, 7600.0f);
  EXPECT_EQ(fc.pad_mode, "constant");
  EXPECT_EQ(fc.window, "hann_periodic");
  EXPECT_EQ(fc.normalize, "per_utterance");
  EXPECT_FLOAT_EQ(fc.global_log_mel_max, transcribe::blocks::MelFrontendConfig{}.global_log_mel_max)
      << "what the keys do not name keeps the front end's default";
}

TEST(FrontendKeys, AbsentOptionalKeysTakeTheirDefaults) {
  const Gguf g = frontend_file(false);
  HparamReader r(g.get(), "fam");
  FrontendKeys fe;
  fe.chunk_length = fe.n_samples = fe.nb_max_frames = 7;  // whatever the record held before
  transcribe::read_frontend_keys(r, fe, "htk");
  transcribe::read_frontend_lengths(r, fe);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fe.pad_mode, "reflect");
  EXPECT_EQ(fe.mel_norm, "htk") << "the family's own default";
  EXPECT_TRUE(fe.center);
  EXPECT_EQ(fe.chunk_length, 0);
  EXPECT_EQ(fe.n_samples, 0);
  EXPECT_EQ(fe.nb_max_frames, 0);
}

TEST(FrontendKeys, AMissingRequiredKeyStopsTheReadWithItsMessage) {
  for (const char* key : {"stt.frontend.type", "stt.frontend.num_mels", "stt.frontend.hop_length",
                          "stt.frontend.normalize", "stt.frontend.dither", "stt.frontend.f_max"}) {
    SCOPED_TRACE(key);
    const Gguf g = frontend_file(true, key);
    LogCapture log;
    HparamReader r(g.get(), "fam");
    FrontendKeys fe;
    transcribe::read_frontend_keys(r, fe, "slaney");
    EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(log.all(), std::string("fam: required KV \"") + key + "\" missing or wrong type\n");
    EXPECT_TRUE(fe.mel_norm.empty()) << "the keys after the missing one are not read";
  }
}

// One edited count in a small file must not make the load set gigabytes aside: a window or a clip
// of 2^30 samples is refused as it is read, with the key named; the largest taken value still reads.
TEST(FrontendKeys, ACountAboveWhatAnyModelUsesIsRefusedAtRead) {
  struct Case {
    const char* key;
    uint32_t value;
    bool ok;
  } cases[] = {
      {"stt.frontend.win_length", 1u << 30, false}, {"stt.frontend.n_fft", 1u << 30, false},
      {"stt.frontend.n_samples", 1u << 30, false},  {"stt.frontend.nb_max_frames", 1u << 30, false},
      {"stt.frontend.num_mels", 1u << 20, false},   {"stt.frontend.hop_length", 1u << 17, false},
      {"stt.frontend.n_samples", 1u << 24, true},   {"stt.frontend.win_length", 1u << 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
    const Gguf g = frontend_file(true);
    gguf_set_val_u32(g.get(), c.key, c.value);
    LogCapture log;
    HparamReader r(g.get(), "fam");
    FrontendKeys fe;
    transcribe::read_frontend_keys(r, fe, "slaney");
    transcribe::read_frontend_lengths(r, fe);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
      EXPECT_NE(log.all().find(std::string("fam: KV ") + c.key + " is "), std::string::npos) << log.all();
    }
  }
}

// One family's way of reading: its table and options over a file, and what the read leaves.
struct OptionCase {
  const char* name;
  std::vector<FrontendKeyRead> keys;
  FrontendReadOptions options;
  std::function<void(gguf_context*)> put;  // the file's keys
  int status;
  std::string log;  // the whole log, "" when nothing is logged
  std::function<void(const FrontendKeys&)> check;
};

TEST(FrontendKeys, EachFamilysOptionsDecideWhatIsReadAndWhatIsNamed) {
  using K = FrontendKey;
  constexpr int kBad = TRANSCRIBE_ERR_GGUF_LOAD;
  constexpr KeyNeed kKv = KeyNeed::optional_kv;
  const auto none = [](gguf_context*) {};
  const auto untouched = [](const FrontendKeys&) {};
  const std::vector<OptionCase> cases = {
      {"the table's order names the first missing key",
       {required_key(K::sample_rate), required_key(K::num_mels)},
       {},
       none,
       kBad,
       "fam: required KV \"stt.frontend.sample_rate\" missing or wrong type\n",
       untouched},
      {"the other order names the other key",
       {required_key(K::num_mels), required_key(K::sample_rate)},
       {},
       none,
       kBad,
       "fam: required KV \"stt.frontend.num_mels\" missing or wrong type\n",
       untouched},
      {"absent optional keys take each family's defaults",
       {optional_key(K::pad_mode, "constant"), optional_key(K::center, false),
        optional_key(K::f_max, 8000.0f), optional_key(K::chunk_length, 30, kKv)},
       {},
       none,
       TRANSCRIBE_OK,
       "",
       [](const FrontendKeys& fe) {
         EXPECT_EQ(fe.pad_mode, "constant");
         EXPECT_FALSE(fe.center);
         EXPECT_FLOAT_EQ(fe.f_max, 8000.0f);
         EXPECT_EQ(fe.chunk_length, 30);
       }},
      {"a present optional key is read over its default",
       {optional_key(K::mel_norm, "htk"), optional_key(K::dither, 1.0f, kKv)},
       {},
       [](gguf_context* g) {
         gguf_set_val_str(g, "stt.frontend.mel_norm", "slaney");
         gguf_set_val_f32(g, "stt.frontend.dither", 0.25f);
       },
       TRANSCRIBE_OK,
       "",
       [](const FrontendKeys& fe) {
         EXPECT_EQ(fe.mel_norm, "slaney");
         EXPECT_FLOAT_EQ(fe.dither, 0.25f);
       }},
      {"a required key after an optional one is still required",
       {optional_key(K::center, false), required_key(K::mel_norm)},
       {},
       none,
       kBad,
       "fam: required KV \"stt.frontend.mel_norm\" missing or wrong type\n",
       [](const FrontendKeys& fe) { EXPECT_FALSE(fe.center); }},
      {"a mistyped optional text names it optional",
       {optional_key(K::pad_mode, "reflect")},
       {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.pad_mode", 1); },
       kBad,
       "fam: optional KV \"stt.frontend.pad_mode\" has wrong type\n",
       untouched},
      {"a mistyped optional flag names it optional",
       {optional_key(K::center, true)},
       {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.center", 1); },
       kBad,
       "fam: optional KV \"stt.frontend.center\" has wrong type\n",
       untouched},
      {"a mistyped optional count has the lengths' message",
       {optional_key(K::n_samples, 0)},
       {},
       [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.n_samples", "many"); },
       kBad,
       "fam: \"stt.frontend.n_samples\" has wrong type\n",
       untouched},
      {"a mistyped optional_kv number has the KV message",
       {optional_key(K::f_min, 0.0f, kKv)},
       {},
       [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.f_min", "low"); },
       kBad,
       "fam: KV stt.frontend.f_min has wrong type\n",
       untouched},
      {"the typed messages name a missing key",
       {required_key(K::num_mels)},
       {.messages = FrontendMessages::typed},
       none,
       kBad,
       "fam: missing KV stt.frontend.num_mels\n",
       untouched},
      {"the typed messages name a count's type",
       {required_key(K::hop_length)},
       {.messages = FrontendMessages::typed},
       [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.hop_length", 160.0f); },
       kBad,
       "fam: KV stt.frontend.hop_length has wrong type (expected uint32)\n",
       untouched},
      {"the typed messages name a text's type",
       {required_key(K::window)},
       {.messages = FrontendMessages::typed},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.window", 1); },
       kBad,
       "fam: KV stt.frontend.window has wrong type (expected string)\n",
       untouched},
      {"the typed messages name a number's type",
       {required_key(K::pre_emphasis)},
       {.messages = FrontendMessages::typed},
       [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.pre_emphasis", "0.97"); },
       kBad,
       "fam: KV stt.frontend.pre_emphasis has wrong type (expected float32)\n",
       untouched},
      {"a family's prefix names its keys",
       {required_key(K::type), required_key(K::n_fft)},
       {.prefix = "stt.alt."},
       [](gguf_context* g) {
         gguf_set_val_str(g, "stt.alt.type", "mel");
         gguf_set_val_u32(g, "stt.frontend.n_fft", 400);
       },
       kBad,
       "fam: required KV \"stt.alt.n_fft\" missing or wrong type\n",
       [](const FrontendKeys& fe) { EXPECT_EQ(fe.type, "mel"); }},
      {"a required count beyond int32 reads as -1",
       {required_key(K::sample_rate)},
       {},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.sample_rate", 3000000000u); },
       TRANSCRIBE_OK,
       "",
       [](const FrontendKeys& fe) { EXPECT_EQ(fe.sample_rate, -1); }},
      {"with wrap_wide_u32 it wraps, as the raw-audio families read it",
       {required_key(K::sample_rate)},
       {.wrap_wide_u32 = true},
       [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.sample_rate", 3000000000u); },
       TRANSCRIBE_OK,
       "",
       [](const FrontendKeys& fe) { EXPECT_EQ(fe.sample_rate, static_cast<int32_t>(3000000000u)); }},
      {"an optional_kv count beyond int32 wraps, an optional one reads as -1",
       {optional_key(K::nb_max_frames, 0, kKv), optional_key(K::n_samples, 0)},
       {},
       [](gguf_context* g) {
         gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 3000000000u);
         gguf_set_val_u32(g, "stt.frontend.n_samples", 3000000000u);
       },
       TRANSCRIBE_OK,
       "",
       [](const FrontendKeys& fe) {
         EXPECT_EQ(fe.nb_max_frames, static_cast<int32_t>(3000000000u));
         EXPECT_EQ(fe.n_samples, -1);
       }},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gguf g(gguf_init_empty());
    c.put(g.get());
    LogCapture log;
    HparamReader r(g.get(), "fam");
    FrontendKeys fe;
    fe.hop_length = 7;  // a key the table does not name keeps its value
    transcribe::read_frontend(r, fe, c.keys, c.options);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(log.all(), c.log);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(fe.hop_length, 7);
    }
    c.check(fe);
  }
}

TEST(FrontendKeys, AFailedKeyLeavesTheTablesLaterKeysAndTheFamilysLaterReadsUnread) {
  const Gguf g = frontend_file(true, "stt.frontend.n_fft");
  LogCapture log;
  HparamReader r(g.get(), "fam");
  FrontendKeys fe;
  using K = FrontendKey;
  transcribe::read_frontend(r, fe, {required_key(K::type), required_key(K::n_fft), required_key(K::window)});
  std::string later = "unread";
  r.str("stt.frontend.normalize", later);
  EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(fe.type, "mel");
  EXPECT_TRUE(fe.window.empty());
  EXPECT_EQ(later, "unread");
  EXPECT_EQ(log.all(), "fam: required KV \"stt.frontend.n_fft\" missing or wrong type\n");
}

}  // namespace
