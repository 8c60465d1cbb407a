// The in-memory credential store used by tests: a locked map with switches that imitate a keyring
// that cannot be reached.
#include "platform/secrets/secrets.h"

namespace pravik::secrets {

ReadResult MemorySecretStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (reads_fail_) return {ReadState::unavailable, {}, "the keyring is locked"};
  auto it = items_.find(account);
  if (it == items_.end()) return {ReadState::absent, {}, {}};
  return {ReadState::found, it->second, {}};
}

Status MemorySecretStore::write(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (writes_fail_) return make_error("the keyring is locked");
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

Status MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (writes_fail_) return make_error("the keyring is locked");
  auto it = items_.find(account);
  if (it != items_.end()) items_.erase(it);
  return {};
}

void MemorySecretStore::set_unavailable(bool reads, bool writes) {
  std::lock_guard lock(mutex_);
  reads_fail_ = reads;
  writes_fail_ = writes;
}

std::map<std::string, std::string> MemorySecretStore::contents() const {
  std::lock_guard lock(mutex_);
  return {items_.begin(), items_.end()};
}

int MemorySecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int MemorySecretStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace pravik::secrets
