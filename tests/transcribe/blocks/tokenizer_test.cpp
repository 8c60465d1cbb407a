// The tokenizer on small vocabularies of each kind: byte-level BPE with merges, raw bytes whose
// merges are their vocabulary ids, and SentencePiece-style pieces with byte fallback; loading from
// GGUF metadata when the tensor engine can hold it.
#include "blocks/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/block_log.h"
#include "blocks/unicode.h"
#include "support/ci_skip.h"

#ifdef TRANSCRIBE_BLOCKS_HAVE_TENSOR
#include <gguf.h>
#endif

namespace transcribe::blocks {
namespace {

struct LogCapture {
  std::vector<std::pair<int, std::string>> lines;
  LogCapture() {
    set_block_log_sink([](int level, const char* text,
                          void* user) { static_cast<LogCapture*>(user)->lines.emplace_back(level, text); },
                       this);
  }
  ~LogCapture() { set_block_log_sink(nullptr, nullptr); }
};

bool is_valid_utf8(const std::string& s) {
  try {
    unicode::utf8_to_codepoints(s);
  } catch (const std::invalid_argument&) {
    return false;
  }
  // The decoder itself accepts overlong forms and surrogates; the replacement keeps those out too.
  for (uint32_t cp : unicode::utf8_to_codepoints(s))
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  return true;
}

// Every byte as a byte-level character, then a few merged tokens.
Tokenizer byte_level_bpe(const std::string& pre, std::vector<std::string> extra_merges = {}) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(unicode::byte_to_unicode(static_cast<uint8_t>(b)));
  std::vector<std::string> merges = {"h e", "l l",          "he ll", "hell o",         "\xC4\xA0 w",
                                     "o r", "\xC4\xA0w or", "l d",   "\xC4\xA0wor ld", "\xC3\xA6 \xC2\x97"};
  merges.insert(merges.end(), extra_merges.begin(), extra_merges.end());
  for (const std::string& m : merges) {
    const size_t sp = m.find(' ', 1);
    tokens.push_back(m.substr(0, sp) + m.substr(sp + 1));
  }
  Tokenizer t;
  EXPECT_EQ(t.assign("gpt2", &pre, tokens, {}, {}, &merges), 0);
  return t;
}

std::vector<int32_t> encode_ok(const Tokenizer& t, const std::string& text) {
  std::vector<int32_t> ids;
  EXPECT_EQ(t.encode(text, ids), 0) << text;
  return ids;
}

const char* const kTexts[] = {
    "hello world",
    "Hello, world! 12345 don't",
    "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // café naïve 日本語
    "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and combining e\xCC\x81",
    "tabs\tand\nnew\r\nlines   and trailing   ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",  // Привет
                                                                                                  // مرحبا
    " ",
};

TEST(Tokenizer, ByteLevelBpeRoundTripsTextForEveryPreTokenizer) {
  for (const char* pre : {"qwen2", "granite", "gpt2"}) {
    Tokenizer t = byte_level_bpe(pre);
    ASSERT_TRUE(t.can_encode());
    for (const char* text : kTexts) {
      const std::vector<int32_t> ids = encode_ok(t, text);
      EXPECT_EQ(t.decode(ids.data(), static_cast<int>(ids.size())), text) << pre;
    }
  }
}

TEST(Tokenizer, ByteLevelBpeAppliesMergesByRank) {
  Tokenizer t = byte_level_bpe("qwen2");
  const std::vector<int32_t> ids = encode_ok(t, "hello world");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(t.token_text(ids[0]), "hello");
  EXPECT_EQ(t.token_text(ids[1]), "\xC4\xA0world");
}

TEST(Tokenizer, EqualRanksMergeLeftmostFirst) {
  std::vector<std::string> tokens = {"a", "aa"};
  std::vector<std::string> merges = {"a a"};
  Tokenizer t;
  const std::string pre = "gpt2";
  ASSERT_EQ(t.assign("gpt2", &pre, tokens, {}, {}, &merges), 0);
  EXPECT_EQ(encode_ok(t, "aaa"), (std::vector<int32_t>{1, 0}));
}

TEST(Tokenizer, RawBytesMergeByVocabularyIdAndRoundTrip) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const char* extra : {"th", " t", " th", "the", " the", "\xE6\x97", "\xE6\x97\xA5"})
    tokens.emplace_back(extra);
  Tokenizer t;
  ASSERT_EQ(t.set_raw_vocab(tokens, -1, 5, 6, -1), 0);
  EXPECT_EQ(t.kind, TokenizerKind::raw_bytes);
  EXPECT_EQ(t.bos_id, 5);
  const std::vector<int32_t> ids = encode_ok(t, "the cat the");
  EXPECT_EQ(t.token_text(ids.front()), "the");
  EXPECT_EQ(t.token_text(ids.back()), " the");
  for (const char* text : kTexts) {
    const std::vector<int32_t> got = encode_ok(t, text);
    EXPECT_EQ(t.decode(got.data(), static_cast<int>(got.size())), text);
  }
  EXPECT_EQ(t.set_raw_vocab({}, -1, -1, -1, -1), 1);
}

