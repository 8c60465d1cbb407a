// Runs the pravik program as a user would, in a clean environment whose HOME and XDG folders lie
// inside a test's own folder, and collects its standard output and exit status.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pravik::testing {

struct Finished {
  int status = -1;
  std::string out;
};

// Standard error goes to "<home>/err" (read it with `home_err`).
inline Finished run_in_clean_home(const std::string& program, const std::filesystem::path& home,
                                  const std::string& args) {
  const std::string h = home.string();
  std::string cmd = "env -i HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h +
                    "/config' XDG_STATE_HOME='" + h + "/state' XDG_CACHE_HOME='" + h +
                    "/cache' PATH=/usr/bin:/bin ";
  // The sanitizers' settings (their leak suppressions above all) go with the program.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) cmd += std::string(name) + "='" + v + "' ";
  cmd += "'" + program + "' " + args + " 2>'" + h + "/err'";
  Finished r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string home_err(const std::filesystem::path& home) {
  std::ifstream in(home / "err");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The models folder of a clean home, made.
inline std::filesystem::path home_models_folder(const std::filesystem::path& home) {
  const std::filesystem::path models = home / "data" / "com.pravik.desktop" / "models";
  std::filesystem::create_directories(models);
  return models;
}

}  // namespace pravik::testing
