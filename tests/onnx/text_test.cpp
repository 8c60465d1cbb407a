// From token ids to text in each family: Parakeet's clean-up and sentence timings, Canary's
// vocabulary and prompt, Cohere's and Moonshine's byte pieces, streaming Moonshine's files.
#include <gtest/gtest.h>

#include "onnx/canary/canary.h"
#include "onnx/cohere/cohere.h"
#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"
#include "onnx/parakeet/parakeet.h"

using namespace pravik::onnx;

namespace {
const std::string W = "\xE2\x96\x81";
}

TEST(ParakeetText, CleanUpDropsSpacesBeforePunctuationAndAtTheEnds) {
  EXPECT_EQ(parakeet_clean_text(" hello , world ."), "hello, world.");
  EXPECT_EQ(parakeet_clean_text("one\ttwo"), "one two");
  EXPECT_EQ(parakeet_clean_text("a  b"), "a b");
  EXPECT_EQ(parakeet_clean_text(" привет мир"), "привет мир");
}

TEST(ParakeetText, WordsAndSentencesCarryTokenTimes) {
  std::vector<std::string> tokens{" hello", " world", ".", " how", " are", " you", "?"};
  std::vector<float> times{0.16f, 0.32f, 0.4f, 1.0f, 1.08f, 1.16f, 1.20f};
  auto s = parakeet_sentences(tokens, times);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "hello world.");
  EXPECT_FLOAT_EQ(s[0].start, 0.16f);
  EXPECT_FLOAT_EQ(s[0].end, 1.0f);
  EXPECT_EQ(s[1].text, "how are you?");
  EXPECT_FLOAT_EQ(s[1].end, 1.25f);  // the last token lasts 50 ms
  EXPECT_TRUE(parakeet_sentences({}, {}).empty());
}

TEST(CanaryVocab, LinesNumbersAndTheEndToken) {
  auto ok = parse_canary_vocab("<|endoftext|> 3\n\n  a 1  \nb -2\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->eos_id, 3);
  EXPECT_EQ(ok->text_to_id.at("b"), -2);
  auto missing_space = parse_canary_vocab("<|endoftext|> 3\n\nnospace\n");
  ASSERT_FALSE(missing_space.ok());
  EXPECT_EQ(missing_space.error().display(), "config error: Invalid vocab line 3: missing space separator");
  auto bad_id = parse_canary_vocab("a x\n");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().display(),
            "config error: Invalid token ID on line 1: invalid digit found in string");
  auto no_end = parse_canary_vocab("a 1\n");
  ASSERT_FALSE(no_end.ok());
  EXPECT_EQ(no_end.error().display(), "config error: Vocabulary missing required <|endoftext|> token");
}

TEST(CanaryPrompt, NamesLanguagesAndFlagsAndFailsOnAMissingToken) {
  std::string text = "<|endoftext|> 3\n";
  int id = 4;
  for (auto t : {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
                 "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"})
    text += std::string(t) + " " + std::to_string(id++) + "\n";
  auto v = parse_canary_vocab(text);
  ASSERT_TRUE(v.ok());
  auto p = canary_build_prompt(*v, "de", "en", true, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (std::vector<std::int64_t>{4, 5, 6, 8, 7, 9, 12, 13, 14}));
  auto fr = canary_build_prompt(*v, "fr", "fr", true, false);
  ASSERT_FALSE(fr.ok());
  EXPECT_EQ(fr.error().display(), "config error: Prompt token not found in vocabulary: <|fr|>");
}

TEST(CohereText, BytePiecesJoinIntoCharacters) {
  std::vector<std::string> v{"<0xE2>", "<0x96>", "<0x81>", "<0xFF>", " it",
                             " 's",    "<|en|>", "<unk>",  "<",      "  "};
  std::vector<std::int64_t> mark{0, 1, 2};
  EXPECT_EQ(cohere_text(v, mark), "\xE2\x96\x81");
  std::vector<std::int64_t> ff{3};
  EXPECT_EQ(cohere_text(v, ff), "\xEF\xBF\xBD");
  std::vector<std::int64_t> rest{4, 5, 6, 7, 8, 9, 99, -1};
  EXPECT_EQ(cohere_text(v, rest), "it's<");
}

TEST(MoonshineTokens, TokenizerJsonAndBytePieces) {
  auto t = parse_tokenizer_json(R"({"model":{"vocab":{")" + W +
                                R"(Hello":3,"<0xC3>":4,"<0xA9>":5,"<0xZZ>":6,"x":-1,"y":"s","<s>":1}},
      "added_tokens":[{"id":1,"special":true},{"id":7,"special":false},{"id":-2,"special":true},"junk"]})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->vocabulary.size(), 5u);
  EXPECT_EQ(t->special_ids, (std::vector<std::uint32_t>{1}));
  auto no_vocab = parse_tokenizer_json(R"({"model":{"vocab":{"a":"x"}}})");
  ASSERT_FALSE(no_vocab.ok());
  EXPECT_EQ(no_vocab.error().display(), "config error: No vocabulary found in tokenizer.json");
  auto broken = parse_tokenizer_json("{\n  \"model\": }");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, OnnxModelError::Kind::Config);
  EXPECT_NE(broken.error().text.find("at line 2 column"), std::string::npos) << broken.error().text;
  // A number beyond every integer and float type is a malformed file, not a crash.
  auto overflow = parse_tokenizer_json("[2e00000000000000006744073709551615]");
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind, OnnxModelError::Kind::Config);
}

TEST(StreamingFiles, TokenizerBinRecordsAndTruncation) {
  std::string bytes = std::string(
                          "\x03"
                          "abc"
                          "\x00"
                          "\x81\x01",
                          7) +
                      std::string(129, 'q');
  auto t = parse_tokenizer_bin(bytes);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0], "abc");
  EXPECT_EQ((*t)[1], "");
  EXPECT_EQ((*t)[2].size(), 129u);
  auto cut =
      parse_tokenizer_bin(std::string("\x01z\x05"
                                      "ab",
                                      5));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 1u);
  auto empty =
      parse_tokenizer_bin(std::string("\x05"
                                      "ab",
                                      3));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "config error: No tokens found in tokenizer.bin");
}

TEST(StreamingFiles, ConfigDefaultsAndIntegerOnlyValues) {
  auto c = parse_streaming_config_text(
      R"({"depth": 6.0, "decoder_dim": 4, "max_seq_len": 0, "vocab_size": 99999999999999999999})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->depth, 0);
  EXPECT_EQ(c->decoder_dim, 4);
  EXPECT_EQ(c->max_seq_len, 448);
  EXPECT_EQ(c->vocab_size, 0);
  auto not_object = parse_streaming_config_text("[1]");
  ASSERT_TRUE(not_object.ok());
  EXPECT_EQ(not_object->max_seq_len, 448);
}

TEST(StreamingFiles, DetokenizeSkipsTagsAndTrims) {
  std::vector<std::string> tokens{"<s>", "", W + "Hello", W + "world", "<>", "<eos>"};
  std::vector<std::int64_t> ids{0, 1, 2, 3, 4, 5, -1, 77};
  EXPECT_EQ(moonshine_streaming_detokenize(tokens, ids), "Hello world<>");
}
