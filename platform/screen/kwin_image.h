// The raw picture that KWin's screenshot interface writes into a pipe, as its reply describes it
// (type, format, width, height, stride). Both come from another process: every size is checked
// against the bytes read and against a cap before anything is copied.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/screen/screen.h"

namespace pravik::platform::screen {

// More than three 8K screens side by side; a reply beyond it is refused before reading its bytes.
inline constexpr std::size_t kKwinMaxPixels = std::size_t{1} << 27;
inline constexpr std::size_t kKwinMaxBytes = kKwinMaxPixels * 4;

// Turns the reply's a{sv} and the pipe's bytes into opaque RGBA rows; an error that says what
// did not fit.
Result<Image> decode_kwin_image(GVariant* results, std::string_view bytes);

}  // namespace pravik::platform::screen
