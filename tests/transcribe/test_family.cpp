// The tests' own model family and the writers of its fixture files (see test_family.h).
#include "test_family.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

#include "core/gguf_meta.h"
#include "core/threads.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "whisper/legacy_whisper.h"

namespace transcribe::testfam {

Script& script() {
  static Script s;
  return s;
}

TestModel::~TestModel() {
  safe_buffer_free(weight_buffer);
  if (weights != nullptr) ggml_free(weights);
  free_backend_choice(backends);
}

namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int finish_backends(TestModel& m, const transcribe_model_load_params& p) {
  int rc = init_model_backend(static_cast<int32_t>(p.backend),
                              reinterpret_cast<const ggml_backend_device*>(p.device), "testfam", m.backends);
  if (rc != TRANSCRIBE_OK) return rc;
  m.primary_backend = m.backends.primary;
  m.backend_name = ggml_backend_name(m.backends.primary);
  return TRANSCRIBE_OK;
}

int load(const ModelFile& f, const transcribe_model_load_params& p, transcribe_model** out) {
  const int64_t start = now_us();
  auto m = std::make_unique<TestModel>();
  m->ops = &kOps;
  m->variant = f.variant.empty() ? "testfam-default" : f.variant;
  m->capabilities.sample_rate = 16000;
  int32_t ts_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  int rc = gguf_opt_i32(f.gguf, "stt.testfam.timestamp_kind", "testfam", ts_kind, ts_kind);
  if (rc != TRANSCRIBE_OK) return rc;
  m->capabilities.timestamp_kind = static_cast<uint32_t>(ts_kind);
  uint32_t features = 0;
  if (gguf_get_u32(f.gguf, "stt.testfam.features", features) == KV_READ) m->features = features;
  rc = read_capability_flags(f.gguf, m->capabilities);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = read_language_tables(f.gguf, *m);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = finish_backends(*m, p);
  if (rc != TRANSCRIBE_OK) return rc;

  if (gguf_find_tensor(f.gguf, "test.weight") >= 0) {
    rc = read_f32_tensor_host(f.gguf, f.path, "test.weight", 0, "testfam", m->weight_values);
    if (rc != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_init_params ip{};
    ip.mem_size = 4 * ggml_tensor_overhead();
    ip.no_alloc = true;
    m->weights = ggml_init(ip);
    if (m->weights == nullptr) return TRANSCRIBE_ERR_BACKEND;
    ggml_tensor* w =
        ggml_new_tensor_1d(m->weights, GGML_TYPE_F32, static_cast<int64_t>(m->weight_values.size()));
    ggml_set_name(w, "test.weight");
    m->weight_buffer = ggml_backend_alloc_ctx_tensors(m->weights, m->backends.primary);
    if (m->weight_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
    rc = load_gguf_tensor_data(f.path, f.gguf, m->weights, "testfam");
    if (rc != TRANSCRIBE_OK) return rc;
    const int types[] = {GGML_TYPE_F32};
    const int64_t ne[] = {static_cast<int64_t>(m->weight_values.size())};
    if (get_weight_checked(m->weights, "test.weight", types, 1, ne, 1, "testfam") == nullptr) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  m->load_time_us = std::max<int64_t>(now_us() - start, 1);
  *out = m.release();
  return TRANSCRIBE_OK;
}

int session_init(transcribe_model* model, const transcribe_session_params& p, transcribe_session** out) {
  auto* s = new TestSession(model);
  copy_session_params(*s, p);
  *out = s;
  return TRANSCRIBE_OK;
}

void fill_hypothesis(transcribe_session* s, const std::string& text) {
  s->text = text;
  s->raw_text = text;
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  std::istringstream in(text);
  std::string w;
  int i = 0;
  while (in >> w) {
    TokenResult t;
    t.id = i;
    t.text = (i == 0 ? "" : " ") + w;
    t.p = 0.5f;
    t.t0_ms = i * 100;
    t.t1_ms = i * 100 + 90;
    t.word = i;
    s->tokens.push_back(t);
    WordResult wr;
    wr.text = w;
    wr.t0_ms = t.t0_ms;
    wr.t1_ms = t.t1_ms;
    wr.first_token = i;
    wr.n_tokens = 1;
    s->words.push_back(wr);
    ++i;
  }
  SegmentResult seg;
  seg.text = text;
  seg.t1_ms = i * 100;
  seg.n_words = i;
  seg.n_tokens = i;
  seg.speaker = 1;
  s->segments.push_back(seg);
  s->has_result = true;
}

int run_one(transcribe_session* s, const float* samples, int count, const transcribe_run_params& p) {
  auto* ts = static_cast<TestSession*>(s);
  if (script().throw_in_run) throw std::runtime_error("scripted failure");
  if (script().throw_bad_alloc_in_run) throw std::bad_alloc();
  if (s->should_abort()) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ts->last_run = p;
  ts->samples_seen = count;
  fill_hypothesis(s, "heard " + std::to_string(count) + " samples");
  SpeakerSegmentResult sp;
  sp.t1_ms = count / 16;
  sp.speaker = 1;
  sp.confidence = 0.75f;
  s->speaker_segments.push_back(sp);
  s->language = p.language ? p.language : "en";
  s->timestamp_kind = static_cast<int32_t>(s->model->capabilities.timestamp_kind);
  s->mel_us = 1000;
  s->encode_us = 2000;
  s->decode_us = 3000;
  if (script().run_status == TRANSCRIBE_ERR_TRUNCATED) s->truncated = true;
  return script().run_status;
}

int run(transcribe_session* s, const float* samples, int count, const transcribe_run_params& p) {
  return run_one(s, samples, count, p);
}

int run_batch(transcribe_session* s, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& p) {
  return run_batch_serial(s, n, nullptr, 0, 4000, 2000,
                          [&](int i, const float*) { return run_one(s, samples[i], counts[i], p); });
}

int stream_begin(transcribe_session* s, const transcribe_run_params& rp, const transcribe_stream_params& sp) {
  auto* ts = static_cast<TestSession*>(s);
  ts->last_run = rp;
  ts->last_stream = sp;
  ts->feeds = 0;
  return TRANSCRIBE_OK;
}

void report(transcribe_session* s, transcribe_stream_update* u) {
  if (u == nullptr) return;
  u->received_ms = s->received_us / 1000;
  u->processed_ms = s->processed_us / 1000;
  u->lag_ms = (s->received_us - s->processed_us) / 1000;
}

int stream_feed(transcribe_session* s, const float*, int count, transcribe_stream_update* u) {
  auto* ts = static_cast<TestSession*>(s);
  const Script& sc = script();
  if (ts->feeds == sc.fail_feed_at) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!sc.hypotheses.empty()) {
    const size_t i = std::min(static_cast<size_t>(ts->feeds), sc.hypotheses.size() - 1);
    fill_hypothesis(s, sc.hypotheses[i]);
  }
  if (sc.family_advances_revision) ++s->revision;
  ++ts->feeds;
  s->received_us += static_cast<int64_t>(count) * 1000000 / 16000;
  s->processed_us = s->received_us / 2;
  report(s, u);
  return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session* s, transcribe_stream_update* u) {
  const Script& sc = script();
  if (!sc.hypotheses.empty()) fill_hypothesis(s, sc.hypotheses.back());
  s->processed_us = s->received_us;
  report(s, u);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* s) {
  if (script().throw_in_reset) throw std::runtime_error("scripted reset failure");
  static_cast<TestSession*>(s)->feeds = 0;
}

bool ext_supported(const transcribe_model*, int context, uint32_t kind) {
  return context == EXT_RUN ? kind == kRunExtKind : kind == kStreamExtKind;
}

int run_check(transcribe_session*, const transcribe_run_params& p) {
  return transcribe_ext_check(p.ext, kRunExtKind, kRunExtMinSize);
}

int build_legacy(whisper::LegacyWhisperFile&& file, const transcribe_model_load_params& p,
                 transcribe_model** out) {
  auto m = std::make_unique<TestModel>();
  m->ops = &kOps;
  m->variant = whisper::legacy_variant_name(file);
  m->capabilities.sample_rate = 16000;
  m->capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m->capabilities.lang_detect = m->capabilities.translate = file.multilingual;
  set_language_list(*m, whisper::legacy_language_codes(file));
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() *
                static_cast<size_t>(24 * file.hparams.n_text_layer + 15 * file.hparams.n_audio_layer + 111);
  ip.no_alloc = true;
  m->weights = ggml_init(ip);
  if (m->weights == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<whisper::LegacyLoadEntry> list;
  int rc = whisper::map_legacy_tensors(file, m->weights, list);
  if (rc != TRANSCRIBE_OK) return rc;
  rc = finish_backends(*m, p);
  if (rc != TRANSCRIBE_OK) return rc;
  m->weight_buffer = ggml_backend_alloc_ctx_tensors(m->weights, m->backends.primary);
  if (m->weight_buffer == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  rc = whisper::load_legacy_tensor_data(file.path, list, "whisper");
  if (rc != TRANSCRIBE_OK) return rc;
  m->load_time_us = std::max<int64_t>(now_us() - file.load_start_us, 1);
  *out = m.release();
  return TRANSCRIBE_OK;
}

whisper::LegacyWhisperBuilder g_previous_builder = nullptr;

}  // namespace

const FamilyOps kOps = {
    "testfam",    load,        session_init,    run,          run_batch,     nullptr /* stream_check */,
    stream_begin, stream_feed, stream_finalize, stream_reset, ext_supported, run_check,
    nullptr,
};

void register_for_tests() {
  Registry& r = registry();
  r.add(&kOps);
  g_previous_builder = whisper::set_legacy_whisper_builder(build_legacy);
}

void unregister_for_tests() {
  Registry& r = registry();
  r.remove(&kOps);
  whisper::set_legacy_whisper_builder(g_previous_builder);
}

std::string temp_dir(const std::string& name) {
  namespace fs = std::filesystem;
  // ctest runs cases in parallel processes: the process id keeps their folders apart.
  fs::path dir =
      fs::path(PRAVIK_BINARY_DIR) / "test-tmp" / "transcribe" / (name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir.string();
}

bool write_gguf(const std::string& path, const GgufSpec& spec, void (*extra)(gguf_context*)) {
  gguf_context* g = gguf_init_empty();
  if (g == nullptr) return false;
  if (!spec.architecture.empty()) gguf_set_val_str(g, "general.architecture", spec.architecture.c_str());
  if (!spec.variant.empty()) gguf_set_val_str(g, "stt.variant", spec.variant.c_str());
  gguf_set_val_str(g, "general.name", "test model");
  auto set_list = [&](const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::vector<const char*> ptrs;
    for (const std::string& s : list) ptrs.push_back(s.c_str());
    gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
  };
  set_list("general.languages", spec.languages);
  set_list("stt.translation.target_languages", spec.targets);
  set_list("stt.translation.pairs", spec.pairs);
  if (extra != nullptr) extra(g);
  ggml_context* ctx = nullptr;
  if (spec.with_weight) {
    ggml_init_params ip{};
    ip.mem_size = 1024 + ggml_tensor_overhead();
    ctx = ggml_init(ip);
    ggml_tensor* t = ctx ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4) : nullptr;
    if (t == nullptr) {
      gguf_free(g);
      if (ctx) ggml_free(ctx);
      return false;
    }
    ggml_set_name(t, "test.weight");
    float* d = static_cast<float*>(t->data);
    for (int i = 0; i < 4; ++i) d[i] = static_cast<float>(i + 1);
    gguf_add_tensor(g, t);
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  if (ctx) ggml_free(ctx);
  return ok;
}

bool engine_ready() {
  static const bool ready = [] {
    const std::string dir = temp_dir("engine-probe");
    const std::string path = dir + "/probe.gguf";
    if (!write_gguf(path, GgufSpec{})) return false;
    gguf_init_params ip{};
    ip.no_alloc = true;
    gguf_context* g = gguf_init_from_file(path.c_str(), ip);
    if (g == nullptr) return false;
    gguf_free(g);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) return false;
    ggml_backend_free(cpu);
    return ggml_backend_dev_count() > 0;
  }();
  return ready;
}

namespace {

struct Bytes {
  std::vector<uint8_t> v;
  void u32(uint32_t x) { raw(&x, 4); }
  void i32(int32_t x) { raw(&x, 4); }
  void f32(float x) { raw(&x, 4); }
  void raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
};

void tensor(Bytes& b, const std::string& name, std::vector<int32_t> ne) {
  b.i32(static_cast<int32_t>(ne.size()));
  b.i32(static_cast<int32_t>(name.size()));
  b.i32(0);  // F32
  int64_t n = 1;
  for (int32_t e : ne) {
    b.i32(e);
    n *= e;
  }
  b.raw(name.data(), name.size());
  for (int64_t i = 0; i < n; ++i) b.f32(static_cast<float>(i % 7) * 0.25f);
}

}  // namespace

std::vector<uint8_t> legacy_bytes(const LegacySpec& s) {
  Bytes b;
  b.u32(0x67676D6C);
  const int32_t hp[] = {s.n_vocab, s.ctx,          s.state,  1, s.n_audio_layer, s.ctx, s.state,
                        1,         s.n_text_layer, s.n_mels, 1};
  for (int32_t v : hp) b.i32(v);
  b.i32(s.n_mel_rows);
  b.i32(201);
  for (int i = 0; i < s.n_mel_rows * 201; ++i) b.f32(static_cast<float>(i % 201) / 201.0f);
  b.i32(static_cast<int32_t>(s.tokens.size()));
  for (const std::string& t : s.tokens) {
    b.u32(static_cast<uint32_t>(t.size()));
    b.raw(t.data(), t.size());
  }
  whisper::LegacyWhisperFile f;
  f.hparams.n_audio_layer = s.n_audio_layer;
  f.hparams.n_text_layer = s.n_text_layer;
  for (const whisper::LegacyNameMap& m : whisper::legacy_tensor_names(f)) {
    if (m.file_name == s.omit) continue;
    if (m.flatten) {
      tensor(b, m.file_name, {1, s.state});
    } else {
      tensor(b, m.file_name, {s.state, 2});
    }
  }
  if (!s.extra_tensor.empty()) tensor(b, s.extra_tensor, {s.state});
  return b.v;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace transcribe::testfam
