// The built-in configuration values and the context record.
#include "app/config/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "base/app_identity.h"

namespace pravik::config {

bool parse_version(const std::string& text, Version& out) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') return false;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i] - '0');
      if (v > 1000000) return false;
      ++i;
    }
    parts[p] = int(v);
    if (p < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = Version{parts[0], parts[1], parts[2]};
  return true;
}

const std::array<std::uint8_t, 32 * 32 * 4>& default_window_icon() {
  // A rounded square in the application's colour with a light microphone bar: enough for window
  // lists on desktops that show window icons.
  static const std::array<std::uint8_t, 32 * 32 * 4> icon = [] {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        std::uint8_t* p = &px[std::size_t(y * 32 + x) * 4];
        int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
        int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
        bool inside = dx * dx + dy * dy <= 36;
        bool mic = x >= 13 && x <= 18 && y >= 7 && y <= 20;
        bool stand = (x == 15 || x == 16) && y > 20 && y <= 24;
        if (!inside) continue;
        if (mic || stand) {
          p[0] = 245, p[1] = 245, p[2] = 250;
        } else {
          p[0] = 64, p[1] = 86, p[2] = 214;
        }
        p[3] = 255;
      }
    }
    return px;
  }();
  return icon;
}

Context generate_context() {
  Context c;
  c.config.product_name = "Pravik";
  c.config.main_binary_name = "pravik";
  c.config.version_text = "1.0.0";
  c.config.identifier = kAppIdentifier;
  c.config.dev_url = "http://127.0.0.1:1420/";
  c.config.frontend_dist = "../dist";
  c.config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.config.licence = "MIT";
  c.config.external_bin = {"binaries/screen-recorder"};
  // The update host and signing key belong to the deployment (the key is set when the program is
  // built); the updater refuses to run while the key is empty, so a build without one never
  // installs anything. Only the public half is here; the secret one never ships.
  c.config.updater_endpoints = {"https://downloads.pravik.app/updates/{{target}}-{{arch}}/latest.json"};
  c.config.updater_pubkey = PRAVIK_UPDATER_PUBKEY;
  c.assets = &AssetTable::compiled();
  c.default_window_icon = &default_window_icon();
  c.package.name = c.config.product_name;
  if (!parse_version(c.config.version_text, c.package.version)) {
    std::fprintf(stderr, "The built-in version \"%s\" is not a version number\n",
                 c.config.version_text.c_str());
    std::exit(101);
  }
  c.package.authors = "Pravik";
  c.package.description = "Vakro";
  c.package.crate_name = "vakro";
  c.service_access = &ServiceAccessLists::instance();
  return c;
}

}  // namespace pravik::config
