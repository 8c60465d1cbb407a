// GGUF files: writing then reading back every key type and tensor type (with and without tensor
// data, versions 2 and 3, custom alignment), refusing damaged files of each kind, and computing with
// a quantized model loaded from one in no more memory than its file.
#include "gguf.h"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>

#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "test_util.h"

using namespace tensor_test;

namespace {

// Every file goes in one folder of this run, removed when the program ends.
std::string temp_path(const std::string& name) {
  static pravik::testing::TempDir dir{"tensor-gguf"};
  return (dir.path() / name).string();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write((const char*)b.data(), (std::streamsize)b.size());
}

TEST(Gguf, WriteThenReadRoundTripsEveryKeyType) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_u8(g, "k.u8", 200);
  gguf_set_val_i8(g, "k.i8", -100);
  gguf_set_val_u16(g, "k.u16", 60000);
  gguf_set_val_i16(g, "k.i16", -30000);
  gguf_set_val_u32(g, "k.u32", 4000000000u);
  gguf_set_val_i32(g, "k.i32", -2000000000);
  gguf_set_val_f32(g, "k.f32", 1.5f);
  gguf_set_val_u64(g, "k.u64", 1ull << 60);
  gguf_set_val_i64(g, "k.i64", -(1ll << 60));
  gguf_set_val_f64(g, "k.f64", 2.25);
  gguf_set_val_bool(g, "k.bool", true);
  gguf_set_val_str(g, "k.str", "hello");
  gguf_set_val_str(g, "k.str", "replaced");  // same key keeps its place
  const int32_t ints[3] = {1, -2, 3};
  gguf_set_arr_data(g, "k.arr_i32", GGUF_TYPE_INT32, ints, 3);
  const float floats[2] = {0.5f, -0.25f};
  gguf_set_arr_data(g, "k.arr_f32", GGUF_TYPE_FLOAT32, floats, 2);
  const char* strs[3] = {"en", "", "zh"};
  gguf_set_arr_str(g, "k.arr_str", strs, 3);
  gguf_set_arr_data(g, "k.arr_empty", GGUF_TYPE_UINT8, nullptr, 0);
  const std::string path = temp_path("keys.gguf");
  ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
  gguf_free(g);

