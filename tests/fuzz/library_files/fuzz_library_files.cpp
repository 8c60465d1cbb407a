// Recording and picture files from anywhere on disk: the MP4 box walk with its "mvhd" and "tkhd"
// fields, the GIF frame reader and the PNG facts must never read out of bounds, loop for ever or
// crash, whatever the bytes. The input is put in a memory file so the readers see a real descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "app/library/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("library-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) std::abort();
    done += std::size_t(n);
  }
  using namespace pravik::library;
  for (const auto& b : mp4_boxes(fd, 0, size))
    if (b.payload > b.end || b.end > size) std::abort();
  auto info = mp4_video_info_fd(fd);
  if (info && !(info->seconds >= 0)) std::abort();
  (void)gif_info_fd(fd);
  (void)read_png_facts_fd(fd);
  return 0;
}
