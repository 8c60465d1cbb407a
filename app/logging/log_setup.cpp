// Process preparation shared by the desktop start-up and the headless runs.
#include "app/logging/log_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/app_dirs.h"
#include "app/logging/log_keep.h"
#include "app/logging/log_output.h"
#include "base/log.h"

namespace pravik::logging {

void apply_metal_residency_switch() {
  const char* v = std::getenv("VAKRO_METAL_RESIDENCY");
  int rc = (v && std::strcmp(v, "1") == 0) ? ::unsetenv("GGML_METAL_NO_RESIDENCY")
                                           : ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  if (rc != 0) {
    std::fputs("Pravik could not set up its environment (GGML_METAL_NO_RESIDENCY); exiting.\n", stderr);
    std::exit(1);
  }
}

void prepare_process_logging(bool headless) {
  (void)portable_data_dir();
  std::string warning;
  LogOutputOptions options;
  options.headless = headless;
  options.console = console_filter_from_environment(&warning);
  if (auto dir = logging::app_log_dir()) options.log_dir = *dir;
  install_log_output(options);
  if (!warning.empty()) log::warn(log::kAppTarget, "{}", warning);
}

}  // namespace pravik::logging
