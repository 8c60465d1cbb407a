// The speech service for the cloud dictation's end-to-end test, as a program of its own so that the
// real Pravik talks to it over TLS on 127.0.0.1: it answers every stream with the words it was
// given and writes one line per request and per stream (target, key header, audio bytes taken) to a
// record file the test reads. "store-key" puts a Deepgram key into the session's secret store, where
// the settings page would have put it.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/cloud/key.h"
#include "cloud_server.h"
#include "platform/secrets/secrets.h"

namespace {

using namespace pravik::cloud::testing;

int store_key(const std::string& key) {
  auto store = pravik::secrets::make_libsecret_store(pravik::cloud::kKeyService);
  auto written = store->write(pravik::cloud::kKeyAccount, key);
  if (!written) {
    std::cerr << "cloud_e2e_server: the key could not be stored: " << written.message() << "\n";
    return 1;
  }
  return 0;
}

int serve(const std::string& cert_dir, const std::string& port_file, const std::string& record_file,
          const std::string& words) {
  if (!make_test_certificate(cert_dir)) {
    std::cerr << "cloud_e2e_server: openssl could not make the test certificate\n";
    return 1;
  }
  // The signals that end the server are taken by sigwait below, never by a server thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto record_mutex = std::make_shared<std::mutex>();
  auto record = [record_mutex, record_file](const std::string& line) {
    std::lock_guard l(*record_mutex);
    std::ofstream(record_file, std::ios::app) << line << "\n";
  };
  auto header = [](const Recorded& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  };
  CloudServer server(cert_dir);
  server.on_http([record, header](const Recorded& r) {
    const bool upgrade = !header(r, "upgrade").empty();
    record("request " + r.method + " " + r.target);
    return Reply{upgrade ? 101 : 200, upgrade ? "" : "{}"};
  });
  server.on_stream([record, header, words](WsPeer& peer, const Recorded& r) {
    auto audio = std::make_shared<std::atomic<size_t>>(0);
    answering_stream({words}, audio)(peer, r);
    record("stream " + r.target + " auth=" + header(r, "authorization") +
           " audio=" + std::to_string(audio->load()));
  });
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << server.port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "store-key" && argc == 3) return store_key(argv[2]);
  if (verb == "serve" && argc == 6) return serve(argv[2], argv[3], argv[4], argv[5]);
  std::cerr << "usage: cloud_e2e_server store-key KEY\n"
               "       cloud_e2e_server serve CERT_DIR PORT_FILE RECORD_FILE WORDS\n";
  return 2;
}
