// The page event records: each member listing writes the payload its senders sent before it
// existed, and describes for the page bindings exactly the members it writes.
#include "app/commands/event_records.h"

#include <gtest/gtest.h>

namespace pravik::commands {
namespace {

TEST(EventRecords, WriteThePayloadsThePagesRead) {
  KeyEventPayload key;
  key.modifiers = {"ctrl", "shift"};
  key.is_key_down = true;
  key.hotkey_string = "ctrl+shift";
  KeyEventPayload named = key;
  named.key = "a";
  const std::pair<Json, std::string> cases[] = {
      // A key change without a key still sends the member, as null.
      {event_payload(key),
       R"({"hotkey_string":"ctrl+shift","is_key_down":true,"key":null,"modifiers":["ctrl","shift"]})"},
      {event_payload(named),
       R"({"hotkey_string":"ctrl+shift","is_key_down":true,"key":"a","modifiers":["ctrl","shift"]})"},
      {event_payload(StoryPointer{-1, -1, 300, 48}), R"({"height":48.0,"width":300.0,"x":-1.0,"y":-1.0})"},
      {event_payload(StoryTextAdded{7, 2, "copied"}), R"({"id":2,"sessionId":7,"text":"copied"})"},
      {event_payload(InkMode{3, true}), R"({"on":true,"take":3})"},
      {event_payload(StreamTextEvent{"the settled", " part"}),
       R"({"committed":"the settled","tentative":" part"})"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(payload.dump(), want);
}

TEST(EventRecords, KeepTheListingOrderForWritersReadInOrder) {
  using Ordered = nlohmann::ordered_json;
  EXPECT_EQ((event_payload<DownloadProgress, Ordered>({"tiny", 5, 10, 50.0}).dump()),
            R"({"model_id":"tiny","downloaded":5,"total":10,"percentage":50.0})");
  EXPECT_EQ((event_payload<BaseUrlChanged, Ordered>({"custom", "http://a", "https://b"}).dump()),
            R"({"providerId":"custom","previous":"http://a","current":"https://b"})");
  EXPECT_EQ((event_payload<StoryInkMode, Ordered>({"drawing", 4, 2}).dump()),
            R"({"phase":"drawing","sheet":4,"shots":2})");
}

// The described members are the written ones, in the listing's order, optional exactly where a
// member may be left out.
template <class R>
void expect_described_as_written(const R& full) {
  const NamedType described = describe_event_record<R>();
  SCOPED_TRACE(described.key.name);
  EXPECT_EQ(described.kind, NamedType::Kind::record);
  const auto written = event_payload<R, nlohmann::ordered_json>(full);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> names;
  for (const auto& f : described.fields) names.push_back(f.name);
  EXPECT_EQ(names, keys);
  const auto bare = event_payload(R{});
  for (const auto& f : described.fields) EXPECT_EQ(bare.contains(f.name), !f.optional) << f.name;
}

TEST(EventRecords, DescribeWhatTheyWrite) {
  expect_described_as_written(StoryShotAdded{1, 2, "a.png", "a-small.png", true});
  expect_described_as_written(JobState{"a.mp4", "done"});
  expect_described_as_written(ScreenBox{1, 2, 3, 4});
  expect_described_as_written(PointerInside{true});
  expect_described_as_written(ShellGo{"history", "3"});
  expect_described_as_written(WorkingNotice{"transcribing", "tiny"});
  expect_described_as_written(ModelFailure{"tiny", "gone"});
  expect_described_as_written(StoryPointer{1, 2, 3, 4});
  expect_described_as_written(StoryTextAdded{1, 2, "t"});
  expect_described_as_written(StoryInkMode{"off", 1, 2});
  expect_described_as_written(InkMode{1, true});
  expect_described_as_written(BaseUrlChanged{"p", "a", "b"});
  expect_described_as_written(KeyEventPayload{{"ctrl"}, "a", true, "ctrl+a"});
  expect_described_as_written(StreamTextEvent{"a", "b"});
  expect_described_as_written(DownloadProgress{"m", 1, 2, 50});
}

TEST(EventRecords, DescribeMemberTypesInTheTableNotation) {
  const NamedType key = describe_event_record<KeyEventPayload>();
  std::vector<std::string> types;
  for (const auto& f : key.fields) types.push_back(f.type.text());
  EXPECT_EQ(types, (std::vector<std::string>{"list<string>", "string?", "bool", "string"}));
  const NamedType progress = describe_event_record<DownloadProgress>();
  types.clear();
  for (const auto& f : progress.fields) types.push_back(f.type.text());
  EXPECT_EQ(types, (std::vector<std::string>{"string", "uint64", "uint64", "float64"}));
}

}  // namespace
}  // namespace pravik::commands
