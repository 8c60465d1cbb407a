// The records the feedback feature keeps in its outbox file ("brindlewave-feedback.json") and sends
// to the maker's server, their JSON forms (keys in a fixed order, snake_case), and the strict reader
// of the outbox: a duplicate key, a missing required key or a wrong type makes the file unreadable.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"

namespace pravik::feedback {

using OrderedJson = nlohmann::ordered_json;

enum class AttachmentKind { image, video };
const char* kind_name(AttachmentKind kind);
std::optional<AttachmentKind> kind_from(const std::string& text);

struct Attachment {
  AttachmentKind kind = AttachmentKind::image;
  std::string name;
  std::string content_type;
  std::uint64_t bytes = 0;
  std::optional<std::string> transcript;
  bool operator==(const Attachment&) const = default;
};

struct Report {
  std::string client_id;
  std::string text;
  std::string app_version;
  std::string os_version;
  std::string arch;
  std::string logs;
  std::vector<Attachment> attachments;
  bool operator==(const Report&) const = default;
};

struct Upload {
  std::string attachment_id;
  std::uint64_t part_size = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> etags;
  bool complete = false;
  std::optional<std::string> dropped;
  bool operator==(const Upload&) const = default;
};

struct Accepted {
  std::string report_id;
  std::optional<std::string> question;
  std::vector<Upload> uploads;
  bool operator==(const Accepted&) const = default;
};

struct Pending {
  std::string id;
  std::int64_t created_ms = 0;
  Report report;
  std::vector<std::string> files;
  // The SHA-256 of the program's own copy of each file, kept in the data folder when the report was
  // made: what goes up is that copy, never a file the outbox names.
  std::vector<std::string> kept_sha256;
  std::optional<Accepted> accepted;
  std::uint32_t tries = 0;
  std::int64_t next_try_ms = 0;
  std::optional<std::string> refused;
  bool operator==(const Pending&) const = default;
};

struct Answer {
  std::string report_id;
  std::string answer;
  std::uint32_t tries = 0;
  std::int64_t next_try_ms = 0;
  bool operator==(const Answer&) const = default;
};

struct Outbox {
  std::vector<Pending> reports;
  std::vector<Answer> answers;
  bool operator==(const Outbox&) const = default;
};

OrderedJson to_json(const Attachment& a);
OrderedJson to_json(const Report& r);
OrderedJson to_json(const Outbox& o);

std::string outbox_text(const Outbox& outbox);  // compact
std::string report_text(const Report& report);  // compact, the report request's body
std::size_t report_json_len(const Report& report);

Result<Outbox> parse_outbox(std::string_view bytes);

// Parses JSON text refusing a key given twice in one object, and anything but white space after it.
Result<nlohmann::json> parse_strict(std::string_view bytes);

using pravik::random_uuid;  // report and client ids

}  // namespace pravik::feedback
