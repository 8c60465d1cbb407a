// The registration functions of the model families built into the library. Each family folder
// defines transcribe::<family>::register_family; the build generates the list of the folders that
// exist, so a family is registered by an explicit call, never by a static initialiser.
#pragma once

namespace transcribe {

class Registry;

// Calls every built-in family's register_family, in folder order.
void register_builtin_families(Registry& registry);

}  // namespace transcribe

#define TRANSCRIBE_DECLARE_FAMILY(family)                 \
  namespace transcribe::family {                          \
  void register_family(::transcribe::Registry& registry); \
  }
