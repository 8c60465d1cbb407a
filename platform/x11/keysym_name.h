// The name of an X keysym ("Delete", "a", "U20AC"), as a string of our own.
#pragma once

#include <string>

namespace pravik::x11 {

// Xlib forms the name of a Unicode keysym that has none of its own ("U20AC") in memory its caller
// must free, and every other name from its own tables; this frees the first kind. Empty when the
// keysym has no name.
std::string keysym_name(unsigned long keysym);

}  // namespace pravik::x11
