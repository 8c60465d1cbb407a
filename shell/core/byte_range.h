// The one byte range a page-scheme answer serves when a request carries a Range header (media
// players ask for the part of a file they play next). Only single "bytes" ranges are answered in
// part; a header this does not understand, or one that asks for several ranges, is ignored and the
// whole file served, as HTTP allows. A range that lies wholly past the end is unsatisfiable (416).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pravik::shell {

struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;   // part: the first byte served
  std::uint64_t length = 0;  // part: how many bytes; whole: the file's size
};

// The range `header` asks of a file of `size` bytes; an empty header asks for the whole file.
ByteRange byte_range_for(std::string_view header, std::uint64_t size);

// "bytes 0-99/1234" for a part, "bytes */1234" for an unsatisfiable range.
std::string content_range(const ByteRange& range, std::uint64_t size);

}  // namespace pravik::shell
