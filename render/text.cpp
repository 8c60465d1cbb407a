// Labels, titles, key labels and captions; see text.h. Font sizes are pixels; Pango works in its
// own units (1/1024 of a pixel at a Cairo scale of 1).
#include "render/text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

namespace pravik::render {
namespace {

// The system font stands in as the default sans family; weights follow the look tables.
constexpr const char* kSystemFamily = "DejaVu Sans";

struct Font {
  std::string family = kSystemFamily;
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  double size = 12;
};

PangoFontDescription* describe(const Font& f) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, f.family.c_str());
  pango_font_description_set_weight(d, f.weight);
  pango_font_description_set_absolute_size(d, std::max(f.size, 0.1) * PANGO_SCALE);
  return d;
}

// A Pango layout on a scratch surface, for measuring and for drawing onto a given context.
class Layout {
 public:
  explicit Layout(const Font& font, cairo_t* cr = nullptr) {
    if (!cr) {
      scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
      own_ = cairo_create(scratch_);
      cr = own_;
    }
    layout_ = pango_cairo_create_layout(cr);
    PangoFontDescription* d = describe(font);
    pango_layout_set_font_description(layout_, d);
    PangoContext* ctx = pango_layout_get_context(layout_);
    PangoFontMetrics* m = pango_context_get_metrics(ctx, d, nullptr);
    ascent_ = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
    descent_ = pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
  }
  ~Layout() {
    g_object_unref(layout_);
    if (own_) cairo_destroy(own_);
    if (scratch_) cairo_surface_destroy(scratch_);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  double width(const std::string& text, PangoAttrList* attrs = nullptr) {
    pango_layout_set_text(layout_, text.c_str(), int(text.size()));
    pango_layout_set_attributes(layout_, attrs);
    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    return logical.width / double(PANGO_SCALE);
  }
  double ascent() const { return ascent_; }
  double descent() const { return descent_; }
  PangoLayout* get() { return layout_; }
  // Baseline of the layout's first line below its top.
  double baseline() { return pango_layout_get_baseline(layout_) / double(PANGO_SCALE); }

 private:
  cairo_surface_t* scratch_ = nullptr;
  cairo_t* own_ = nullptr;
  PangoLayout* layout_ = nullptr;
  double ascent_ = 0, descent_ = 0;
};

std::string trim(const std::string& s) {
  auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

std::string join(const std::vector<std::string>& words, LineRange r) {
  std::string out;
  for (int i = r.first; i < r.second; ++i) {
    if (i > r.first) out += ' ';
    out += words[std::size_t(i)];
  }
  return out;
}

// Letter spacing on every space of a line (the outline looks widen their gaps).
PangoAttrList* space_kerning(const std::string& line, double kern) {
  if (kern <= 0) return nullptr;
  PangoAttrList* list = pango_attr_list_new();
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == ' ') {
      PangoAttribute* a = pango_attr_letter_spacing_new(int(kern * PANGO_SCALE));
      a->start_index = guint(i);
      a->end_index = guint(i + 1);
      pango_attr_list_insert(list, a);
    }
  return list;
}

bool font_family_exists(const std::string& family) {
  if (family.empty()) return false;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  bool found = false;
  for (int i = 0; set && i < set->nfont && !found; ++i) {
    FcChar8* name = nullptr;
    for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &name) == FcResultMatch && !found; ++k)
      found = strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0;
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

Font caption_font(const std::optional<std::string>& name, bool bold, double size) {
  Font f;
  f.size = size;
  f.weight = bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_MEDIUM;
  if (name && *name != "SF Pro" && font_family_exists(*name)) f.family = *name;
  return f;
}

struct Fit {
  std::vector<std::vector<std::string>> lines;  // each line's words
  double size = 0;
};

// The shared fitting loop of text cards and captions: shrink until the lines fit `allowed`.
template <class Wrap>
Fit fit_text(double z0, Wrap wrap) {
  double z = z0;
  Fit fit;
  for (int pass = 0; pass < 8; ++pass) {
    auto [lines, allowed, widest, room] = wrap(z);
    fit.lines = lines;
    fit.size = z;
    double factor;
    int count = int(lines.size());
    if (count <= allowed) {
      if (widest <= room) return fit;
      factor = std::min(room / widest, 0.97);
    } else {
      factor = double(allowed) / count;
      if (factor >= 0.97) factor = 0.97;
      if (widest > room) factor = std::min(room / widest, factor);
    }
    double next = std::max(z * factor, 0.1 * z0);
    if (!(next < z)) return fit;
    z = next;
    fit.size = z;
  }
  return fit;
}

struct CardLook {
  double take_off, hp, vp;
  bool margin;
  PangoWeight weight;
  double r, g, b;
};
const CardLook kCardLooks[3] = {
    {1.4, 0.7, 0.35, true, PANGO_WEIGHT_SEMIBOLD, 17 / 255.0, 24 / 255.0, 39 / 255.0},
    {1.2, 0.6, 0.36, false, PANGO_WEIGHT_SEMIBOLD, 1, 1, 1},
    {0.32, 0.16, 0.16, false, PANGO_WEIGHT_BOLD, 1, 1, 1},
};

// Draws one line with its left edge at x and its baseline at y.
void draw_line(cairo_t* cr, Layout& layout, const std::string& text, PangoAttrList* attrs, double x,
               double baseline_y, double outline_width) {
  pango_layout_set_text(layout.get(), text.c_str(), int(text.size()));
  pango_layout_set_attributes(layout.get(), attrs);
  double top = baseline_y - layout.baseline();
  if (outline_width > 0) {
    cairo_save(cr);
    cairo_move_to(cr, x, top);
    pango_cairo_layout_path(cr, layout.get());
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, outline_width);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.92);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  cairo_move_to(cr, x, top);
  pango_cairo_show_layout(cr, layout.get());
}

