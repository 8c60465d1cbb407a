// The pill menu's entries, ids and steps (see pill_menu.h).
#include "app/overlay/pill_menu.h"

namespace pravik::overlay {
namespace {
constexpr std::string_view kPrefix = "pill_menu:";

const char* place_word(Place p) {
  switch (p) {
    case Place::top:
      return "top";
    case Place::right:
      return "right";
    default:
      return "bottom";
  }
}
const char* engine_name(Engine e) {
  switch (e) {
    case Engine::deepgram:
      return "Deepgram";
    case Engine::minutes:
      return "Minutes";
    default:
      return "Mac";
  }
}
const char* place_name(Place p) {
  switch (p) {
    case Place::top:
      return "Top";
    case Place::right:
      return "Right";
    default:
      return "Bottom";
  }
}

MenuEntry choice(std::string text, std::string id, std::optional<bool> checked, bool enabled) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::choice;
  e.text = std::move(text);
  e.id = std::move(id);
  e.checked = checked;
  e.enabled = enabled;
  return e;
}
MenuEntry separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::separator;
  return e;
}
}  // namespace

const char* engine_word(Engine e) {
  switch (e) {
    case Engine::deepgram:
      return "deepgram";
    case Engine::minutes:
      return "minutes";
    default:
      return "mac";
  }
}

Place shown_place(bool right_flag, bool minimal_style, bool top_position) {
  if (right_flag && minimal_style) return Place::right;
  return top_position ? Place::top : Place::bottom;
}

std::optional<PillChoice> parse_pill_menu_id(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  using K = PillChoice::Kind;
  if (id == "reset") return PillChoice{K::reset};
  if (id == "hide") return PillChoice{K::hide};
  if (id == "settings") return PillChoice{K::open_settings};
  if (id == "engine:mac") return PillChoice{K::engine, Engine::mac};
  if (id == "engine:deepgram") return PillChoice{K::engine, Engine::deepgram};
  if (id == "engine:minutes") return PillChoice{K::engine, Engine::minutes};
  if (id == "place:bottom") return PillChoice{K::place, Engine::mac, Place::bottom};
  if (id == "place:top") return PillChoice{K::place, Engine::mac, Place::top};
  if (id == "place:right") return PillChoice{K::place, Engine::mac, Place::right};
  return std::nullopt;
}

std::string pill_choice_debug(const PillChoice& c) {
  using K = PillChoice::Kind;
  switch (c.kind) {
    case K::reset:
      return "Reset";
    case K::engine:
      return std::string("Engine(") + engine_name(c.engine) + ")";
    case K::place:
      return std::string("Place(") + place_name(c.place) + ")";
    case K::hide:
      return "Hide";
    default:
      return "OpenSettings";
  }
}

std::vector<PillStep> steps_for_choice(const PillChoice& c, const PillMenuState& st) {
  using K = PillChoice::Kind;
  using S = PillStep::Kind;
  std::vector<PillStep> steps;
  switch (c.kind) {
    case K::reset:
      steps.push_back({S::reset_position});
      break;
    case K::engine:
      if (c.engine != st.engine) steps.push_back({S::choose, c.engine});
      break;
    case K::place:
      if (c.place == st.place) break;
      if (c.place == Place::right) {
        steps.push_back({S::right_side, Engine::mac, true});
      } else {
        if (st.right_flag) steps.push_back({S::right_side, Engine::mac, false});
        steps.push_back({S::position, Engine::mac, false, place_word(c.place)});
      }
      steps.push_back({S::relayout});
      break;
    case K::hide:
      steps.push_back({S::style, Engine::mac, false, "none"});
      steps.push_back({S::hide_pill});
      break;
    case K::open_settings:
      steps.push_back({S::open_settings});
      break;
  }
  return steps;
}

std::string pill_step_debug(const PillStep& s) {
  using S = PillStep::Kind;
  switch (s.kind) {
    case S::reset_position:
      return "ResetPosition";
    case S::choose:
      return std::string("Choose(") + engine_name(s.engine) + ")";
    case S::right_side:
      return std::string("RightSide(") + (s.flag ? "true" : "false") + ")";
    case S::position:
      return "Position(\"" + s.text + "\")";
    case S::style:
      return "Style(\"" + s.text + "\")";
    case S::hide_pill:
      return "HidePill";
    case S::relayout:
      return "Relayout";
    default:
      return "OpenSettings";
  }
}

std::vector<MenuEntry> pill_menu_entries(const PillMenuState& st) {
  std::vector<MenuEntry> out;
  out.push_back(choice("Reset position", "pill_menu:reset", std::nullopt, st.custom_place));
  out.push_back(separator());
  MenuEntry engine;
  engine.kind = MenuEntry::Kind::submenu;
  engine.text = "Where speech becomes text";
  engine.entries.push_back(
      choice("On this computer", "pill_menu:engine:mac", st.engine == Engine::mac, true));
  engine.entries.push_back(
      choice("Your API key", "pill_menu:engine:deepgram", st.engine == Engine::deepgram, st.key_saved));
  out.push_back(std::move(engine));
  MenuEntry place;
  place.kind = MenuEntry::Kind::submenu;
  place.text = "Position";
  place.entries.push_back(choice("Bottom", "pill_menu:place:bottom", st.place == Place::bottom, true));
  place.entries.push_back(choice("Top", "pill_menu:place:top", st.place == Place::top, true));
  if (st.minimal_style)
    place.entries.push_back(choice("Right side", "pill_menu:place:right", st.place == Place::right, true));
  out.push_back(std::move(place));
  out.push_back(separator());
  out.push_back(choice("Hide the bar", "pill_menu:hide", std::nullopt, true));
  MenuEntry note;
  note.kind = MenuEntry::Kind::label;
  note.text = "Show it again in Settings";
  note.id = "pill_menu:note";
  note.enabled = false;
  out.push_back(std::move(note));
  out.push_back(choice("Open Settings…", "pill_menu:settings", std::nullopt, true));
  return out;
}

}  // namespace pravik::overlay