  gguf_init_params p{true, nullptr};
  gguf_context* r = gguf_init_from_file(path.c_str(), p);
  ASSERT_NE(r, nullptr) << ggml_get_last_error();
  EXPECT_EQ(gguf_get_version(r), 3u);
  EXPECT_EQ(gguf_get_n_kv(r), 16);
  EXPECT_EQ(gguf_get_val_u8(r, gguf_find_key(r, "k.u8")), 200);
  EXPECT_EQ(gguf_get_val_i8(r, gguf_find_key(r, "k.i8")), -100);
  EXPECT_EQ(gguf_get_val_u16(r, gguf_find_key(r, "k.u16")), 60000);
  EXPECT_EQ(gguf_get_val_i16(r, gguf_find_key(r, "k.i16")), -30000);
  EXPECT_EQ(gguf_get_val_u32(r, gguf_find_key(r, "k.u32")), 4000000000u);
  EXPECT_EQ(gguf_get_val_i32(r, gguf_find_key(r, "k.i32")), -2000000000);
  EXPECT_EQ(gguf_get_val_f32(r, gguf_find_key(r, "k.f32")), 1.5f);
  EXPECT_EQ(gguf_get_val_u64(r, gguf_find_key(r, "k.u64")), 1ull << 60);
  EXPECT_EQ(gguf_get_val_i64(r, gguf_find_key(r, "k.i64")), -(1ll << 60));
  EXPECT_EQ(gguf_get_val_f64(r, gguf_find_key(r, "k.f64")), 2.25);
  EXPECT_TRUE(gguf_get_val_bool(r, gguf_find_key(r, "k.bool")));
  EXPECT_EQ(gguf_find_key(r, "k.str"), 11);
  EXPECT_STREQ(gguf_get_val_str(r, 11), "replaced");
  EXPECT_EQ(gguf_get_kv_type(r, 11), GGUF_TYPE_STRING);
  const int64_t ai = gguf_find_key(r, "k.arr_i32");
  EXPECT_EQ(gguf_get_kv_type(r, ai), GGUF_TYPE_ARRAY);
  EXPECT_EQ(gguf_get_arr_type(r, ai), GGUF_TYPE_INT32);
  ASSERT_EQ(gguf_get_arr_n(r, ai), 3u);
  EXPECT_EQ(((const int32_t*)gguf_get_arr_data(r, ai))[1], -2);
  EXPECT_EQ(((const float*)gguf_get_arr_data(r, gguf_find_key(r, "k.arr_f32")))[1], -0.25f);
  const int64_t as = gguf_find_key(r, "k.arr_str");
  EXPECT_EQ(gguf_get_arr_type(r, as), GGUF_TYPE_STRING);
  EXPECT_STREQ(gguf_get_arr_str(r, as, 2), "zh");
  EXPECT_STREQ(gguf_get_arr_str(r, as, 1), "");
  EXPECT_EQ(gguf_get_arr_n(r, gguf_find_key(r, "k.arr_empty")), 0u);
  EXPECT_STREQ(gguf_get_key(r, 0), "k.u8");
  EXPECT_EQ(gguf_find_key(r, "absent"), -1);
  // Wrong types and indices give empty values and a message, never an abort.
  ggml_clear_last_error();
  EXPECT_EQ(gguf_get_val_u32(r, gguf_find_key(r, "k.i32")), 0u);
  EXPECT_NE(std::string(ggml_get_last_error()).find("k.i32"), std::string::npos);
  EXPECT_EQ(gguf_get_val_str(r, 999), nullptr);
  EXPECT_EQ(gguf_get_arr_str(r, as, 3), nullptr);
  EXPECT_EQ(gguf_get_arr_data(r, as), nullptr);
  EXPECT_EQ(gguf_get_key(r, -1), nullptr);
  gguf_free(r);
}

TEST(Gguf, TensorsOfEveryTypeRoundTripWithTheirData) {
  const enum ggml_type types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_I32,
                                  GGML_TYPE_I64,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                                  GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_K};
  ggml_init_params ip{64 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "test");
  gguf_set_val_u32(g, "general.alignment", 64);
  std::mt19937 rng(3);
  for (enum ggml_type t : types) {
    ggml_tensor* x = ggml_new_tensor_3d(ctx, t, 256, 3, 2);
    ASSERT_NE(x, nullptr) << ggml_type_name(t);
    ggml_format_name(x, "w.%s", ggml_type_name(t));
    for (size_t i = 0; i < ggml_nbytes(x); ++i) ((uint8_t*)x->data)[i] = (uint8_t)rng();
    gguf_add_tensor(g, x);
  }
  const std::string path = temp_path("tensors.gguf");
  ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
  gguf_free(g);

  ggml_context* loaded = nullptr;
  gguf_init_params p{false, &loaded};
  gguf_context* r = gguf_init_from_file(path.c_str(), p);
  ASSERT_NE(r, nullptr) << ggml_get_last_error();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(gguf_get_alignment(r), 64u);
  EXPECT_EQ(gguf_get_data_offset(r) % 64, 0u);
  EXPECT_EQ(gguf_get_n_tensors(r), (int64_t)(sizeof(types) / sizeof(types[0])));
  for (enum ggml_type t : types) {
    const std::string name = std::string("w.") + ggml_type_name(t);
    const int64_t id = gguf_find_tensor(r, name.c_str());
    ASSERT_GE(id, 0) << name;
    EXPECT_EQ(gguf_get_tensor_type(r, id), t);
    EXPECT_EQ(gguf_get_tensor_offset(r, id) % 64, 0u);
    EXPECT_EQ(gguf_get_tensor_n_dims(r, id), 3);
    EXPECT_EQ(gguf_get_tensor_ne(r, id, 1), 3);
    ggml_tensor* orig = ggml_get_tensor(ctx, name.c_str());
    ggml_tensor* back = ggml_get_tensor(loaded, name.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_tensor_size(r, id), ggml_nbytes(orig));
    EXPECT_TRUE(ggml_are_same_shape(orig, back));
    EXPECT_EQ(std::memcmp(orig->data, back->data, ggml_nbytes(orig)), 0) << name;
  }
  gguf_free(r);
  ggml_free(loaded);
  // Without data: tensors exist with no data, and the offsets let a loader read them itself.
  loaded = nullptr;
  gguf_init_params meta{true, &loaded};
  r = gguf_init_from_file(path.c_str(), meta);
  ASSERT_NE(r, nullptr);
  ggml_tensor* q = ggml_get_tensor(loaded, "w.q6_K");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->data, nullptr);
  const std::vector<uint8_t> bytes = read_bytes(path);
  const int64_t id = gguf_find_tensor(r, "w.q6_K");
  const size_t at = gguf_get_data_offset(r) + gguf_get_tensor_offset(r, id);
  EXPECT_EQ(std::memcmp(bytes.data() + at, ggml_get_tensor(ctx, "w.q6_K")->data, gguf_get_tensor_size(r, id)),
            0);
  gguf_free(r);
  ggml_free(loaded);
  ggml_free(ctx);
}

