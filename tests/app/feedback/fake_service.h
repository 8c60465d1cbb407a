// Runs fake_service.py for one test: the feedback service's and the analytics endpoint's stand-in on
// 127.0.0.1, steered and read back over plain HTTP.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/models/http.h"

namespace pravik::testing {

class FakeService {
 public:
  explicit FakeService(const std::string& script) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("the fake service did not start");
    port_ = std::stoi(line);
    std::fclose(f);
  }
  ~FakeService() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void control(const nlohmann::json& settings) {
    models::http::Request r;
    r.url = base() + "/control";
    r.body = settings.dump();
    r.headers = {"content-type: application/json"};
    models::http::send(r);
  }
  nlohmann::json seen() const {
    std::string body;
    models::http::get(base() + "/seen", {}, nullptr, {}, [&](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    });
    return nlohmann::json::parse(body);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace pravik::testing
