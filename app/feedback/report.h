// Turning the user's text and chosen files into a Report: each file checked and described (nothing
// of it is read but its metadata and a recording's transcript), the end of the log with the home
// folder masked and secrets scrubbed, the system's versions, and trimming to the size the server takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/feedback/records.h"

namespace pravik::feedback {

struct FeedbackFile {
  std::string path;
  AttachmentKind kind = AttachmentKind::image;
};

inline constexpr std::size_t kMaxAttachments = 5;
inline constexpr std::uint64_t kMaxImageBytes = 26'214'400;
inline constexpr std::uint64_t kMaxVideoBytes = 524'288'000;
inline constexpr std::size_t kMaxTranscriptBytes = 32'768;
inline constexpr std::uint64_t kMaxTranscriptFileBytes = 16ull << 20;  // a longer one is not read
inline constexpr std::uint64_t kLogTailBytes = 262'144;
inline constexpr std::size_t kLogLines = 200;
inline constexpr std::size_t kLogBytes = 65'536;
inline constexpr std::size_t kReportBytes = 512'000;

// What the assembly needs of its surroundings; tests point it at their own folders.
struct ReportSources {
  std::optional<std::filesystem::path> log_dir;
  std::string app_version;
  std::string os_version;  // as os_version_text() gives it
  std::optional<std::string> home;
  // The transcript file of a recording, when it has one.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> transcript_path;
};

std::string content_type_for(const std::string& path, AttachmentKind kind);

// Outcome words: "attachmentTooBig", "fileGone".
std::variant<Attachment, std::string> attachment_for(const FeedbackFile& file, const ReportSources& sources);

// Outcome words: "tooManyAttachments", "attachmentTooBig", "fileGone".
std::variant<Report, std::string> assemble_report(const std::string& text,
                                                  const std::vector<FeedbackFile>& files,
                                                  const ReportSources& sources);

std::optional<std::string> read_log_tail(const std::filesystem::path& path);
std::string gather_logs(const std::optional<std::filesystem::path>& log_dir,
                        const std::optional<std::string>& home);

// Lines cut as the log tail is: at "\n", a "\r" before it dropped, no line after a final break.
std::vector<std::string> split_lines(const std::string& text);
std::string keep_log_lines(const std::string& text);

// Masks API keys, bearer tokens, Authorization headers and password-like assignments in log text.
std::string scrub_secrets(const std::string& text);
std::string mask_home(std::string text, const std::optional<std::string>& home);

void trim_report(Report& report);

// "Linux" with the distribution's name and version from os-release and the kernel's release.
std::string os_version_text();
std::string arch_text();

// Bytes that are not valid UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The longest prefix of at most max bytes that ends on a character boundary.
std::string utf8_prefix(const std::string& text, std::size_t max);

}  // namespace pravik::feedback
