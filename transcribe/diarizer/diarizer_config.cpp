// The diarizer's streaming configuration: the model's defaults, a numbered preset (the sortformer
// family's run extension "SFST" chooses one), a named preset and per-field overrides from the
// environment.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/dump.h"
#include "core/log.h"
#include "diarizer.h"

namespace transcribe::diarizer {

namespace {

struct Preset {
  const char* name;
  int32_t chunk_len, rc, fifo_len, update_period, spkcache_len;
};

constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Lengths an override may set: beyond this a chunk, FIFO or cache would hold hours of frames and
// the index arithmetic of the cache compression would leave 32 bits.
constexpr int32_t kMaxOverride = 1 << 16;

void apply(StreamConfig& c, const char* name) {
  for (const Preset& p : kPresets) {
    if (std::strcmp(p.name, name) != 0) continue;
    c.chunk_len = p.chunk_len;
    c.rc = p.rc;
    c.fifo_len = p.fifo_len;
    c.spkcache_update_period = p.update_period;
    c.spkcache_len = p.spkcache_len;
    return;
  }
}

// A base-10 integer with leading white space and an optional sign; trailing text is ignored. A
// value outside [lo, kMaxOverride] is not taken: the field keeps what it had.
void override_field(const char* variable, int32_t lo, int32_t& field) {
  const char* text = do_getenv(variable);
  if (text == nullptr) return;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return;
  if (errno == ERANGE || v < lo || v > kMaxOverride) {
    log_printf(LOG_WARN, "sortformer: %s=%s is outside [%d, %d]; the setting stays %d", variable, text, lo,
               kMaxOverride, field);
    return;
  }
  field = static_cast<int32_t>(v);
}

}  // namespace

StreamConfig resolve_stream_config(const Model& model, uint32_t preset) {
  const Hparams& hp = model.hparams;
  StreamConfig c;
  c.chunk_len = hp.chunk_len < 1 ? 188 : hp.chunk_len;
  c.fifo_len = hp.fifo_len;
  c.spkcache_len = hp.spkcache_len < 1 ? 188 : hp.spkcache_len;
  c.spkcache_update_period = hp.spkcache_update_period < 1 ? 188 : hp.spkcache_update_period;
  if (preset >= 1 && preset <= 3) apply(c, kPresets[preset - 1].name);
  if (const char* name = do_getenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET")) apply(c, name);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", 1, c.chunk_len);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", 0, c.fifo_len);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", 1, c.spkcache_len);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", 1, c.spkcache_update_period);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_RC", 0, c.rc);
  override_field("TRANSCRIBE_SORTFORMER_STREAM_LC", 0, c.lc);
  return c;
}

}  // namespace transcribe::diarizer