// A hand-built file, so each field can be damaged on its own.
struct FileBuilder {
  std::vector<uint8_t> b;
  template <typename T>
  FileBuilder& put(T v) {
    const uint8_t* p = (const uint8_t*)&v;
    b.insert(b.end(), p, p + sizeof(T));
    return *this;
  }
  FileBuilder& str(const std::string& s) {
    put<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  FileBuilder& pad(size_t a) {
    while (b.size() % a) b.push_back(0);
    return *this;
  }
};

struct Spec {
  uint32_t version = 3;
  int64_t n_tensors = 1, n_kv = 1;
  uint64_t key_len_override = 0;
  int32_t kv_type = GGUF_TYPE_UINT32;
  uint32_t n_dims = 2;
  int64_t ne0 = 32, ne1 = 2;
  int32_t ttype = GGML_TYPE_F32;
  uint64_t offset = 0;
  size_t data_bytes = 256;
  const char* magic = "GGUF";
};

std::vector<uint8_t> build(const Spec& s) {
  FileBuilder f;
  f.b.insert(f.b.end(), s.magic, s.magic + 4);
  f.put<uint32_t>(s.version).put<int64_t>(s.n_tensors).put<int64_t>(s.n_kv);
  if (s.key_len_override) {
    f.put<uint64_t>(s.key_len_override);
    f.b.insert(f.b.end(), 4, 'x');
  } else {
    f.str("general.count");
  }
  f.put<int32_t>(s.kv_type);
  if (s.kv_type == GGUF_TYPE_ARRAY) {
    f.put<int32_t>(GGUF_TYPE_UINT64).put<uint64_t>(1ull << 61);
  } else {
    f.put<uint32_t>(7);
  }
  f.str("t0").put<uint32_t>(s.n_dims);
  for (uint32_t d = 0; d < s.n_dims; ++d) f.put<int64_t>(d == 0 ? s.ne0 : s.ne1);
  f.put<int32_t>(s.ttype).put<uint64_t>(s.offset);
  f.pad(32);
  f.b.insert(f.b.end(), s.data_bytes, 0);
  return f.b;
}

bool loads(const std::vector<uint8_t>& bytes, const char* name, std::string* message) {
  const std::string path = temp_path(name);
  write_bytes(path, bytes);
  ggml_context* ctx = nullptr;
  gguf_init_params p{false, &ctx};
  ggml_clear_last_error();
  gguf_context* g = gguf_init_from_file(path.c_str(), p);
  *message = ggml_get_last_error();
  const bool ok = g != nullptr;
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

TEST(Gguf, AHandBuiltFileLoadsInVersionsTwoAndThree) {
  std::string msg;
  Spec s;
  EXPECT_TRUE(loads(build(s), "good3.gguf", &msg)) << msg;
  s.version = 2;
  EXPECT_TRUE(loads(build(s), "good2.gguf", &msg)) << msg;
}

TEST(Gguf, DamagedFilesAreRefusedWithAMessage) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> damage;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"bad_magic", [](Spec& s) { s.magic = "GGML"; }, "magic"},
      {"version_1", [](Spec& s) { s.version = 1; }, "version"},
      {"version_99", [](Spec& s) { s.version = 99; }, "version"},
      {"absurd_kv_count", [](Spec& s) { s.n_kv = 1ll << 40; }, "key count"},
      {"negative_tensor_count", [](Spec& s) { s.n_tensors = -1; }, "tensor count"},
      {"absurd_tensor_count", [](Spec& s) { s.n_tensors = 1ll << 50; }, "tensor count"},
      {"huge_key_length", [](Spec& s) { s.key_len_override = 1ull << 62; }, "truncated"},
      {"unknown_kv_type", [](Spec& s) { s.kv_type = 77; }, "unknown type"},
      {"huge_array", [](Spec& s) { s.kv_type = GGUF_TYPE_ARRAY; }, "more than the file holds"},
      {"too_many_dims", [](Spec& s) { s.n_dims = 5; }, "dimensions"},
      {"negative_extent", [](Spec& s) { s.ne1 = -4; }, "negative extent"},
      {"overflowing_extents",
       [](Spec& s) {
         s.ne0 = 1ll << 40;
         s.ne1 = 1ll << 40;
       },
       "invalid extents"},
      {"unknown_tensor_type", [](Spec& s) { s.ttype = 16; }, "unsupported type"},
      {"type_outside_the_enumeration", [](Spec& s) { s.ttype = 0x7fff0000; },
       "unsupported type 2147418112 (NONE)"},
      {"partial_block",
       [](Spec& s) {
         s.ttype = GGML_TYPE_Q8_0;
         s.ne0 = 33;
       },
       "invalid extents"},
      {"offset_past_end", [](Spec& s) { s.offset = 4096; }, "past the end"},
      {"misaligned_offset", [](Spec& s) { s.offset = 3; }, "alignment"},
      {"data_truncated", [](Spec& s) { s.data_bytes = 100; }, "past the end"},
  };
  for (const Case& c : cases) {
    Spec s;
    c.damage(s);
    std::string msg;
    EXPECT_FALSE(loads(build(s), c.name, &msg)) << c.name;
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(Gguf, TruncationAtEveryByteIsRefused) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "whisper");
  const char* langs[2] = {"en", "de"};
  gguf_set_arr_str(g, "general.languages", langs, 2);
  ggml_init_params ip{1 << 16, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* t = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64), "w");
  ggml_set_zero(t);
  gguf_add_tensor(g, t);
  const std::string path = temp_path("full.gguf");
  ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
  gguf_free(g);
  ggml_free(ctx);
  const std::vector<uint8_t> full = read_bytes(path);
  std::string msg;
  ASSERT_TRUE(loads(full, "full_copy.gguf", &msg)) << msg;
  for (size_t n = 0; n + 1 < full.size(); n += (n < 200 ? 1 : 7)) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + (long)n);
    EXPECT_FALSE(loads(cut, "cut.gguf", &msg)) << "cut at " << n;
    EXPECT_FALSE(msg.empty()) << n;
  }
}

