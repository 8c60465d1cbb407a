// Headless runs: device and model listings, and the batch transcription of one WAV file through
// the same path dictation uses, timed for benchmarking.
#include "app/startup/headless.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>

#include "app/audio/wav_reader.h"

namespace pravik::startup {
namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void list_devices(HeadlessServices& s, std::ostream& out) {
  auto devices = s.devices();
  if (devices.empty()) {
    out << "No sorvane compute devices registered.\n";
    return;
  }
  out << "sorvane compute devices:\n";
  for (const auto& d : devices) {
    out << "  index=" << d.index << " kind=" << d.backend
        << " name=" << (d.description.empty() ? d.name : d.description)
        << " vram=" << d.memory_total / 1048576 << "MB\n";
  }
}

int list_models(HeadlessServices& s, bool json, std::ostream& out, std::ostream& err) {
  auto models = s.models();
  if (json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& m : models) array.push_back(m.record);
    try {
      out << array.dump(2) << "\n";
    } catch (const std::exception& e) {
      err << "error: failed to serialize models: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (models.empty()) {
    out << "No models available.\n";
    return 0;
  }
  std::size_t width = 0;
  for (const auto& m : models) width = std::max(width, m.id.size());
  out << "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    out << "  " << (m.downloaded ? "\u2713" : " ") << "  " << m.id << std::string(width - m.id.size(), ' ')
        << "  " << m.name << (m.recommended ? "  [recommended]" : "") << "\n";
  }
  return 0;
}

int transcribe_file(const CliArgs& args, HeadlessServices& s, std::ostream& out, std::ostream& err) {
  const std::string path = args.transcribe_file->string();
  auto header = audio::read_wav_header(*args.transcribe_file);
  if (!header) {
    err << "error: cannot open " << path << ": " << header.message() << "\n";
    return 2;
  }
  const audio::WavSpec& spec = header->spec;
  if (spec.sample_rate != 16000 || spec.channels != 1 || spec.bits_per_sample != 16 ||
      spec.format != audio::SampleFormat::Int) {
    err << "error: expected 16 kHz mono 16-bit PCM WAV, got " << spec.sample_rate << " Hz / " << spec.channels
        << " ch / " << spec.bits_per_sample << "-bit " << audio::sample_format_name(spec.format) << "\n";
    return 2;
  }
  // What a memory limit refuses ends the run with a sentence naming it, never a signal.
  const auto megabytes = [](std::uint64_t bytes) { return (bytes + 1048575) / 1048576; };
  Result<std::vector<float>> samples = make_error("");
  try {
    samples = audio::read_wav_samples(*args.transcribe_file);
  } catch (const std::bad_alloc&) {
    const std::uint64_t count = header->data_bytes / 2;
    err << "error: not enough memory to read " << path << ": its " << count << " samples take "
        << megabytes(count * sizeof(float)) << " MB as the speech engine holds them\n";
    return 1;
  }
  if (!samples) {
    err << "error: failed to read " << path << ": " << samples.message() << "\n";
    return 2;
  }
  const double audio_secs = double(samples->size()) / 16000.0;

  const std::string model = args.model ? *args.model : s.selected_model();
  if (model.empty()) {
    err << "error: no model selected (pass --model or pick one in the app)\n";
    return 2;
  }
  const std::string requested_device =
      args.device_index ? "index " + std::to_string(*args.device_index) : std::string("settings");

  // As dictation does, the model hears the speech alone: long silence before it makes the model
  // miss words and invent others. The figures stay those of the whole file.
  auto speech = s.find_speech(*samples);
  if (!speech) {
    err << "warning: the speech in " << path << " could not be found (" << speech.message()
        << "); the whole file is transcribed\n";
    speech = std::vector<audio::SpeechSpan>{{0, samples->size()}};
  }
  std::vector<float> heard = audio::join_speech(*samples, *speech).samples;

  auto start = std::chrono::steady_clock::now();
  Status loaded;
  try {
    loaded = s.load_model(model, args.device_index);
  } catch (const std::bad_alloc&) {
    loaded = make_error("not enough memory to load the model");
  }
  if (!loaded) {
    err << "error: load_model('" << model << "') failed: " << loaded.message() << "\n";
    return 1;
  }
  const std::uint64_t load_ms = elapsed_ms(start);
  const std::optional<std::string> backend = s.bound_backend();

  const std::uint64_t runs = args.repeat && *args.repeat > 1 ? *args.repeat : 1;
  std::vector<std::uint64_t> times;
  std::string text;
  for (std::uint64_t i = 1; i <= runs; ++i) {
    if (!s.engine_loaded_or_loading()) {
      if (auto again = s.load_model(model, args.device_index); !again) {
        err << "error: reload before run " << i << " failed: " << again.message() << "\n";
        return 1;
      }
    }
    auto run_start = std::chrono::steady_clock::now();
    Result<std::string> result = make_error("");
    try {
      // Sound without speech has nothing to say.
      result = heard.empty() && !samples->empty() ? Result<std::string>(std::string()) : s.transcribe(heard);
    } catch (const std::bad_alloc&) {
      result = make_error(
          fmt::format("not enough memory to transcribe {:.1f} s of audio with '{}'", audio_secs, model));
    }
    if (!result) {
      err << "error: transcribe failed: " << result.message() << "\n";
      return 1;
    }
    times.push_back(elapsed_ms(run_start));
    text = std::move(result).value();
  }
  const std::uint64_t best_ms = *std::min_element(times.begin(), times.end());
  const double rtf = best_ms == 0 ? 0.0 : audio_secs / (double(best_ms) / 1000.0);

  if (args.json) {
    nlohmann::ordered_json j;
    j["audio_secs"] = audio_secs;
    j["best_ms"] = best_ms;
    j["bound_backend"] = backend ? nlohmann::ordered_json(*backend) : nlohmann::ordered_json(nullptr);
    j["load_ms"] = load_ms;
    j["model"] = model;
    j["requested_device"] = requested_device;
    j["rtf"] = rtf;
    j["text"] = text;
    j["transcribe_ms"] = times;
    out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    out << fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\n", model,
                       requested_device, backend.value_or("?"), audio_secs, load_ms, best_ms, rtf)
        << "text: " << text << "\n";
  }
  return 0;
}

}  // namespace

int run_headless(const CliArgs& args, HeadlessServices& services, std::ostream& out, std::ostream& err) {
  if (args.list_devices) {
    list_devices(services, out);
    if (!args.transcribe_file) return 0;
  }
  if (args.list_models) {
    int rc = list_models(services, args.json, out, err);
    if (rc != 0 || !args.transcribe_file) return rc;
  }
  if (args.transcribe_file) return transcribe_file(args, services, out, err);
  return 0;
}

}  // namespace pravik::startup
