// The command table as data: its size and modes, the signatures that the pages rely on, the type
// notation, and the binding checks that keep a body from silently disagreeing with the table.
#include "app/commands/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "app/commands/page_events.h"

namespace pravik::commands {
std::optional<TypeDesc> parse_type_notation(std::string_view text, TypeTable& types);
}

using namespace pravik;
using namespace pravik::commands;

namespace {
CommandRegistry& table() {
  static CommandRegistry r = [] {
    CommandRegistry reg;
    command_type_collector(reg);
    return reg;
  }();
  return r;
}
}  // namespace

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  const auto& r = table();
  EXPECT_TRUE(r.problems().empty());
  ASSERT_EQ(r.size(), 281u);
  std::set<std::string> names;
  std::size_t tasks = 0;
  for (const auto& e : r.entries()) {
    EXPECT_TRUE(names.insert(e.spec.name).second) << e.spec.name;
    EXPECT_GE(e.spec.name.size(), 9u) << e.spec.name;
    EXPECT_LE(e.spec.name.size(), 42u) << e.spec.name;
    EXPECT_EQ(e.spec.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << e.spec.name;
    for (const auto& a : e.spec.args) EXPECT_EQ(a.key, camel_key(a.name)) << e.spec.name;
    tasks += e.spec.is_async;
  }
  EXPECT_EQ(tasks, 68u);
  EXPECT_EQ(r.entries().front().spec.name, "get_dictation_stats");
  EXPECT_EQ(r.entries().back().spec.name, "is_laptop");
}

TEST(CommandTable, SignaturesMatchWhatThePagesSend) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;  // key, type text
    ResultForm form;
    std::string ok;
    bool async;
  };
  const Case cases[] = {
      {"pill_wide", {{"wide", "bool"}}, ResultForm::nothing, "", false},
      {"pill_menu", {}, ResultForm::fallible, "()", true},
      // A picture clip is read from its file off the main thread.
      {"clipboard_copy", {{"id", "int64"}}, ResultForm::fallible, "()", true},
      // So is the pasted one, and its wait for the window behind the panel holds no page call up.
      {"clipboard_paste", {{"id", "int64"}, {"plain", "bool"}}, ResultForm::fallible, "()", true},
      {"story_remove_shot", {{"sessionId", "uint32"}, {"n", "uint32"}}, ResultForm::fallible, "()", false},
      {"story_show_large", {{"n", "uint32?"}}, ResultForm::value, "bool", false},
      {"get_stories",
       {{"fileNames", "list<string>"}},
       ResultForm::value,
       "map<string,list<StoryShot>>",
       false},
      {"get_history_entries",
       {{"cursor", "int64?"}, {"limit", "size?"}},
       ResultForm::fallible,
       "PaginatedHistory",
       true},
      {"recording_export_save_as",
       {{"path", "string"}, {"filterName", "string"}},
       ResultForm::fallible,
       "string?",
       true},
      // A task, since the system keyring may be slow to answer.
      {"change_post_process_api_key_setting",
       {{"providerId", "string"}, {"apiKey", "string"}},
       ResultForm::fallible,
       "()",
       true},
      {"get_app_settings", {}, ResultForm::fallible, "AppSettings", false},
      {"video_take_notice", {}, ResultForm::value, "string?", false},
      {"run_keyboard_diagnostic",
       {{"durationSecs", "uint32?"}},
       ResultForm::fallible,
       "KeyboardDiagnosticReport",
       true},
      {"initialize_input_simulator", {}, ResultForm::fallible, "()", false},
      // Reads the recording's side files: never on the main thread.
      {"video_studio_data", {}, ResultForm::fallible, "StudioData", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry* e = table().find(c.name);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->spec.args.size(), c.args.size());
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(e->spec.args[i].key, c.args[i].first);
      EXPECT_EQ(e->spec.args[i].type.text(), c.args[i].second);
    }
    EXPECT_EQ(e->spec.result, c.form);
    if (c.form != ResultForm::nothing) {
      EXPECT_EQ(e->spec.ok.text(), c.ok);
    }
    EXPECT_EQ(e->spec.is_async, c.async);
  }
  const Entry* history = table().find("retry_history_entry_transcription");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->spec.states, (std::vector<std::string>{"HistoryManager", "TranscriptionManager"}));
  EXPECT_TRUE(table().find("editor_close")->spec.takes_window);
  EXPECT_EQ(table().find("editor_save")->spec.doc, "");
  EXPECT_EQ(table().find("overlay_drag_started")->spec.doc,
            "The overlay webview is about to hand a mouse-down to the OS as a drag.");
}

