// Random identifiers: version-4 UUIDs for install ids, report ids and request ids.
#pragma once

#include <string>

namespace pravik {

// A random version-4 UUID in its lower-case 36-character form, from the kernel's random source.
std::string random_uuid();

}  // namespace pravik
