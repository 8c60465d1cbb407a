// Thin adapters from the card's page commands to card.cpp, and the record's description.
#include "app/card/register_commands.h"

#include "app/card/card.h"
#include "app/card/descriptions.h"
#include "app/card/desktop.h"
#include "app/recording/session.h"

namespace pravik::card {

using commands::Json;

namespace {

Json page(const CardInfo& c) {
  return Json::parse(serialize_card(c));
}

}  // namespace

void register_card_commands(commands::CommandRegistry& r) {
  describe_card_types(r.types());
  r.bind("video_card", []() -> Json {
    auto c = card_for_page();
    return c ? page(*c) : Json(nullptr);
  });
  r.bind("video_card_close", [] { close_video_card(); });
  r.bind("video_take_notice", []() { return recording::take_video_notice(); });
  r.bind("video_delete", [] { video_delete(); });
  r.bind("video_undo_delete", [] { return video_undo_delete(); });
  r.bind("video_copy", []() -> Status { return video_copy(); });
  r.bind("video_save", []() -> Result<Json> {
    auto c = video_save();
    if (!c) return c.error();
    return page(*c);
  });
  r.bind("video_save_as", []() -> Result<Json> {
    auto c = video_save_as();
    if (!c) return c.error();
    return *c ? page(**c) : Json(nullptr);
  });
  r.bind("video_reveal", []() -> Status { return video_reveal(); });
  r.bind("video_drag_out", []() -> Status { return video_drag_out(); });
}

void extend_session_hooks(recording::SessionHooks& h) {
  h.finish_take = [](const std::filesystem::path& path, std::uint64_t bytes, double seconds) {
    finish_take(path, bytes, seconds);
  };
  h.close_card = [] { close_video_card(); };
}

void install_card_desktop() {
  set_card_desktop(linux_card_desktop());
}

}  // namespace pravik::card
