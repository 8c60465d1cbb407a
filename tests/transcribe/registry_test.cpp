// The registry: family tables kept in the fixed architecture order, earlier tables and formats
// winning on equal keys, and a family's own file format reached through the C loader by its magic.
#include "core/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "test_family.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

int refuse(const char*, const transcribe_model_load_params&, transcribe_model**) {
  return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
}
int refuse_other(const char*, const transcribe_model_load_params&, transcribe_model**) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

std::string g_seen_path;
int record_path(const char* path, const transcribe_model_load_params&, transcribe_model** out) {
  g_seen_path = path;
  *out = nullptr;
  return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
}

}  // namespace

TEST(ArchitectureRegistry, TablesFollowTheArchitectureOrderAndTheFirstOfANameWins) {
  const FamilyOps whisper{"whisper"}, parakeet{"parakeet"}, parakeet_again{"parakeet"}, unknown{"zz_test"},
      nameless{nullptr};
  Registry r;
  for (const FamilyOps* ops : {&unknown, &whisper, &parakeet, &parakeet_again, &nameless}) r.add(ops);
  const std::vector<const FamilyOps*> order = r.families();
  ASSERT_EQ(order.size(), 4u) << "a table without a name is skipped";
  EXPECT_EQ(order[0], &parakeet);
  EXPECT_EQ(order[1], &parakeet_again);
  EXPECT_EQ(order[2], &whisper);
  EXPECT_EQ(order[3], &unknown) << "names outside the fixed order come last";
  EXPECT_EQ(r.find("parakeet"), &parakeet);
  EXPECT_EQ(r.find("moss"), nullptr);
  EXPECT_EQ(r.find(nullptr), nullptr);
  r.remove(&parakeet);
  EXPECT_EQ(r.find("parakeet"), &parakeet_again);
}

TEST(ArchitectureRegistry, FormatsAreFoundByMagicAndTheFirstOfAMagicWins) {
  const FileFormat first{0x41414141u, &refuse}, second{0x41414141u, &refuse_other},
      other{0x42424242u, &refuse}, no_loader{0x43434343u, nullptr};
  Registry r;
  for (const FileFormat* f : {&first, &second, &other, &no_loader}) r.add_format(f);
  r.add_format(nullptr);
  EXPECT_EQ(r.find_format(0x41414141u), &first);
  EXPECT_EQ(r.find_format(0x42424242u), &other);
  EXPECT_EQ(r.find_format(0x43434343u), nullptr) << "a format without a loader is skipped";
  EXPECT_EQ(r.find_format(0x44444444u), nullptr);
}

TEST(ArchitectureRegistry, TheLoaderOfAFilesMagicGetsThePathAndItsStatusIsTheAnswer) {
  static const FileFormat kFormat{TRANSCRIBE_KIND('T', 'F', 'M', 'T'), &record_path};
  registry().add_format(&kFormat);
  const std::string path = testfam::temp_dir("registry-format") + "/model.tfmt";
  ASSERT_TRUE(testfam::write_file(path, {'T', 'F', 'M', 'T', 1, 2, 3, 4}));
  transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(g_seen_path, path);
}
