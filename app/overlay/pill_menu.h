// The pill's right-click menu as values: the state it shows, its entries, the item ids and the
// steps a chosen item turns into. overlay.cpp turns the entries into a native menu and runs the
// steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pravik::overlay {

enum class Engine { mac, deepgram, minutes };
enum class Place { bottom, top, right };

struct PillMenuState {
  bool custom_place = false;
  bool key_saved = false;
  bool right_flag = false;
  bool minimal_style = false;
  Engine engine = Engine::mac;
  Place place = Place::bottom;
};
// The place shown: right only when the right flag and the minimal style both hold.
Place shown_place(bool right_flag, bool minimal_style, bool top_position);

struct PillChoice {
  enum class Kind { reset, engine, place, hide, open_settings } kind = Kind::reset;
  Engine engine = Engine::mac;
  Place place = Place::bottom;
  friend bool operator==(const PillChoice&, const PillChoice&) = default;
};
// "pill_menu:reset", "pill_menu:engine:mac", ...; any other id is no choice.
std::optional<PillChoice> parse_pill_menu_id(std::string_view id);
std::string pill_choice_debug(const PillChoice& c);

struct PillStep {
  enum class Kind { reset_position, choose, right_side, position, style, hide_pill, relayout, open_settings };
  Kind kind = Kind::reset_position;
  Engine engine = Engine::mac;
  bool flag = false;
  std::string text;
  friend bool operator==(const PillStep&, const PillStep&) = default;
};
std::vector<PillStep> steps_for_choice(const PillChoice& choice, const PillMenuState& state);
std::string pill_step_debug(const PillStep& s);

struct MenuEntry {
  enum class Kind { choice, label, separator, submenu } kind = Kind::choice;
  std::string text;             // the label or the submenu's title
  std::string id;               // "pill_menu:..." for choices and the label
  std::optional<bool> checked;  // none: a plain item
  bool enabled = true;
  std::vector<MenuEntry> entries;  // a submenu's
};
std::vector<MenuEntry> pill_menu_entries(const PillMenuState& state);

const char* engine_word(Engine e);

}  // namespace pravik::overlay
