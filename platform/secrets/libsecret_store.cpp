// The Secret Service implementation of the credential store. Calls are synchronous D-Bus round trips;
// callers cache what they read. Errors are turned into sentences and never carry the secret.
#include <libsecret/secret.h>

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

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  ReadResult read(std::string_view account) override {
    std::string acc(account);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                               "account", acc.c_str(), nullptr);
    if (error) return {ReadState::unavailable, {}, take_error(error)};
    if (!value) return {ReadState::absent, {}, {}};
    ReadResult r{ReadState::found, value, {}};
    secret_password_free(value);
    return r;
  }

  Status write(std::string_view account, std::string_view secret) override {
    std::string acc(account);
    std::string text(secret);
    std::string label = "Pravik: " + acc;
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "account", acc.c_str(), nullptr);
    if (!ok || error) return make_error(take_error(error));
    return {};
  }

  Status remove(std::string_view account) override {
    std::string acc(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", acc.c_str(),
                               nullptr);
    // A clear that finds nothing returns false without an error: that is success here.
    if (error) return make_error(take_error(error));
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

}  // namespace pravik::secrets
