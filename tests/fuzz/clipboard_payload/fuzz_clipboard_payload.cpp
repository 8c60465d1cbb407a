// What other programs put on the clipboard is outside input: the file lists (uri-list and the
// copied-files form), the text kinds, previews and file names must take any bytes. The input is a
// clipboard offer: items separated by NUL, each "target\ndata".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/clipboard/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  using namespace pravik::clipboard;
  std::vector<Offered> items;
  std::size_t start = 0;
  while (start <= in.size()) {
    std::size_t end = in.find('\0', start);
    const std::string item = in.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t nl = item.find('\n');
    items.push_back({item.substr(0, nl), nl == std::string::npos ? std::string() : item.substr(nl + 1)});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  (void)capture_from_offer(items);
  (void)is_concealed(items);
  for (const auto& i : items) {
    for (const auto& p : parse_uri_list(i.data)) {
      // Every path read back from its URI is the same path.
      if (parse_uri_list(file_uri(p)) != std::vector<std::string>{p}) __builtin_trap();
    }
    (void)parse_gnome_copied_files(i.data);
    (void)classify_text(i.data);
    (void)preview_text(i.data, 7);
    if (safe_file_name(i.data).find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}
