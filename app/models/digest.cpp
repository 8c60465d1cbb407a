// Streaming digests on OpenSSL's EVP interface.
#include "app/models/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pravik::models {
namespace {

Result<std::string> digest_file(const std::filesystem::path& path, const EVP_MD* md,
                                const std::string& prefix_fmt) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return make_error(std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return make_error("could not start a digest");
  if (!prefix_fmt.empty()) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return make_error(ec.message());
    std::string prefix = prefix_fmt + std::to_string(size);
    prefix.push_back('\0');
    EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
  }
  std::vector<unsigned char> buf(65536);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) return make_error(std::strerror(errno ? errno : EIO));
      break;
    }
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
