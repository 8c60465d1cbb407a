// The command's companions and the address-space check (see entry.h).
#include "app/startup/entry.h"

#include <charconv>
#include <cstdlib>

namespace pravik::startup {

std::optional<std::filesystem::path> companion_program(const std::filesystem::path& command_dir,
                                                       const char* name) {
  std::error_code ec;
  for (const auto& candidate :
       {command_dir / name, command_dir.parent_path() / "libexec" / "pravik" / name}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> address_space_problem(rlim_t need, const char* what) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need)
    return std::nullopt;
  return std::string("Pravik cannot start under this memory limit: ") + what + " needs about " +
         std::to_string(need >> 20) + " MB of address space and the limit (ulimit -v) allows " +
         std::to_string(limit.rlim_cur >> 20) + " MB";
}

std::optional<std::int64_t> take_launch_moment() {
  const char* found = std::getenv(kLaunchedAtVariable);
  if (found == nullptr) return std::nullopt;
  const std::string text = found;
  ::unsetenv(kLaunchedAtVariable);
  std::int64_t ns = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, ns);
  if (ec != std::errc() || stop != end || text.empty() || ns < 0) return std::nullopt;
  return ns;
}

}  // namespace pravik::startup
