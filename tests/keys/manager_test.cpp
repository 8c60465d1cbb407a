// The hotkey manager on a fed listener: ids, refusals, and one Pressed and one Released per hold.
#include "keys/manager.h"

#include <gtest/gtest.h>

namespace pravik::keys {
namespace {

using namespace mods;
using K = PhysicalEvent::Kind;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = HotkeyManager::create({InputSource::feed, feed_});
    ASSERT_TRUE(m.ok());
    manager_ = std::move(*m);
  }
  HotkeyId reg(const char* text) {
    auto id = manager_->register_hotkey(*parse_hotkey(text));
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : HotkeyId{};
  }
  void mod(Modifiers bit, bool down) { feed_->push({K::modifier, bit, Key::A, down}); }
  void key(Key k, bool down, bool repeat = false) { feed_->push({K::key, 0, k, down, repeat}); }
  // Every event until the feed has been quiet for a moment.
  std::vector<std::pair<std::uint32_t, HotkeyState>> drain() {
    std::vector<std::pair<std::uint32_t, HotkeyState>> out;
    HotkeyEvent e;
    while (manager_->recv_timeout(e, std::chrono::milliseconds(150)) == HotkeyManager::Recv::item)
      out.emplace_back(e.id.value, e.state);
    return out;
  }
  using Ev = std::vector<std::pair<std::uint32_t, HotkeyState>>;
  static constexpr auto P = HotkeyState::Pressed;
  static constexpr auto R = HotkeyState::Released;

  std::shared_ptr<KeyFeed> feed_ = std::make_shared<KeyFeed>();
  std::unique_ptr<HotkeyManager> manager_;
};

TEST_F(Manager, IdsGrowAndRefusalsNameTheHotkey) {
  EXPECT_EQ(reg("cmd+space").value, 0u);
  auto again = manager_->register_hotkey(*parse_hotkey("super+space"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "Hotkey already registered: Super+Space (id: HotkeyId(0))");
  EXPECT_EQ(reg("lcmd+space").value, 1u);
  ASSERT_TRUE(manager_->unregister(HotkeyId{0}).ok());
  EXPECT_EQ(reg("ctrl+a").value, 2u);
  EXPECT_EQ(manager_->unregister(HotkeyId{7}).message(), "Hotkey with id HotkeyId(7) not found");
}

TEST_F(Manager, ARepeatedHoldPressesOnceAndReleasesOnce) {
  reg("super+space");
  mod(kSuperLeft, true);
  key(Key::Space, true);
  key(Key::Space, true, true);
  key(Key::Space, true, true);
  key(Key::Space, false);
  mod(kSuperLeft, false);
  EXPECT_EQ(drain(), (Ev{{0, P}, {0, R}}));
}

TEST_F(Manager, ReleasingTheModifierFirstReleasesTheHotkey) {
  reg("super+space");
  mod(kSuperLeft, true);
  key(Key::Space, true);
  mod(kSuperLeft, false);
  key(Key::Space, false);
  EXPECT_EQ(drain(), (Ev{{0, P}, {0, R}}));
}

TEST_F(Manager, ModifierOnlyHotkeys) {
  reg("fn");
  reg("ctrl+shift");
  mod(kFn, true);
  key(Key::A, true);
  key(Key::A, false);
  mod(kFn, false);
  mod(kCtrlLeft, true);
  mod(kShiftRight, true);
  mod(kCtrlLeft, false);
  mod(kShiftRight, false);
  EXPECT_EQ(drain(), (Ev{{0, P}, {0, R}, {1, P}, {1, R}}));
}

TEST_F(Manager, AKeyThenItsModifierIsNoPress) {
  reg("super+a");
  key(Key::A, true);
  mod(kSuperLeft, true);
  key(Key::A, false);
  mod(kSuperLeft, false);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Manager, OneEventCanPressSeveralHotkeys) {
  reg("super+a");
  reg("super_left+a");
  mod(kSuperLeft, true);
  key(Key::A, true);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, P);
  EXPECT_EQ(got[1].second, P);
}

TEST_F(Manager, UnregisteringAHeldHotkeySendsNoRelease) {
  HotkeyId id = reg("ctrl+b");
  mod(kCtrlLeft, true);
  key(Key::B, true);
  EXPECT_EQ(drain(), (Ev{{0, P}}));
  ASSERT_TRUE(manager_->unregister(id).ok());
  key(Key::B, false);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Manager, AnEndedListenerEndsTheManager) {
  feed_->end();
  HotkeyEvent e;
  auto st = manager_->recv_timeout(e, std::chrono::seconds(2));
  EXPECT_EQ(st, HotkeyManager::Recv::closed);
  EXPECT_TRUE(manager_->register_hotkey(*parse_hotkey("ctrl+q")).ok()) << "the table still changes";
}

}  // namespace
}  // namespace pravik::keys
