// Reads and writes the renderer's JSON records from one member listing per record, so the order
// of keys, which members are required and the type checks cannot drift between reader and writer.
// A record type provides `template <class Io, class R> static void each(Io&, R&)` in Fields<T>.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pravik::render::detail {

template <class T>
struct Fields;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A whole JSON number that fits a signed 64-bit integer.
struct WholeNumber {
  std::int64_t value = 0;
  bool operator==(const WholeNumber&) const = default;
};

class Reader {
 public:
  explicit Reader(const nlohmann::json& object) : object_(object) {}
  bool ok() const { return ok_; }

  template <class T>
  void req(const char* key, T& out) {
    if (!ok_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null() || !read(*it, out)) ok_ = false;
  }

  template <class T>
  void opt(const char* key, std::optional<T>& out) {
    if (!ok_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      out.reset();
      return;
    }
    T value{};
    if (!read(*it, value)) {
      ok_ = false;
      return;
    }
    out = std::move(value);
  }

  template <class T>
  static bool read(const nlohmann::json& j, T& out) {
    if constexpr (std::is_same_v<T, double>) {
      if (!j.is_number()) return false;
      out = j.get<double>();
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return false;
      out = j.get<bool>();
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return false;
      out = j.get<std::string>();
      return true;
    } else if constexpr (std::is_same_v<T, WholeNumber>) {
      if (j.is_number_integer()) {
        if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
        out.value = j.get<std::int64_t>();
        return true;
      }
      if (!j.is_number_float()) return false;
      double d = j.get<double>();
      // 2^63 itself does not fit; the lower bound -2^63 does.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
      out.value = std::int64_t(d);
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return false;
      out.clear();
      out.reserve(j.size());
      for (const auto& element : j) {
        typename T::value_type value{};
        if (!read(element, value)) return false;
        out.push_back(std::move(value));
      }
      return true;
    } else {
      if (!j.is_object()) return false;
      Reader inner(j);
      Fields<T>::each(inner, out);
      return inner.ok();
    }
  }

 private:
  const nlohmann::json& object_;
  bool ok_ = true;
};

class Writer {
 public:
  nlohmann::ordered_json out = nlohmann::ordered_json::object();

  template <class T>
  void req(const char* key, const T& value) {
    out[key] = write(value);
  }
  template <class T>
  void opt(const char* key, const std::optional<T>& value) {
    if (value) out[key] = write(*value);
  }

  template <class T>
  static nlohmann::ordered_json write(const T& value) {
    if constexpr (std::is_same_v<T, double>) {
      // Non-finite numbers have no JSON form; null reads back as "not given".
      return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
      return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<T, WholeNumber>) {
      return nlohmann::ordered_json(value.value);
    } else if constexpr (IsVector<T>::value) {
      auto array = nlohmann::ordered_json::array();
      for (const auto& element : value) array.push_back(write(element));
      return array;
    } else {
      Writer inner;
      Fields<T>::each(inner, value);
      return std::move(inner.out);
    }
  }
};

// Parses text as JSON without exceptions; a discarded value means it was not JSON.
inline nlohmann::json parse_json(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace pravik::render::detail
