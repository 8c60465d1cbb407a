// The words in a copied picture, read with tesseract: one engine per thread (the filing worker keeps
// its own), loaded with "eng" at first use; a thread whose engine would not load does not try again.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <memory>

#include "app/clipboard/linux_desktop.h"
#include "base/log.h"

namespace pravik::clipboard {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;
// Larger pictures take seconds to read; their words are not worth holding up the history.
constexpr long kMaxPixels = 24'000'000;

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  bool tried = false;
};

tesseract::TessBaseAPI* engine() {
  thread_local Engine e;
  if (!e.tried) {
    e.tried = true;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng") != 0) {
      log::info(kTarget,
                "No English text-recognition data was found; the words in copied pictures are not read.");
    } else {
      e.api = std::move(api);
    }
  }
  return e.api.get();
}

}  // namespace

std::string recognize_text(const std::filesystem::path& image) {
  tesseract::TessBaseAPI* api = engine();
  if (!api) return {};
  PIX* pix = pixRead(image.c_str());
  if (!pix) return {};
  std::string out;
  if (long(pixGetWidth(pix)) * long(pixGetHeight(pix)) <= kMaxPixels) {
    api->SetImage(pix);
    if (char* text = api->GetUTF8Text()) {
      out = text;
      delete[] text;
    }
    api->Clear();
  }
  pixDestroy(&pix);
  // Trailing line breaks and form feeds of the page end are not words.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\f' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace pravik::clipboard
