#include "platform/portal/remote_keyboard.h"

#include <optional>

#include "base/log.h"

namespace pravik::portal {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
// Kept until the user revokes it in the desktop's settings.
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr auto kLog = log::app_target<"paste">;
// The desktop answers a key long before the window in front has read it, and a compositor whose
// client falls too far behind closes that client's connection: the application in front loses the
// text, and its window. A GTK field on GNOME reads about a key a millisecond; the keys go no faster.
constexpr std::chrono::microseconds kKeySpacing{1000};

}  // namespace

RemoteKeyboardOffer remote_keyboard_offer(Portal& portal) {
  RemoteKeyboardOffer offer;
  offer.version = portal.version(kInterface);
  if (offer.version == 0) {
    offer.why = "the desktop portal offers no remote desktop";
    return offer;
  }
  const auto types = portal.uint_property(kInterface, "AvailableDeviceTypes");
  if (types && !(*types & kKeyboard)) {
    offer.why = "the desktop portal's remote desktop offers no keyboard";
    return offer;
  }
  offer.available = true;
  offer.keeps_approval = offer.version >= 2;
  return offer;
}

RemoteKeyboard::RemoteKeyboard(std::shared_ptr<Portal> portal, Options options)
    : portal_(std::move(portal)), options_(std::move(options)) {}

RemoteKeyboard::~RemoteKeyboard() {
  std::lock_guard lock(m_);
  if (!session_.empty()) portal_->close_session(session_);
}

bool RemoteKeyboard::has_session() {
  std::lock_guard lock(m_);
  if (!session_.empty() && portal_->session_closed(session_)) {
    portal_->close_session(session_);
    session_.clear();
  }
  return !session_.empty();
}

bool RemoteKeyboard::asked_at_start() {
  std::lock_guard lock(m_);
  return asked_;
}

Status RemoteKeyboard::ensure_session() {
  std::lock_guard lock(m_);
  if (has_session()) return {};
  return start_session();
}

Status RemoteKeyboard::start_session() {
  if (starting_) return make_error("the desktop is still asking to allow the keyboard");
  starting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{starting_};
  const std::chrono::milliseconds quick{10000};
  auto session = portal_->create_session(kInterface, {}, quick, options_.pump);
  if (!session.ok()) return make_error("the remote desktop session could not start: " + session.message());
  auto fail = [&](const std::string& why) -> Status {
    portal_->close_session(*session);
    return make_error(why);
  };

  const uint32_t version = portal_->version(kInterface);
  portal::Options select{{"types", g_variant_new_uint32(kKeyboard)}};
  std::optional<std::string> token;
  if (version >= 2 && !options_.token_file.empty()) {
    select.emplace_back("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    token = load_token(options_.token_file);
    if (token) select.emplace_back("restore_token", g_variant_new_string(token->c_str()));
  }
  auto selected = portal_->request(kInterface, "SelectDevices", {g_variant_new_object_path(session->c_str())},
                                   std::move(select), quick, options_.pump);
  if (!selected.ok()) return fail("the keyboard could not be chosen: " + selected.message());
  if (selected->code != 0) return fail("the desktop portal refused the keyboard");

  asked_ = !token;
  if (asked_ && options_.on_asking) options_.on_asking();
  auto started = portal_->request(kInterface, "Start",
                                  {g_variant_new_object_path(session->c_str()), g_variant_new_string("")}, {},
                                  options_.approval_limit, options_.pump);
  if (!started.ok()) return fail("the desktop did not ask to allow the keyboard: " + started.message());
  if (started->cancelled()) {
    // A token the desktop no longer honours would only ask again: it is dropped.
    if (token) forget_token(options_.token_file);
    return fail("the keyboard was not allowed in the desktop's dialog");
  }
  if (started->code != 0) return fail("the desktop could not start the remote keyboard");
  uint32_t devices = 0;
  if (started->results) g_variant_lookup(started->results.get(), "devices", "u", &devices);
  if (!(devices & kKeyboard)) return fail("the desktop allowed no keyboard");

  const char* fresh = nullptr;
  if (started->results && g_variant_lookup(started->results.get(), "restore_token", "&s", &fresh) && fresh &&
      *fresh && !options_.token_file.empty()) {
    if (Status st = save_token(options_.token_file, fresh); !st.ok())
      log::warn(kLog, "The desktop's approval of the keyboard could not be kept: {}", st.message());
  }
  session_ = *session;
  log::info(kLog, "The desktop's remote keyboard is ready{}.", token ? " (allowed before)" : "");
  return {};
}

Status RemoteKeyboard::keysym(uint32_t sym, bool pressed) {
  std::lock_guard lock(m_);
  if (!has_session()) {
    if (Status st = start_session(); !st.ok()) return st;
  }
  auto sent =
      portal_->call(kInterface, "NotifyKeyboardKeysym",
                    g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, int32_t(sym), pressed ? 1u : 0u));
  if (!sent.ok()) {
    // The desktop ended the session: the next key starts a new one.
    portal_->close_session(session_);
    session_.clear();
    return sent.error();
  }
  return {};
}

Status RemoteKeyboard::tap_all(const std::vector<uint32_t>& syms) {
  std::lock_guard lock(m_);
  if (!has_session()) {
    if (Status st = start_session(); !st.ok()) return st;
  }
  const auto call = [this](uint32_t sym, bool pressed) {
    return g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, int32_t(sym), pressed ? 1u : 0u);
  };
  // A key that needs no Shift level: its release may come after the next key's press (as in fast
  // typing), which then types with the same modifiers either way, unless the next character is on
  // the same key (the letter again, or its capital), which a press while held would not type.
  // Every other pair waits.
  const auto first_level = [](uint32_t sym) { return (sym >= 'a' && sym <= 'z') || sym == ' '; };
  const auto same_key = [](uint32_t held, uint32_t sym) {
    return held == sym || (sym >= 'A' && sym <= 'Z' && held == sym - 'A' + 'a');
  };
  std::vector<Portal::Step> steps;
  steps.reserve(syms.size() + 1);
  std::optional<uint32_t> held;
  for (uint32_t sym : syms) {
    if (held && first_level(*held) && !same_key(*held, sym)) {
      steps.push_back({{call(*held, false), call(sym, true)}, true});
    } else {
      if (held) steps.push_back({{call(*held, false)}});
      steps.push_back({{call(sym, true)}, true});
    }
    held = sym;
  }
  if (held) steps.push_back({{call(*held, false)}});
  Status sent = portal_->call_in_steps(kInterface, "NotifyKeyboardKeysym", steps, kKeySpacing);
  if (!sent.ok()) {
    // The desktop ended the session: the next key starts a new one.
    portal_->close_session(session_);
    session_.clear();
  }
  return sent;
}

}  // namespace pravik::portal