TEST(CommandTable, NamedTypesAreDescribedOnce) {
  const auto& types = table().types().types();
  std::set<std::string> names;
  for (const auto& [key, t] : types) {
    EXPECT_TRUE(names.insert(key.name).second) << key.name;
    EXPECT_EQ(key.hash, type_hash(key.name));
  }
  EXPECT_TRUE(names.count("ModelInfo"));
  EXPECT_TRUE(names.count("StoryShot"));
  EXPECT_TRUE(names.count("Target"));
}

TEST(TypeNotation, ParsesAndPrintsEveryForm) {
  TypeTable types;
  const char* forms[] = {"bool",
                         "uint16",
                         "uint32?",
                         "size",
                         "int64",
                         "float32",
                         "float64",
                         "string",
                         "()",
                         "list<string>",
                         "list<WordReplacement>",
                         "map<string,list<StoryShot>>",
                         "array<float64;2>",
                         "ClipKind?",
                         "list<uint32?>"};
  for (const char* f : forms) {
    auto d = parse_type_notation(f, types);
    ASSERT_TRUE(d) << f;
    EXPECT_EQ(d->text(), f);
  }
  for (const char* bad :
       {"", "lisst<string>", "map<int,string>", "array<float64>", "uint33", "list<>", "Foo-Bar"}) {
    EXPECT_FALSE(parse_type_notation(bad, types)) << bad;
  }
  EXPECT_TRUE(types.find("WordReplacement"));
}

TEST(CamelKey, JoinsWordsWithCapitals) {
  EXPECT_EQ(camel_key("session_id"), "sessionId");
  EXPECT_EQ(camel_key("png_base64"), "pngBase64");
  EXPECT_EQ(camel_key("file_names"), "fileNames");
  EXPECT_EQ(camel_key("wide"), "wide");
}

struct Reply {
  static constexpr std::string_view kTypeName = "BindingResponse";
  bool success = true;
};
void to_json(Json& j, const Reply& r) {
  j = Json{{"success", r.success}};
}

TEST(Binding, RefusesBodiesThatDisagreeWithTheTable) {
  CommandRegistry r;
  command_type_collector(r);
  // Wrong number of page values.
  EXPECT_FALSE(r.bind("pill_wide", [] {}));
  // A text where the table has a truth value.
  EXPECT_FALSE(r.bind("pill_wide", [](std::string) {}));
  // A named result that is not the table's.
  EXPECT_FALSE(r.bind("get_app_settings", []() -> Result<Reply> { return Reply{}; }));
  // No such command.
  EXPECT_FALSE(r.bind("pill_widee", [](bool) {}));
  // A value-answering command whose body answers nothing.
  EXPECT_FALSE(r.bind("pill_on_right", [] {}));
  EXPECT_EQ(r.problems().size(), 5u);
  EXPECT_TRUE(r.find("pill_wide")->stub);

  EXPECT_TRUE(r.bind("pill_wide", [](bool) {}));
  EXPECT_TRUE(r.bind("change_binding", [](std::string, std::string) -> Result<Reply> { return Reply{}; }));
  EXPECT_TRUE(r.bind("get_history_entries",
                     [](std::optional<std::int64_t>, std::optional<std::size_t>) -> Result<Json> {
                       return Json::object();
                     }));
  EXPECT_FALSE(r.find("pill_wide")->stub);
}

TEST(TypedEvents, RegisterOnceInOrder) {
  EventTable events;
  TypeTable types;
  ASSERT_TRUE(register_typed_events(events, types).ok());
  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"history-update-payload", "stream-text-event", "stream-phase-event"}));
  EXPECT_EQ(events.payload_of("stream-phase-event")->text(), "StreamPhaseEvent");
  auto again = events.add("stream-phase-event", types.reference("StreamPhaseEvent"));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("stream-phase-event"), std::string::npos);
  const NamedType* phase = types.find("StreamPhaseEvent");
  ASSERT_TRUE(phase);
  ASSERT_EQ(phase->fields.size(), 2u);
  EXPECT_EQ(phase->fields[1].name, "kind");
  EXPECT_TRUE(phase->fields[1].optional);
  const NamedType* history = types.find("HistoryUpdatePayload");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->tag, "action");
  ASSERT_EQ(history->variants.size(), 4u);
  EXPECT_EQ(history->variants[2].fields[0].type.text(), "int64");
  EXPECT_EQ(types.find("StreamWorkKind")->variants[1].name, "polishing");
}

