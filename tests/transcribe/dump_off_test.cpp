// Without TRANSCRIBE_DUMP_DIR nothing is dumped and graph tensors are left as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/dump.h"
#include "ggml.h"
#include "test_family.h"

using namespace transcribe;

TEST(DumpOff, NothingIsWrittenWhenTheVariableIsUnsetOrEmpty) {
  setenv("TRANSCRIBE_DUMP_DIR", "", 1);
  EXPECT_FALSE(dump_enabled()) << "dump_enabled never decides by itself";
  EXPECT_FALSE(dump_init());
  EXPECT_FALSE(dump_enabled());
  const std::string dir = testfam::temp_dir("dumps-off");
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  EXPECT_FALSE(dump_init()) << "decided once per process";
  const float data[2] = {1, 2};
  const int64_t shape[1] = {2};
  dump_host_f32("x", data, 2, shape, 1, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ggml_tensor t{};
  t.flags = 0;
  dump_keep_tensor(&t);
  EXPECT_EQ(t.flags, 0);
  EXPECT_EQ(do_getenv("TRANSCRIBE_UNSET_FOR_SURE"), nullptr);
  EXPECT_FALSE(dump_extra_enabled());
  EXPECT_EQ(dump_stage_override(), nullptr);
}