TEST(Gguf, RandomlyDamagedFilesNeverCrashTheReader) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "whisper");
  gguf_set_val_u32(g, "stt.whisper.encoder.n_layers", 4);
  const char* langs[3] = {"en", "de", "fr"};
  gguf_set_arr_str(g, "general.languages", langs, 3);
  ggml_init_params ip{1 << 16, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  for (int i = 0; i < 3; ++i) {
    ggml_tensor* t = ggml_format_name(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2), "t%d", i);
    ggml_set_zero(t);
    gguf_add_tensor(g, t);
  }
  const std::string path = temp_path("fuzz_src.gguf");
  ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
  gguf_free(g);
  ggml_free(ctx);
  const std::vector<uint8_t> full = read_bytes(path);
  std::mt19937 rng(1234);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> b = full;
    const int flips = 1 + (int)(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % std::min<size_t>(b.size(), 400)] = (uint8_t)rng();
    std::string msg;
    if (!loads(b, "fuzz.gguf", &msg)) ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST(Gguf, DuplicateNamesAndAMissingFileAreRefused) {
  FileBuilder f;
  f.b = {'G', 'G', 'U', 'F'};
  f.put<uint32_t>(3).put<int64_t>(0).put<int64_t>(2);
  f.str("a").put<int32_t>(GGUF_TYPE_UINT8).put<uint8_t>(1);
  f.str("a").put<int32_t>(GGUF_TYPE_UINT8).put<uint8_t>(2);
  std::string msg;
  EXPECT_FALSE(loads(f.b, "dup_key.gguf", &msg));
  EXPECT_NE(msg.find("duplicate key"), std::string::npos) << msg;
  gguf_init_params p{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(temp_path("does_not_exist.gguf").c_str(), p), nullptr);
  EXPECT_NE(std::string(ggml_get_last_error()).find("cannot open"), std::string::npos);
}