namespace {
struct RecordingSink : EventSink {
  std::vector<std::tuple<std::string, Json, std::optional<std::string>>> sent;
  Status deliver(const std::string& e, const Json& p, const EventTarget& t) override {
    sent.emplace_back(e, p, t.label);
    return {};
  }
};
}  // namespace

TEST(Events, GoToTheMountedSinkWithTheirTarget) {
  set_event_sink(nullptr);
  EXPECT_FALSE(emit<ev::SettingsChanged>(SettingsChanged{"theme", {}, {}}).ok());
  auto sink = std::make_shared<RecordingSink>();
  set_event_sink(sink);
  ASSERT_TRUE(emit<ev::SettingsChanged>(SettingsChanged{"theme", {}, {}}).ok());
  ASSERT_TRUE(emit_to<ev::ShellGo>("main", ShellGo{"home", std::nullopt}).ok());
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_FALSE(std::get<2>(sink->sent[0]).has_value());
  EXPECT_EQ(std::get<2>(sink->sent[1]), "main");
  set_event_sink(nullptr);
}

// A table event reaches the sink under its row's name, its payload written from its record: nothing
// as null, either form of a two-form payload, a record sorted for the pages but kept in its member
// order for the hooks that read it.
TEST(Events, TableEventsCarryTheirRowsNameAndRecord) {
  auto sink = std::make_shared<RecordingSink>();
  set_event_sink(sink);
  ASSERT_TRUE(emit<ev::HideOverlay>().ok());
  ASSERT_TRUE(emit_to<ev::RecordingFailed>("main", RecordingFailure{RecordingError{"busy", "in use"}}).ok());
  ASSERT_TRUE(emit<ev::RecordingFailed>(RecordingFailure{std::string("no microphone")}).ok());
  ASSERT_TRUE(emit<ev::VideoChooserPicked>(std::nullopt).ok());
  ASSERT_TRUE(emit<ev::StoryShotRemoved>(StoryShotRemoved{4, 2}).ok());
  ASSERT_EQ(sink->sent.size(), 5u);
  EXPECT_EQ(std::get<0>(sink->sent[0]), "hide-overlay");
  EXPECT_TRUE(std::get<1>(sink->sent[0]).is_null());
  EXPECT_EQ(std::get<0>(sink->sent[1]), "recording-error");
  EXPECT_EQ(std::get<1>(sink->sent[1]).dump(), R"({"detail":"in use","error_type":"busy"})");
  EXPECT_EQ(std::get<2>(sink->sent[1]), "main");
  EXPECT_EQ(std::get<1>(sink->sent[2]).dump(), R"("no microphone")");
  EXPECT_TRUE(std::get<1>(sink->sent[3]).is_null());
  EXPECT_EQ(std::get<1>(sink->sent[4]).dump(), "[4,2]");
  set_event_sink(nullptr);

  const PageEvent e = page_event<ev::ModelStateChanged>(ModelStateEvent{"loading_started", "small", {}, {}});
  EXPECT_EQ(e.name(), "model-state-changed");
  EXPECT_EQ(e.ordered().dump(),
            R"({"event_type":"loading_started","model_id":"small","model_name":null,"error":null})");
  EXPECT_EQ(e.payload().dump(),
            R"({"error":null,"event_type":"loading_started","model_id":"small","model_name":null})");
}

// A record built in its own member order reaches the pages sorted, with its values as they were:
// the same text the pages received when it went through its text form.
TEST(PageJson, RecordsCrossSortedWithTheirValues) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["model_id"] = "small";
  record["error"] = nullptr;
  record["downloaded"] = 5;
  record["offset"] = -3;
  record["percentage"] = 12.5;
  record["nested"] = nlohmann::ordered_json{{"z", 1}, {"a", nlohmann::ordered_json::array({true, "x"})}};
  const Json page = page_json(record);
  EXPECT_EQ(page.dump(), R"({"downloaded":5,"error":null,"model_id":"small","nested":{"a":[true,"x"],"z":1},)"
                         R"("offset":-3,"percentage":12.5})");
  EXPECT_EQ(page.dump(), Json::parse(record.dump()).dump());
  EXPECT_TRUE(page_json(nlohmann::ordered_json(nullptr)).is_null());
}
