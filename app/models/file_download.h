// Single-file download with resume: brings one URL into a partial file, resuming from its length,
// and proves the result complete (size and SHA-256) before it reports success. The caller renames
// the partial file into place. This serves models with a plain URL source (the built-in table's
// host); a model from the Hugging Face hub resumes in hub_client.h instead, into the shared cache.
// model_download.cpp chooses between the two by the model's source.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/cancel_token.h"
#include "app/models/download_types.h"
#include "base/result.h"

namespace pravik::models {

Result<DownloadOutcome> download_model_file(const std::string& model_id, const std::string& url,
                                            const std::filesystem::path& partial,
                                            std::optional<std::uint64_t> expected_size,
                                            const std::optional<std::string>& expected_sha256,
                                            const CancelToken& token, const DownloadTimeouts& timeouts,
                                            const EventSink& events);

// Emits the verification events around verify_sha256, which runs on a worker thread.
Status verify_download(const std::optional<std::string>& sha256, const std::string& model_id,
                       const std::filesystem::path& partial, const EventSink& events);

// Blocking. With no SHA-256 it succeeds at once (logging that the file is not verified); a mismatch
// or a read failure deletes the file.
Status verify_sha256(const std::filesystem::path& partial, const std::optional<std::string>& sha256,
                     const std::string& model_id);

// "bytes 100-199/200" gives 100; anything not of that form gives nothing.
std::optional<std::uint64_t> parse_content_range_start(std::string_view header);

// Seconds as log and error texts write them: 60 for 60000 ms, 1.5 for 1500 ms.
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace pravik::models
