// The page asset table: every file of the page build, brotli-compressed and compiled into the
// program under its absolute path ("/index.html", "/assets/main-1a2b3c4d.js"), found through a
// perfect hash fixed at build time. The shell's page scheme answers every request from it; no page
// file is read from disk. Each script's SHA-256 goes into the pages' content-security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::config {

struct AssetEntry {
  const char* key;
  std::size_t key_len;
  const unsigned char* data;  // brotli stream of the whole file
  std::size_t data_len;
};

// What the generator writes. Slot i of `entries` holds the key that hashes there; `displacements`
// has one value per bucket.
struct AssetTableData {
  const AssetEntry* entries;
  std::size_t count;
  const std::uint32_t* displacements;
  std::size_t buckets;
  const char* const* script_hashes;  // "'sha256-<base64>'", one per script asset
  std::size_t hash_count;
};

// The table compiled into this program (generated into the build tree from the page build).
extern const AssetTableData kCompiledAssets;

// The hash both the generator and the lookup use: FNV-1a over the key, seeded.
std::uint64_t asset_key_hash(std::string_view key, std::uint32_t seed);

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(data) {}
  static const AssetTable& compiled();

  // A key without a leading "/" gets one.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes, or nothing for an unknown key (or a damaged stream).
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;
  std::size_t size() const { return data_.count; }
  const AssetEntry* begin() const { return data_.entries; }
  const AssetEntry* end() const { return data_.entries + data_.count; }
  std::vector<std::string> script_hashes() const;

 private:
  const AssetTableData& data_;
};

struct ServedAsset {
  std::string key;                   // the entry that answered
  std::vector<unsigned char> bytes;  // decompressed
  std::string mime;
  std::string content_security_policy;  // set for pages (".html")
};

// Answers one request path of the page scheme: the file itself, then the name with ".html", then
// "<name>/index.html", then "/index.html" (so routes inside the main page survive a reload);
// "asset not found: <name>" only when even that is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The policy every page is served with: own origin only, scripts by their compiled hashes, and
// media from the program's own media server once it listens.
std::string content_security_policy(const AssetTable& table);

// The origin of the program's media server ("http://127.0.0.1:<port>"), which the pages' media may
// come from; empty (the default) allows none.
void set_media_origin(std::string origin);

}  // namespace pravik::config
