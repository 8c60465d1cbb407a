// The scripted front application for tests.
#include <algorithm>

#include "platform/front_app/front_app.h"

namespace pravik::platform::front_app {

bool HeadlessFrontApp::activate(int32_t pid) {
  if (std::find(running.begin(), running.end(), pid) == running.end()) return false;
  activated.push_back(pid);
  front = pid;
  return true;
}

}  // namespace pravik::platform::front_app
