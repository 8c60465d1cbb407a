// The Secret Service implementation of the credential store. Each call is a synchronous D-Bus round
// trip made on a helper thread, which the caller waits for only up to the call's limit; callers
// cache what they read. Errors are turned into sentences and never carry the secret.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/tracked_threads.h"
#include "platform/secrets/secrets.h"

namespace pravik::secrets {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.pravik.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// Runs `call` on a thread of its own and waits for it up to `limit`. On time-out the call is
// cancelled and left to end by itself; it owns everything it touches, so nothing waits for it.
template <class T>
std::optional<T> run_limited(std::chrono::milliseconds limit, std::function<T(GCancellable*)> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<T> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  if (!try_detach_thread("the secret store", [shared, call = std::move(call)] {
        T r = call(shared->cancellable);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->done_cv.notify_all();
      }))
    return std::nullopt;
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return std::nullopt;
  }
  return std::move(shared->result);
}

class LibsecretStore : public SecretStore {
 public:
  LibsecretStore(std::string service, CallLimits limits) : service_(std::move(service)), limits_(limits) {}

  ReadResult read(std::string_view account) override {
    auto r = run_limited<ReadResult>(
        limits_.read, [service = service_, acc = std::string(account)](GCancellable* c) {
          GError* error = nullptr;
          gchar* value = secret_password_lookup_sync(schema(), c, &error, "service", service.c_str(),
                                                     "account", acc.c_str(), nullptr);
          if (error) return ReadResult{ReadState::unavailable, {}, take_error(error)};
          if (!value) return ReadResult{ReadState::absent, {}, {}};
          ReadResult found{ReadState::found, value, {}};
          secret_password_free(value);
          return found;
        });
    if (!r) return {ReadState::unavailable, {}, no_answer(limits_.read)};
    return std::move(*r);
  }

  Status write(std::string_view account, std::string_view secret) override {
    auto r = run_limited<Status>(limits_.write, [service = service_, acc = std::string(account),
                                                 text = std::string(secret)](GCancellable* c) {
      std::string label = "Pravik: " + acc;
      GError* error = nullptr;
      gboolean ok =
          secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), c,
                                     &error, "service", service.c_str(), "account", acc.c_str(), nullptr);
      if (!ok || error) return Status(make_error(take_error(error)));
      return Status{};
    });
    if (!r) return make_error(no_answer(limits_.write));
    return std::move(*r);
  }

  Status remove(std::string_view account) override {
    auto r =
        run_limited<Status>(limits_.write, [service = service_, acc = std::string(account)](GCancellable* c) {
          GError* error = nullptr;
          secret_password_clear_sync(schema(), c, &error, "service", service.c_str(), "account", acc.c_str(),
                                     nullptr);
          // A clear that finds nothing returns false without an error: that is success here.
          if (error) return Status(make_error(take_error(error)));
          return Status{};
        });
    if (!r) return make_error(no_answer(limits_.write));
    return std::move(*r);
  }

 private:
  static std::string no_answer(std::chrono::milliseconds limit) {
    return "the secret service did not answer within " + limit_text(limit);
  }
  std::string service_;
  CallLimits limits_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service, CallLimits limits) {
  return std::make_unique<LibsecretStore>(std::move(service), limits);
}

}  // namespace pravik::secrets