// Bytes the heap has handed out and not taken back (its arenas and its mapped blocks).
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A model of Q8_0 matrices loaded as the speech families load theirs (tensor data read into one
// buffer marked as weights) is computed in its own type: products over it, many-row and one-row,
// leave the heap no larger than the product's scratch, never an F32 copy of each matrix (four times
// the matrix in F32, 32 MiB for these eight).
TEST(ModelWeights, AQ8_0ModelIsComputedWithoutAnF32CopyOfItsWeights) {
  constexpr int kMatrices = 8;
  const int64_t K = 1024, M = 1024;
  const std::string path = temp_path("q8_0-model.gguf");
  {
    ggml_init_params ip{
        ggml_tensor_overhead() * kMatrices + (size_t)kMatrices * ggml_row_size(GGML_TYPE_Q8_0, K) * M,
        nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    gguf_context* g = gguf_init_empty();
    for (int i = 0; i < kMatrices; ++i) {
      ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, M);
      ggml_set_name(t, ("layer." + std::to_string(i) + ".weight").c_str());
      const Host h = random_host(K, M, 1, 1, 70u + (unsigned)i, -0.1f, 0.1f);
      ggml_quantize_chunk(GGML_TYPE_Q8_0, h.v.data(), t->data, 0, M, K, nullptr);
      gguf_add_tensor(g, t);
    }
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
  }
  ggml_context* wctx = nullptr;
  gguf_init_params gp{true, &wctx};
  gguf_context* g = gguf_init_from_file(path.c_str(), gp);
  ASSERT_NE(g, nullptr) << ggml_get_last_error();
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, 4);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  ASSERT_NE(wbuf, nullptr);
  ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const std::vector<uint8_t> file = read_bytes(path);
  std::vector<ggml_tensor*> weights;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    ggml_tensor* t = ggml_get_tensor(wctx, gguf_get_tensor_name(g, i));
    ASSERT_NE(t, nullptr);
    ggml_backend_tensor_set(t, file.data() + gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i), 0,
                            ggml_nbytes(t));
    weights.push_back(t);
  }
  ASSERT_EQ(weights.size(), (size_t)kMatrices);

  ggml_init_params cp{(size_t)(32 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(cp);
  ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 64);
  ggml_tensor* one = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 1);
  const Host xm = random_host(K, 64, 1, 1, 80), x1 = random_host(K, 1, 1, 1, 81);
  std::memcpy(many->data, xm.v.data(), xm.v.size() * 4);
  std::memcpy(one->data, x1.v.data(), x1.v.size() * 4);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  std::vector<ggml_tensor*> outs;
  for (ggml_tensor* w : weights) {
    outs.push_back(ggml_mul_mat(ctx, w, many));
    outs.push_back(ggml_mul_mat(ctx, w, one));
  }
  for (ggml_tensor* o : outs) ggml_build_forward_expand(gf, o);

  const size_t before = heap_in_use(), resident_before = resident_anonymous();
  for (int run = 0; run < 2; ++run) ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
  const size_t grown = heap_in_use() > before ? heap_in_use() - before : 0;
  const size_t resident_after = resident_anonymous();
  const size_t resident_grown = resident_after > resident_before ? resident_after - resident_before : 0;
  const size_t f32_copies = (size_t)kMatrices * (size_t)(K * M) * sizeof(float);
  // At most the scratch of one product (one matrix in F32 here) and the threads' small buffers, which
  // the thread may keep for its next graph.
  // The sanitizer's allocator keeps freed blocks resident in its quarantine: the figures are its own.
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_LT(grown, f32_copies / 4) << "the heap grew by " << grown << " bytes";
    EXPECT_LT(resident_grown, f32_copies / 4) << "resident memory grew by " << resident_grown << " bytes";
  }

  // And the products are those of the file's weights.
  const auto* q8 = ggml_get_type_traits(GGML_TYPE_Q8_0);
  std::vector<float> row((size_t)K);
  for (int i = 0; i < kMatrices; i += 3) {
    const ggml_tensor* w = weights[(size_t)i];
    for (int64_t m = 0; m < M; m += 97) {
      q8->to_float((const char*)w->data + m * w->nb[1], row.data(), K);
      double want_many = 0, want_one = 0;
      for (int64_t k = 0; k < K; ++k) {
        want_many += (double)row[(size_t)k] * xm.at(k, 5);
        want_one += (double)row[(size_t)k] * x1.at(k, 0);
      }
      // So does the many-row one, where the CPU multiplies bytes into 32-bit sums.
      double tol_many = 1e-4;
      if (const int64_t block = rows_activation_block(GGML_TYPE_Q8_0); block > 0) {
        Host wrow(K, 1), x5(K, 1);
        std::memcpy(wrow.v.data(), row.data(), (size_t)K * sizeof(float));
        for (int64_t k = 0; k < K; ++k) x5.at(k) = xm.at(k, 5);
        tol_many += product_tolerance(wrow, x5, block, K)[0];
      }
      EXPECT_NEAR(((const float*)outs[(size_t)(2 * i)]->data)[5 * M + m], want_many, tol_many);
      // The one-column product takes 8-bit activations where the CPU has the integer kernels.
      double tol_one = 1e-4;
      if (const int64_t block = step_activation_block(GGML_TYPE_Q8_0); block > 0) {
        Host wrow(K, 1);
        std::memcpy(wrow.v.data(), row.data(), (size_t)K * sizeof(float));
        tol_one += product_tolerance(wrow, x1, block, K)[0];
      }
      EXPECT_NEAR(((const float*)outs[(size_t)(2 * i + 1)]->data)[m], want_one, tol_one);
    }
  }
  ggml_free(ctx);
  ggml_backend_buffer_free(wbuf);
  gguf_free(g);
  ggml_free(wctx);
  ggml_backend_free(backend);
}

