// The language-model provider and prompt commands. Providers and prompts are found by exact id; a
// failed lookup answers an error text and writes nothing. API keys pass through to the credential
// store (settings.h); a page only ever sees them masked.
#include <chrono>
#include <mutex>

#include "app/commands/event_records.h"
#include "app/settings/commands.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "base/log.h"

namespace pravik::settings {

using settings::AppSettings;
using settings::PostProcessProvider;

namespace {

PostProcessProvider* find_provider(AppSettings& s, const std::string& id) {
  for (auto& p : s.post_process_providers)
    if (p.id == id) return &p;
  return nullptr;
}

Status provider_not_found(const std::string& id) {
  return make_error("Provider '" + id + "' not found");
}
Status prompt_not_found(const std::string& id) {
  return make_error("Prompt with id '" + id + "' not found");
}

Status change(std::string_view field, const std::function<Status(AppSettings&)>& fn) {
  auto r = settings::update_settings(fn);
  if (!r.ok()) return r.error();
  settings::notify_setting_changed(field, *r);
  return {};
}

bool is_loopback_host(std::string host) {
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

Status check_base_url(const std::string& url) {
  if (url.empty()) return {};
  const std::string refusal =
      "The base URL must start with https://, or with http:// for a server on this computer (localhost)";
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return make_error(refusal);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return make_error(refusal);
  std::string scheme = url.substr(0, scheme_end);
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::string rest = url.substr(scheme_end + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return make_error(refusal);  // no credentials in the address
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return make_error(refusal);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(host)) return {};
  return make_error(refusal);
}

Status change_post_process_base_url_setting(const std::string& provider_id, const std::string& base_url) {
  std::string old_url;
  auto st = change("post_process_providers", [&](AppSettings& s) -> Status {
    PostProcessProvider* p = find_provider(s, provider_id);
    if (!p) return provider_not_found(provider_id);
    if (provider_id != "custom")
      return make_error("Provider '" + p->label + "' does not allow editing the base URL");
    // The provider's API key is sent to this address.
    if (auto bad = check_base_url(base_url); !bad.ok()) return bad;
    old_url = p->base_url;
    p->base_url = base_url;
    return {};
  });
  if (st.ok() && old_url != base_url) {
    log::info(log::app_target<"shortcut">, "The custom provider's base URL changed from '{}' to '{}'.",
              old_url, base_url);
    // The provider's key now goes to this address: the pages show the change to the user.
    emit_event(commands::page_event<commands::ev::PostProcessBaseUrlChanged>(
        commands::BaseUrlChanged{provider_id, old_url, base_url}));
  }
  return st;
}

Status change_post_process_api_key_setting(const std::string& provider_id, const std::string& api_key) {
  return change("post_process_api_keys", [&](AppSettings& s) -> Status {
    if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
    auto& slot = s.post_process_api_keys[provider_id];
    // A page that sends back the masked text it was shown means "leave the key as it is".
    if (!slot.empty() && api_key == settings::mask_api_key(slot)) return {};
    slot = api_key;
    return {};
  });
}

Status change_post_process_model_setting(const std::string& provider_id, const std::string& model) {
  return change("post_process_models", [&](AppSettings& s) -> Status {
    if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
    s.post_process_models[provider_id] = model;
    return {};
  });
}

Status set_post_process_provider(const std::string& provider_id) {
  return change("post_process_provider_id", [&](AppSettings& s) -> Status {
    if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
    s.post_process_provider_id = provider_id;
    return {};
  });
}

Result<LLMPrompt> add_post_process_prompt(const std::string& name, const std::string& prompt) {
  LLMPrompt created;
  auto st = change("post_process_prompts", [&](AppSettings& s) -> Status {
    // Ids carry the creation time in milliseconds; two prompts made within one millisecond would
    // share an id (and a later delete would remove both), so a taken id gets a counter.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string base = "prompt_" + std::to_string(ms);
    auto taken = [&](const std::string& id) {
      for (const auto& p : s.post_process_prompts)
        if (p.id == id) return true;
      return false;
    };
    std::string id = base;
    for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
    created = LLMPrompt{id, name, prompt};
    s.post_process_prompts.push_back(created);
    return {};
  });
  if (!st.ok()) return st.error();
  return created;
}

Status update_post_process_prompt(const std::string& id, const std::string& name, const std::string& prompt) {
  return change("post_process_prompts", [&](AppSettings& s) -> Status {
    for (auto& p : s.post_process_prompts) {
      if (p.id != id) continue;
      p.name = name;
      p.prompt = prompt;
      return {};
    }
    return prompt_not_found(id);
  });
}

Status delete_post_process_prompt(const std::string& id) {
  return change("post_process_prompts", [&](AppSettings& s) -> Status {
    if (s.post_process_prompts.size() <= 1) return make_error("Cannot delete the last prompt");
    auto it = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                           [&](const LLMPrompt& p) { return p.id == id; });
    if (it == s.post_process_prompts.end()) return prompt_not_found(id);
    // Only the first prompt with that id: a list that somehow holds two equal ids loses one, not both.
    s.post_process_prompts.erase(it);
    if (s.post_process_selected_prompt_id == id) {
      s.post_process_selected_prompt_id.reset();
      if (!s.post_process_prompts.empty())
        s.post_process_selected_prompt_id = s.post_process_prompts.front().id;
    }
    return {};
  });
}

Status set_post_process_selected_prompt(const std::string& id) {
  return change("post_process_selected_prompt_id", [&](AppSettings& s) -> Status {
    for (const auto& p : s.post_process_prompts) {
      if (p.id != id) continue;
      s.post_process_selected_prompt_id = id;
      return {};
    }
    return prompt_not_found(id);
  });
}

}  // namespace pravik::settings
