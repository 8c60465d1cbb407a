// Model archives from outside: a damaged or hostile tar.gz is refused or unpacked, and either way
// nothing but plain files and folders ends up in the target folder and nothing at all beside it,
// and never more bytes than the cap allows.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/models/extract.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;
// Small caps, so that inputs reach them.
constexpr pravik::models::ExtractLimits kLimits{1u << 20, 64};

[[noreturn]] void fail(const fs::path& p, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, p.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz_scratch_folder("extract");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzFile file(data, size);
  if (!file.ok()) return 0;
  std::error_code ec;
  const fs::path dest = g_root / "model";
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  (void)pravik::models::extract_tar_gz(file.path(), dest, kLimits);
  std::uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(g_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.parent_path() == g_root && p != dest) fail(p, "written beside the target folder");
    const auto status = fs::symlink_status(p);
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) fail(p, "not a plain file or folder");
    if (fs::is_regular_file(status)) bytes += fs::file_size(p, ec);
  }
  if (bytes > kLimits.max_bytes) fail(dest, "more bytes unpacked than the cap");
  return 0;
}
