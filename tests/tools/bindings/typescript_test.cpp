// The TypeScript the page-bindings generator writes: every form of the table notation, every kind of
// named type, the wrappers' three invoke forms, the typed events, and the refusals that keep a broken
// module from being written.
#include "tools/bindings/typescript.h"

#include <gtest/gtest.h>

namespace pravik::commands {
std::optional<TypeDesc> parse_type_notation(std::string_view text, TypeTable& types);
}

using namespace pravik;
using namespace pravik::commands;
using pravik::bindings::typescript_bindings;
using pravik::bindings::typescript_declaration;
using pravik::bindings::typescript_type;

namespace {

TypeDesc notation(const char* text) {
  static TypeTable scratch;
  auto d = parse_type_notation(text, scratch);
  EXPECT_TRUE(d) << text;
  return d.value_or(TypeDesc{});
}

RecordField field(std::string name, const char* type, bool optional = false, std::string doc = {}) {
  return RecordField{std::move(name), notation(type), optional, std::move(doc)};
}

NamedType named(std::string name, NamedType::Kind kind, std::string doc = {}) {
  NamedType n;
  n.key = {name, type_hash(name)};
  n.kind = kind;
  n.doc = std::move(doc);
  return n;
}

CommandSpec command(std::string name, std::vector<std::pair<std::string, const char*>> args, ResultForm form,
                    const char* ok = "()", std::string doc = {}) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.doc = std::move(doc);
  for (auto& [key, type] : args) spec.args.push_back(ArgSpec{key, key, notation(type)});
  spec.result = form;
  spec.ok = notation(ok);
  return spec;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto a = text.find(from);
  if (a == std::string::npos) return "<" + from + " not found>";
  auto b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b + to.size() - a);
}

}  // namespace

TEST(TypeScriptTypes, EveryNotationHasItsTypeScriptForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"bool", "boolean"},
      {"uint16", "number"},
      {"uint64", "number"},
      {"size", "number"},
      {"int64", "number"},
      {"float32", "number"},
      {"string", "string"},
      {"()", "null"},
      {"string?", "string | null"},
      {"list<string>", "string[]"},
      {"list<string>?", "string[] | null"},
      {"list<uint32?>", "(number | null)[]"},
      {"list<list<bool>?>", "(boolean[] | null)[]"},
      {"array<float64;2>", "[number, number]"},
      {"array<string?;3>", "[string | null, string | null, string | null]"},
      {"map<string,string>", "Record<string, string>"},
      {"map<string,list<StoryShot>>", "Record<string, StoryShot[]>"},
      {"map<string,Shot?>", "Record<string, Shot | null>"},
      {"LabelSide?", "LabelSide | null"},
  };
  for (const auto& [text, ts] : cases) EXPECT_EQ(typescript_type(notation(text)), ts) << text;
}

TEST(TypeScriptDeclarations, EachKindOfNamedTypeIsDeclared) {
  NamedType placeholder = named("LargeShot", NamedType::Kind::placeholder);

  NamedType record = named("Rescue", NamedType::Kind::record, "A damaged file was found.");
  record.fields = {field("restored", "bool"), field("kept", "string?", false, "Where */ it went."),
                   field("note", "list<string>", true), field("x-y", "uint32")};

  NamedType words = named("Theme", NamedType::Kind::enumeration);
  words.variants = {{"system", "Follow the system.", {}}, {"light", "", {}}, {"dark", "", {}}};

  NamedType external = named("Target", NamedType::Kind::enumeration);
  external.variants = {{"screen", "", {}},
                       {"window", "", {field("id", "uint32"), field("title", "string", true)}}};

  NamedType internal = named("HistoryUpdate", NamedType::Kind::enumeration);
  internal.tag = "action";
  internal.variants = {{"added", "", {field("entry", "Entry")}}, {"cleared", "", {}}};

  NamedType alias = named("SecretMap", NamedType::Kind::alias);
  alias.aliased = notation("map<string,string>");

  NamedType empty = named("Nothing", NamedType::Kind::enumeration);

  const std::pair<NamedType, std::string> cases[] = {
      {placeholder, "/** Not described by its owner yet. */\nexport type LargeShot = unknown;\n"},
      {record,
       "/** A damaged file was found. */\n"
       "export interface Rescue {\n"
       "  restored: boolean;\n"
       "  /** Where *\\/ it went. */\n"
       "  kept: string | null;\n"
       "  note?: string[];\n"
       "  \"x-y\": number;\n"
       "}\n"},
      {words,
       "/** - `system`: Follow the system. */\n"
       "export type Theme = \"system\" | \"light\" | \"dark\";\n"},
      {external,
       "export type Target =\n"
       "  | \"screen\"\n"
       "  | { window: { id: number; title?: string } };\n"},
      {internal,
       "export type HistoryUpdate =\n"
       "  | { action: \"added\"; entry: Entry }\n"
       "  | { action: \"cleared\" };\n"},
      {alias, "export type SecretMap = Record<string, string>;\n"},
      {empty, "export type Nothing = never;\n"},
  };
  for (const auto& [type, ts] : cases) EXPECT_EQ(typescript_declaration(type), ts) << type.key.name;
}

