// Backdrop pictures are files the user picks: any bytes must decode to a picture or to nothing,
// never crash, and a decoded picture must fit the size asked for.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "render/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz-backdrop-" + std::to_string(::getpid()))).string();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto picture = pravik::render::Picture::from_file(path, 64);
  if (picture && (picture.width() > 64 || picture.height() > 64)) std::abort();
  std::remove(path.c_str());
  return 0;
}
