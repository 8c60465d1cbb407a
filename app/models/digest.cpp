// Streaming digests on OpenSSL's EVP interface.
#include "app/models/digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/placed_file.h"

namespace pravik::models {
namespace {

Result<std::string> digest_file(const std::filesystem::path& path, const EVP_MD* md,
                                const std::string& prefix_fmt) {
  // A FIFO or device named like a model must not hold the digest for ever.
  auto f = open_placed_file(path, UINT64_MAX, Links::follow);
  if (!f) return f.error();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return make_error("could not start a digest");
  if (!prefix_fmt.empty()) {
    std::string prefix = prefix_fmt + std::to_string(f->size());
    prefix.push_back('\0');
    EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
  }
  std::vector<unsigned char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(f->fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
  return digest_file(path, EVP_sha256(), "");
}

Result<std::string> git_blob_sha1_file(const std::filesystem::path& path) {
  return digest_file(path, EVP_sha1(), "blob ");
}

bool is_lower_hex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace pravik::models
