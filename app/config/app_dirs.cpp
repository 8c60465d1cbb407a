// Portable-mode detection (a marker file beside the executable) and the application data folder
// resolver that every store uses.
#include "app/config/app_dirs.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "base/text_file.h"

namespace fs = std::filesystem;

namespace pravik {
namespace {

// The marker file beside the executable, the text it opens with and the data folder beside it:
// portable installations made earlier are recognised by these exact names and text.
constexpr const char* kPortableMarker = "portable";
constexpr std::string_view kMagic = "Vakro Portable Mode";
constexpr const char* kPortableDataFolder = "Data";

std::atomic<bool> g_settled{false};

}  // namespace

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  if (const char* env = std::getenv("PRAVIK_RESOURCE_DIR"); env && *env && fs::is_directory(env, ec))
    return fs::path(env);
  auto exe = executable_dir();
  if (!exe) return std::nullopt;
  return resource_dir_beside(*exe);
}

std::optional<fs::path> resource_dir_beside(const fs::path& program_dir) {
  std::error_code ec;
  for (const fs::path& candidate :
       {program_dir / "resources", program_dir / ".." / "share" / "pravik" / "resources",
        // The programs the command becomes, in <prefix>/libexec/pravik/.
        program_dir / ".." / ".." / "share" / "pravik" / "resources"})
    if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec);
  // A test program deep in a build tree that sits in the source tree.
  for (fs::path dir = program_dir.parent_path(); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path())
    if (fs::is_directory(dir / "resources", ec)) return dir / "resources";
  return std::nullopt;
}

std::optional<fs::path> detect_portable_mode_in(const fs::path& exe_dir) {
  const fs::path marker = exe_dir / kPortableMarker;
  const fs::path data = exe_dir / kPortableDataFolder;
  std::error_code ec;

  auto content = read_text_file(marker);
  bool magic = content && trim_ascii_space(*content).rfind(kMagic, 0) == 0;
  if (!magic) {
    if (!fs::exists(marker, ec)) return std::nullopt;
    if (!fs::exists(data, ec)) return std::nullopt;
    // An old-style marker beside an existing Data folder: upgrade it, keep running portable.
    std::fputs("[portable] upgrading legacy empty marker to magic string\n", stderr);
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (out) out.write(kMagic.data(), std::streamsize(kMagic.size()));
  }

  if (!fs::exists(data, ec)) {
    fs::create_directories(data, ec);
    if (ec) return std::nullopt;
  }
  // A file named "Data" would make every store fail later with a confusing error.
  if (!fs::is_directory(data, ec)) {
    std::fprintf(stderr, "[portable] \"%s\" is not a folder; running without portable mode\n",
                 data.string().c_str());
    return std::nullopt;
  }

  const fs::path hf_home = data / "huggingface";
  ::setenv("HF_HOME", hf_home.c_str(), 1);
  std::fprintf(stderr, "[portable] data dir: %s\n", data.string().c_str());
  std::fprintf(stderr, "[portable] Hugging Face home: %s\n", hf_home.string().c_str());
  return data;
}

const std::optional<fs::path>& portable_data_dir() {
  static const std::optional<fs::path> cell = [] {
    std::optional<fs::path> answer;
    if (auto dir = executable_dir()) answer = detect_portable_mode_in(*dir);
    g_settled.store(true, std::memory_order_release);
    return answer;
  }();
  return cell;
}

bool portable_mode_settled() {
  return g_settled.load(std::memory_order_acquire);
}

Result<fs::path> app_data_dir() {
  if (portable_mode_settled()) {
    if (const auto& p = portable_data_dir()) return *p;
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("unknown path");
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace pravik
