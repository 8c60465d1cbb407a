// The credential-store layer: one secret text per (service, account) pair. Readers must tell "no such
// secret" apart from "the store could not be asked" (locked keyring, no Secret Service running), so
// that a failed read is never mistaken for an empty key and written back over the real one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::secrets {

enum class ReadState { found, absent, unavailable };

struct ReadResult {
  ReadState state = ReadState::absent;
  std::string value;  // the secret when found
  std::string error;  // why the store could not be asked, when unavailable
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual ReadResult read(std::string_view account) = 0;
  // Stores or replaces the secret of an account.
  virtual Status write(std::string_view account, std::string_view secret) = 0;
  // Removes the secret of an account; removing one that does not exist succeeds.
  virtual Status remove(std::string_view account) = 0;
};

// How long a call may take before the store gives up on it. A write may wait for an unlock prompt,
// so it gets longer than a read.
struct CallLimits {
  std::chrono::milliseconds read{3000};
  std::chrono::milliseconds write{15000};
};

// The desktop's Secret Service (GNOME Keyring, KWallet's bridge, ...) through libsecret. Items carry
// the attributes "service" = service and "account" = the account name. Each call runs on a thread
// of its own and is abandoned (and cancelled) at its limit, so a service that never answers costs
// the caller at most that long: the read answers unavailable, a write or removal fails.
std::unique_ptr<SecretStore> make_libsecret_store(std::string service, CallLimits limits = {});

// A store in process memory, for tests and headless runs. It can be told to behave like a locked or
// missing keyring, for reads, for writes, or for both.
class MemorySecretStore : public SecretStore {
 public:
  ReadResult read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status remove(std::string_view account) override;

  void set_unavailable(bool reads, bool writes);
  std::map<std::string, std::string> contents() const;
  int reads() const;
  int writes() const;  // writes and removals

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  bool reads_fail_ = false;
  bool writes_fail_ = false;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace pravik::secrets
