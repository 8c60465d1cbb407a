// The events file: its keys in order, and the rows of a thrown-away take dropped.
#include "recorder/events.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

TEST(EventsLog, WritesTheKeysInOrderAndDropsAThrownAwayTake) {
  EventsLog log;
  log.set_shape(640, 480, 0.5);
  log.set_duration(2);
  log.cursor(0.1, 10, 20);
  log.cursor(1.5, 11, 21);
  log.click(0.2, 10, 20);
  log.release(1.6, 11, 21);
  log.key(1.7, "Ctrl+S");
  int a = log.pointer_image({12, 18, 1, 1, "AAAA"});
  int b = log.pointer_image({12, 18, 1, 1, "AAAA"});
  EXPECT_EQ(a, b);
  log.pointer(0, a);
  log.mark(false, 1.8, nlohmann::json{{"id", 4}});
  log.drop_after(1.0);
  auto j = nlohmann::ordered_json::parse(log.json_text());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "width", "height", "duration", "scale", "cursor", "clicks",
                                      "releases", "pointers", "pointer", "keys", "camera", "marks"}));
  EXPECT_EQ(j["cursor"].size(), 1u);
  EXPECT_EQ(j["clicks"].size(), 1u);
  EXPECT_TRUE(j["releases"].empty());
  EXPECT_TRUE(j["keys"].empty());
  EXPECT_TRUE(j["marks"].empty());
  EXPECT_EQ(j["pointers"][0]["hotX"], 1.0);
  EXPECT_EQ(j["scale"], 0.5);
}

}  // namespace
}  // namespace recorder
