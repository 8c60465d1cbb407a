// The managers of the dictation core that the desktop start-up creates and shares as managed
// state: the model registry, the speech engine's manager and the microphone. Installed as setup,
// command and exit steps of the application before it runs.
#pragma once

namespace pravik::startup {

void install_core_services();

}  // namespace pravik::startup
