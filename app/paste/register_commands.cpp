// Binds the page commands of the text clean-up to their bodies.
#include "app/paste/register_commands.h"

#include "app/commands/registry.h"
#include "app/paste/llm_client.h"
#include "app/paste/mishearings.h"
#include "app/paste/on_device.h"
#include "app/paste/replacements.h"

namespace pravik::paste {
namespace {

// A rule is an object {"heard", "write"} or an array of two texts, heard first.
Result<settings::WordReplacements> decode_replacements(const commands::Json& value) {
  auto fail = [](const std::string& why) {
    return make_error("invalid args `replacements` for command `update_word_replacements`: " + why);
  };
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  settings::WordReplacements out;
  for (const auto& e : value) {
    if (e.is_array()) {
      if (e.size() != 2 || !e[0].is_string() || !e[1].is_string())
        return fail("invalid value: expected an array of two strings");
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    } else if (e.is_object()) {
      auto heard = e.find("heard");
      auto write = e.find("write");
      if (heard == e.end()) return fail("missing field `heard`");
      if (write == e.end()) return fail("missing field `write`");
      if (!heard->is_string() || !write->is_string()) return fail("invalid type: expected a string");
      out.push_back({heard->get<std::string>(), write->get<std::string>()});
    } else {
      return fail("invalid type: expected a struct WordReplacement");
    }
  }
  return out;
}

Status update_word_replacements_command(const commands::Json& replacements) {
  auto rules = decode_replacements(replacements);
  if (!rules.ok()) return rules.error();
  return update_word_replacements(*rules);
}

}  // namespace

void register_paste_commands(commands::CommandRegistry& r) {
  describe_paste_types(r.types());
  r.bind("update_word_replacements", &update_word_replacements_command);
  r.bind("vocabulary_mishearings", &vocabulary_mishearings);
  r.bind("dismiss_mishearing", &dismiss_mishearing);
  r.bind("fetch_post_process_models", &fetch_post_process_models);
  r.bind("check_apple_intelligence_available", &check_apple_intelligence_available);
}

}  // namespace pravik::paste
