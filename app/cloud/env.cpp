// The installed neighbours of the cloud code and the small text helpers its log lines share.
#include "app/cloud/env.h"

#include <fmt/format.h>

#include <mutex>

#include "base/utf8.h"

namespace pravik::cloud {
namespace {

std::mutex g_env_mutex;
std::shared_ptr<const CloudEnv> g_env = std::make_shared<CloudEnv>();

}  // namespace

void install_cloud_env(CloudEnv env) {
  auto next = std::make_shared<const CloudEnv>(std::move(env));
  std::lock_guard l(g_env_mutex);
  g_env = std::move(next);
}

std::shared_ptr<const CloudEnv> cloud_env() {
  std::lock_guard l(g_env_mutex);
  return g_env;
}

void emit_event(const commands::PageEvent& event, std::string_view window) {
  auto env = cloud_env();
  if (!env->emit) return;
  try {
    env->emit(event, window);
  } catch (...) {
    // A failure to tell a page is never the cloud's failure.
  }
}

void emit_cloud_changed() {
  emit_event(commands::page_event<commands::ev::CloudChanged>(), "main");
}

settings::AppSettings current_settings() {
  auto env = cloud_env();
  return env->load_settings ? env->load_settings() : settings::AppSettings{};
}

std::optional<std::filesystem::path> data_folder() {
  auto env = cloud_env();
  return env->data_dir ? env->data_dir() : std::nullopt;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
  struct Unit {
    uint64_t size;
    const char* name;
    int digits;
  };
  const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, "s", 9}
                    : ns >= 1'000'000   ? Unit{1'000'000, "ms", 6}
                    : ns >= 1'000       ? Unit{1'000, "µs", 3}
                                        : Unit{1, "ns", 0};
  std::string text = fmt::format("{}", ns / unit.size);
  if (uint64_t frac = ns % unit.size; frac != 0 && unit.digits > 0) {
    std::string digits = fmt::format("{:0{}}", frac, unit.digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit.name;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::u32string chars = decode_utf8(text);
  if (chars.size() > n) chars.resize(n);
  return encode_utf8(chars);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace pravik::cloud
