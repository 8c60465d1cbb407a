// The cloud dictation's slots, the key-press decision, the audio feed, and the release sequence
// with its one-request fallback and this machine's model as the last resort.
#include "app/cloud/dictation.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "app/cloud/batch.h"
#include "app/cloud/borrow.h"
#include "app/cloud/engine.h"
#include "app/cloud/env.h"
#include "app/cloud/key.h"
#include "app/cloud/tidy.h"
#include "app/commands/event_records.h"
#include "app/paste/unicode.h"
#include "base/uuid.h"

namespace pravik::cloud {
namespace {

using Clock = std::chrono::steady_clock;

struct StreamSlot {
  StreamTask task;
  CloudOptions options;
  std::string key;
};

std::mutex g_route_mutex;
std::optional<FallbackReason> g_route_reason;
std::optional<PillNotice> g_route_notice;
std::mutex g_pending_mutex;
std::optional<PillNotice> g_pending;
std::mutex g_final_mutex;
std::optional<PillNotice> g_final;
std::mutex g_feed_mutex;
std::optional<AudioFeed> g_feed;
std::mutex g_stream_mutex;
std::optional<StreamSlot> g_stream;
std::atomic<uint8_t> g_word_source{0};

void show_working_notice(FallbackReason reason, const std::string& model) {
  log::info(log::app_target<"actions">, "The pill says while the dictation is made: {} {}",
            reason_name(reason), model);
  emit_event(commands::page_event<commands::ev::OverlayWorkingNotice>(
                 commands::WorkingNotice{std::string(reason_name(reason)), model}),
             "recording_overlay");
}

size_t word_count(const std::string& text) {
  return paste::uni::split_space(paste::uni::decode(text)).size();
}

}  // namespace

void set_route_reason(FallbackReason reason) {
  std::lock_guard l(g_route_mutex);
  g_route_reason = reason;
  g_route_notice.reset();
}

std::optional<PillNotice> take_pending_notice() {
  std::lock_guard l(g_pending_mutex);
  auto n = std::move(g_pending);
  g_pending.reset();
  return n;
}

std::optional<PillNotice> take_final_notice() {
  std::lock_guard l(g_final_mutex);
  auto n = std::move(g_final);
  g_final.reset();
  return n;
}

void set_pending_notice(std::optional<PillNotice> notice) {
  std::lock_guard l(g_pending_mutex);
  g_pending = std::move(notice);
}

bool offer_pending_notice(const PillNotice& notice) {
  std::lock_guard l(g_pending_mutex);
  if (g_pending) return false;
  g_pending = notice;
  return true;
}

bool offer_pending_notice_if(const std::function<bool()>& accept, const PillNotice& notice) {
  std::lock_guard l(g_pending_mutex);
  if (g_pending || !accept()) return false;
  g_pending = notice;
  return true;
}

bool cloud_dictation_start(SetupPractice practice) {
  // 1. Start clean; dropping a leftover handle closes its channel, which ends that stream.
  {
    std::optional<AudioFeed> old_feed;
    std::optional<StreamSlot> old_stream;
    {
      std::lock_guard l(g_feed_mutex);
      old_feed = std::move(g_feed);
      g_feed.reset();
    }
    {
      std::lock_guard l(g_stream_mutex);
      old_stream = std::move(g_stream);
      g_stream.reset();
    }
  }
  {
    std::lock_guard l(g_pending_mutex);
    g_pending.reset();
  }
  {
    std::lock_guard l(g_final_mutex);
    g_final.reset();
  }
  {
    std::lock_guard l(g_route_mutex);
    g_route_reason.reset();
  }
  clear_tidy_turn();

  // 2. The route.
  if (practice == SetupPractice::onMac || stored_engine() != SpeechEngine::deepgram) {
    const auto mac = downloaded_selected_model();
    if (!mac && meanwhile_now()) {
      log::info(kCloud,
                "The speech model for this computer is still downloading and Pravik minutes can't stand in "
                "({}); this "
                "dictation waits for the model",
                "None");
      return false;
    }
    if (practice == SetupPractice::none && minutes_borrowed() && mac) set_pending_notice("nowOnThisMac");
    return false;
  }

  auto key = cached_key();
  if (!key) {
    log::warn(kCloud, "Deepgram is chosen but there is no key; the Mac does this dictation");
    set_route_reason(FallbackReason::noKey);
    return false;
  }
  auto options = dictation_cloud_options();
  if (!options) {
    log::info(kCloud, "Deepgram doesn't have the language chosen ({}); the Mac does this dictation",
              current_settings().selected_language);
    set_route_reason(FallbackReason::languageNotInCloud);
    return false;
  }
  if (downloaded_selected_model()) {
    if (auto kept = kept_problem_for(engine_fingerprint(*key))) {
      log::info(kCloud, "{} last time; the Mac does this dictation from the key press, Deepgram not asked",
                kept->display());
      const auto fb = key_press_fallback(*kept);
      std::lock_guard l(g_route_mutex);
      g_route_reason = fb.reason;
      g_route_notice = fb.notice;
      return false;
    }
  }
  warm_connection(listen_address(), "Deepgram");
  log::info(kCloud, "Deepgram will do this dictation (language {}, hints {}, {} key terms, key ending {})",
            options->language, quoted_list(options->hints), options->keyterms.size(), key_ending(*key));
  LiveStream live = open_stream(stream_address(), *key, stream_query(*options));
  {
    std::lock_guard l(g_feed_mutex);
    g_feed = std::move(live.feed);
  }
  {
    std::lock_guard l(g_stream_mutex);
    g_stream = StreamSlot{std::move(live.task), *options, *key};
  }
  return true;
}

void feed_cloud_audio(std::span<const float> samples) {
  std::lock_guard l(g_feed_mutex);
  if (g_feed) g_feed->push(samples);
}

void cancel_cloud_dictation() {
  clear_tidy_turn();
  std::optional<AudioFeed> feed;
  {
    std::lock_guard l(g_feed_mutex);
    feed = std::move(g_feed);
    g_feed.reset();
  }
  feed.reset();
  std::optional<StreamSlot> stream;
  {
    std::lock_guard l(g_stream_mutex);
    stream = std::move(g_stream);
    g_stream.reset();
  }
  if (stream) log::info(kCloud, "Deepgram stream let go before it finished");
}

uint8_t dictation_word_source() {
  return g_word_source.load();
}

std::variant<CloudTranscript, ProblemKind> send_recording_to_deepgram(const std::string& key,
                                                                      const std::vector<float>& recording,
                                                                      CloudOptions options) {
  for (;;) {
    auto result = listen_with_key(listen_address(), key, options, recording);
    if (auto* p = std::get_if<ProblemKind>(&result)) {
      if (auto next = options_without_refused(options, *p, "Deepgram")) {
        options = std::move(*next);
        continue;
      }
    }
    return result;
  }
}

std::variant<CloudTranscript, ProblemKind> check_heard_words(CloudTranscript transcript,
                                                             const std::vector<float>& recording) {
  if (!paste::uni::trim_text(transcript.text).empty()) return transcript;
  const float loud = 0.01f;
  for (std::size_t i = 0; i < recording.size(); i += 320) {
    const std::size_t n = std::min<std::size_t>(320, recording.size() - i);
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += recording[i + j] * recording[i + j];
    if (std::sqrt(sum / float(n)) >= loud) return ProblemKind::of(ProblemKindTag::noWords);
  }
  return transcript;
}

std::string finish_cloud_transcript(const CloudTranscript& transcript,
                                    const std::optional<std::string>& language) {
  auto env = cloud_env();
  const auto s = current_settings();
  std::string lang;
  if (s.selected_language != "auto")
    lang = s.selected_language;
  else if (language)
    lang = language->substr(0, language->find('-'));
  if (!env->apply_custom_words) return transcript.text;
  return env->apply_custom_words(s, transcript.text, lang, cloud_languages());
}

Result<std::string> transcribe_on_mac(const std::vector<float>& recording) {
  auto env = cloud_env();
  if (env->initiate_model_load) env->initiate_model_load();
  if (!env->transcribe_samples) return make_error("transcription task failed: there is no speech engine");
  try {
    return env->transcribe_samples(recording);
  } catch (const std::exception& e) {
    return make_error(std::string("transcription task failed: ") + e.what());
  } catch (...) {
    return make_error("transcription task failed: the speech engine stopped");
  }
}

void emit_transcription_error(const std::string& message) {
  emit_event(commands::page_event<commands::ev::TranscriptionError>(message), "");
}

ReleaseResult cloud_release(const std::vector<float>& recording, SetupPractice practice) {
  using K = ReleaseResult::Kind;
  // The tidy may act on this dictation from now on; the words are this machine's until the cloud's.
  begin_tidy_turn(random_uuid(), turn_seconds(recording.size()), false);
  g_word_source = 0;

  const auto released = Clock::now();
  std::optional<StreamSlot> stream;
  std::optional<AudioFeed> feed;
  {
    std::lock_guard l(g_stream_mutex);
    stream = std::move(g_stream);
    g_stream.reset();
  }
  {
    std::lock_guard l(g_feed_mutex);
    feed = std::move(g_feed);
    g_feed.reset();
  }
  if (!stream) {
    std::optional<FallbackReason> reason;
    std::optional<PillNotice> notice;
    {
      std::lock_guard l(g_route_mutex);
      reason = g_route_reason;
      notice = g_route_notice;
      g_route_reason.reset();
    }
    if (!reason) return {};
    if (practice == SetupPractice::inCloud) return {K::error, "Cloud dictation is unavailable"};
    if (auto mac = downloaded_selected_model()) {
      show_working_notice(*reason, *mac);
      set_pending_notice(notice);
    }
    return {};
  }

  auto since = [&] { return duration_text(Clock::now() - released); };
  std::variant<CloudTranscript, ProblemKind> result =
      ProblemKind::unexpected_answer("the stream had no sound");
  if (feed) {
    const uint64_t sent = feed->samples_sent();
    if (sent != recording.size())
      log::debug(kCloud, "{} stream: {} samples sent, {} in the recording", "Deepgram", sent,
                 recording.size());
    LiveStream live{std::move(*feed), std::move(stream->task)};
    StreamOutcome outcome = finish_stream(std::move(live), sent);
    if (auto* p = std::get_if<ProblemKind>(&outcome)) {
      result = *p;
    } else {
      auto& heard = std::get<Heard>(outcome);
      log::info(
          kCloud,
          "{} stream {} heard {} words, {} after you let go ({:.1f} s of sound sent, {} heard by Deepgram; "
          "open "
          "{} after the key press)",
          "Deepgram", heard.request_id.value_or("none"), heard.transcript.words.size(), since(),
          double(sent) / 16000.0,
          heard.heard_seconds ? fmt::format("{:.1f} s", *heard.heard_seconds) : std::string("no length"),
          duration_text(heard.opened_after));
      result = check_heard_words(std::move(heard.transcript), recording);
    }
  }

  if (auto* p = std::get_if<ProblemKind>(&result)) {
    log::warn(kCloud, "Deepgram stream failed after {} ({}); sending the recording in one request", since(),
              p->display());
    result = send_recording_to_deepgram(stream->key, recording, stream->options);
  }

  if (auto* t = std::get_if<CloudTranscript>(&result)) {
    clear_cloud_problem();
    publish_cloud_problem(std::nullopt);
    auto checked = check_heard_words(std::move(*t), recording);
    if (auto* heard = std::get_if<CloudTranscript>(&checked)) {
      log::info(kCloud, "Deepgram heard {} words in {} ({:.1f} s of sound)", heard->words.size(), since(),
                double(recording.size()) / 16000.0);
      std::optional<std::string> language = heard->language;
      if (!language && stream->options.language != "multi") language = stream->options.language;
      std::string text = finish_cloud_transcript(*heard, language);
      g_word_source = 2;
      return {K::text, std::move(text)};
    }
    result = std::get<ProblemKind>(checked);
  }

  const ProblemKind p = std::get<ProblemKind>(result);
  log::warn(kCloud, "{} after {}; the Mac takes over", p.display(), since());
  if (p.is_key_or_account() || p.kind == ProblemKindTag::outOfMinutes) publish_cloud_problem(p);
  set_cloud_problem(p, engine_fingerprint(stream->key));
  if (practice == SetupPractice::inCloud) return {K::error, p.display()};
  const auto mac = downloaded_selected_model();
  const ReleaseFallback fb = release_fallback(p, mac.has_value());
  if (fb.notice) set_pending_notice(fb.notice);
  {
    std::lock_guard l(g_final_mutex);
    g_final = fb.final_notice;
  }
  if (!mac)
    return {K::error, p.display() + ", and there is no speech model on this computer to do it instead"};
  if (fb.reason) show_working_notice(*fb.reason, *mac);
  auto text = transcribe_on_mac(recording);
  if (!text) {
    log::error(kCloud, "In Deepgram's place {} failed too: {}", *mac, text.message());
    return {K::error, text.message()};
  }
  log::info(kCloud, "In Deepgram's place {} heard {} words", *mac, word_count(*text));
  return {K::text, std::move(*text)};
}

void reset_dictation_for_tests() {
  cancel_cloud_dictation();
  {
    std::lock_guard l(g_route_mutex);
    g_route_reason.reset();
    g_route_notice.reset();
  }
  set_pending_notice(std::nullopt);
  (void)take_final_notice();
  g_word_source = 0;
}

}  // namespace pravik::cloud
