// The events file's reader (see events.h) and the moments of it that cut the transcript's lines.
#include "app/transcript/events.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace pravik::transcript {

namespace {

using Json = nlohmann::json;

struct Frame {
  bool object = false;
  std::set<std::string> keys;
};

Result<std::vector<EventRow>> rows(const Json& v, const char* key) {
  if (!v.is_array())
    return make_error(std::string("invalid type for `") + key + "`, expected an array of rows");
  std::vector<EventRow> out;
  out.reserve(v.size());
  for (const auto& r : v) {
    if (!r.is_array() || r.size() != 3 || !r[0].is_number() || !r[1].is_number() || !r[2].is_number())
      return make_error(std::string("invalid row in `") + key + "`, expected three numbers");
    out.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>()});
  }
  return out;
}

Result<double> number(const Json& v, const char* key) {
  if (!v.is_number()) return make_error(std::string("invalid type for `") + key + "`, expected a number");
  return v.get<double>();
}

}  // namespace

Result<EventsFile> read_events_file(std::string_view bytes) {
  // The reader keeps only the last of two equal keys, so repeats are caught while it parses: at the
  // top and inside the marks' objects, where the fields this reader takes live.
  std::vector<Frame> open;
  std::string top_key;
  std::string repeated;
  auto watch = [&](int, Json::parse_event_t e, Json& parsed) {
    using E = Json::parse_event_t;
    if (e == E::object_start || e == E::array_start) open.push_back({e == E::object_start, {}});
    if ((e == E::object_end || e == E::array_end) && !open.empty()) open.pop_back();
    if (e == E::key && !open.empty()) {
      const auto k = parsed.get<std::string>();
      const bool top = open.size() == 1;
      const bool in_mark = open.size() == 3 && top_key == "marks" && !open[1].object && open[2].object;
      if ((top || in_mark) && !open.back().keys.insert(k).second && repeated.empty()) repeated = k;
      if (top) top_key = k;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
  if (!repeated.empty()) return make_error("duplicate field `" + repeated + "`");
  if (!j.is_object()) return make_error("invalid type, expected an object");
  EventsFile f;
  for (const auto& [key, v] : j.items()) {
    if (key == "width" || key == "height" || key == "duration") {
      auto n = number(v, key.c_str());
      if (!n) return n.error();
      (key == "width" ? f.width : key == "height" ? f.height : f.duration) = *n;
    } else if (key == "cursor" || key == "clicks") {
      auto r = rows(v, key.c_str());
      if (!r) return r.error();
      (key == "cursor" ? f.cursor : f.clicks) = std::move(*r);
    } else if (key == "keys") {
      if (!v.is_array()) return make_error("invalid type for `keys`, expected an array");
      f.keys.assign(v.begin(), v.end());
    } else if (key == "marks") {
      if (!v.is_array()) return make_error("invalid type for `marks`, expected an array");
      for (const auto& m : v) {
        if (m.is_object()) {
          auto t0 = m.find("t0");
          if (t0 == m.end()) return make_error("missing field `t0` in a mark");
          auto n = number(*t0, "t0");
          if (!n) return n.error();
          f.marks.push_back({*n});
        } else if (m.is_array() && m.size() == 1 && m[0].is_number()) {
          f.marks.push_back({m[0].get<double>()});
        } else {
          return make_error("invalid mark, expected an object with `t0` or an array of one number");
        }
      }
    }
  }
  return f;
}

std::uint64_t ms_from_seconds(double seconds) {
  if (!(seconds > 0)) return 0;  // negatives and NaN
  const double ms = std::round(seconds * 1000.0);
  if (ms >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(ms);
}

std::vector<std::uint64_t> transcript_moments(const EventsFile& events) {
  std::vector<std::uint64_t> out;
  for (const auto& c : events.clicks) out.push_back(ms_from_seconds(c[0]));
  for (const auto& m : events.marks) out.push_back(ms_from_seconds(m.t0));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pravik::transcript