// The tensors of wctx in one CPU buffer marked as weights, as the speech families place theirs.
ggml_backend_buffer_t weights_buffer(ggml_context* wctx, ggml_backend_t backend) {
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  if (buf != nullptr) ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return buf;
}

// w (a Q8_0 matrix) set to h's values.
void set_q8_0(ggml_tensor* w, const Host& h) {
  std::vector<uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, h.v.data(), q.data(), 0, w->ne[1], w->ne[0], nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
}

// A K x M Q8_0 matrix of random values (and, when asked, an F32 matrix of the same values) in one
// weights buffer, on a CPU backend of four threads; all freed with it.
struct CpuWeights {
  CpuWeights(int64_t K, int64_t M, unsigned seed, bool with_f32 = false) {
    ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(wp);
    if (with_f32) f32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, M);
    backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 4);
    buf = weights_buffer(ctx, backend);
    if (buf == nullptr) return;
    const Host h = random_host(K, M, 1, 1, seed, -0.1f, 0.1f);
    if (f32 != nullptr) ggml_backend_tensor_set(f32, h.v.data(), 0, h.v.size() * sizeof(float));
    set_q8_0(q8, h);
  }
  ~CpuWeights() {
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
  }
  CpuWeights(const CpuWeights&) = delete;
  CpuWeights& operator=(const CpuWeights&) = delete;

  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buf = nullptr;  // none when the buffer could not be made
  ggml_tensor* q8 = nullptr;
  ggml_tensor* f32 = nullptr;
};