double active_opacity(const std::vector<TimeRange>& ranges, double output_ends, double t, double fade) {
  for (const auto& r : ranges) {
    if (!range_active(r, t, output_ends)) continue;
    double a = 1;
    if (r.first > 0.001) a = std::min(a, (t - r.first) / fade);
    if (r.second < output_ends - 0.001) a = std::min(a, (r.second - t) / fade);
    return std::clamp(a, 0.0, 1.0);
  }
  return 0;
}

void paint_faded(cairo_t* cr, const Picture& p, double x, double y, double alpha, double scale = 1) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (scale != 1) cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, p.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(cr, std::clamp(alpha, 0.0, 1.0));
  cairo_restore(cr);
}

double label_base(const Scene& scene) {
  return 24 * (scene.events && scene.events->scale ? *scene.events->scale : 2.0);
}

std::optional<TextCard> label_picture(const ShownText& text, Scene& scene) {
  std::string key = "label " + std::to_string(text.index);
  std::lock_guard guard(scene.lock);
  auto it = scene.text_pictures.find(key);
  if (it != scene.text_pictures.end()) return TextCard{it->second.first, it->second.second};
  auto card = text_card_picture(text.plan.text, text_look(text.plan.look),
                                label_base(scene) * size_factor(text.plan.size), 0.9 * scene.video_w);
  if (card) scene.text_pictures.emplace(key, std::pair{card->picture, card->box});
  return card;
}

std::optional<TextCard> title_picture(const ShownText& text, double W, double H, Scene& scene) {
  std::string key =
      "title " + std::to_string(text.index) + " " + std::to_string(long(W)) + "x" + std::to_string(long(H));
  std::lock_guard guard(scene.lock);
  auto it = scene.text_pictures.find(key);
  if (it != scene.text_pictures.end()) return TextCard{it->second.first, it->second.second};
  auto card = text_card_picture(text.plan.text, text_look(text.plan.look),
                                std::min(W, H) * 72 / 1080 * size_factor(text.plan.size), 0.9 * W);
  if (card) scene.text_pictures.emplace(key, std::pair{card->picture, card->box});
  return card;
}

std::pair<double, double> title_place(const TextPlan& plan, double w, double h, double W, double H) {
  double fx = plan.x && std::isfinite(*plan.x) ? *plan.x : 0.5,
         fy = plan.y && std::isfinite(*plan.y) ? *plan.y : 0.5;
  double left = w >= W ? (W - w) / 2 : std::min(std::max(fx * W - w / 2, 0.0), W - w);
  double top = h >= H ? (H - h) / 2 : std::min(std::max(fy * H - h / 2, 0.0), H - h);
  return {left, top};
}

double caption_font_size(const CaptionsPlan& plan, double W, double H) {
  double z = std::min(W, H) * 42 / 1080 * size_factor(plan.size);
  return caption_look(plan.look) == 3 ? z * 0.78 : z;
}

