// Minisign parsing and verification (see minisign.h). Every length and prefix is checked before a
// byte is copied, since both files come from the network.
#include "shell/services/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace pravik::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

Result<PublicKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(trim(line));
  if (!raw) return make_error("The update key is not valid base64");
  if (raw->size() != 42) return make_error("The update key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return make_error("The update key is not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> signature_from_lines(const std::vector<std::string_view>& lines) {
  if (lines.size() != 4)
    return make_error("The update signature does not have the four lines of a minisign file");
  if (!lines[0].starts_with(kUntrusted)) return make_error("The update signature has no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return make_error("The update signature has no trusted comment");
  auto raw = base64_decode(trim(lines[1]));
  if (!raw || raw->size() != 74) return make_error("The update signature line is malformed");
  Signature s;
  if (raw->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else
    return make_error("The update signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64)
    return make_error("The update signature's comment signature is malformed");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  static constexpr auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return make_error("not base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group's last two places, and nothing but padding after it.
        if (i + 4 != text.size() || j < 2) return make_error("not base64");
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return make_error("not base64");
        v[j] = value(c);
        if (v[j] < 0) return make_error("not base64");
      }
    }
    const unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(char((n >> 16) & 0xff));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  if (text.empty()) return make_error("No update key is configured");
  if (text.starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() != 2) return make_error("The update key file does not have two lines");
    return key_from_line(lines[1]);
  }
  if (text.size() == 56) return key_from_line(text);
  auto file = base64_decode(text);
  if (!file || !std::string_view(*file).starts_with(kUntrusted))
    return make_error("The update key is neither a minisign key nor the base64 of one");
  auto lines = lines_of(*file);
  if (lines.size() != 2) return make_error("The update key file does not have two lines");
  return key_from_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return signature_from_lines(lines_of(text));
  auto file = base64_decode(text);
  if (!file || !std::string_view(*file).starts_with(kUntrusted))
    return make_error("The update signature is neither a minisign signature nor the base64 of one");
  return signature_from_lines(lines_of(*file));
}

Result<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return make_error("The signature library could not start");
  if (sig.key_id != key.key_id) return make_error("The update was signed with another key");
  int ok;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    ok =
        crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (ok != 0) return make_error("The update's signature does not match its contents");
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return make_error("The update signature's trusted comment is not signed by the update key");
  return sig.trusted_comment;
}

}  // namespace pravik::shell::updater
