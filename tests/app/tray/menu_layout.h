// The top level of a tray menu as a GetLayout answer gives it, read the one way the tray tests and
// the tests' tray host need: each item's label as sent (with its mnemonic underscores), whether it
// is a separator, and the first of its shortcuts' key names.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace pravik::testing {

struct MenuEntry {
  std::string label;
  bool separator = false;
  std::vector<std::string> shortcut;
};

inline std::vector<MenuEntry> menu_top_level(GVariant* layout) {
  std::vector<MenuEntry> out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    MenuEntry entry{label ? label : "", type && std::string(type) == "separator", {}};
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      if (g_variant_n_children(sc)) {
        GVariant* first = g_variant_get_child_value(sc, 0);
        for (gsize k = 0; k < g_variant_n_children(first); ++k) {
          GVariant* key = g_variant_get_child_value(first, k);
          entry.shortcut.push_back(g_variant_get_string(key, nullptr));
          g_variant_unref(key);
        }
        g_variant_unref(first);
      }
      g_variant_unref(sc);
    }
    out.push_back(std::move(entry));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

}  // namespace pravik::testing
