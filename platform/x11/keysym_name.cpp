// An X keysym's name (see keysym_name.h). Xlib makes the name of a Unicode keysym with no name of its
// own ("U20AC") in memory the caller must free, while every other name is its table's: the name is
// copied and only a made one is freed.
#include "platform/x11/keysym_name.h"

#include <X11/Xlib.h>

#include <cstdio>

namespace pravik::x11 {

std::string keysym_name(unsigned long keysym) {
  const char* name = XKeysymToString(KeySym(keysym));
  if (!name) return {};
  std::string out = name;
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
    const unsigned long code = keysym & 0xFFFFFF;
    char made[16];
    std::snprintf(made, sizeof made, code & 0xFF0000 ? "U%08lX" : "U%04lX", code);
    if (out == made) XFree(const_cast<char*>(name));
  }
  return out;
}

}  // namespace pravik::x11
