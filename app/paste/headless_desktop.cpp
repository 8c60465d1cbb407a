// The headless desktop of the paste tests.
#include "app/paste/headless_desktop.h"

#include <algorithm>

#include "platform/front_app/terminals.h"

namespace pravik::paste {
namespace {

const char* key_name(Key k) {
  switch (k) {
    case Key::control:
      return "control";
    case Key::shift:
      return "shift";
    case Key::super:
      return "super";
    case Key::enter:
      return "enter";
    case Key::insert:
      return "insert";
    case Key::v:
      return "v";
    case Key::alt:
      return "alt";
    case Key::control_right:
      return "control_right";
    case Key::shift_right:
      return "shift_right";
    case Key::alt_right:
      return "alt_right";
    case Key::super_right:
      return "super_right";
  }
  return "?";
}

}  // namespace

void HeadlessClipboard::take_over(std::vector<ClipboardItem> items) {
  PromiseEvents lost;
  {
    std::lock_guard lock(m_);
    if (promise_) lost = std::move(events_);
    promise_ = false;
    events_ = {};
    items_ = std::move(items);
    ++changes_;
  }
  if (lost.on_ownership_lost) lost.on_ownership_lost();
}

Result<ClipboardSnapshot> HeadlessClipboard::snapshot(std::size_t) {
  std::lock_guard lock(m_);
  ClipboardSnapshot s;
  if (promise_)
    s.items.push_back({"UTF8_STRING", "UTF8_STRING", 8, promised_});
  else
    s.items = items_;
  return s;
}

Status HeadlessClipboard::restore(const ClipboardSnapshot& snapshot) {
  if (fail_writes) return make_error("the clipboard refused the items");
  take_over(snapshot.items);
  return {};
}

Result<std::string> HeadlessClipboard::read_text() {
  std::lock_guard lock(m_);
  if (promise_) return promised_;
  for (const auto& i : items_)
    if (i.target == "UTF8_STRING" || i.target == "text/plain;charset=utf-8") return i.data;
  return std::string();
}

Result<ClipboardImage> HeadlessClipboard::read_image() {
  std::lock_guard lock(m_);
  for (const auto& i : items_)
    if (i.target == "image/x-rgba") {
      ClipboardImage img{1, int(i.data.size() / 4), std::vector<uint8_t>(i.data.begin(), i.data.end())};
      return img;
    }
  return make_error("no image on the clipboard");
}

Status HeadlessClipboard::write_text(const std::string& text) {
  if (fail_writes) return make_error("the clipboard refused the text");
  take_over({{"UTF8_STRING", "UTF8_STRING", 8, text}});
  return {};
}

Status HeadlessClipboard::write_image(const ClipboardImage& image) {
  if (fail_writes) return make_error("the clipboard refused the image");
  take_over({{"image/x-rgba", "image/x-rgba", 8, std::string(image.rgba.begin(), image.rgba.end())}});
  return {};
}

Status HeadlessClipboard::clear() {
  take_over({});
  return {};
}

int64_t HeadlessClipboard::change_count() {
  std::lock_guard lock(m_);
  return changes_;
}

Result<int64_t> HeadlessClipboard::publish_promise(const std::string& text, const std::vector<std::string>&,
                                                   PromiseEvents events) {
  if (fail_writes) return make_error("the clipboard refused the promise");
  take_over({});
  std::lock_guard lock(m_);
  promise_ = true;
  promised_ = text;
  events_ = std::move(events);
  return changes_;
}

Result<std::string> HeadlessClipboard::read_primary_text() {
  std::lock_guard lock(m_);
  return primary_;
}

Status HeadlessClipboard::publish_primary(const std::string& text, std::function<void()> on_read) {
  std::lock_guard lock(m_);
  primary_ = text;
  primary_ours_ = true;
  primary_read_ = std::move(on_read);
  return {};
}

Status HeadlessClipboard::restore_primary(const std::string& text) {
  std::lock_guard lock(m_);
  if (!primary_ours_) return make_error("another program holds the primary selection");
  primary_ = text;
  primary_ours_ = false;
  primary_read_ = nullptr;
  return {};
}

std::string HeadlessClipboard::read_primary_as_other_app() {
  std::function<void()> on_read;
  std::string text;
  {
    std::lock_guard lock(m_);
    on_read = primary_read_;
    text = primary_;
  }
  if (on_read) on_read();
  return text;
}

void HeadlessClipboard::select_in_other_app(const std::string& text) {
  std::lock_guard lock(m_);
  primary_ = text;
  primary_ours_ = false;
  primary_read_ = nullptr;
}

std::string HeadlessClipboard::primary() {
  std::lock_guard lock(m_);
  return primary_;
}

void HeadlessClipboard::copy_from_other_app(std::vector<ClipboardItem> items) {
  take_over(std::move(items));
}

std::string HeadlessClipboard::read_as_other_app() {
  std::function<void(const std::string&)> on_read;
  std::string text;
  {
    std::lock_guard lock(m_);
    if (promise_) {
      on_read = events_.on_read;
      text = promised_;
    } else {
      for (const auto& i : items_)
        if (i.target == "UTF8_STRING") text = i.data;
    }
  }
  if (on_read) on_read("UTF8_STRING");
  return text;
}

std::vector<ClipboardItem> HeadlessClipboard::items() {
  std::lock_guard lock(m_);
  if (promise_) return {{"UTF8_STRING", "UTF8_STRING", 8, promised_}};
  return items_;
}

void HeadlessKeyboard::user_holds(std::vector<UserKey> keys) {
  std::lock_guard lock(m_);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& k : keys) {
    user_.push_back({k.key, now + k.let_go_after});
    if (k.key) down_.insert(*k.key);
  }
}