// A thread keeps a few megabytes of its products' rooms for its next graph (mapping them anew costs
// a small product more than it computes), never a large matrix's F32 copy: after a product over a Q8_0
// matrix whose copy takes 16 MiB, resident memory is back within the kept rooms.
TEST(ModelWeights, ALargeProductsF32CopyIsGivenBackAfterItsGraph) {
  const int64_t K = 4096, M = 1024;
  CpuWeights weights(K, M, 90);
  ASSERT_NE(weights.buf, nullptr);

  ggml_init_params cp{(size_t)(8 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(cp);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 64);
  const Host hx = random_host(K, 64, 1, 1, 91);
  std::memcpy(x->data, hx.v.data(), hx.v.size() * 4);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, ggml_mul_mat(ctx, weights.q8, x));

  const size_t before = resident_anonymous();
  ASSERT_EQ(ggml_backend_graph_compute(weights.backend, gf), GGML_STATUS_SUCCESS);
  const size_t after = resident_anonymous();
  const size_t grown = after > before ? after - before : 0;
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_LT(grown, size_t{8} << 20) << "resident memory grew by " << grown << " bytes";
  }
  ggml_free(ctx);
}

// The rooms a thread keeps are those its graphs use: after a graph of an F32 product, graphs of a
// quantized product of the same size keep their own room (4 MiB of converted weights here, which
// with the F32 one's panels passes the few megabytes kept) rather than faulting it in anew each time.
TEST(ModelWeights, TheRoomsAGraphUsesAreTheOnesKept) {
  const int64_t K = 1024, M = 1024, N = 64;
  CpuWeights weights(K, M, 92, /*with_f32=*/true);
  ASSERT_NE(weights.buf, nullptr);
  ggml_backend_t backend = weights.backend;

  ggml_init_params cp{(size_t)(4 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(cp);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  const Host hx = random_host(K, N, 1, 1, 93);
  std::memcpy(x->data, hx.v.data(), hx.v.size() * 4);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, ggml_mul_mat(ctx, weights.f32, x));
  ggml_cgraph* gq = ggml_new_graph(ctx);
  ggml_build_forward_expand(gq, ggml_mul_mat(ctx, weights.q8, x));
  const auto minor_faults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (long)u.ru_minflt;
  };
  ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
  ASSERT_EQ(ggml_backend_graph_compute(backend, gq), GGML_STATUS_SUCCESS);
  const long before = minor_faults();
  for (int run = 0; run < 3; ++run) ASSERT_EQ(ggml_backend_graph_compute(backend, gq), GGML_STATUS_SUCCESS);
  const long faults = minor_faults() - before;
  // A room faulted in anew is 1024 pages a graph.
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_LT(faults, 600) << faults << " page faults in three graphs";
  }
  ggml_free(ctx);
}