TEST(Tokenizer, MissingBytesStopEncodingWithAModelError) {
  LogCapture log;
  std::vector<int32_t> ids;
  Tokenizer raw;
  ASSERT_EQ(raw.set_raw_vocab({"a", "b"}, -1, -1, -1, -1), 0);
  EXPECT_EQ(raw.encode("abz", ids), 4);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));  // ids before the stop stay
  EXPECT_EQ(log.lines.back().second, "tokenizer.encode: byte 0x7A not in vocab");

  Tokenizer bpe;
  const std::string pre = "gpt2";
  const std::vector<std::string> merges = {"a b"};
  ASSERT_EQ(bpe.assign("gpt2", &pre, {"a", "b", "ab"}, {}, {}, &merges), 0);
  EXPECT_EQ(bpe.encode("abc", ids), 4);
  EXPECT_EQ(log.lines.back().first, kBlockLogError);
  EXPECT_EQ(log.lines.back().second, "tokenizer.encode: byte-fallback piece not in vocab (\"c\")");
}

TEST(Tokenizer, PreTokenizerChoiceAndRefusals) {
  LogCapture log;
  std::vector<int32_t> ids;
  Tokenizer unknown = byte_level_bpe("llama3");
  Tokenizer qwen = byte_level_bpe("qwen2");
  std::vector<int32_t> want;
  ASSERT_EQ(qwen.encode("I'LL go 123", want), 0);
  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(unknown.encode("I'LL go 123", ids), 0);
  EXPECT_EQ(ids, want);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, kBlockLogWarn);
  EXPECT_EQ(log.lines[0].second,
            "tokenizer.encode: unknown tokenizer.ggml.pre \"llama3\"; falling back to qwen2");

  Tokenizer raw;
  const std::string qwen2 = "qwen2";
  ASSERT_EQ(raw.assign("char", &qwen2, {"a"}, {}, {}, nullptr), 0);
  EXPECT_EQ(raw.encode("a", ids), 1);
  EXPECT_EQ(log.lines.back().second,
            "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");

  Tokenizer spm;
  ASSERT_EQ(spm.assign("bpe", nullptr, {"a"}, {}, {}, nullptr), 0);
  EXPECT_EQ(spm.encode("a", ids), 2);
  EXPECT_FALSE(spm.can_encode());

  Tokenizer no_merges;
  ASSERT_EQ(no_merges.assign("gpt2", nullptr, {"a"}, {}, {}, nullptr), 0);
  EXPECT_EQ(no_merges.pre, "qwen2");
  EXPECT_FALSE(no_merges.can_encode());
  EXPECT_EQ(no_merges.encode("a", ids), 4);
}