void HeadlessKeyboard::let_go_due_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = user_.begin(); it != user_.end();) {
    if (it->second <= now) {
      // The user's release of a key that is up already changes nothing.
      if (it->first) {
        down_.erase(*it->first);
        held_.erase(*it->first);
      }
      it = user_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HeadlessKeyboard::extra_keys_locked() {
  let_go_due_locked();
  for (const auto& u : user_)
    if (!u.first) return true;
  for (Key k : down_)
    if (!held_.count(k)) return true;
  return false;
}

std::optional<HeldKeys> HeadlessKeyboard::held_keys() {
  std::lock_guard lock(m_);
  if (!reports_held_keys) return std::nullopt;
  let_go_due_locked();
  HeldKeys h;
  for (const auto& u : user_)
    if (!u.first) h.other = true;
  h.modifiers.assign(down_.begin(), down_.end());
  return h;
}

std::vector<HeadlessKeyboard::UserKey> HeadlessKeyboard::user_held() {
  std::lock_guard lock(m_);
  let_go_due_locked();
  std::vector<UserKey> out;
  for (const auto& u : user_)
    if (!u.first || down_.count(*u.first)) out.push_back({u.first, {}});
  return out;
}

int HeadlessKeyboard::keys_sent_while_user_held() {
  std::lock_guard lock(m_);
  return sent_while_held_;
}

Status HeadlessKeyboard::press(Key key) {
  std::set<Key> held;
  bool extra = false;
  {
    std::lock_guard lock(m_);
    if (failing.count(key))
      return make_error(std::string("the ") + key_name(key) + " key could not be pressed");
    events_.push_back(std::string("+") + key_name(key));
    let_go_due_locked();
    down_.insert(key);
    held_.insert(key);
    held = held_;
    const bool modifier = key != Key::v && key != Key::insert && key != Key::enter;
    // A modifier of the user's beside the chord makes it another chord, which pastes nowhere; a
    // key of the user's that is no modifier means the shortcut's grab takes every key.
    extra = extra_keys_locked();
    if (!modifier && extra) ++sent_while_held_;
  }
  using platform::front_app::TerminalPaste;
  auto terminal = front ? platform::front_app::terminal_paste_key(front->name, front->klass) : std::nullopt;
  const bool ctrl_v = key == Key::v && held.count(Key::control);
  const bool shift_insert = key == Key::insert && held.count(Key::shift);
  bool clipboard_paste = false, primary_paste = false;
  if (!terminal)
    clipboard_paste = ctrl_v || shift_insert;
  else if (*terminal == TerminalPaste::ctrl_shift_v)
    clipboard_paste = ctrl_v && held.count(Key::shift);
  else
    primary_paste = shift_insert;
  if (reads_on_paste && !extra && (clipboard_paste || primary_paste)) {
    std::string text =
        clipboard_paste ? clipboard_->read_as_other_app() : clipboard_->read_primary_as_other_app();
    std::function<void(const std::string&)> told;
    {
      std::lock_guard lock(m_);
      received_ += text;
      if (tells_insertions) told = insertions_;
    }
    if (told && !text.empty()) told(text);
  }
  if (key == Key::enter) {
    std::lock_guard lock(m_);
    received_ += "\n";
  }
  return {};
}

Status HeadlessKeyboard::release(Key key) {
  std::lock_guard lock(m_);
  events_.push_back(std::string("-") + key_name(key));
  let_go_due_locked();
  held_.erase(key);
  // A synthetic release lets go of the user's key too, unless it is held on a real keyboard.
  const bool users = std::any_of(user_.begin(), user_.end(), [&](const auto& u) { return u.first == key; });
  if (!users || !user_keys_stick) down_.erase(key);
  return {};
}

Status HeadlessKeyboard::type_text(const std::string& text) {
  std::lock_guard lock(m_);
  if (refuses_text) return make_error("the desktop's keyboard cannot type this text");
  if (Status st = in_layout(text); !st.ok()) return st;
  events_.push_back("type:" + text);
  if (extra_keys_locked()) {
    ++sent_while_held_;
    return {};
  }
  received_ += text;
  return {};
}

Status HeadlessKeyboard::in_layout(const std::string& text) const {
  if (ascii_only)
    for (unsigned char c : text)
      if (c > 0x7e) return make_error("the desktop's keyboard types only the characters of its layout");
  return {};
}

Status HeadlessKeyboard::can_type(const std::string& text) {
  std::lock_guard lock(m_);
  if (!checks_first) return {};
  return in_layout(text);
}

std::vector<std::string> HeadlessKeyboard::events() {
  std::lock_guard lock(m_);
  return events_;
}
std::string HeadlessKeyboard::received() {
  std::lock_guard lock(m_);
  return received_;
}
std::optional<WindowClass> HeadlessKeyboard::focused_class() {
  std::lock_guard lock(m_);
  return front;
}

void HeadlessKeyboard::tell_insertions(std::function<void(const std::string&)> to) {
  std::lock_guard lock(m_);
  insertions_ = std::move(to);
}

namespace {
class HeadlessWatch : public ArrivalWatcher::Watch {
 public:
  explicit HeadlessWatch(HeadlessKeyboard* keys) : keys_(keys) {}
  ~HeadlessWatch() override { keys_->tell_insertions(nullptr); }

 private:
  HeadlessKeyboard* keys_;
};
}  // namespace

Result<std::unique_ptr<ArrivalWatcher::Watch>> HeadlessArrival::watch(const std::string& text,
                                                                      std::function<void()> arrived) {
  if (!available) return make_error("there is no accessibility bus");
  keys_->tell_insertions([text, arrived = std::move(arrived)](const std::string& inserted) {
    if (inserted == text) arrived();
  });
  return std::unique_ptr<Watch>(new HeadlessWatch(keys_));
}

std::set<Key> HeadlessKeyboard::held() {
  std::lock_guard lock(m_);
  return held_;
}

}  // namespace pravik::paste
