// GTK clipboard access with all targets. Data handed to GTK lives in a holder that GTK frees through
// the clear callback when the clipboard changes hands.
#include "platform/x11/clipboard.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's Status macro would rename the project's Status type.
#undef Status
#endif

#include <atomic>
#include <cstring>
#include <set>

namespace pravik::x11 {
namespace {

// Targets that describe the selection mechanism itself rather than data.
const std::set<std::string>& meta_targets() {
  static const std::set<std::string> s{"TARGETS", "MULTIPLE",        "TIMESTAMP",       "SAVE_TARGETS",
                                       "DELETE",  "INSERT_PROPERTY", "INSERT_SELECTION"};
  return s;
}

std::atomic<int64_t> g_changes{0};

::GtkClipboard* cb(void* p) {
  return static_cast<::GtkClipboard*>(p);
}

struct Offer {
  std::vector<ClipItem> items;
};

struct Promise {
  std::string text;
  std::size_t text_targets = 0;  // the first entries are text targets, the rest markers
  std::function<void(const std::string&)> on_read;
  std::function<void()> on_lost;
};

const char* const kTextTargets[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT", "COMPOUND_TEXT"};

}  // namespace

GtkClipboard::GtkClipboard(Selection selection)
    : clipboard_(gtk_clipboard_get(selection == Selection::primary ? GDK_SELECTION_PRIMARY
                                                                   : GDK_SELECTION_CLIPBOARD)),
      counted_(selection == Selection::clipboard) {}
GtkClipboard::~GtkClipboard() = default;

void GtkClipboard::bump() {
  if (counted_) ++g_changes;
}

bool GtkClipboard::available() {
  return gdk_display_get_default() != nullptr;
}

int64_t GtkClipboard::changes() const {
  return g_changes.load();
}

int64_t GtkClipboard::change_count() {
  return g_changes.load();
}

int64_t GtkClipboard::note_foreign_change() {
  return ++g_changes;
}

bool GtkClipboard::owned_here() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window owner = XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD"));
  if (owner == None) return false;
  // GDK wraps other programs' windows it hears of (the new owner of a selection among them) as
  // foreign windows: only a window GDK made itself is this process's.
  GdkWindow* w = gdk_x11_window_lookup_for_display(display, owner);
  return w && gdk_window_get_window_type(w) != GDK_WINDOW_FOREIGN;
#else
  return false;
#endif
}

Result<std::vector<ClipItem>> GtkClipboard::read_all(std::size_t max_bytes) {
  GdkAtom* targets = nullptr;
  gint n = 0;
  std::vector<ClipItem> items;
  if (!gtk_clipboard_wait_for_targets(cb(clipboard_), &targets, &n))
    return items;  // nothing on the clipboard
  std::size_t total = 0;
  for (gint i = 0; i < n && total <= max_bytes; ++i) {
    gchar* name = gdk_atom_name(targets[i]);
    std::string target = name ? name : "";
    g_free(name);
    if (target.empty() || meta_targets().count(target)) continue;
    GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb(clipboard_), targets[i]);
    if (!d) continue;
    gint len = gtk_selection_data_get_length(d);
    if (len >= 0) {
      ClipItem item;
      item.target = target;
      gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(d));
      item.type = type ? type : target;
      g_free(type);
      item.format = gtk_selection_data_get_format(d);
      const guchar* bytes = gtk_selection_data_get_data(d);
      item.data.assign(reinterpret_cast<const char*>(bytes), std::size_t(len));
      total += item.data.size();
      items.push_back(std::move(item));
    }
    gtk_selection_data_free(d);
  }
  g_free(targets);
  return items;
}

Status GtkClipboard::offer(const std::vector<ClipItem>& items) {
  bump();
  if (items.empty()) {
    gtk_clipboard_clear(cb(clipboard_));
    return {};
  }
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < items.size(); ++i)
    entries.push_back({const_cast<gchar*>(items[i].target.c_str()), 0, guint(i)});
  auto* holder = new Offer{items};
  // GTK copies the entries; the holder lives until the clipboard changes hands.
  gboolean ok = gtk_clipboard_set_with_data(
      cb(clipboard_), entries.data(), guint(entries.size()),
      [](::GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
        const auto& item = static_cast<Offer*>(data)->items.at(info);
        gtk_selection_data_set(sel, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                               reinterpret_cast<const guchar*>(item.data.data()), gint(item.data.size()));
      },
      [](::GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }, holder);
  if (!ok) {
    delete holder;
    return make_error("the X server did not hand the clipboard over");
  }
  gtk_clipboard_set_can_store(cb(clipboard_), nullptr, 0);
  return {};
}

Result<std::string> GtkClipboard::read_text() {
  gchar* t = gtk_clipboard_wait_for_text(cb(clipboard_));
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

Result<RgbaImage> GtkClipboard::read_image() {
  GdkPixbuf* pb = gtk_clipboard_wait_for_image(cb(clipboard_));
  if (!pb) return make_error("the clipboard holds no image");
  GdkPixbuf* rgba =
      gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(std::size_t(img.width) * std::size_t(img.height) * 4);
  for (int y = 0; y < img.height; ++y)
    std::memcpy(img.rgba.data() + std::size_t(y) * std::size_t(img.width) * 4,
                px + std::size_t(y) * std::size_t(stride), std::size_t(img.width) * 4);
  g_object_unref(rgba);
  return img;
}

Status GtkClipboard::write_text(const std::string& text) {
  bump();
  gtk_clipboard_set_text(cb(clipboard_), text.c_str(), gint(text.size()));
  gtk_clipboard_set_can_store(cb(clipboard_), nullptr, 0);
  return {};
}

Status GtkClipboard::write_image(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
    return make_error("the image to put on the clipboard is malformed");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                            image.width * 4);
  g_bytes_unref(bytes);
  bump();
  gtk_clipboard_set_image(cb(clipboard_), pb);
  g_object_unref(pb);
  return {};
}

Status GtkClipboard::clear() {
  bump();
  gtk_clipboard_clear(cb(clipboard_));
  return {};
}

Status GtkClipboard::promise(const std::string& text, const std::vector<std::string>& markers,
                             std::function<void(const std::string&)> on_read, std::function<void()> on_lost) {
  std::vector<std::string> names(std::begin(kTextTargets), std::end(kTextTargets));
  names.insert(names.end(), markers.begin(), markers.end());
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back({const_cast<gchar*>(names[i].c_str()), 0, guint(i)});
  auto* holder = new Promise{text, std::size(kTextTargets), std::move(on_read), std::move(on_lost)};
  bump();
  gboolean ok = gtk_clipboard_set_with_data(
      cb(clipboard_), entries.data(), guint(entries.size()),
      [](::GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
        auto* p = static_cast<Promise*>(data);
        if (info >= p->text_targets) {
          gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                 reinterpret_cast<const guchar*>(""), 0);
          return;
        }
        gtk_selection_data_set_text(sel, p->text.c_str(), gint(p->text.size()));
        if (p->on_read) {
          gchar* name = gdk_atom_name(gtk_selection_data_get_target(sel));
          p->on_read(name ? name : "");
          g_free(name);
        }
      },
      [](::GtkClipboard*, gpointer data) {
        auto* p = static_cast<Promise*>(data);
        if (p->on_lost) p->on_lost();
        delete p;
      },
      holder);
  if (!ok) {
    delete holder;
    return make_error("the X server did not hand the clipboard over");
  }
  return {};
}

}  // namespace pravik::x11
