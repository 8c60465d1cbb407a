// Tensor dumps. The files hold features of the user's audio, so they are created owner-only
// (0600) and never through a symbolic link; the process-wide state is guarded by one mutex so
// concurrent sessions cannot corrupt the stage stack.
#include "core/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {
namespace {

std::mutex g_mutex;
bool g_decided = false;
bool g_on = false;
std::string g_dir;
std::vector<std::string> g_stages;

void debug_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_line(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  std::fprintf(stderr, "transcribe-debug: %s\n", buffer);
}

bool unsafe_name(const char* name) {
  if (name == nullptr || *name == '\0') return true;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == '/' || c == '\\') return true;
  }
  return false;
}

// Opens for writing, truncating, owner-only, refusing to follow a link planted at the path.
FILE* open_private(const std::string& path, const char* mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);  // an existing file keeps its old mode otherwise
  FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) ::close(fd);
  return f;
}

// Names and stages go into JSON strings; quote and backslash must not end them early.
std::string json_escape(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  std::ostringstream os;
  os.precision(9);
  os << v;
  return os.str();
}

// Writes the two files of one dump; the caller holds the mutex and has checked the name.
void write_dump(const char* prefix_fmt_name, const std::string& file_name, const std::string& json_name,
                const char* stage, const float* data, size_t count, const std::vector<int64_t>& shape) {
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    if (data[i] < mn) mn = data[i];
    if (data[i] > mx) mx = data[i];
    sum += data[i];
  }
  const double mean = sum / static_cast<double>(count);

  const std::string bin_path = g_dir + "/" + file_name + ".f32";
  FILE* f = open_private(bin_path, "wb");
  if (f == nullptr) {
    debug_line("%s: cannot open %s for write", prefix_fmt_name, bin_path.c_str());
    return;
  }
  const bool wrote = std::fwrite(data, sizeof(float), count, f) == count;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    debug_line("%s: write failed for %s", prefix_fmt_name, bin_path.c_str());
    return;
  }

  const std::string json_path = g_dir + "/" + file_name + ".json";
  FILE* j = open_private(json_path, "w");
  if (j == nullptr) {
    debug_line("%s: cannot open %s for write", prefix_fmt_name, json_path.c_str());
    return;
  }
  std::ostringstream os;
  os << "{\n";
  os << "  \"name\": \"" << json_escape(json_name.c_str()) << "\",\n";
  if (stage != nullptr && *stage != '\0') os << "  \"stage\": \"" << json_escape(stage) << "\",\n";
  os << "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) os << (i ? ", " : "") << shape[i];
  os << "],\n";
  os << "  \"dtype\": \"f32\",\n";
  os << "  \"layout\": \"row-major\",\n";
  os << "  \"min\": " << number(mn) << ",\n";
  os << "  \"max\": " << number(mx) << ",\n";
  os << "  \"mean\": " << number(mean) << ",\n";
  os << "  \"source\": { \"kind\": \"cpp\" }\n";
  os << "}\n";
  const std::string text = os.str();
  const bool ok = std::fwrite(text.data(), 1, text.size(), j) == text.size();
  if (std::fclose(j) != 0 || !ok) debug_line("%s: write failed for %s", prefix_fmt_name, json_path.c_str());
}

std::string staged(const char* name) {
  return g_stages.empty() ? std::string(name) : g_stages.back() + name;
}

}  // namespace

bool dump_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_decided) {
    g_decided = true;
    const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
    if (dir != nullptr && *dir != '\0') {
      g_dir = dir;
      g_on = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return g_on;
}

bool dump_enabled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_decided && g_on;
}

bool dump_extra_enabled() {
  return false;
}
const char* dump_stage_override() {
  return nullptr;
}

void dump_push_stage(const char* prefix) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_on && prefix != nullptr) g_stages.emplace_back(prefix);
}

void dump_pop_stage() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_on && !g_stages.empty()) g_stages.pop_back();
}

void dump_keep_tensor(ggml_tensor* tensor) {
  if (!dump_enabled() || tensor == nullptr) return;
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!(g_decided && g_on)) return;
  const char* shown = name ? name : "(null)";
  if (tensor == nullptr) {
    debug_line("dump_tensor(\"%s\"): null tensor", shown);
    return;
  }
  if (unsafe_name(name)) {
    debug_line("dump_tensor: rejecting unsafe name \"%s\"", shown);
    return;
  }
  char prefix[512];
  std::snprintf(prefix, sizeof(prefix), "dump_tensor(\"%s\")", name);
  if (tensor->type != GGML_TYPE_F32) {
    debug_line("%s: only fp32 supported, got %s", prefix, ggml_type_name(tensor->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(tensor);
  if (nbytes == 0) {
    debug_line("%s: tensor has 0 bytes", prefix);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    debug_line("%s: nbytes (%zu) not a multiple of sizeof(float)", prefix, nbytes);
    return;
  }
  std::vector<float> host;
  try {
    host.resize(nbytes / sizeof(float));
  } catch (...) {
    debug_line("%s: malloc failed for %zu bytes", prefix, nbytes);
    return;
  }
  ggml_backend_tensor_get(tensor, host.data(), 0, nbytes);
  int r = 0;
  for (int i = 1; i <= 3; ++i) {
    if (tensor->ne[i] != 1) r = i;
  }
  std::vector<int64_t> shape;
  for (int i = r; i >= 0; --i) shape.push_back(tensor->ne[i]);
  write_dump(prefix, staged(name), name, stage, host.data(), host.size(), shape);
}

void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int n_shape,
                   const char* stage) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!(g_decided && g_on)) return;
  const char* shown = name ? name : "(null)";
  if (data == nullptr || count < 1) {
    debug_line("dump_host_f32(\"%s\"): null data or zero elements", shown);
    return;
  }
  if (unsafe_name(name)) {
    debug_line("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    return;
  }
  char prefix[512];
  std::snprintf(prefix, sizeof(prefix), "dump_host_f32(\"%s\")", name);
  if (shape == nullptr || n_shape < 1) {
    debug_line("%s: missing shape", prefix);
    return;
  }
  long long product = 1;
  for (int i = 0; i < n_shape; ++i) {
    if (shape[i] < 1) {
      debug_line("%s: non-positive shape[%d]=%lld", prefix, i, static_cast<long long>(shape[i]));
      return;
    }
    if (product > std::numeric_limits<long long>::max() / shape[i]) {
      product = -1;  // overflow can never equal a real element count
      break;
    }
    product *= shape[i];
  }
  if (product != count) {
    debug_line("%s: shape product %lld != n_elem %lld", prefix, product, static_cast<long long>(count));
    return;
  }
  const std::string n = staged(name);
  write_dump(prefix, n, n, stage, data, static_cast<size_t>(count),
             std::vector<int64_t>(shape, shape + n_shape));
}

const char* do_getenv(const char* name) {
  if (name == nullptr) return nullptr;
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace transcribe
