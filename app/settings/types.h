// The value types of the settings record: the setting enumerations with their stored words and log
// text forms, the small records (bindings, prompts, providers, word replacements) and the masked
// map of provider API keys. Their JSON readers and writers live in json_form.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::settings {

enum class ShortcutActivation { toggle, push_to_talk, hold_or_toggle };
enum class SoundTheme { marimba, pop, custom };
enum class Theme { system, light, dark };
enum class OverlayPosition { top, bottom };
enum class OverlayStyle { none, minimal, live };
enum class LogLevel { trace, debug, info, warn, error };
enum class ModelUnloadTimeout { never, immediately, min2, min5, min10, min15, hour1, sec15 };
enum class RecordingRetentionPeriod { never, preserve_limit, days3, weeks2, months3 };
enum class PasteMethod { ctrl_v, direct, none, shift_insert, ctrl_shift_v, external_script };
enum class ClipboardHandling { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey { enter, ctrl_enter, cmd_enter };
enum class KeyboardImplementation { shell_shortcuts, vakro_keys };
enum class TypingTool { auto_, wtype, kwtype, dotool, ydotool, xdotool };
enum class TranscribeAcceleratorSetting { auto_, cpu, gpu };
enum class ZodAcceleratorSetting { auto_, cpu, cuda, directml, rocm };
enum class VadBackend { silero, builtin };

// One value of an enumeration: the value, its stored word and its text form for logs.
template <class E>
struct EnumEntry {
  E value;
  std::string_view word;
  std::string_view text;
};

template <class E>
struct EnumTraits;  // specialised below: name and entries in declaration order

#define PRAVIK_ENUM_TRAITS(E, N, ...)                                    \
  template <>                                                            \
  struct EnumTraits<E> {                                                 \
    static constexpr std::string_view name = #E;                         \
    static constexpr std::array<EnumEntry<E>, N> entries{{__VA_ARGS__}}; \
  };

PRAVIK_ENUM_TRAITS(ShortcutActivation, 3, {ShortcutActivation::toggle, "toggle", "Toggle"},
                   {ShortcutActivation::push_to_talk, "push_to_talk", "PushToTalk"},
                   {ShortcutActivation::hold_or_toggle, "hold_or_toggle", "HoldOrToggle"})
PRAVIK_ENUM_TRAITS(SoundTheme, 3, {SoundTheme::marimba, "marimba", "Marimba"},
                   {SoundTheme::pop, "pop", "Pop"}, {SoundTheme::custom, "custom", "Custom"})
PRAVIK_ENUM_TRAITS(Theme, 3, {Theme::system, "system", "System"}, {Theme::light, "light", "Light"},
                   {Theme::dark, "dark", "Dark"})
PRAVIK_ENUM_TRAITS(OverlayPosition, 2, {OverlayPosition::top, "top", "Top"},
                   {OverlayPosition::bottom, "bottom", "Bottom"})
PRAVIK_ENUM_TRAITS(OverlayStyle, 3, {OverlayStyle::none, "none", "None"},
                   {OverlayStyle::minimal, "minimal", "Minimal"}, {OverlayStyle::live, "live", "Live"})
PRAVIK_ENUM_TRAITS(LogLevel, 5, {LogLevel::trace, "trace", "Trace"}, {LogLevel::debug, "debug", "Debug"},
                   {LogLevel::info, "info", "Info"}, {LogLevel::warn, "warn", "Warn"},
                   {LogLevel::error, "error", "Error"})
PRAVIK_ENUM_TRAITS(ModelUnloadTimeout, 8, {ModelUnloadTimeout::never, "never", "Never"},
                   {ModelUnloadTimeout::immediately, "immediately", "Immediately"},
                   {ModelUnloadTimeout::min2, "min2", "Min2"}, {ModelUnloadTimeout::min5, "min5", "Min5"},
                   {ModelUnloadTimeout::min10, "min10", "Min10"},
                   {ModelUnloadTimeout::min15, "min15", "Min15"},
                   {ModelUnloadTimeout::hour1, "hour1", "Hour1"},
                   {ModelUnloadTimeout::sec15, "sec15", "Sec15"})
PRAVIK_ENUM_TRAITS(RecordingRetentionPeriod, 5, {RecordingRetentionPeriod::never, "never", "Never"},
                   {RecordingRetentionPeriod::preserve_limit, "preserve_limit", "PreserveLimit"},
                   {RecordingRetentionPeriod::days3, "days3", "Days3"},
                   {RecordingRetentionPeriod::weeks2, "weeks2", "Weeks2"},
                   {RecordingRetentionPeriod::months3, "months3", "Months3"})
PRAVIK_ENUM_TRAITS(PasteMethod, 6, {PasteMethod::ctrl_v, "ctrl_v", "CtrlV"},
                   {PasteMethod::direct, "direct", "Direct"}, {PasteMethod::none, "none", "None"},
                   {PasteMethod::shift_insert, "shift_insert", "ShiftInsert"},
                   {PasteMethod::ctrl_shift_v, "ctrl_shift_v", "CtrlShiftV"},
                   {PasteMethod::external_script, "external_script", "ExternalScript"})
PRAVIK_ENUM_TRAITS(ClipboardHandling, 2, {ClipboardHandling::dont_modify, "dont_modify", "DontModify"},
                   {ClipboardHandling::copy_to_clipboard, "copy_to_clipboard", "CopyToClipboard"})
PRAVIK_ENUM_TRAITS(AutoSubmitKey, 3, {AutoSubmitKey::enter, "enter", "Enter"},
                   {AutoSubmitKey::ctrl_enter, "ctrl_enter", "CtrlEnter"},
                   {AutoSubmitKey::cmd_enter, "cmd_enter", "CmdEnter"})
PRAVIK_ENUM_TRAITS(KeyboardImplementation, 2,
                   {KeyboardImplementation::shell_shortcuts, "shell_shortcuts", "ShellShortcuts"},
                   {KeyboardImplementation::vakro_keys, "vakro_keys", "VakroKeys"})
PRAVIK_ENUM_TRAITS(TypingTool, 6, {TypingTool::auto_, "auto", "Auto"}, {TypingTool::wtype, "wtype", "Wtype"},
                   {TypingTool::kwtype, "kwtype", "Kwtype"}, {TypingTool::dotool, "dotool", "Dotool"},
                   {TypingTool::ydotool, "ydotool", "Ydotool"}, {TypingTool::xdotool, "xdotool", "Xdotool"})
PRAVIK_ENUM_TRAITS(TranscribeAcceleratorSetting, 3, {TranscribeAcceleratorSetting::auto_, "auto", "Auto"},
                   {TranscribeAcceleratorSetting::cpu, "cpu", "Cpu"},
                   {TranscribeAcceleratorSetting::gpu, "gpu", "Gpu"})
PRAVIK_ENUM_TRAITS(ZodAcceleratorSetting, 5, {ZodAcceleratorSetting::auto_, "auto", "Auto"},
                   {ZodAcceleratorSetting::cpu, "cpu", "Cpu"}, {ZodAcceleratorSetting::cuda, "cuda", "Cuda"},
                   {ZodAcceleratorSetting::directml, "directml", "DirectMl"},
                   {ZodAcceleratorSetting::rocm, "rocm", "Rocm"})
PRAVIK_ENUM_TRAITS(VadBackend, 2, {VadBackend::silero, "silero", "Silero"},
                   {VadBackend::builtin, "builtin", "Builtin"})

#undef PRAVIK_ENUM_TRAITS

template <class E>
constexpr std::string_view to_word(E value) {
  for (const auto& e : EnumTraits<E>::entries)
    if (e.value == value) return e.word;
  return {};
}

// The text form for logs: "HoldOrToggle", "CopyToClipboard", "Dark".
template <class E>
constexpr std::string_view to_text(E value) {
  for (const auto& e : EnumTraits<E>::entries)
    if (e.value == value) return e.text;
  return {};
}

// Exact, case-sensitive match against the stored words.
template <class E>
constexpr std::optional<E> from_word(std::string_view word) {
  for (const auto& e : EnumTraits<E>::entries)
    if (e.word == word) return e.value;
  return std::nullopt;
}

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const LLMPrompt&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  bool operator==(const PostProcessProvider&) const = default;
};

struct WordReplacement {
  std::string heard;
  std::string write;
  bool operator==(const WordReplacement&) const = default;
};

// Provider id to API key. A type of its own so that its text form can never show a key.
class SecretMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};

using BindingMap = std::map<std::string, ShortcutBinding>;
using StringMap = std::map<std::string, std::string>;

// The masked form of an API key that pages may see: empty for no key, otherwise dots and, for keys
// long enough that it gives nothing away, the last four characters.
std::string mask_api_key(std::string_view key);

}  // namespace pravik::settings
