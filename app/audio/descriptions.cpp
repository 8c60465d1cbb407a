// The audio commands' records as the page bindings describe them (their writers are in device.cpp
// and commands.cpp), on their own so that the bindings generator builds without the audio code.
#include "app/audio/descriptions.h"

namespace pravik::audio {

void describe_audio_types(commands::TypeTable& types) {
  namespace t = commands::t;
  types.define(commands::record_type(
      "AudioDevice", " A microphone or a sound output, as Settings lists it.",
      {{"index", t::string(), false, " Its place in the listing (\"0\", \"1\", ...), or \"default\"."},
       {"name", t::string(), false, ""},
       {"is_default", t::boolean(), false, " The entry that follows the system's default device."}}));
  types.define(
      commands::record_type("CustomSounds", " Whether the user's own start and stop sounds exist.",
                            {{"start", t::boolean(), false, ""}, {"stop", t::boolean(), false, ""}}));
  types.define(commands::enum_type("PermissionAccess", " What a microphone permission allows.",
                                   {{"allowed", ""}, {"denied", ""}, {"unknown", ""}}));
  const auto access = t::named("PermissionAccess");
  types.define(commands::record_type(
      "WindowsMicrophonePermissionStatus",
      " The system's microphone permissions; this system has none, so `supported` is false.",
      {{"supported", t::boolean(), false, ""},
       {"overall_access", access, false, ""},
       {"device_access", access, false, ""},
       {"app_access", access, false, ""},
       {"desktop_app_access", access, false, ""}}));
}

}  // namespace pravik::audio
