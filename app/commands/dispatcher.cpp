// The dispatcher's frame around every command body: access, name, mode and the one reply.
#include "app/commands/dispatcher.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::commands {
namespace {
constexpr std::string_view kTarget = log::app_target<"commands">;

Outcome run_entry(const Entry& entry, const Call& call, StateRegistry& states) {
  CommandContext ctx;
  ctx.command = entry.spec.name;
  ctx.window_label = call.window_label;
  ctx.in_window = call.in_window;
  ctx.states = &states;
  const Json* payload = call.bytes_payload ? nullptr : &call.payload;
  try {
    return entry.handler(payload, ctx);
  } catch (const std::exception& e) {
    return Outcome::failure("command " + entry.spec.name + " failed: " + e.what());
  } catch (...) {
    return Outcome::failure("command " + entry.spec.name + " failed");
  }
}
}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

Dispatcher::Dispatcher(const CommandRegistry& registry, StateRegistry& states, AccessCheck access,
                       TaskRunner tasks)
    : registry_(registry), states_(states), access_(std::move(access)), tasks_(std::move(tasks)) {}

bool Dispatcher::dispatch(Call call) const {
  const Entry* entry = registry_.find(call.name);
  if (!entry) return false;
  auto reply = [&call](Outcome o) {
    if (call.reply) call.reply(std::move(o));
  };
  // Only the application's own pages may call commands, and only those their window is granted.
  if (!call.local_origin || !access_ || !access_(call.window_label, call.name)) {
    log::warn(kTarget,
              "Refused the command {} from the window '{}'{}: it is not in that window's access list.",
              call.name, call.window_label, call.local_origin ? "" : " (a page of another origin)");
    reply(Outcome::failure(not_allowed_text(call.name)));
    return true;
  }
  if (!entry->spec.is_async || !tasks_) {
    reply(run_entry(*entry, call, states_));
    return true;
  }
  // The task owns the call from here on; argument errors are answered from the task.
  auto shared = std::make_shared<Call>(std::move(call));
  StateRegistry* states = &states_;
  tasks_([entry, shared, states]() {
    Outcome o = run_entry(*entry, *shared, *states);
    if (shared->reply) shared->reply(std::move(o));
  });
  return true;
}

TaskPool::TaskPool(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
  for (std::size_t i = 0; i < threads; ++i) {
    std::optional<std::thread> t = try_start_thread("a command worker", [this] {
      pthread_setname_np(pthread_self(), "pravik-task");
      context_.run();
    });
    if (!t) break;
    workers_.push_back(std::move(*t));
  }
  if (workers_.size() < threads)
    log::warn(kTarget, "The command pool runs with {} of its {} threads{}.", workers_.size(), threads,
              workers_.empty() ? "; each command runs on the thread that asks for it" : "");
}

TaskPool::~TaskPool() {
  join();
}

void TaskPool::post(std::function<void()> job) {
  auto guarded = [job = std::move(job)]() {
    try {
      job();
    } catch (const std::exception& e) {
      log::error(kTarget, "A task failed with an exception ({}); the task was dropped.", e.what());
    }
  };
  if (workers_.empty()) {
    guarded();
    return;
  }
  boost::asio::post(context_, std::move(guarded));
}

TaskRunner TaskPool::runner() {
  return [this](std::function<void()> job) { post(std::move(job)); };
}

void TaskPool::join() {
  work_.reset();
  context_.stop();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

}  // namespace pravik::commands
