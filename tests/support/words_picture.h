// Large bold words on a white ground, which the text reader should find: drawn into a window by a
// test's target program, or written as a picture for a test to copy.
#pragma once

#include <cairo.h>

#include <filesystem>

namespace pravik::testing {

inline void draw_words(cairo_t* cr, const char* words, double size, double x, double y) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, words);
}

// A 640x120 PNG of `words`; false when it could not be written.
inline bool write_words_picture(const std::filesystem::path& png, const char* words) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 120);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw_words(cr, words, 48, 24, 80);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace pravik::testing
