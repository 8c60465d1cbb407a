// Headset claim: while the microphone of a headset is open (a separate output device carries the
// same name), silence plays to that headset's output so the system keeps the headset connected in
// its two-way mode. One claim per recorder worker ("claim-headset"), and one per screen recording
// with the microphone ("claim-headset-for-recording").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/channel.h"
#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

// A running silence stream; dropping it stops the silence.
using HeadsetClaim = std::unique_ptr<platform::audio::Stream>;

std::optional<HeadsetClaim> claim_headset(platform::audio::Host& host, platform::audio::DeviceId microphone);

// Body of the "claim-headset" thread: claims, then waits until a message arrives or every sender is
// gone.
void run_headset_claim(std::shared_ptr<platform::audio::Host> host, Channel<Unit>::Receiver stop,
                       platform::audio::DeviceId microphone);

// Starts the "claim-headset" thread; answers the sending end that keeps the claim alive, or none
// (logged) when the thread cannot be started.
std::optional<Channel<Unit>::Sender> start_headset_claim(std::shared_ptr<platform::audio::Host> host,
                                                         platform::audio::DeviceId microphone);

// One microphone of the screen recorder program's device list.
struct RecorderMicrophone {
  std::string id;
  std::string name;
  bool usual = false;
};
using RecorderDeviceLister = std::function<Result<std::vector<RecorderMicrophone>>()>;

// For a screen recording that includes the microphone: claims the headset of the chosen microphone
// (or the usual one) and listens to its microphone, on the thread "claim-headset-for-recording".
std::optional<Channel<Unit>::Sender> claim_headset_for_recording(std::shared_ptr<platform::audio::Host> host,
                                                                 RecorderDeviceLister list_devices,
                                                                 std::optional<std::string> device_id);

}  // namespace pravik::audio
