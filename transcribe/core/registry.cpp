// The architecture registry. The built-in families are registered by one explicit call list
// (generated from the family folders of the build) on first use, never by static initialisers.
#include "core/registry.h"

#include <algorithm>
#include <cstring>

#include "core/families.h"

namespace transcribe {

const char* const kArchitectureOrder[kArchitectureCount] = {
    "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",      "voxtral",
    "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",      "moonshine_streaming",
    "sensevoice",       "funasr_nano", "gigaam",     "granite_speech", "granite_speech_nar",
    "medasr",           "moss",        "sortformer",
};

namespace {

// Rank of an architecture in the fixed search order; unknown names (test families) come last.
size_t order_rank(const char* name) {
  for (size_t i = 0; i < kArchitectureCount; ++i) {
    if (std::strcmp(kArchitectureOrder[i], name) == 0) return i;
  }
  return kArchitectureCount;
}

}  // namespace

void Registry::add(const FamilyOps* ops) {
  if (ops == nullptr || ops->name == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(tables_.begin(), tables_.end(), ops) != tables_.end()) return;
  // Keep the fixed order: insert after every table of equal or lower rank.
  size_t rank = order_rank(ops->name);
  auto pos = std::find_if(tables_.begin(), tables_.end(),
                          [&](const FamilyOps* t) { return order_rank(t->name) > rank; });
  tables_.insert(pos, ops);
}

void Registry::remove(const FamilyOps* ops) {
  std::lock_guard<std::mutex> lock(mutex_);
  tables_.erase(std::remove(tables_.begin(), tables_.end(), ops), tables_.end());
}

const FamilyOps* Registry::find(const char* architecture) const {
  if (architecture == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FamilyOps* t : tables_) {
    if (std::strcmp(t->name, architecture) == 0) return t;
  }
  return nullptr;
}

void Registry::add_format(const FileFormat* format) {
  if (format == nullptr || format->load == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) formats_.push_back(format);
}

const FileFormat* Registry::find_format(uint32_t magic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FileFormat* f : formats_) {
    if (f->magic == magic) return f;
  }
  return nullptr;
}

std::vector<const FamilyOps*> Registry::families() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_;
}

Registry& registry() {
  static Registry* instance = [] {
    auto* r = new Registry();  // never destroyed: sessions may outlive static destruction order
    register_builtin_families(*r);
    return r;
  }();
  return *instance;
}

const FamilyOps* lookup_family(const char* architecture) {
  return registry().find(architecture);
}

}  // namespace transcribe
