// The dictation pipeline inside the running program: its neighbours' slots filled with what this
// program has (the clipboard in place of a paste step, the history manager, the stats database), the
// coordinator started with the managers, the control signals on the main loop, the second launch's dictation
// options, and the page commands finish_dictation and get_dictation_stats.
#pragma once

#include <memory>
#include <span>

#include "app/startup/run.h"

namespace pravik::audio {
class AudioRecordingManager;
}
namespace pravik::transcription {
class TranscriptionManager;
}
namespace pravik::history {
class HistoryManager;
}
namespace pravik::dictation {
class DictationApp;
struct DictationServices;
}  // namespace pravik::dictation

namespace pravik::startup {

// The recorder's live-audio sink: forwards to the live preview once dictation has started.
void dictation_live_audio(std::span<const float> samples);
// Called at every recording start (the pill notices' sequence).
void dictation_recording_started();

// Until dictation has started, a control signal would end the process (its default action); this
// takes them from process entry on, and start_dictation says if one came too early.
void hold_control_signals();

// Creates the dictation application and its coordinator, installs the control signals and the
// second-launch handler.
void start_dictation(AppContext& app, std::shared_ptr<audio::AudioRecordingManager> recorder,
                     std::shared_ptr<transcription::TranscriptionManager> transcription,
                     std::shared_ptr<history::HistoryManager> history);
void stop_dictation();
// Stops and discards whatever dictation runs (nothing when idle); returns at once.
void cancel_dictation_operation();
void register_dictation_commands(commands::CommandRegistry& r);
// The running dictation, once started (the pill and the set-up read its practice marks).
std::shared_ptr<dictation::DictationApp> dictation_app();
// Fills the pill's and the set-up's slots of the dictation (pill_link.cpp).
void fill_pill_services(dictation::DictationServices& s);
// Registers the pill's and the set-up's commands and start-up step (pill_link.cpp).
void install_pill_and_setup();

}  // namespace pravik::startup