TEST(Tokenizer, MalformedUtf8IsAnInvalidArgument) {
  LogCapture log;
  Tokenizer t = byte_level_bpe("qwen2");
  std::vector<int32_t> ids{7};
  EXPECT_EQ(t.encode("ok \xFF", ids), 1);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(log.lines.back().second, "tokenizer.encode: transcribe::unicode: malformed UTF-8 lead byte");
  EXPECT_EQ(t.encode("", ids), 0);
  EXPECT_TRUE(ids.empty());
}

TEST(Tokenizer, SentencePieceDecodeWithByteFallback) {
  Tokenizer t;
  const std::vector<std::string> tokens = {"<0x41>", "<0x4G>", "\xE2\x96\x81hello",          "<0xE6>",
                                           "<0x97>", "<0xa5>", "\xE2\x96\x81w\xE2\x96\x81x", "<unk>"};
  ASSERT_EQ(t.assign("unigram", nullptr, tokens, {}, {0, 0, 0, 6, 6, 6, 0, 3}, nullptr), 0);
  const auto dec = [&](std::vector<int32_t> ids) {
    return t.decode(ids.data(), static_cast<int>(ids.size()));
  };
  EXPECT_EQ(dec({0}), "A");
  EXPECT_EQ(dec({1}), "<0x4G>");
  EXPECT_EQ(dec({2}), " hello");
  EXPECT_EQ(dec({6}), " w x");
  EXPECT_EQ(dec({3, 4, 5}), "\xE6\x97\xA5");  // 日 from three byte pieces
  EXPECT_TRUE(t.is_control(7));
  EXPECT_FALSE(t.is_control(0));
  EXPECT_FALSE(t.is_control(99));
}

TEST(Tokenizer, DecodedTextIsAlwaysValidUtf8) {
  Tokenizer spm;
  ASSERT_EQ(spm.assign("unigram", nullptr,
                       {"<0xE6>", "<0x97>", "<0xA5>", "<0xFF>", "<0xED>", "<0xA0>", "<0x80>", "x"}, {}, {},
                       nullptr),
            0);
  const std::vector<std::vector<int32_t>> sequences = {{0}, {0, 1},    {1, 2},       {0, 7},
                                                       {3}, {4, 5, 6}, {0, 1, 2, 0}, {7, 0, 1, 2}};
  for (const auto& ids : sequences) {
    const std::string text = spm.decode(ids.data(), static_cast<int>(ids.size()));
    EXPECT_TRUE(is_valid_utf8(text)) << ids.size();
    EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(spm.decode(std::vector<int32_t>{0, 1, 7}.data(), 3), "\xEF\xBF\xBDx");
  EXPECT_EQ(spm.decode(std::vector<int32_t>{7, 0, 1, 2}.data(), 4), "x\xE6\x97\xA5");

  // A byte-level token that holds half a character.
  Tokenizer bpe = byte_level_bpe("qwen2");
  const std::vector<int32_t> ids = encode_ok(bpe, "\xE6\x97\xA5");
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(is_valid_utf8(bpe.decode(&ids[i], 1)));
  EXPECT_EQ(bpe.decode(ids.data(), static_cast<int>(ids.size())), "\xE6\x97\xA5");
}

TEST(Tokenizer, LookupsAndSpecialIds) {
  Tokenizer t;
  ASSERT_EQ(t.assign("gpt2", nullptr, {"a", "b", "a"}, {0.5f, 0.25f, 0.125f}, {}, nullptr), 0);
  EXPECT_EQ(t.token_id("a"), 0);  // the first of two equal texts
  EXPECT_EQ(t.token_id("zz"), -1);
  t.add_token("<|endoftext|>", 50);
  t.add_token("<|endoftext|>", 51);
  EXPECT_EQ(t.token_id("<|endoftext|>"), 51);
  EXPECT_EQ(t.token_text(1), "b");
  EXPECT_EQ(t.token_text(-1), "");
  EXPECT_EQ(t.token_text(3), "");
  const std::vector<int32_t> ids = {-1, 0, 3, 1, 51};
  EXPECT_EQ(t.decode(ids.data(), 5), "ab");
  EXPECT_EQ(t.decode(nullptr, 3), "");
  EXPECT_EQ(t.decode(ids.data(), 0), "");
}

// The index finds every text of a vocabulary large enough to wrap its probes, the first of equal
// texts, and nothing for texts it does not hold (the empty one included).
TEST(Tokenizer, TextIndexFindsTheFirstOfEqualTextsAndNothingElse) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("t" + std::to_string(i));
  texts.push_back("t17");
  texts.push_back("");
  TextIndex index;
  EXPECT_EQ(index.find(texts, "t1"), -1) << "an index never built holds nothing";
  index.build(texts);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(index.find(texts, texts[static_cast<size_t>(i)]), i);
  EXPECT_EQ(index.find(texts, "t17"), 17);
  EXPECT_EQ(index.find(texts, ""), 5001);
  EXPECT_EQ(index.find(texts, "t5000"), -1);
  EXPECT_EQ(index.find(texts, "t1 "), -1);
  index.clear();
  EXPECT_EQ(index.find(texts, "t1"), -1);
}

