// The user's Deepgram key: one item in the secret store (service "Pravik Deepgram", account
// "api-key"), the process-wide key cache through which the program knows it, the ending that pages
// may show, the maker identity, and the start-up thread that fills both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::cloud {

inline constexpr const char* kKeyService = "Pravik Deepgram";
inline constexpr const char* kKeyAccount = "api-key";
inline constexpr const char* kIdentityService = "Pravik minutes";
inline constexpr const char* kIdentityAccount = "install-id";

// Nothing when there is no item; an error when the store could not be asked.
Result<std::optional<std::string>> read_deepgram_key();
Status write_deepgram_key(const std::string& key);
Status delete_deepgram_key();

bool has_deepgram_key();
std::optional<std::string> cached_key();
void set_cached_key(std::optional<std::string> key);
// The last four characters (Unicode scalar values).
std::string key_ending(std::string_view key);

// This installation's identity for the maker's server, read (or made) once per process.
std::optional<std::string> maker_identity();
// The identity only when one was made before: never writes to the keyring (which may make the
// desktop ask for a new keyring's password) for something that has no use for a new identity.
std::optional<std::string> existing_maker_identity();
void reset_maker_identity_for_tests();

// Fills the key cache and the identity, then tells the main window ("cloud-changed").
void warm_cloud_state();

}  // namespace pravik::cloud
