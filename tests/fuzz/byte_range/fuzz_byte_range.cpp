// The Range header of a page-scheme request, against files of every size: the answer must always
// lie inside the file, a part never be empty, and its Content-Range name exactly that part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/core/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes choose the file's size; the rest is the header.
  std::uint64_t file_size = 0;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  using pravik::shell::ByteRange;
  for (std::uint64_t s : {file_size, file_size % 4096, std::uint64_t(0)}) {
    const ByteRange r = pravik::shell::byte_range_for(header, s);
    switch (r.kind) {
      case ByteRange::Kind::whole:
        if (r.first != 0 || r.length != s) std::abort();
        break;
      case ByteRange::Kind::part: {
        if (r.length == 0 || r.first >= s || r.length > s - r.first) std::abort();
        const std::string want = "bytes " + std::to_string(r.first) + "-" +
                                 std::to_string(r.first + r.length - 1) + "/" + std::to_string(s);
        if (pravik::shell::content_range(r, s) != want) std::abort();
        break;
      }
      case ByteRange::Kind::unsatisfiable:
        if (pravik::shell::content_range(r, s) != "bytes */" + std::to_string(s)) std::abort();
        break;
    }
  }
  return 0;
}
