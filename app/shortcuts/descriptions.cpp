// The shortcut subsystem's record descriptions.
#include "app/shortcuts/descriptions.h"

#include "app/commands/registry.h"
#include "app/shortcuts/capture_shortcuts.h"
#include "app/shortcuts/secure_input.h"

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
  types.define(commands::describe_event_record<ShortcutChoice>());
  types.define(commands::describe_event_record<SecureInputStatus>());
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
