// The words in a picture, read with tesseract, each engine loaded with "eng" at first use (one that
// would not load is not tried again): the quick captures and their warm-up share one engine, kept
// loaded between captures, and the clipboard history's filing worker keeps one of its own.
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <memory>
#include <mutex>

#include "app/clipboard/linux_desktop.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::clipboard {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;
// Larger pictures take seconds to read; their words are not worth holding up the history.
constexpr long kMaxPixels = 24'000'000;

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  bool tried = false;
};

tesseract::TessBaseAPI* load(Engine& e) {
  if (!e.tried) {
    e.tried = true;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng") != 0) {
      log::info(kTarget,
                "No English text-recognition data was found; the words in copied pictures are not read.");
    } else {
      log::info(kTarget, "A text reader was loaded with its English data.");
      e.api = std::move(api);
    }
  }
  return e.api.get();
}

std::string read_with(tesseract::TessBaseAPI* api, const std::filesystem::path& image) {
  if (!api) return {};
  PIX* pix = pixRead(image.c_str());
  if (!pix) return {};
  std::string out;
  if (long(pixGetWidth(pix)) * long(pixGetHeight(pix)) <= kMaxPixels) {
    api->SetImage(pix);
    // A read gives up, word by word, once the process begins to end: a quit never waits out a
    // picture's words (the warm-up's take seconds on a busy machine).
    // The reader's own OpenMP teams wait for one another at every step of a line: on a busy machine
    // one word took seconds, past the quit's wait, and a thread the system refuses them ends the
    // program. It reads on its caller's thread alone.
    omp_set_max_active_levels(0);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void*, int) { return process_is_ending(); };
    if (api->Recognize(&monitor) == 0 && !process_is_ending())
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

}  // namespace

std::string recognize_text(const std::filesystem::path& image) {
  // Never destroyed: a capture may still be reading while the process exits.
  static auto* shared = new Engine;
  static auto* lock = new std::mutex;
  std::lock_guard l(*lock);
  return read_with(load(*shared), image);
}

std::string recognize_copied_text(const std::filesystem::path& image) {
  thread_local Engine own;
  return read_with(load(own), image);
}

}  // namespace pravik::clipboard