int max_caption_lines(double W, double H, Scene& scene) {
  if (!scene.plan.captions) return 1;
  std::string key = std::to_string(long(W)) + "x" + std::to_string(long(H));
  {
    std::lock_guard guard(scene.lock);
    auto it = scene.caption_lines.find(key);
    if (it != scene.caption_lines.end()) return it->second;
  }
  int most = 1;
  for (const auto& c : scene.captions) {
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(w.first);
    most = std::max(most, int(layout_caption(words, *scene.plan.captions, W, H).lines.size()));
  }
  std::lock_guard guard(scene.lock);
  scene.caption_lines.emplace(key, most);
  return most;
}

Picture key_label_picture(const std::string& label, double z) {
  Font font{kSystemFamily, PANGO_WEIGHT_BOLD, z};
  Layout measure(font);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(int(0.08 * z * PANGO_SCALE)));
  double tw = measure.width(label, attrs);
  double w = std::ceil(2 * 0.6 * z + tw), h = std::ceil(2 * 0.36 * z + measure.ascent() + measure.descent());
  if (w < 2 || h < 2) {
    pango_attr_list_unref(attrs);
    return {};
  }
  Picture p = Picture::blank(int(w), int(h));
  if (!p) {
    pango_attr_list_unref(attrs);
    return p;
  }
  cairo_t* cr = cairo_create(p.surface());
  rounded_rect(cr, 0, 0, w, h, std::min(h / 2, 0.42 * z));
  cairo_set_source_rgba(cr, 0.07, 0.08, 0.1, 0.86);
  cairo_fill(cr);
  double bw = std::max(rnd(0.045 * z), 1.0);
  rounded_rect(cr, bw / 2, bw / 2, w - bw, h - bw, std::min(h / 2, 0.42 * z) - bw / 2);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.22);
  cairo_set_line_width(cr, bw);
  cairo_stroke(cr);
  Layout layout(font, cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  draw_line(cr, layout, label, attrs, 0.64 * z, h - (0.36 * z + measure.descent()), 0);
  cairo_destroy(cr);
  pango_attr_list_unref(attrs);
  return p;
}

}  // namespace

int text_look(const std::optional<std::string>& look) {
  if (look == "dark") return 1;
  if (look == "outline") return 2;
  return 0;
}

int caption_look(const std::optional<std::string>& look) {
  if (look == "pill") return 1;
  if (look == "outline") return 2;
  if (look == "subtitle") return 3;
  return 0;
}

double caption_position(const std::optional<std::string>& position) {
  if (position == "top") return 0.1;
  if (position == "middle") return 0.5;
  return 0.87;
}

double size_factor(const std::optional<double>& size) {
  if (!size || !std::isfinite(*size)) return 1;
  return std::clamp(*size, 0.5, 2.5);
}

