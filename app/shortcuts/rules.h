// The program's rules for shortcut texts: the parts of a canonical text, the reserved system
// chords, the keys the app's capture shortcuts occupy, and the "pravik-shortcut:" problem codes the
// settings page translates. Binding changes and the capture shortcuts both check with these.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pravik::shortcuts {

struct ShortcutParts {
  std::vector<std::string> modifiers;  // control, alt, shift, super (with sides)
  std::vector<std::string> keys;       // everything else, "fn" included
};
ShortcutParts split_shortcut(std::string_view canonical);
bool is_function_key(std::string_view key);  // "f" and one or more digits
bool is_reserved_shortcut(std::string_view canonical);

// The eleven capture shortcuts with their canonical keys now, in table order.
std::vector<std::pair<std::string, std::string>> app_shortcut_keys();
// The canonical texts an app shortcut occupies: nothing when off; the chord with +1..+9 for the
// clipboard paste keys; else the keys themselves.
std::vector<std::string> occupied_keys(std::string_view id, std::string_view canonical_keys);

struct ShortcutProblem {
  enum class Code { unknown, needsModifier, needsKey, needsNumber, reserved, taken, unusable };
  Code code = Code::unknown;
  std::string text;  // taken: the owner's id; unusable: the validator's message
};
std::string shortcut_problem_text(const ShortcutProblem& problem);  // "pravik-shortcut:taken:quick_text"

// The rules a dictation binding's new keys must pass before anything is registered: a modifier
// (except for "cancel" and function keys), not a reserved chord, not an app shortcut's keys.
Status check_binding_rules(const std::string& binding_id, const std::string& keys);

// The key library's check of a shortcut text before registering it.
Status validate_vakro_keys_shortcut(const std::string& text);

}  // namespace pravik::shortcuts
