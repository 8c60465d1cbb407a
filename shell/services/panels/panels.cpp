// Panel window options; pages have no panel commands.
#include "shell/services/panels/panels.h"

namespace pravik::shell::panels {

WindowOptions panel_options(std::string label, std::string page, int width, int height) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.width = width;
  o.height = height;
  o.panel = true;
  o.decorated = false;
  o.resizable = false;
  o.transparent = true;
  o.always_on_top = true;
  return o;
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("panels",
               [](ServiceCall call) { call.reply(unsupported(call, "pages have no panel commands")); });
}

}  // namespace pravik::shell::panels
