// Runs one page call: checks the calling window against the access list, finds the command by its
// exact name, decodes its arguments and runs its body inline (direct commands, on the thread that
// delivered the call: the shell's main thread) or as a task on the worker pool (async commands),
// then answers through the call's reply exactly once.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/registry.h"

namespace pravik::commands {

struct Call {
  std::string name;
  Json payload = Json::object();
  bool bytes_payload = false;  // the page sent raw bytes, not JSON
  std::string window_label;    // label of the calling window
  bool in_window = true;       // false for a web view outside a web-view window
  bool local_origin = true;    // the page came from the application's own scheme
  std::function<void(Outcome)> reply;
};

// May the window of this label call this command? Deny by default.
using AccessCheck = std::function<bool(std::string_view window_label, std::string_view command)>;
// Runs a job on the worker pool.
using TaskRunner = std::function<void(std::function<void()>)>;

std::string not_allowed_text(std::string_view command);  // "Command {name} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {name} not found"

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, StateRegistry& states, AccessCheck access, TaskRunner tasks);

  // True when the name is a command (whatever it then answers); false for any other name, which
  // the caller answers with not_found_text. A refused call is answered here and counts as handled.
  bool dispatch(Call call) const;

 private:
  const CommandRegistry& registry_;
  StateRegistry& states_;
  AccessCheck access_;
  TaskRunner tasks_;
};

// The worker pool that async commands run on: up to a fixed number of named threads, stopped and
// joined when the pool is destroyed. When the system refuses some of them the pool runs with those
// it got; with none at all each job runs on the thread that posts it, slower but answered.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void post(std::function<void()> job);
  TaskRunner runner();
  void join();
  // How many worker threads the pool got.
  std::size_t size() const { return workers_.size(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace pravik::commands
