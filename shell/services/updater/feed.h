// The update feed: one JSON object naming the newest version and, per platform, where its package
// lies and its minisign signature.
//   {"version": "1.2.0", "notes": "…", "pub_date": "…", "picture": "https://…",
//    "platforms": {"linux-x86_64": {"url": "https://…/pravik-1.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<the .minisig file, or its base64>"}}}
// The signature's trusted comment names what it vouches for, as space- or tab-separated fields:
// "version:1.2.0" (required, must equal the feed's version) and "notes-sha256:<hex>" (the release
// notes are shown only when they match it), besides minisign's own "timestamp:" and "file:".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::shell::updater {

struct FeedEntry {
  std::string version;
  std::string notes;  // empty when the entry has none
  std::string url;
  std::string signature;
  nlohmann::json raw;  // the whole entry, for the keys the application reads itself
};

// Reads the entry for one platform key ("linux-x86_64").
Result<FeedEntry> parse_feed(std::string_view body, std::string_view platform);

// Versions "major.minor.patch" with an optional "-pre" or "+build" tail; a pre-release comes before
// its release. Nothing when the text is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The fields of a trusted comment ("key:value" tokens), or nothing for a missing key.
std::optional<std::string> comment_field(std::string_view comment, std::string_view key);

}  // namespace pravik::shell::updater
