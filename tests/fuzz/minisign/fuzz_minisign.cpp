// Minisign key and signature files from the network or the configuration: any bytes are refused or
// read without fault, and nothing verifies against a key the input did not sign with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/services/updater/minisign.h"

using namespace pravik::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)base64_decode(bytes);
  auto key = parse_public_key(bytes);
  auto sig = parse_signature(bytes);
  if (sig) {
    // A fixed key nobody holds the secret of: random input never verifies against it.
    PublicKey fixed;
    fixed.key.fill(7);
    fixed.key_id = sig->key_id;
    if (verify(fixed, *sig, bytes)) __builtin_trap();
    if (key) (void)verify(*key, *sig, "data");
  }
  return 0;
}