TEST(TypeScriptModule, WritesTypesCommandsAndEventsInTheirOrders) {
  CommandRegistry r;
  r.types().reference("Shot");
  NamedType side = named("Side", NamedType::Kind::enumeration);
  side.variants = {{"left", "", {}}, {"right", "", {}}};
  r.types().define(side);
  r.declare(command("story_remove_shot", {{"sessionId", "uint32"}, {"n", "uint32"}}, ResultForm::fallible));
  r.declare(command("pill_label", {{"side", "Side?"}}, ResultForm::value, "bool", "Show the label."));
  r.declare(command("story_list_open", {{"rows", "uint32"}}, ResultForm::nothing));
  r.declare(command("get_shots", {}, ResultForm::fallible, "list<Shot>"));
  EventTable events;
  ASSERT_TRUE(events.add("shot-taken", t::named("Shot")));
  ASSERT_TRUE(events.add("stream-text-event", t::string()));

  auto ts = typescript_bindings(r, events);
  ASSERT_TRUE(ts) << ts.message();
  EXPECT_NE(ts->find("import { invokeFallible, invokeNothing, invokeValue, type CommandResult } from "
                     "\"../invoke\";\nimport { typedEvent } from \"../events\";\n"),
            std::string::npos);
  // Types by name, before the commands that use them.
  EXPECT_LT(ts->find("export type Shot = unknown;"), ts->find("export type Side = \"left\" | \"right\";"));
  EXPECT_LT(ts->find("export type Side"), ts->find("export const commands"));
  EXPECT_EQ(
      between(*ts, "export const commands", "};\n"),
      "export const commands = {\n"
      "  storyRemoveShot: (sessionId: number, n: number): Promise<CommandResult<null>> => "
      "invokeFallible<null>(\"story_remove_shot\", { sessionId, n }),\n"
      "  /** Show the label. */\n"
      "  pillLabel: (side: Side | null): Promise<boolean> => invokeValue<boolean>(\"pill_label\", { side "
      "}),\n"
      "  storyListOpen: (rows: number): Promise<void> => invokeNothing(\"story_list_open\", { rows }),\n"
      "  getShots: (): Promise<CommandResult<Shot[]>> => invokeFallible<Shot[]>(\"get_shots\", {}),\n"
      "};\n");
  EXPECT_EQ(between(*ts, "export const events", "};\n"),
            "export const events = {\n"
            "  shotTaken: typedEvent<Shot>(\"shot-taken\"),\n"
            "  streamTextEvent: typedEvent<string>(\"stream-text-event\"),\n"
            "};\n");
}

TEST(TypeScriptModule, MapsEveryEventNameToItsPayloadType) {
  // The pages type a subscription by the event's name through this map: mixed arrays, payloads of
  // two forms and names that are not identifiers must all come out as TypeScript that compiles.
  CommandRegistry r;
  r.types().define(named("Shot", NamedType::Kind::record));
  EventTable events;
  ASSERT_TRUE(events.add("shot-removed", t::tuple({t::u64(), t::u32()}), "[session, shot]"));
  ASSERT_TRUE(events.add("recording-error", t::one_of({t::string(), t::named("Shot")})));
  ASSERT_TRUE(events.add("shots", t::list(t::one_of({t::string(), t::named("Shot")}))));
  ASSERT_TRUE(events.add("log://log", t::unit()));
  auto ts = typescript_bindings(r, events);
  ASSERT_TRUE(ts) << ts.message();
  EXPECT_EQ(between(*ts, "export interface EventPayloads", "}\n"),
            "export interface EventPayloads {\n"
            "  /** [session, shot] */\n"
            "  \"shot-removed\": [number, number];\n"
            "  \"recording-error\": string | Shot;\n"
            "  \"shots\": (string | Shot)[];\n"
            "  \"log://log\": null;\n"
            "}\n");
  EXPECT_NE(ts->find("export type EventName = keyof EventPayloads;\n"), std::string::npos);
  EXPECT_NE(ts->find("  logLog: typedEvent<null>(\"log://log\"),\n"), std::string::npos);

  // A named type reached only through a payload's forms must be in the table as well.
  EventTable loose;
  ASSERT_TRUE(loose.add("shot-taken", t::tuple({t::u32(), t::named("Missing")})));
  EXPECT_FALSE(typescript_bindings(r, loose));
}

TEST(TypeScriptModule, ImportsOnlyTheHelpersItCalls) {
  // noUnusedLocals makes an unused import a compile error in the pages.
  CommandRegistry r;
  r.declare(command("is_portable", {}, ResultForm::value, "bool"));
  auto ts = typescript_bindings(r, EventTable{});
  ASSERT_TRUE(ts) << ts.message();
  EXPECT_NE(ts->find("import { invokeValue } from \"../invoke\";\n"), std::string::npos);
  EXPECT_EQ(ts->find("typedEvent"), std::string::npos);
  EXPECT_EQ(ts->find("CommandResult"), std::string::npos);
}

TEST(TypeScriptModule, RefusesTablesThatWouldNotCompile) {
  {
    // A signature naming a type that was never referenced into the table.
    CommandRegistry r;
    CommandSpec spec = command("video_choose", {}, ResultForm::nothing);
    spec.args.push_back(ArgSpec{"target", "target", t::named("Target")});
    r.declare(spec);
    auto ts = typescript_bindings(r, EventTable{});
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.message(), "The type Target is used by a signature but is not in the type table");
  }
  {
    // An event payload and a record field are signatures too.
    CommandRegistry r;
    NamedType rec = named("Card", NamedType::Kind::record);
    rec.fields = {RecordField{"shot", t::named("Shot"), false, ""}};
    r.types().define(rec);
    EXPECT_FALSE(typescript_bindings(r, EventTable{}));
    CommandRegistry r2;
    EventTable events;
    ASSERT_TRUE(events.add("shot-taken", t::named("Shot")));
    EXPECT_FALSE(typescript_bindings(r2, events));
  }
  {
    // Two declarations of one name (told apart by their hash) cannot both be exported.
    CommandRegistry r;
    r.types().reference("Target");
    NamedType other = named("Target", NamedType::Kind::record);
    other.key.hash = type_hash("capture::Target");
    r.types().define(other);
    auto ts = typescript_bindings(r, EventTable{});
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.message(), "Two named types are called Target, so the bindings cannot declare both");
  }
}
