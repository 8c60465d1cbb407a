// The one request to the speech service and its warm-up.
#include "app/cloud/batch.h"

#include <cmath>
#include <thread>

#include "app/cloud/env.h"
#include "app/cloud/http_client.h"
#include "base/tracked_threads.h"

namespace pravik::cloud {
namespace {

using SteadyClock = std::chrono::steady_clock;

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

std::string base_of(const std::string& server) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

int16_t to_pcm16(float s) {
  if (std::isnan(s)) return 0;
  const float c = std::min(std::max(s, -1.0f), 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::trunc(c));
}

std::string wav_body(const std::vector<float>& samples) {
  const uint32_t data = uint32_t(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  put32(out, 36 + data);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data);
  for (float s : samples) put16(out, static_cast<uint16_t>(to_pcm16(s)));
  return out;
}

bool usable_in_header(std::string_view value) {
  for (unsigned char c : value)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  return true;
}

std::string listen_address() {
  return base_of(cloud_env()->speech_server) + "/v1/listen";
}

std::string stream_address() {
  std::string base = base_of(cloud_env()->speech_server);
  if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  return base + "/v1/listen";
}

std::variant<SentRecording, ProblemKind> send_recording(const std::string& address, const Query& query,
                                                        const std::vector<std::string>& headers,
                                                        const std::vector<float>& samples,
                                                        std::string_view label) {
  const auto start = SteadyClock::now();
  if (auto p = http_client_problem()) return *p;
  HttpRequest req;
  req.method = "POST";
  req.url = address + (query.empty() ? "" : "?" + encode_query(query));
  req.timeout = std::chrono::seconds(samples.size() / 160000 + 5);
  req.headers = headers;
  req.headers.push_back("Content-Type: audio/wav");
  req.body = wav_body(samples);
  HttpResponse r = http_send(req);
  if (!r.answered) {
    const std::string detail = transport_failure_text(r);
    log::warn(kBatch, "{} did not answer: {}", label, detail);
    return ProblemKind::no_answer(detail);
  }
  if (r.body_failed) return ProblemKind::no_answer(transport_failure_text(r));
  const auto all = SteadyClock::now() - start;
  auto id = r.header("dg-request-id");
  const std::string request_id = id && visible_ascii(*id) ? *id : "none";
  std::string server;
  if (auto st = r.header("server-timing"); st && visible_ascii(*st))
    server = ", server: " + st->substr(0, 200);
  if (r.status == 200) {
    log::info(kBatch, "{} request {} answered, {:.1f} s of sound: first byte after {}, all of it after {}{}",
              label, request_id, double(samples.size()) / 16000.0, duration_text(r.first_byte),
              duration_text(all), server);
  } else {
    log::warn(kBatch, "{} request {} refused, HTTP {}: {}", label, request_id, r.status,
              first_chars(r.body, 300));
  }
  return SentRecording{r.status, std::move(r.body)};
}

std::variant<CloudTranscript, ProblemKind> listen_with_key(const std::string& address, const std::string& key,
                                                           const CloudOptions& options,
                                                           const std::vector<float>& samples) {
  const std::string value = "Token " + key;
  if (!usable_in_header(value)) return ProblemKind::of(ProblemKindTag::wrongKey);
  auto sent =
      send_recording(address, listen_query(options), {"Authorization: " + value}, samples, "Deepgram");
  if (auto* p = std::get_if<ProblemKind>(&sent)) return *p;
  auto& r = std::get<SentRecording>(sent);
  if (r.status == 200) return parse_batch_reply(r.body);
  return speech_refusal(r.status, r.body);
}

void warm_connection(const std::string& address, std::string label) {
  (void)try_detach_thread("warming the connection", [address, label = std::move(label)] {
    if (http_client_problem()) return;
    const auto start = SteadyClock::now();
    HttpRequest req;
    req.method = "HEAD";
    req.url = address;
    req.timeout = std::chrono::seconds(5);
    HttpResponse r = http_send(req);
    if (r.answered)
      log::debug(kBatch, "{}: connection open at the key press, in {}", label,
                 duration_text(SteadyClock::now() - start));
    else
      log::debug(kBatch, "{}: no connection at the key press: {}", label, transport_failure_text(r));
  });
}

}  // namespace pravik::cloud
