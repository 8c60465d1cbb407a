// Whether the pieces a program inserted hold the pasted text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/a11y/insert_watch.h"

namespace pravik::a11y {
namespace {

TEST(InsertMatcher, SeesTheTextWholeInPiecesOrByItsEnds) {
  const std::string long_text =
      "the start of a long dictation " + std::string(300, 'x') + " and its very end here";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
    int seen_at;  // the piece after which it is seen; -1: never
  };
  const Case cases[] = {
      {"in one piece", "hello there", {"hello there"}, 0},
      {"inside a longer insertion (a terminal's line)", "hello there", {"$ hello there\n"}, 0},
      {"in pieces that follow each other", "hello there", {"hel", "lo th", "ere"}, 2},
      {"line breaks become spaces", "one\ntwo  three ", {"one two three"}, 0},
      {"a piece boundary on the space", "one two", {"one ", "two"}, 1},
      {"only a part", "hello there", {"hello"}, -1},
      {"another text", "hello there", {"goodbye"}, -1},
      {"words apart", "hello there", {"hello", " and ", "there"}, -1},
      {"empty text never counts", "  ", {"  ", ""}, -1},
      {"a long text by its start and then its end",
       long_text,
       {long_text.substr(0, 40), long_text.substr(40, 100), "...", long_text.substr(long_text.size() - 70)},
       3},
      {"a long text's end before its start",
       long_text,
       {long_text.substr(long_text.size() - 70), long_text.substr(0, 70)},
       -1},
      {"a long text whole", long_text, {long_text}, 0},
      {"multi-byte characters", "caf\xc3\xa9 na\xc3\xafve", {"caf\xc3", "\xa9 na\xc3\xafve"}, 1},
  };
  for (const auto& c : cases) {
    InsertMatcher m(c.text);
    int seen_at = -1;
    for (std::size_t i = 0; i < c.pieces.size(); ++i)
      if (m.add(c.pieces[i]) && seen_at < 0) seen_at = static_cast<int>(i);
    EXPECT_EQ(seen_at, c.seen_at) << c.name;
  }
}

TEST(InsertMatcher, KeepsLittleOfAStreamOfOtherText) {
  InsertMatcher m("needle words");
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(m.add("hay and more hay "));
  EXPECT_TRUE(m.add("a needle words b"));
}

}  // namespace
}  // namespace pravik::a11y