Colour parse_color(const std::optional<std::string>& text) {
  const Colour fallback{1.0, 0.83, 0.0};
  if (!text) return fallback;
  std::string s = trim(*text);
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return fallback;
  unsigned v = unsigned(std::stoul(s, nullptr, 16));
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

std::vector<LineRange> greedy_lines(const std::vector<double>& widths, double space, double max_width) {
  std::vector<LineRange> lines;
  int from = 0;
  double line = 0;
  for (int i = 0; i < int(widths.size()); ++i) {
    if (i > from && line + space + widths[std::size_t(i)] > max_width) {
      lines.emplace_back(from, i);
      from = i;
      line = widths[std::size_t(i)];
    } else {
      line = i == from ? widths[std::size_t(i)] : line + space + widths[std::size_t(i)];
    }
  }
  if (from < int(widths.size())) lines.emplace_back(from, int(widths.size()));
  return lines;
}

std::vector<LineRange> balanced_lines(const std::vector<double>& widths, double space, double max_width) {
  auto first = greedy_lines(widths, space, max_width);
  if (first.size() < 2) return first;
  double widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  double low = std::min(widest, max_width), high = max_width;
  for (int i = 0; i < 20; ++i) {
    double mid = (low + high) / 2;
    if (greedy_lines(widths, space, mid).size() <= first.size())
      high = mid;
    else
      low = mid;
  }
  return greedy_lines(widths, space, high);
}

std::optional<TextCard> text_card_picture(const std::string& text, int look, double z0, double max_width) {
  if (!(z0 > 0.5) || !(max_width > 1)) return std::nullopt;
  const CardLook& L = kCardLooks[std::clamp(look, 0, 2)];
  std::vector<std::vector<std::string>> paragraphs;
  {
    std::string body = trim(text), cur;
    for (char c : body) {
      if (c == '\n') {
        paragraphs.push_back(split_words(cur)), cur.clear();
      } else if (c != '\r') {
        cur += c;
      }
    }
    paragraphs.push_back(split_words(cur));
  }
  auto wrap = [&](double z) {
    Font font{kSystemFamily, L.weight, z};
    Layout layout(font);
    double room = max_width - L.take_off * z, extra = look == 2 ? 0.24 * z : 0;
    double space = layout.width(" ") + extra, widest = 0;
    std::vector<std::vector<std::string>> lines;
    for (const auto& words : paragraphs) {
      if (words.empty()) {
        lines.emplace_back();
        continue;
      }
      std::vector<double> widths;
      for (const auto& w : words) widths.push_back(layout.width(w)), widest = std::max(widest, widths.back());
      for (auto r : balanced_lines(widths, space, room))
        lines.emplace_back(words.begin() + r.first, words.begin() + r.second);
    }
    return std::tuple{lines, std::max(3, int(paragraphs.size())), widest, room};
  };
  Fit fit = fit_text(z0, wrap);
  if (fit.lines.empty()) return std::nullopt;
  double z = fit.size;
  Font font{kSystemFamily, L.weight, z};
  Layout measure(font);
  double kern = look == 2 ? 0.24 * z : 0;
  std::vector<std::string> texts;
  std::vector<double> widths;
  double lw = 0;
  for (const auto& words : fit.lines) {
    texts.push_back(join(words, {0, int(words.size())}));
    PangoAttrList* attrs = space_kerning(texts.back(), kern);
    widths.push_back(measure.width(texts.back(), attrs));
    if (attrs) pango_attr_list_unref(attrs);
    lw = std::max(lw, widths.back());
  }
  double line_h = measure.ascent() + measure.descent(), hp = L.hp * z, vp = L.vp * z;
  double m = L.margin ? std::ceil(0.6 * z) : 0;
  double cw = std::ceil(lw + 2 * hp), ch = std::ceil(2 * vp + line_h * double(texts.size()));
  if (cw < 2 || ch < 2) return std::nullopt;
  Picture p = Picture::blank(int(cw + 2 * m), int(ch + 2 * m));
  if (!p) return std::nullopt;
  cairo_t* cr = cairo_create(p.surface());
  if (look == 0) {
    double radius = std::min((line_h + 2 * vp) / 2, ch / 2);
    // The soft shadow under the light card, blurred on its own picture.
    Picture shadow = Picture::blank(p.width(), p.height());
    if (shadow) {
      cairo_t* sc = cairo_create(shadow.surface());
      rounded_rect(sc, m, m + 0.08 * z, cw, ch, radius);
      cairo_set_source_rgba(sc, 10 / 255.0, 14 / 255.0, 24 / 255.0, 0.22);
      cairo_fill(sc);
      cairo_destroy(sc);
      gaussian_blur(shadow, 0.45 * z / 2);
      cairo_set_source_surface(cr, shadow.surface(), 0, 0);
      cairo_paint(cr);
    }
    rounded_rect(cr, m, m, cw, ch, radius);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    double bw = std::max(z / 20, 1.0);
    rounded_rect(cr, m + bw / 2, m + bw / 2, cw - bw, ch - bw, radius - bw / 2);
    cairo_set_source_rgba(cr, 10 / 255.0, 14 / 255.0, 24 / 255.0, 0.08);
    cairo_set_line_width(cr, bw);
    cairo_stroke(cr);
  } else if (look == 1) {
    double radius = std::min((line_h + 2 * vp) / 2, 0.42 * z);
    rounded_rect(cr, 0, 0, cw, ch, radius);
    cairo_set_source_rgba(cr, 0.07, 0.08, 0.1, 0.86);
    cairo_fill(cr);
    double bw = std::max(rnd(0.045 * z), 1.0);
    rounded_rect(cr, bw / 2, bw / 2, cw - bw, ch - bw, radius - bw / 2);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.22);
    cairo_set_line_width(cr, bw);
    cairo_stroke(cr);
  }
  Layout layout(font, cr);
  double bottom = p.height();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PangoAttrList* attrs = space_kerning(texts[i], kern);
    double x = m + hp + (lw - widths[i]) / 2;
    double baseline = bottom - (m + vp + measure.descent() + line_h * double(texts.size() - 1 - i));
    cairo_set_source_rgb(cr, L.r, L.g, L.b);
    draw_line(cr, layout, texts[i], attrs, x, baseline, look == 2 ? 0.24 * z : 0);
    if (attrs) pango_attr_list_unref(attrs);
  }
  cairo_destroy(cr);
  p.changed();
  return TextCard{p, {m, m, cw, ch}};
}

