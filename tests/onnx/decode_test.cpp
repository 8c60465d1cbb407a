// The shared readers and decoders of the ONNX library: token and vocabulary files, the greedy
// step, greedy CTC, SentencePiece joining, and the metadata number parsers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"
#include "onnx/session.h"

using namespace pravik::onnx;

namespace {
const std::string W = "\xE2\x96\x81";
}

TEST(VocabFile, ReadsPiecesBlankAndGapsAndSkipsMalformedLines) {
  auto v = parse_vocab_text(W + "the 5\r\n<blk> 1024\nbad  7\nnoid\nneg -3\nx 3 extra\n" + W + "a +2\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->texts.size(), 1025u);
  EXPECT_EQ(v->texts[5], " the");
  EXPECT_EQ(v->texts[3], "x");
  EXPECT_EQ(v->texts[2], " a");
  EXPECT_EQ(v->texts[7], "");  // two spaces: the id part is empty
  EXPECT_EQ(v->blank_id, 1024u);
  EXPECT_EQ(v->texts[1024], "<blk>");
}

TEST(VocabFile, GapsAreEmptyAndAnEmptyFileGivesOneEntry) {
  auto v = parse_vocab_text("a 0\nb 3\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->texts, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_FALSE(v->blank_id);
  auto empty = parse_vocab_text("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->texts.size(), 1u);
}

TEST(VocabFile, RefusesAnIdTooLargeToBeAVocabulary) {
  auto v = parse_vocab_text("a 0\nhuge 18446744073709551615\n");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, OnnxModelError::Kind::Config);
}

TEST(TokenFile, IdIsTheLastPartAndTheTextMayHoldSpaces) {
  auto m = parse_token_text("hello world 17\n17b\n-1 x\n  <blank> 0  \nneg -5\n\n");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[17], "hello world");
  EXPECT_EQ(m[0], "<blank>");
  EXPECT_EQ(m[-5], "neg");
}

TEST(TokenFile, Base64LayerDecodesOnlyValidUtf8) {
  std::unordered_map<std::int64_t, std::string> m{
      {1, "aGVsbG8="}, {2, "not base64!"}, {3, "/w=="}, {4, "aGk"}};
  decode_base64_tokens(m);
  EXPECT_EQ(m[1], "hello");
  EXPECT_EQ(m[2], "not base64!");
  EXPECT_EQ(m[3], "/w==");  // the byte FF is no UTF-8
  EXPECT_EQ(m[4], "aGk");   // padding is required
}

TEST(TokenFile, InvertKeepsTheLaterIndexAndSkipsEmptyTexts) {
  std::vector<std::string> texts{"a", "", "b", "a"};
  auto m = invert_vocab(texts, 10);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"], 13u);
  EXPECT_EQ(m["b"], 12u);
}

TEST(GreedyStep, FirstMaximumWinsAndNanIsNeverChosen) {
  GreedyState st{2, 8};
  std::vector<float> row{0.1f, 0.7f, 0.7f};
  auto c = greedy_step(st, row);
  EXPECT_TRUE(c.go_on);
  EXPECT_EQ(c.token, 1u);
  GreedyState st2{9, 8};
  std::vector<float> nan{std::nanf(""), std::nanf("")};
  EXPECT_EQ(greedy_step(st2, nan).token, 0u);
  EXPECT_EQ(greedy_step(st2, {}).token, 0u);
}

TEST(GreedyStep, EndTokenStopsAndTheNinthRepeatStops) {
  GreedyState end{1, 8};
  std::vector<float> one{0, 1};
  EXPECT_FALSE(greedy_step(end, one).go_on);
  GreedyState st{0, 8};
  std::vector<float> three{0, 0, 0, 1};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(greedy_step(st, three).go_on) << i;
  auto ninth = greedy_step(st, three);
  EXPECT_FALSE(ninth.go_on);
  EXPECT_EQ(ninth.token, 3u);
  GreedyState again{0, 8};
  for (int i = 0; i < 8; ++i) (void)greedy_step(again, three);
  std::vector<float> two{0, 0, 1, 0};
  EXPECT_TRUE(greedy_step(again, two).go_on);
}

TEST(CtcDecode, CollapsesRepeatsAndKeepsTokensSplitByBlank) {
  const std::size_t V = 8, blank = 0;
  std::vector<std::size_t> choice{5, 5, 0, 5, 7, 7};
  std::vector<float> scores(choice.size() * V, 0.f);
  for (std::size_t t = 0; t < choice.size(); ++t) scores[t * V + choice[t]] = 1.f;
  auto r = ctc_greedy_decode({scores.data(), choice.size(), V, V}, choice.size(), blank);
  EXPECT_EQ(r.ids, (std::vector<std::size_t>{5, 5, 7}));
  EXPECT_EQ(r.frames, (std::vector<std::size_t>{0, 3, 4}));
  EXPECT_TRUE(ctc_greedy_decode({scores.data(), choice.size(), V, V}, 0, blank).ids.empty());
}

TEST(SentencePiece, JoinsPiecesAndAttachesApostrophes) {
  EXPECT_EQ(sentencepiece_decode(std::vector<std::string>{W + "Hello", W + "world"}), "Hello world");
  EXPECT_EQ(sentencepiece_decode(std::vector<std::string>{W + "it", W + "'s"}), "it's");
  EXPECT_EQ(sentencepiece_decode(std::vector<std::string>{}), "");
}

TEST(MetadataNumbers, IntegersAndFloatListsFollowTheirGrammar) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{"+12", 12, ""},
                         {"-3", -3, ""},
                         {" 1", std::nullopt, "invalid digit found in string"},
                         {"", std::nullopt, "cannot parse integer from empty string"},
                         {"2147483648", std::nullopt, "number too large to fit in target type"},
                         {"-2147483649", std::nullopt, "number too small to fit in target type"},
                         {"-2147483648", INT32_MIN, ""}}) {
    auto r = parse_i32(c.text);
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<std::int32_t>(r)) << c.text;
      EXPECT_EQ(std::get<std::int32_t>(r), *c.value);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      EXPECT_EQ(std::get<std::string>(r), c.reason) << c.text;
    }
  }
  auto floats = parse_float_list("1, 2.5,3");
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(floats));
  EXPECT_EQ(std::get<std::vector<float>>(floats), (std::vector<float>{1.f, 2.5f, 3.f}));
  EXPECT_EQ(std::get<std::string>(parse_float_list("1,,2")), "cannot parse float from empty string");
  EXPECT_EQ(std::get<std::string>(parse_float_list("1,x")), "invalid float literal");
}

TEST(ErrorText, EachKindShowsItsPrefix) {
  EXPECT_EQ(OnnxModelError::model_not_found("a/b").display(), "model not found: a/b");
  EXPECT_EQ(OnnxModelError::inference("x").display(), "inference error: x");
  EXPECT_EQ(OnnxModelError::audio("x").display(), "audio error: x");
  EXPECT_EQ(OnnxModelError::config("x").display(), "config error: x");
  EXPECT_EQ(OnnxModelError::io("disk").display(), "disk");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(std::chrono::microseconds(850200)), "850.2ms");
}
