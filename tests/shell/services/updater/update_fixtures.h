// What the update tests make for themselves: a minisign key pair from libsodium (never a product
// key), minisign signatures in both algorithms, .tar.gz program folders, and the local feed server.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pravik::testing {

inline std::string b64(const void* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string key_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    raw.append(reinterpret_cast<const char*>(pk), 32);
    return b64(raw.data(), raw.size());
  }
  std::string key_file() const { return "untrusted comment: minisign public key test\n" + key_line() + "\n"; }
  // The form the compiled configuration holds: the base64 of the whole key file.
  std::string config_text() const {
    const std::string f = key_file();
    return b64(f.data(), f.size());
  }
  std::string sign(const std::string& data, const std::string& trusted_comment, bool prehashed = true) const {
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    unsigned char sig[64];
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk);
    }
    raw.append(reinterpret_cast<const char*>(sig), 64);
    std::string global(reinterpret_cast<const char*>(sig), 64);
    global += trusted_comment;
    unsigned char gsig[64];
    crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         sk);
    return "untrusted comment: signature from minisign secret key\n" + b64(raw.data(), raw.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + b64(gsig, 64) + "\n";
  }
};

// A .tar.gz with the given entries (a path ending in "/" is a folder; mode 0755 for "pravik").
inline std::string make_tarball(const std::map<std::string, std::string>& files,
                                const std::map<std::string, std::string>& links = {}) {
  std::vector<char> buffer(1 << 22);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [path, body] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    if (path.ends_with("/")) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, path == "pravik" || path.ends_with("/pravik") ? 0755 : 0644);
      archive_entry_set_size(e, la_int64_t(body.size()));
      archive_write_header(a, e);
      archive_write_data(a, body.data(), body.size());
    }
    archive_entry_free(e);
  }
  for (const auto& [path, target] : links) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, target.c_str());
    archive_entry_set_perm(e, 0777);
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

inline void write_file(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FeedServer {
 public:
  explicit FeedServer(const std::filesystem::path& root) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script =
          std::string(PRAVIK_SOURCE_DIR) + "/tests/shell/services/updater/feed_server.py";
      ::execlp("python3", "python3", script.c_str(), root.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("the feed server did not start");
    port_ = std::stoi(line);
    std::fclose(f);
  }
  ~FeedServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace pravik::testing