TEST(Tokenizer, MergeRulesSplitAtTheFirstSpaceAfterTheFirstByte) {
  LogCapture log;
  Tokenizer t;
  const std::vector<std::string> merges = {" a b", "x y"};
  ASSERT_EQ(t.assign("gpt2", nullptr, {"a"}, {}, {}, &merges), 0);
  EXPECT_EQ(t.merge_ranks.find(t.merges,
                               " a\x1F"
                               "b"),
            0);
  EXPECT_EQ(t.merge_ranks.find(t.merges, "x\x1Fy"), 1);
  EXPECT_EQ(t.merge_ranks.find(t.merges,
                               "a\x1F"
                               "b"),
            -1);
  const std::vector<std::string> broken = {"x y", "nospace"};
  EXPECT_EQ(t.assign("gpt2", nullptr, {"a"}, {}, {}, &broken), 4);
  EXPECT_EQ(log.lines.back().second, "tokenizer.load: merge 1 has no space separator: \"nospace\"");
  EXPECT_EQ(t.assign("sentencepiece", nullptr, {"a"}, {}, {}, nullptr), 2);
  EXPECT_EQ(t.assign("gpt2", nullptr, {}, {}, {}, nullptr), 4);
  EXPECT_EQ(t.assign("gpt2", nullptr, {"a", "b"}, {1.0f}, {}, nullptr), 4);
  EXPECT_EQ(t.assign("gpt2", nullptr, {"a", "b"}, {}, {1}, nullptr), 4);
}

// Random texts from every plane (a fixed seed): encoding then decoding gives the text back, and
// random bytes are either encoded or refused as malformed, never crash.
TEST(Tokenizer, RandomTextsRoundTripAndRandomBytesAreHandled) {
  uint32_t seed = 2024;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  Tokenizer bpe = byte_level_bpe("qwen2");
  std::vector<std::string> raw_tokens;
  for (int b = 0; b < 256; ++b) raw_tokens.emplace_back(1, static_cast<char>(b));
  raw_tokens.emplace_back("\xE2\x80");
  Tokenizer raw;
  ASSERT_EQ(raw.set_raw_vocab(raw_tokens, -1, -1, -1, -1), 0);
  const uint32_t planes[] = {0x80, 0x800, 0x10000, 0x110000};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int len = 1 + static_cast<int>(next() % 24);
    for (int i = 0; i < len; ++i) {
      uint32_t cp = next() % planes[next() % 4];
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = ' ';
      text += unicode::codepoint_to_utf8(cp);
    }
    for (const Tokenizer* t : {&bpe, &raw}) {
      const std::vector<int32_t> ids = encode_ok(*t, text);
      ASSERT_EQ(t->decode(ids.data(), static_cast<int>(ids.size())), text);
    }
    std::string bytes;
    for (int i = 0; i < len; ++i) bytes += static_cast<char>(next() & 0xFF);
    std::vector<int32_t> ids;
    const int status = bpe.encode(bytes, ids);
    ASSERT_TRUE(status == 0 || status == 1);
    std::vector<int32_t> random_ids;
    for (int i = 0; i < len; ++i) random_ids.push_back(static_cast<int32_t>(next() % 300) - 20);
    ASSERT_TRUE(is_valid_utf8(bpe.decode(random_ids.data(), len)));
    ASSERT_TRUE(is_valid_utf8(raw.decode(random_ids.data(), len)));
  }
}