// A room a graph did not use goes back when it ends: after an encoder-like graph whose product over a
// Q8_0 matrix converts 4 MiB of its weights (within what a thread may keep), a decoder-like graph of
// one-row products, which need no room, leaves resident memory without it.
TEST(ModelWeights, ARoomTheNextGraphDoesNotUseIsGivenBack) {
  const int64_t K = 1024, M = 1024;
  CpuWeights weights(K, M, 94);
  ASSERT_NE(weights.buf, nullptr);
  ggml_backend_t backend = weights.backend;
  ggml_tensor* w = weights.q8;

  ggml_init_params cp{(size_t)(4 << 20), nullptr, false};
  ggml_context* ctx = ggml_init(cp);
  ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 64);
  ggml_tensor* one = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 1);
  const Host hm = random_host(K, 64, 1, 1, 95), h1 = random_host(K, 1, 1, 1, 96);
  std::memcpy(many->data, hm.v.data(), hm.v.size() * 4);
  std::memcpy(one->data, h1.v.data(), h1.v.size() * 4);
  ggml_cgraph* encoder = ggml_new_graph(ctx);
  ggml_build_forward_expand(encoder, ggml_mul_mat(ctx, w, many));
  ggml_cgraph* step = ggml_new_graph(ctx);
  ggml_build_forward_expand(step, ggml_mul_mat(ctx, w, one));

  ASSERT_EQ(ggml_backend_graph_compute(backend, step), GGML_STATUS_SUCCESS);
  ASSERT_EQ(ggml_backend_graph_compute(backend, encoder), GGML_STATUS_SUCCESS);
  const size_t with_room = resident_anonymous();
  for (int run = 0; run < 2; ++run) ASSERT_EQ(ggml_backend_graph_compute(backend, step), GGML_STATUS_SUCCESS);
  const size_t after = resident_anonymous();
  const size_t freed = with_room > after ? with_room - after : 0;
  if (!pravik::testing::kAddressSanitizer) {
    // The encoder's room: its weights in F32 (4 MiB), or the integer kernels' panels, which each
    // thread unpacks into a room of its own, its tile's columns at a time: 288 KiB for one tile at
    // this shape, up to four of them by how the threads happen to take the tiles. Kept, none would go.
    EXPECT_GE(freed, size_t{256} << 10) << "resident memory fell by " << freed << " bytes after the steps";
  }
  ggml_free(ctx);
}

// A run's compute memory goes back when the run ends: after a convolution whose gathered columns and
// their packed copy take tens of megabytes of rooms, over an image whose buffer takes several more,
// freeing the scheduler and running one small graph leave resident memory where it was before the
// run.
TEST(ModelWeights, ARunsBufferAndRoomsAreGivenBackAfterIt) {
  const Host k = random_host(3, 3, 16, 16, 97), x = random_host(256, 192, 16, 1, 98);
  // One run, then a graph that needs no room (the next run's decoder step, or the first graph after
  // an idle time), which gives back the rooms the convolution's thread kept; what the run still held
  // resident afterwards it returns to.
  struct Run {
    size_t buffer = 0, during = 0;
    Host got;
  };
  const auto run = [&] {
    Run r;
    {
      Harness h(4);
      r.got = h.run(ggml_conv_2d(h.ctx, h.input(k), h.input(x), 1, 1, 0, 0, 1, 1));
      r.buffer = ggml_backend_sched_get_buffer_size(h.sched, h.backend);
      r.during = resident_anonymous();
    }
    ggml_init_params p{ggml_tensor_overhead() * 4 + ggml_graph_overhead_custom(8, false) + 1024, nullptr,
                       false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    for (int i = 0; i < 16; ++i) ((float*)a->data)[i] = (float)i;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8, false);
    ggml_build_forward_expand(gf, ggml_add(ctx, a, a));
    ggml_backend_t backend = ggml_backend_cpu_init();
    EXPECT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return r;
  };
  // The first run starts the worker threads, which stay.
  run();
  const size_t start = resident_anonymous();
  Run r = run();
  // The values are those of the plain loop at a few pixels.
  for (int64_t oc = 0; oc < 16; oc += 5)
    for (int64_t oh = 0; oh < 190; oh += 47) {
      const int64_t ow = (oh * 7 + oc) % 254;
      double want = 0;
      for (int64_t ic = 0; ic < 16; ++ic)
        for (int64_t kh = 0; kh < 3; ++kh)
          for (int64_t kw = 0; kw < 3; ++kw)
            want += (double)k.at(kw, kh, ic, oc) * x.at(ow + kw, oh + kh, ic, 0);
      EXPECT_NEAR(r.got.at(ow, oh, oc, 0), want, 1e-3) << ow << "," << oh << "," << oc;
    }
  r.got = Host();
  const size_t end = resident_anonymous();
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_GE(r.buffer, size_t{4} << 20);
    EXPECT_GE(r.during, start + r.buffer) << "the run's memory was not resident while it ran";
    EXPECT_LT(end, start + (size_t{1} << 20)) << "resident memory grew by " << (end - start) << " bytes";
  }
}

}  // namespace
