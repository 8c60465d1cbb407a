// The key in the secret store, the key cache and the maker identity.
#include "app/cloud/key.h"

#include <mutex>

#include "app/cloud/env.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace pravik::cloud {
namespace {

std::mutex g_key_mutex;
std::optional<std::string> g_key;

std::mutex g_identity_mutex;
bool g_identity_read = false;
std::optional<std::string> g_identity;

}  // namespace

Result<std::optional<std::string>> read_deepgram_key() {
  auto env = cloud_env();
  if (!env->secrets) return make_error("Keyring read failed: no secret service is running");
  secrets::ReadResult r = env->secrets->read(kKeyAccount);
  if (r.state == secrets::ReadState::absent) return std::optional<std::string>();
  if (r.state == secrets::ReadState::unavailable) return make_error("Keyring read failed: " + r.error);
  if (encode_utf8(decode_utf8(r.value)) != r.value) return make_error("the keyring item is not text");
  return std::optional<std::string>(r.value);
}

Status write_deepgram_key(const std::string& key) {
  auto env = cloud_env();
  if (!env->secrets) return make_error("Keyring write failed: no secret service is running");
  if (Status s = env->secrets->write(kKeyAccount, key); !s)
    return make_error("Keyring write failed: " + s.message());
  return {};
}

Status delete_deepgram_key() {
  auto env = cloud_env();
  if (!env->secrets) return {};
  if (Status s = env->secrets->remove(kKeyAccount); !s)
    return make_error("Keyring delete failed (" + s.message() + ")");
  return {};
}

bool has_deepgram_key() {
  std::lock_guard l(g_key_mutex);
  return g_key.has_value();
}

std::optional<std::string> cached_key() {
  std::lock_guard l(g_key_mutex);
  return g_key;
}

void set_cached_key(std::optional<std::string> key) {
  std::lock_guard l(g_key_mutex);
  g_key = std::move(key);
}

std::string key_ending(std::string_view key) {
  std::u32string chars = decode_utf8(key);
  if (chars.size() > 4) chars.erase(0, chars.size() - 4);
  return encode_utf8(chars);
}

namespace {
// The identity as the secret store holds it; `create` makes and stores one when there is none.
// False in `asked` when the store could not be asked.
std::optional<std::string> identity(bool create, bool* asked) {
  std::lock_guard l(g_identity_mutex);
  if (asked) *asked = true;
  if (g_identity_read) return g_identity;
  auto env = cloud_env();
  if (!env->identity_secrets) {
    if (asked) *asked = false;
    return std::nullopt;
  }
  secrets::ReadResult r = env->identity_secrets->read(kIdentityAccount);
  if (r.state == secrets::ReadState::found && !r.value.empty()) {
    g_identity = r.value;
  } else if (r.state == secrets::ReadState::absent) {
    if (create) {
      std::string id = random_uuid();
      if (env->identity_secrets->write(kIdentityAccount, id)) g_identity = id;
    }
  } else if (asked) {
    *asked = false;
  }
  // A store that could not be asked is asked again next time.
  g_identity_read = g_identity.has_value();
  return g_identity;
}
}  // namespace

std::optional<std::string> maker_identity() {
  return identity(true, nullptr);
}

std::optional<std::string> existing_maker_identity() {
  return identity(false, nullptr);
}

void reset_maker_identity_for_tests() {
  std::lock_guard l(g_identity_mutex);
  g_identity_read = false;
  g_identity.reset();
}

void warm_cloud_state() {
  auto key = read_deepgram_key();
  if (key)
    set_cached_key(*key);
  else
    log::warn(kCloud, "Could not read the Deepgram key: {}", key.message());
  // Only read here: making the identity writes to the keyring, which may ask the user to create or
  // unlock it, and that belongs to the first request that needs the identity, not to start-up.
  bool asked = true;
  (void)identity(false, &asked);
  if (!asked) log::warn(kCloud, "Pravik minutes: this computer won't give its hardware id");
  emit_cloud_changed();
}

}  // namespace pravik::cloud
