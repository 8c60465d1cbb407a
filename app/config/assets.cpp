// Lookup, decompression and serving of the compiled page assets.
#include "app/config/assets.h"

#include <brotli/decode.h>

#include <mutex>

namespace pravik::config {

const AssetTable& AssetTable::compiled() {
  static const AssetTable table(kCompiledAssets);
  return table;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (data_.count == 0 || data_.buckets == 0) return nullptr;
  std::string with_slash;
  if (key.empty() || key.front() != '/') {
    with_slash = "/" + std::string(key);
    key = with_slash;
  }
  std::uint32_t d = data_.displacements[asset_key_hash(key, 0) % data_.buckets];
  const AssetEntry& e = data_.entries[asset_key_hash(key, d) % data_.count];
  if (e.key_len == key.size() && std::string_view(e.key, e.key_len) == key) return &e;
  return nullptr;
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<unsigned char> out;
  std::size_t avail_in = e->data_len;
  const std::uint8_t* next_in = e->data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  unsigned char buf[65536];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, buf + (sizeof buf - avail_out));
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < data_.hash_count; ++i) out.emplace_back(data_.script_hashes[i]);
  return out;
}

namespace {

std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(char(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string mime_for(std::string_view key, const std::vector<unsigned char>& bytes) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  if (bytes.size() >= 4 && std::equal(png, png + 4, bytes.begin())) return "image/png";
  if (bytes.size() >= 4 && bytes[0] == 'w' && bytes[1] == 'O' && bytes[2] == 'F' && bytes[3] == '2')
    return "application/font-woff";
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".woff2")) return "application/font-woff";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  // A query or fragment never names a file.
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  std::string name = decoded.empty() ? "index.html" : (decoded.front() == '/' ? decoded.substr(1) : decoded);
  const std::string tries[] = {name, name + ".html", name + "/index.html", "index.html"};
  for (const auto& tried : tries) {
    std::string key = "/" + tried;
    if (!table.find(key)) continue;
    auto bytes = table.get(key);
    if (!bytes) return make_error("asset is damaged: " + key);
    ServedAsset a;
    a.key = key;
    a.mime = mime_for(key, *bytes);
    if (ends_with(key, ".html")) a.content_security_policy = content_security_policy(table);
    a.bytes = std::move(*bytes);
    return a;
  }
  return make_error("asset not found: " + name);
}

namespace {

std::mutex& media_origin_mutex() {
  static std::mutex m;
  return m;
}
std::string& media_origin_slot() {
  static std::string s;
  return s;
}

}  // namespace

void set_media_origin(std::string origin) {
  std::lock_guard l(media_origin_mutex());
  media_origin_slot() = std::move(origin);
}

std::string content_security_policy(const AssetTable& table) {
  std::string media;
  {
    std::lock_guard l(media_origin_mutex());
    if (!media_origin_slot().empty()) media = " " + media_origin_slot();
  }
  // WebKit does not count a custom scheme as 'self', so the page origin is named as well.
  const std::string self = "'self' pravik://localhost";
  std::string scripts = "script-src " + self;
  for (const auto& h : table.script_hashes()) scripts += " " + h;
  // Styles may be inline: the page framework sets style attributes. Nothing loads from elsewhere.
  return "default-src " + self + "; " + scripts + "; style-src " + self + " 'unsafe-inline'; img-src " +
         self + " data: blob:; font-src " + self + " data:; media-src " + self + " blob:" + media +
         "; connect-src " + self +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace pravik::config
