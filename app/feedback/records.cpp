// Reading and writing the feedback records. Writing keeps the key order of the stored file and the
// wire; reading takes keys in any order, ignores unknown ones and fills the documented defaults.
#include "app/feedback/records.h"

#include <cstdio>
#include <limits>
#include <random>
#include <set>

namespace pravik::feedback {

using Json = nlohmann::json;

const char* kind_name(AttachmentKind kind) {
  return kind == AttachmentKind::video ? "video" : "image";
}

std::optional<AttachmentKind> kind_from(const std::string& text) {
  if (text == "image") return AttachmentKind::image;
  if (text == "video") return AttachmentKind::video;
  return std::nullopt;
}

OrderedJson to_json(const Attachment& a) {
  OrderedJson j;
  j["kind"] = kind_name(a.kind);
  j["name"] = a.name;
  j["content_type"] = a.content_type;
  j["bytes"] = a.bytes;
  if (a.transcript) j["transcript"] = *a.transcript;
  return j;
}

OrderedJson to_json(const Report& r) {
  OrderedJson j;
  j["client_id"] = r.client_id;
  j["text"] = r.text;
  j["app_version"] = r.app_version;
  j["os_version"] = r.os_version;
  j["arch"] = r.arch;
  j["logs"] = r.logs;
  j["attachments"] = OrderedJson::array();
  for (const auto& a : r.attachments) j["attachments"].push_back(to_json(a));
  return j;
}

namespace {

OrderedJson opt(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

OrderedJson to_json(const Upload& u) {
  OrderedJson j;
  j["attachment_id"] = u.attachment_id;
  j["part_size"] = u.part_size;
  j["bytes"] = u.bytes;
  j["etags"] = u.etags;
  j["complete"] = u.complete;
  j["dropped"] = opt(u.dropped);
  return j;
}

OrderedJson to_json(const Accepted& a) {
  OrderedJson j;
  j["report_id"] = a.report_id;
  j["question"] = opt(a.question);
  j["uploads"] = OrderedJson::array();
  for (const auto& u : a.uploads) j["uploads"].push_back(to_json(u));
  return j;
}

OrderedJson to_json(const Pending& p) {
  OrderedJson j;
  j["id"] = p.id;
  j["created_ms"] = p.created_ms;
  j["report"] = to_json(p.report);
  j["files"] = p.files;
  j["kept_sha256"] = p.kept_sha256;
  j["accepted"] = p.accepted ? to_json(*p.accepted) : OrderedJson(nullptr);
  j["tries"] = p.tries;
  j["next_try_ms"] = p.next_try_ms;
  j["refused"] = opt(p.refused);
  return j;
}

OrderedJson to_json(const Answer& a) {
  OrderedJson j;
  j["report_id"] = a.report_id;
  j["answer"] = a.answer;
  j["tries"] = a.tries;
  j["next_try_ms"] = a.next_try_ms;
  return j;
}

std::string dump(const OrderedJson& j) {
  // Invalid UTF-8 can only come from a file name or the log; it is replaced rather than refused.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A reader over one object that names the first fault it finds.
struct Reader {
  const Json& j;
  std::string where;

  const Json* get(const char* key) const {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
  Error missing(const char* key) const {
    return make_error("missing field `" + std::string(key) + "` in " + where);
  }
  Error wrong(const char* key, const char* want) const {
    return make_error("invalid type for `" + std::string(key) + "` in " + where + ", expected " + want);
  }
};

#define PRAVIK_REQUIRE(cond, err) \
  if (!(cond)) return err

Result<std::string> req_string(const Reader& r, const char* key) {
  const Json* v = r.get(key);
  PRAVIK_REQUIRE(v, r.missing(key));
  PRAVIK_REQUIRE(v->is_string(), r.wrong(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const Reader& r, const char* key) {
  const Json* v = r.get(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  PRAVIK_REQUIRE(v->is_string(), r.wrong(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> u64(const Reader& r, const char* key, std::optional<std::uint64_t> fallback,
                          std::uint64_t max) {
  const Json* v = r.get(key);
  if (!v) {
    PRAVIK_REQUIRE(fallback, r.missing(key));
    return *fallback;
  }
  PRAVIK_REQUIRE(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0),
                 r.wrong(key, "an unsigned integer"));
  const auto n = v->get<std::uint64_t>();
  PRAVIK_REQUIRE(n <= max, r.wrong(key, "a smaller unsigned integer"));
  return n;
}

Result<std::int64_t> i64(const Reader& r, const char* key, std::optional<std::int64_t> fallback) {
  const Json* v = r.get(key);
  if (!v) {
    PRAVIK_REQUIRE(fallback, r.missing(key));
    return *fallback;
  }
  PRAVIK_REQUIRE(v->is_number_integer(), r.wrong(key, "an integer"));
  if (v->is_number_unsigned())
    PRAVIK_REQUIRE(v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()),
                   r.wrong(key, "a signed 64-bit integer"));
  return v->get<std::int64_t>();
}

Result<const Json*> object_at(const Reader& r, const char* key, bool required) {
  const Json* v = r.get(key);
  if (!v) {
    PRAVIK_REQUIRE(!required, r.missing(key));
    return static_cast<const Json*>(nullptr);
  }
  PRAVIK_REQUIRE(v->is_object(), r.wrong(key, "an object"));
  return v;
}

Result<const Json*> array_at(const Reader& r, const char* key, bool required) {
  const Json* v = r.get(key);
  if (!v) {
    PRAVIK_REQUIRE(!required, r.missing(key));
    return static_cast<const Json*>(nullptr);
  }
  PRAVIK_REQUIRE(v->is_array(), r.wrong(key, "an array"));
  return v;
}

#define PRAVIK_TRY(var, expr)           \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(var##_r.value())

Result<Attachment> read_attachment(const Json& j) {
  PRAVIK_REQUIRE(j.is_object(), make_error("an attachment is not an object"));
  Reader r{j, "an attachment"};
  Attachment a;
  PRAVIK_TRY(kind, req_string(r, "kind"));
  auto k = kind_from(kind);
  PRAVIK_REQUIRE(k, make_error("unknown variant `" + kind + "`, expected `image` or `video`"));
  a.kind = *k;
  PRAVIK_TRY(name, req_string(r, "name"));
  a.name = std::move(name);
  PRAVIK_TRY(ct, req_string(r, "content_type"));
  a.content_type = std::move(ct);
  PRAVIK_TRY(bytes, u64(r, "bytes", std::nullopt, UINT64_MAX));
  a.bytes = bytes;
  PRAVIK_TRY(tr, opt_string(r, "transcript"));
  a.transcript = std::move(tr);
  return a;
}

Result<Report> read_report(const Json& j) {
  Reader r{j, "a report"};
  Report rep;
  PRAVIK_TRY(cid, opt_string(r, "client_id"));
  rep.client_id = cid ? *cid : random_uuid();
  PRAVIK_TRY(text, req_string(r, "text"));
  rep.text = std::move(text);
  PRAVIK_TRY(av, req_string(r, "app_version"));
  rep.app_version = std::move(av);
  PRAVIK_TRY(ov, req_string(r, "os_version"));
  rep.os_version = std::move(ov);
  PRAVIK_TRY(arch, req_string(r, "arch"));
  rep.arch = std::move(arch);
  PRAVIK_TRY(logs, req_string(r, "logs"));
  rep.logs = std::move(logs);
  PRAVIK_TRY(atts, array_at(r, "attachments", true));
  for (const auto& a : *atts) {
    PRAVIK_TRY(att, read_attachment(a));
    rep.attachments.push_back(std::move(att));
  }
  return rep;
}

Result<std::vector<std::string>> string_list(const Reader& r, const char* key, bool required) {
  PRAVIK_TRY(arr, array_at(r, key, required));
  std::vector<std::string> out;
  if (!arr) return out;
  for (const auto& v : *arr) {
    PRAVIK_REQUIRE(v.is_string(), r.wrong(key, "an array of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<Upload> read_upload(const Json& j) {
  PRAVIK_REQUIRE(j.is_object(), make_error("an upload is not an object"));
  Reader r{j, "an upload"};
  Upload u;
  PRAVIK_TRY(id, req_string(r, "attachment_id"));
  u.attachment_id = std::move(id);
  PRAVIK_TRY(ps, u64(r, "part_size", std::nullopt, UINT64_MAX));
  u.part_size = ps;
  PRAVIK_TRY(bytes, u64(r, "bytes", std::nullopt, UINT64_MAX));
  u.bytes = bytes;
  PRAVIK_TRY(etags, string_list(r, "etags", false));
  u.etags = std::move(etags);
  if (const Json* c = r.get("complete")) {
    PRAVIK_REQUIRE(c->is_boolean(), r.wrong("complete", "a boolean"));
    u.complete = c->get<bool>();
  }
  PRAVIK_TRY(dropped, opt_string(r, "dropped"));
  u.dropped = std::move(dropped);
  return u;
}

Result<Accepted> read_accepted(const Json& j) {
  Reader r{j, "an acceptance"};
  Accepted a;
  PRAVIK_TRY(id, req_string(r, "report_id"));
  a.report_id = std::move(id);
  PRAVIK_TRY(q, opt_string(r, "question"));
  a.question = std::move(q);
  PRAVIK_TRY(ups, array_at(r, "uploads", true));
  for (const auto& u : *ups) {
    PRAVIK_TRY(up, read_upload(u));
    a.uploads.push_back(std::move(up));
  }
  return a;
}

Result<Pending> read_pending(const Json& j) {
  PRAVIK_REQUIRE(j.is_object(), make_error("a report is not an object"));
  Reader r{j, "a kept report"};
  Pending p;
  PRAVIK_TRY(id, req_string(r, "id"));
  p.id = std::move(id);
  PRAVIK_TRY(created, i64(r, "created_ms", std::nullopt));
  p.created_ms = created;
  PRAVIK_TRY(rep, object_at(r, "report", true));
  PRAVIK_TRY(report, read_report(*rep));
  p.report = std::move(report);
  PRAVIK_TRY(files, string_list(r, "files", true));
  p.files = std::move(files);
  PRAVIK_TRY(hashes, string_list(r, "kept_sha256", false));
  p.kept_sha256 = std::move(hashes);
  if (const Json* acc = r.get("accepted"); acc && !acc->is_null()) {
    PRAVIK_REQUIRE(acc->is_object(), r.wrong("accepted", "an object or null"));
    PRAVIK_TRY(a, read_accepted(*acc));
    p.accepted = std::move(a);
  }
  PRAVIK_TRY(tries, u64(r, "tries", 0, UINT32_MAX));
  p.tries = static_cast<std::uint32_t>(tries);
  PRAVIK_TRY(next, i64(r, "next_try_ms", 0));
  p.next_try_ms = next;
  PRAVIK_TRY(refused, opt_string(r, "refused"));
  p.refused = std::move(refused);
  return p;
}

Result<Answer> read_answer(const Json& j) {
  PRAVIK_REQUIRE(j.is_object(), make_error("an answer is not an object"));
  Reader r{j, "a kept answer"};
  Answer a;
  PRAVIK_TRY(id, req_string(r, "report_id"));
  a.report_id = std::move(id);
  PRAVIK_TRY(text, req_string(r, "answer"));
  a.answer = std::move(text);
  PRAVIK_TRY(tries, u64(r, "tries", 0, UINT32_MAX));
  a.tries = static_cast<std::uint32_t>(tries);
  PRAVIK_TRY(next, i64(r, "next_try_ms", 0));
  a.next_try_ms = next;
  return a;
}

}  // namespace

OrderedJson to_json(const Outbox& o) {
  OrderedJson j;
  j["reports"] = OrderedJson::array();
  for (const auto& p : o.reports) j["reports"].push_back(to_json(p));
  j["answers"] = OrderedJson::array();
  for (const auto& a : o.answers) j["answers"].push_back(to_json(a));
  return j;
}

std::string outbox_text(const Outbox& outbox) {
  return dump(to_json(outbox));
}

std::string report_text(const Report& report) {
  return dump(to_json(report));
}

std::size_t report_json_len(const Report& report) {
  return report_text(report).size();
}

Result<nlohmann::json> parse_strict(std::string_view bytes) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Json::parse_event_t::key && !keys.empty()) {
      auto k = parsed.get<std::string>();
      if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  Json j = Json::parse(bytes.begin(), bytes.end(), cb, false);
  if (j.is_discarded()) return make_error("the text is not valid JSON");
  if (!duplicate.empty()) return make_error("duplicate field `" + duplicate + "`");
  return j;
}

Result<Outbox> parse_outbox(std::string_view bytes) {
  PRAVIK_TRY(j, parse_strict(bytes));
  PRAVIK_REQUIRE(j.is_object(), make_error("the outbox is not a JSON object"));
  Reader r{j, "the outbox"};
  Outbox o;
  PRAVIK_TRY(reports, array_at(r, "reports", false));
  if (reports)
    for (const auto& p : *reports) {
      PRAVIK_TRY(pending, read_pending(p));
      o.reports.push_back(std::move(pending));
    }
  PRAVIK_TRY(answers, array_at(r, "answers", false));
  if (answers)
    for (const auto& a : *answers) {
      PRAVIK_TRY(answer, read_answer(a));
      o.answers.push_back(std::move(answer));
    }
  return o;
}

}  // namespace pravik::feedback
