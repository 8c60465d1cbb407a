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

// A stand-in for the history's entry: its owner names it and writes it in both JSON forms.
struct Entry {
  static constexpr const char* kTypeName = "HistoryEntry";
  std::int64_t id = 0;
};
nlohmann::ordered_json to_json(const Entry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["title"] = "t";
  return j;
}
void to_json(Json& out, const Entry& e) {
  out = Json(to_json(e));
}

// The payloads that their senders built member by member before the listings, byte for byte.
TEST(EventRecords, WriteWhatTheHandBuiltSendersWrote) {
  using Ordered = nlohmann::ordered_json;
  using Piece = PracticePiece;
  using Update = HistoryUpdate<Entry>;
  const std::pair<std::string, std::string> cases[] = {
      // The transcription manager's and a selection's model states: a missing member is null.
      {event_payload<ModelStateEvent, Ordered>({"selection_changed", "tiny", "Tiny", std::nullopt}).dump(),
       R"({"event_type":"selection_changed","model_id":"tiny","model_name":"Tiny","error":null})"},
      {event_payload<ModelStateEvent, Ordered>({"unloaded", std::nullopt, std::nullopt, "Engine panicked: x"})
           .dump(),
       R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":"Engine panicked: x"})"},
      // A setting's change with its value (null for a name the reply form does not know), a
      // keyboard change with the shortcuts it put back, and the pill's menu without a value.
      {event_payload<SettingsChanged, Ordered>({"debug_mode", Ordered(true), std::nullopt}).dump(),
       R"({"setting":"debug_mode","value":true})"},
      {event_payload<SettingsChanged, Ordered>({"gone", Ordered(nullptr), std::nullopt}).dump(),
       R"({"setting":"gone","value":null})"},
      {event_payload<SettingsChanged, Ordered>(
           {"keyboard_implementation", Ordered("shell_shortcuts"), std::vector<std::string>{"transcribe"}})
           .dump(),
       R"({"setting":"keyboard_implementation","value":"shell_shortcuts","reset_bindings":["transcribe"]})"},
      {event_payload<SettingsChanged, Ordered>({"bindings", Ordered::object({{"b", 1}, {"a", 2}}), {}})
           .dump(),
       R"({"setting":"bindings","value":{"b":1,"a":2}})"},
      {event_payload(SettingsChanged{"pill", {}, {}}).dump(), R"({"setting":"pill"})"},
      {event_payload(RecordingError{"no_input_device", "No microphone"}).dump(),
       R"({"detail":"No microphone","error_type":"no_input_device"})"},
      {event_payload(PageLogRecord::of(log::Record{log::Level::warn, "pravik::audio", "late"})).dump(),
       R"({"level":2,"message":"[pravik::audio] late"})"},
      {event_payload(PageLogRecord::of(log::Record{log::Level::trace, "", ""})).dump(),
       R"({"level":5,"message":"[] "})"},
      {event_payload(StreamPhaseEvent{StreamPhase::working, StreamWorkKind::polishing}).dump(),
       R"({"kind":"polishing","phase":"working"})"},
      {event_payload(StreamPhaseEvent{StreamPhase::working, StreamWorkKind::transcribing}).dump(),
       R"({"kind":"transcribing","phase":"working"})"},
      {event_payload(StreamPhaseEvent{StreamPhase::listening, std::nullopt}).dump(),
       R"({"phase":"listening"})"},
      // The tag leads the ordered form, as the history wrote it; the entry keeps its owner's order.
      {event_payload<Update, Ordered>(Update::added(Entry{4})).dump(),
       R"({"action":"added","entry":{"id":4,"title":"t"}})"},
      {event_payload<Update, Ordered>(Update::updated(Entry{4})).dump(),
       R"({"action":"updated","entry":{"id":4,"title":"t"}})"},
      {event_payload<Update, Ordered>(Update::deleted(-3)).dump(), R"({"action":"deleted","id":-3})"},
      {event_payload<Update, Ordered>(Update::toggled(9)).dump(), R"({"action":"toggled","id":9})"},
      {event_payload(Update::added(Entry{4})).dump(), R"({"action":"added","entry":{"id":4,"title":"t"}})"},
      {event_payload(Piece{Piece::Screenshot{2, "s/2.png", "s/2-small.png", true}}).dump(),
       R"({"drawn":true,"image":"s/2.png","kind":"screenshot","n":2,"thumb":"s/2-small.png"})"},
      {event_payload(Piece{Piece::Text{3, "copied"}}).dump(), R"({"id":3,"kind":"text","text":"copied"})"},
      {event_payload(Piece{Piece::Words{"and then"}}).dump(), R"({"kind":"words","text":"and then"})"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(payload, want);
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
  expect_described_as_written(StreamPhaseEvent{StreamPhase::working, StreamWorkKind::polishing});
  expect_described_as_written(SettingsChanged{"s", nlohmann::ordered_json(1), std::vector<std::string>{"a"}});
  expect_described_as_written(RecordingError{"t", "d"});
  expect_described_as_written(ModelStateEvent{"loading_failed", "m", "M", "e"});
  expect_described_as_written(PageLogRecord{1, "m"});
}

// A tagged record is an enumeration of its listings under its tag, each described as it is written.
template <class R>
void expect_variants_as_written(const std::vector<R>& one_of_each) {
  const NamedType described = describe_event_record<R>();
  SCOPED_TRACE(described.key.name);
  EXPECT_EQ(described.kind, NamedType::Kind::enumeration);
  EXPECT_EQ(described.tag, R::kTag);
  ASSERT_EQ(described.variants.size(), one_of_each.size());
  for (std::size_t i = 0; i < one_of_each.size(); ++i) {
    const auto written = event_payload<R, nlohmann::ordered_json>(one_of_each[i]);
    EXPECT_EQ(written[R::kTag], described.variants[i].name);
    std::vector<std::string> keys;
    for (auto it = std::next(written.begin()); it != written.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> names;
    for (const auto& f : described.variants[i].fields) names.push_back(f.name);
    EXPECT_EQ(names, keys) << described.variants[i].name;
  }
}

TEST(EventRecords, DescribeTaggedRecordsByTheirListings) {
  using Update = HistoryUpdate<Entry>;
  expect_variants_as_written<Update>(
      {Update::added(Entry{1}), Update::updated(Entry{1}), Update::deleted(1), Update::toggled(1)});
  using Piece = PracticePiece;
  expect_variants_as_written<Piece>(
      {Piece{Piece::Screenshot{1, "a", "b", false}}, Piece{Piece::Text{1, "t"}}, Piece{Piece::Words{"w"}}});
  const NamedType update = describe_event_record<Update>();
  EXPECT_EQ(update.variants[0].fields[0].type.text(), "HistoryEntry");
  EXPECT_EQ(update.variants[2].fields[0].type.text(), "int64");
}

TEST(EventRecords, DescribeWordsAndAnyValueByName) {
  const NamedType kind = describe_event_words<StreamWorkKind>();
  EXPECT_EQ(kind.key.name, "StreamWorkKind");
  EXPECT_EQ(kind.kind, NamedType::Kind::enumeration);
  std::vector<std::string> words;
  for (const auto& v : kind.variants) words.push_back(v.name);
  EXPECT_EQ(words, (std::vector<std::string>{"transcribing", "polishing"}));
  const NamedType phase = describe_event_record<StreamPhaseEvent>();
  EXPECT_EQ(phase.fields[0].type.text(), "StreamPhase");
  EXPECT_EQ(phase.fields[1].type.text(), "StreamWorkKind");
  const NamedType changed = describe_event_record<SettingsChanged>();
  EXPECT_EQ(changed.fields[1].type.text(), "JsonValue");
  EXPECT_EQ(changed.fields[2].type.text(), "list<string>");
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

// The fixed arrays a few events carry: their items in order, as the senders wrote them by hand,
// and described as the same arrays; an optional last item gives the shorter form too.
TEST(EventRecords, WriteAndDescribeFixedArrays) {
  const Json pieces = Json::array({event_payload(PracticePiece{PracticePiece::Words{"said"}})});
  const std::pair<Json, Json> cases[] = {
      {event_payload(StoryShotRemoved{7, 2}), Json::array({7, 2})},
      {event_payload(StoryTextRemoved{7, 12}), Json::array({7, 12})},
      {event_payload(PracticeRecording{3, true}), Json::array({3, true})},
      {event_payload(PracticeRecording{3, false, true}), Json::array({3, false, true})},
      {event_payload(PracticeRecording{3, false, false}), Json::array({3, false, false})},
      {event_payload(PracticeDictation{3, "", std::nullopt}), Json::array({3, ""})},
      {event_payload(PracticeDictation{3, "said", WrittenList<PracticePiece>{pieces}}),
       Json::array({3, "said", pieces})},
      {event_payload(PracticeAdded{3, "removed", {pieces}}), Json::array({3, "removed", pieces})},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(payload.dump(), want.dump());
  EXPECT_EQ(describe_event_tuple<StoryShotRemoved>().text(), "tuple<uint64,uint32>");
  EXPECT_EQ(describe_event_tuple<StoryTextRemoved>().text(), "tuple<uint64,uint64>");
  EXPECT_EQ(describe_event_tuple<PracticeRecording>().text(),
            "one_of<tuple<uint32,bool>,tuple<uint32,bool,bool>>");
  EXPECT_EQ(describe_event_tuple<PracticeDictation>().text(),
            "one_of<tuple<uint32,string>,tuple<uint32,string,list<PracticePiece>>>");
  EXPECT_EQ(describe_event_tuple<PracticeAdded>().text(), "tuple<uint32,string,list<PracticePiece>>");
}

// Stand-ins for the owners' records of the other forms: a record that is one value under a name,
// a record tagged by its enumeration member, a listed record inside another, words with docs, and
// a file's path.
enum class Shade { light, deep_dark };
}  // namespace
template <>
struct EventWords<Shade> {
  static constexpr const char* kName = "Shade";
  static constexpr const char* kDoc = "How dark.";
  static constexpr std::array<const char*, 2> kWords = {"light", "deepDark"};
  static constexpr std::array<const char*, 2> kDocs = {"", "Darkest."};
};
namespace {

struct Fraction {
  static constexpr const char* kName = "Fraction";
  static constexpr const char* kDoc = "How far.";
  static constexpr bool kAlias = true;
  std::optional<double> value;
};

struct Warning {
  static constexpr const char* kName = "Warning";
  static constexpr const char* kDoc = "";
  static constexpr const char* kTag = "kind";
  Shade kind = Shade::light;
  double missing = 0;
  template <class Io, class R>
  static void each_of(Shade word, Io& io, R& r) {
    if (word == Shade::deep_dark) io.req("missing", r.missing);
  }
};

struct Outer {
  static constexpr const char* kName = "Outer";
  static constexpr const char* kDoc = "";
  std::optional<Warning> warning;
  std::vector<Fraction> parts;
  std::filesystem::path file;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("warning", r.warning);
    io.req("parts", r.parts);
    io.req("file", r.file);
  }
};

TEST(EventRecords, WriteAndDescribeAliasesWordTagsAndNestedRecords) {
  EXPECT_EQ(event_payload(Fraction{0.5}).dump(), "0.5");
  EXPECT_EQ(event_payload(Fraction{}).dump(), "null");
  const NamedType fraction = describe_event_record<Fraction>();
  EXPECT_EQ(fraction.kind, NamedType::Kind::alias);
  ASSERT_TRUE(fraction.aliased);
  EXPECT_EQ(fraction.aliased->text(), "float64?");

  EXPECT_EQ(event_payload(Warning{Shade::light, 3}).dump(), R"({"kind":"light"})");
  EXPECT_EQ(event_payload(Warning{Shade::deep_dark, 3}).dump(), R"({"kind":"deepDark","missing":3.0})");
  const NamedType warning = describe_event_record<Warning>();
  EXPECT_EQ(warning.kind, NamedType::Kind::enumeration);
  EXPECT_EQ(warning.tag, "kind");
  ASSERT_EQ(warning.variants.size(), 2u);
  EXPECT_TRUE(warning.variants[0].fields.empty());
  ASSERT_EQ(warning.variants[1].fields.size(), 1u);
  EXPECT_EQ(warning.variants[1].fields[0].name, "missing");

  EXPECT_EQ(
      event_payload(Outer{Warning{Shade::deep_dark, 1}, {Fraction{0.25}, Fraction{}}, "/a b/c.png"}).dump(),
      R"({"file":"/a b/c.png","parts":[0.25,null],"warning":{"kind":"deepDark","missing":1.0}})");
  EXPECT_EQ(event_payload(Outer{}).dump(), R"({"file":"","parts":[],"warning":null})");
  std::vector<std::string> types;
  for (const auto& f : describe_event_record<Outer>().fields) types.push_back(f.type.text());
  EXPECT_EQ(types, (std::vector<std::string>{"Warning?", "list<Fraction>", "string"}));

  const NamedType shade = describe_event_words<Shade>();
  EXPECT_EQ(shade.doc, "How dark.");
  ASSERT_EQ(shade.variants.size(), 2u);
  EXPECT_EQ(shade.variants[1].name, "deepDark");
  EXPECT_EQ(shade.variants[1].doc, "Darkest.");
}

}  // namespace
}  // namespace pravik::commands
