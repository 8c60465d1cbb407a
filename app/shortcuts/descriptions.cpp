// The shortcut subsystem's record descriptions.
#include "app/shortcuts/descriptions.h"

#include "app/commands/registry.h"

namespace pravik::shortcuts {
namespace {

using commands::RecordField;
using commands::TypeDesc;
namespace t = commands::t;

RecordField field(std::string name, TypeDesc type, std::string doc = {}) {
  return RecordField{std::move(name), std::move(type), false, std::move(doc)};
}

commands::NamedType record(std::string name, std::string doc, std::vector<RecordField> fields) {
  commands::NamedType n;
  n.key.name = std::move(name);
  n.doc = std::move(doc);
  n.kind = commands::NamedType::Kind::record;
  n.fields = std::move(fields);
  return n;
}

}  // namespace

void describe_shortcut_types(commands::TypeTable& types) {
  const TypeDesc str = t::string();
  types.define(record("ShortcutChoice", "One row of Settings \u2192 Shortcuts, as the page is told it.",
                      {field("id", str), field("default_binding", str), field("current_binding", str)}));
  types.define(record(
      "SecureInputStatus", "",
      {field("enabled", t::boolean(), "Secure input is currently enabled (live check)"),
       field("sustained", t::boolean(),
             "Enabled continuously long enough to be considered stuck (not just a\npassword field gaining "
             "momentary focus)"),
       field("culprit_pid", t::nullable(t::i32())), field("culprit_name", t::nullable(str)),
       field("fallback_active", t::boolean(), "Carbon fallback registrations are currently active"),
       field("covered_bindings", t::list(str), "Binding ids shadow-registered with identical semantics"),
       field("degraded_bindings", t::list(str),
             "Side-specific binding ids widened to match either side while shadowed"),
       field("uncovered_bindings", t::list(str),
             "Binding ids that cannot fire at all (e.g. fn+key, registration failure)"),
       field(
           "recorder_blocked", t::boolean(),
           "The user tried to record a shortcut while secure input was active.\nTreated as user impact even "
           "when "
           "every binding is covered, so the\nwarning banner appears and explains why recording refused.")}));
  types.define(record("GpuDeviceOption", "",
                      {field("id", str), field("name", str), field("total_vram_mb", t::u64())}));
  types.define(record("AvailableAccelerators", "",
                      {field("transcribe", t::list(str)), field("zod", t::list(str)),
                       field("gpu_devices", t::list(types.reference("GpuDeviceOption")))}));
  types.define(
      record("KeyboardDiagnosticReport", "",
             {field("secure_input_enabled", t::boolean()), field("culprit_pid", t::nullable(t::i32())),
              field("culprit_name", t::nullable(str)),
              field("key_down", t::u32(), "Counts only \u2014 key identity is deliberately never captured."),
              field("key_up", t::u32()), field("flags_changed", t::u32()), field("mouse", t::u32()),
              field("duration_ms", t::u32())}));
}

}  // namespace pravik::shortcuts