Rect label_rect(const TextPlan& plan, double w, double h, const Scene& scene) {
  double vw = scene.video_w, vh = scene.video_h;
  double x = plan.x && std::isfinite(*plan.x) ? *plan.x : vw / 2,
         y = plan.y && std::isfinite(*plan.y) ? *plan.y : vh / 2;
  double left = w >= vw ? (vw - w) / 2 : std::min(std::max(x - w / 2, 0.0), vw - w);
  double top = h >= vh ? (vh - h) / 2 : std::min(std::max(y - h / 2, 0.0), vh - h);
  return {left, top, w, h};
}

std::vector<std::optional<std::vector<double>>> text_boxes(double W, double H, Scene& scene) {
  std::vector<std::optional<std::vector<double>>> boxes;
  if (!scene.plan.texts) return boxes;
  for (std::size_t i = 0; i < scene.plan.texts->size(); ++i) {
    const TextPlan& plan = (*scene.plan.texts)[i];
    if (trim(plan.text).empty()) {
      boxes.emplace_back();
      continue;
    }
    ShownText shown{plan, int(i), plan.kind == "title", {}, 0};
    auto card = shown.is_title ? title_picture(shown, W, H, scene) : label_picture(shown, scene);
    if (!card) {
      boxes.emplace_back();
      continue;
    }
    if (shown.is_title) {
      auto [left, top] = title_place(plan, card->box.width, card->box.height, W, H);
      boxes.push_back(std::vector<double>{left / W, top / H, card->box.width / W, card->box.height / H});
    } else {
      Rect r = label_rect(plan, card->box.width, card->box.height, scene);
      boxes.push_back(std::vector<double>{r.x, r.y, r.width, r.height});
    }
  }
  return boxes;
}

CaptionLayout layout_caption(const std::vector<std::string>& words, const CaptionsPlan& plan, double W,
                             double H) {
  int look = caption_look(plan.look);
  double z0 = caption_font_size(plan, W, H);
  auto wrap = [&](double z) {
    Layout layout(caption_font(plan.font, look != 3, z));
    double hp = (look == 1 ? 0.78 : look == 2 ? 0.16 : 0.5) * z, extra = look == 2 ? 0.24 * z : 0;
    double room = 0.9 * W - 2 * hp, widest = 0;
    std::vector<double> widths;
    for (const auto& w : words) widths.push_back(layout.width(w)), widest = std::max(widest, widths.back());
    std::vector<std::vector<std::string>> lines;
    for (auto r : balanced_lines(widths, layout.width(" ") + extra, room))
      lines.emplace_back(words.begin() + r.first, words.begin() + r.second);
    return std::tuple{lines, 3, widest, room};
  };
  Fit fit = fit_text(z0, wrap);
  CaptionLayout out;
  out.size = fit.size;
  int at = 0;
  for (const auto& line : fit.lines) {
    out.lines.emplace_back(at, at + int(line.size()));
    at += int(line.size());
  }
  return out;
}

std::optional<KeyMoment> current_key_note(const std::vector<KeyNote>& shortcuts, double t) {
  const KeyNote* last = nullptr;
  for (const auto& n : shortcuts)
    if (n.t <= t) last = &n;
  if (!last) return std::nullopt;
  double d = t - last->t;
  if (d >= 1.08) return std::nullopt;
  double a = std::min({d / 0.08, (1.08 - d) / 0.18, 1.0});
  if (a <= 0) return std::nullopt;
  return KeyMoment{last->t, a, last->label};
}

bool caption_font_exists(const std::string& family) {
  return font_family_exists(family);
}

