// Whether this test program is built with AddressSanitizer. Its allocator replaces the C library's
// (mallinfo2 no longer sees the heap, freed blocks wait in a quarantine that stays resident) and it
// reserves terabytes of address space for its shadow memory, so tests of memory figures and of
// address-space limits ask this first: PRAVIK_ADDRESS_SANITIZER for what is compiled at all,
// kAddressSanitizer in code.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PRAVIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRAVIK_ADDRESS_SANITIZER 1
#endif
#endif

namespace pravik::testing {

#if defined(PRAVIK_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace pravik::testing