#ifdef TRANSCRIBE_BLOCKS_HAVE_TENSOR
// Writes tokenizer metadata into a GGUF context; a tensor engine that cannot hold metadata yet
// skips these cases.
struct GgufMeta {
  gguf_context* ctx = gguf_init_empty();
  ~GgufMeta() { gguf_free(ctx); }
  void strings(const char* key, const std::vector<std::string>& v) {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    gguf_set_arr_str(ctx, key, p.data(), p.size());
  }
};

TEST(TokenizerGguf, LoadsKeysAndChecksTheirTypes) {
  GgufMeta m;
  if (m.ctx == nullptr) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot hold GGUF metadata yet");
  gguf_set_val_str(m.ctx, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(m.ctx, "tokenizer.ggml.pre", "gpt2");
  m.strings("tokenizer.ggml.tokens", {"h", "i", "hi"});
  m.strings("tokenizer.ggml.merges", {"h i"});
  const int32_t types[] = {1, 1, 3};
  gguf_set_arr_data(m.ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 3);
  gguf_set_val_u32(m.ctx, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_i32(m.ctx, "tokenizer.ggml.bos_token_id", 1);
  Tokenizer t;
  ASSERT_EQ(t.load(m.ctx), 0);
  EXPECT_EQ(t.kind, TokenizerKind::gpt2);
  EXPECT_EQ(t.pre, "gpt2");
  EXPECT_EQ(t.eos_id, 2);
  EXPECT_EQ(t.bos_id, 1);
  EXPECT_EQ(t.unknown_id, -1);
  EXPECT_TRUE(t.is_control(2));
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("hi", ids), 0);
  EXPECT_EQ(ids, std::vector<int32_t>{2});

  gguf_set_val_f32(m.ctx, "tokenizer.ggml.blank_token_id", 1.0f);
  EXPECT_EQ(Tokenizer().load(m.ctx), 4);
  gguf_remove_key(m.ctx, "tokenizer.ggml.blank_token_id");
  const float scores[] = {1.0f};
  gguf_set_arr_data(m.ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 1);
  EXPECT_EQ(Tokenizer().load(m.ctx), 4);
  gguf_remove_key(m.ctx, "tokenizer.ggml.scores");
  gguf_set_val_str(m.ctx, "tokenizer.ggml.model", "wordpiece");
  EXPECT_EQ(Tokenizer().load(m.ctx), 2);
  gguf_set_val_str(m.ctx, "tokenizer.ggml.model", "bpe");
  gguf_remove_key(m.ctx, "tokenizer.ggml.pre");
  Tokenizer spm;
  ASSERT_EQ(spm.load(m.ctx), 0);
  EXPECT_EQ(spm.pre, "qwen2");
  EXPECT_EQ(spm.kind, TokenizerKind::unigram);
  gguf_remove_key(m.ctx, "tokenizer.ggml.tokens");
  EXPECT_EQ(Tokenizer().load(m.ctx), 4);
  EXPECT_EQ(Tokenizer().load(nullptr), 1);
}
#endif

}  // namespace
}  // namespace transcribe::blocks