void draw_labels(Scene& scene, Picture& card, const SceneGeometry& g, double s, double px, double py,
                 double t) {
  double k = g.card_w / std::max(scene.video_w, 1.0);
  for (const auto& text : scene.texts) {
    if (text.is_title) continue;
    double a = active_opacity(text.ranges, text.output_ends, t, 0.2);
    if (a <= 0) continue;
    auto picture = label_picture(text, scene);
    if (!picture) continue;
    Rect r = label_rect(text.plan, picture->box.width, picture->box.height, scene);
    double ax = s * (g.card_x + (r.x - picture->box.x) * k) - (s - 1) * px;
    double ay = s * (g.card_y + (r.y - picture->box.y) * k) - (s - 1) * py;
    cairo_t* cr = cairo_create(card.surface());
    paint_faded(cr, picture->picture, ax, ay, a, s * k);
    cairo_destroy(cr);
  }
}

void draw_canvas_texts(Scene& scene, Picture& frame, const SceneGeometry& g, double t) {
  double W = g.canvas_w, H = g.canvas_h;
  cairo_t* cr = cairo_create(frame.surface());
  // The key label, placed above bottom captions.
  if (auto note = current_key_note(scene.shortcuts, t)) {
    double z =
        std::min(W, H) * 38 / 1080 * size_factor(scene.plan.keys ? scene.plan.keys->size : std::nullopt);
    std::string key = note->label + "@" + std::to_string(long(rnd(z)));
    Picture picture;
    {
      std::lock_guard guard(scene.lock);
      auto it = scene.key_labels.find(key);
      if (it != scene.key_labels.end()) {
        picture = it->second;
      } else if ((picture = key_label_picture(note->label, z))) {
        scene.key_labels.emplace(key, picture);
      }
    }
    if (picture) {
      double h = picture.height(), centre = 0.87 * H;
      if (scene.plan.captions && caption_position(scene.plan.captions->position) == 0.87) {
        double cz = caption_font_size(*scene.plan.captions, W, H);
        Layout caption(
            caption_font(scene.plan.captions->font, caption_look(scene.plan.captions->look) != 3, cz));
        centre -= h / 2 + 0.82 * cz + 0.3 * z;
        centre -= (max_caption_lines(W, H, scene) - 1) * (caption.ascent() + caption.descent());
      }
      double top = std::min(std::max(centre - h / 2, 0.0), H - h) + (1 - note->opacity) * z * 0.2;
      paint_faded(cr, picture, rnd((W - picture.width()) / 2), top, note->opacity);
    }
  }
  for (const auto& text : scene.texts) {
    if (!text.is_title) continue;
    double a = active_opacity(text.ranges, text.output_ends, t, 0.2);
    if (a <= 0) continue;
    auto card = title_picture(text, W, H, scene);
    if (!card) continue;
    auto [left, top] = title_place(text.plan, card->box.width, card->box.height, W, H);
    paint_faded(cr, card->picture, left - card->box.x, top - card->box.y, a);
  }
  // The caption: drawn anew each frame, since its word colours change with time.
  const ShownCaption* caption = nullptr;
  for (auto it = scene.captions.rbegin(); it != scene.captions.rend(); ++it)
    if (it->start <= t && t < it->end) {
      caption = &*it;
      break;
    }
  if (caption && scene.plan.captions) {
    const CaptionsPlan& plan = *scene.plan.captions;
    double alpha = std::min({1.0, (t - caption->start) / 0.18, (caption->end - t) / 0.18});
    std::vector<std::string> words;
    for (const auto& w : caption->words) words.push_back(w.first);
    if (alpha > 0 && !words.empty()) {
      int look = caption_look(plan.look);
      Colour colour = parse_color(plan.color);
      bool highlight = plan.highlight.value_or(true);
      CaptionLayout lay = layout_caption(words, plan, W, H);
      double z = lay.size;
      Font font = caption_font(plan.font, look != 3, z);
      Layout measure(font);
      double kern = look == 2 ? 0.24 * z : 0;
      struct Line {
        std::string text;
        PangoAttrList* attrs;
        double width;
      };
      std::vector<Line> lines;
      double g0 = look <= 1 ? 0.82 : 1;
      for (auto r : lay.lines) {
        Line line{"", pango_attr_list_new(), 0};
        for (int i = r.first; i < r.second; ++i) {
          if (i > r.first) {
            if (kern > 0) {
              PangoAttribute* sp = pango_attr_letter_spacing_new(int(kern * PANGO_SCALE));
              sp->start_index = guint(line.text.size());
              sp->end_index = guint(line.text.size() + 1);
              pango_attr_list_insert(line.attrs, sp);
            }
            line.text += ' ';
          }
          double v = 0;
          if (highlight) {
            double sk = caption->words[std::size_t(i)].second;
            double f = std::size_t(i) + 1 < caption->words.size() ? caption->words[std::size_t(i) + 1].second
                                                                  : caption->end;
            if (t < sk)
              v = 0;
            else if (t < f)
              v = 1 - std::pow(1 - std::min((t - sk) / 0.22, 1.0), 3);
            else
              v = 1 - std::min((t - f) / 0.08, 1.0);
          }
          double red = highlight ? 1 + (colour.r - 1) * v : 1, green = highlight ? 1 + (colour.g - 1) * v : 1,
                 blue = highlight ? 1 + (colour.b - 1) * v : 1, ca = highlight ? g0 + v * (1 - g0) : 1;
          auto start = guint(line.text.size());
          line.text += words[std::size_t(i)];
          PangoAttribute* fg =
              pango_attr_foreground_new(guint16(red * 65535), guint16(green * 65535), guint16(blue * 65535));
          PangoAttribute* fa = pango_attr_foreground_alpha_new(guint16(std::clamp(ca, 0.0, 1.0) * 65535));
          fg->start_index = fa->start_index = start;
          fg->end_index = fa->end_index = guint(line.text.size());
          pango_attr_list_insert(line.attrs, fg);
          pango_attr_list_insert(line.attrs, fa);
        }
        line.width = measure.width(line.text, line.attrs);
        lines.push_back(line);
      }
      double lw = 0;
      for (const auto& l : lines) lw = std::max(lw, l.width);
      double line_h = measure.ascent() + measure.descent();
      double hp = (look == 1   ? 0.78
                   : look == 2 ? 0.16
                               : 0.5) *
                  z,
             vp = (look == 2   ? 0.16
                   : look == 3 ? 0.4
                               : 0.32) *
                  z;
      double pw = std::ceil(2 * hp + lw), ph = std::ceil(line_h * double(lines.size()) + 2 * vp),
             b1 = std::ceil(2 * vp + line_h);
      Picture picture = pw >= 2 && ph >= 2 ? Picture::blank(int(pw), int(ph)) : Picture();
      if (picture) {
        cairo_t* pc = cairo_create(picture.surface());
        if (look <= 1) {
          rounded_rect(pc, 0, 0, pw, ph, look == 0 ? std::min(b1 / 2, 0.55 * z) : b1 / 2);
          cairo_set_source_rgba(pc, 0, 0, 0, highlight ? 0.62 : 0.78);
          cairo_fill(pc);
        }
        Layout layout(font, pc);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          double x = hp + (lw - lines[i].width) / 2;
          double baseline = ph - (measure.descent() + vp + line_h * double(lines.size() - 1 - i));
          if (look == 3) {
            // The subtitle look's soft shadow: the line drawn dark, blurred, under the fill.
            Picture shade = Picture::blank(int(pw), int(ph));
            if (shade) {
              cairo_t* sc = cairo_create(shade.surface());
              Layout sl(font, sc);
              cairo_set_source_rgba(sc, 0, 0, 0, 0.9);
              pango_layout_set_text(sl.get(), lines[i].text.c_str(), int(lines[i].text.size()));
              cairo_move_to(sc, x, baseline + 0.04 * z - sl.baseline());
              pango_cairo_show_layout(sc, sl.get());
              cairo_destroy(sc);
              gaussian_blur(shade, 0.3 * z / 2);
              cairo_set_source_surface(pc, shade.surface(), 0, 0);
              cairo_paint(pc);
            }
          }
          cairo_set_source_rgb(pc, 1, 1, 1);
          draw_line(pc, layout, lines[i].text, lines[i].attrs, x, baseline, look == 2 ? 0.24 * z : 0);
        }
        cairo_destroy(pc);
        picture.changed();
        double p = caption_position(plan.position);
        double y = p == 0.1 ? p * H - b1 / 2 : p == 0.5 ? p * H - ph / 2 : p * H + b1 / 2 - ph;
        y = std::min(std::max(y, 0.0), H - ph);
        paint_faded(cr, picture, (W - pw) / 2, y, alpha);
      }
      for (auto& l : lines) pango_attr_list_unref(l.attrs);
    }
  }
  cairo_destroy(cr);
}

}  // namespace pravik::render
