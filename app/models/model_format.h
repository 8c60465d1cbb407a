// Header-level checks that a downloaded model is the kind of file its entry says, for downloads
// that no digest vouches for: a single-file model must be a well-formed GGUF or older single-file
// Whisper file, a model folder must hold an ONNX model. Only the structure is read (magic,
// counts, key-value pairs, tensor records and that every tensor's bytes lie inside the file),
// never the weights, so a multi-gigabyte file is checked in a few reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace pravik::models {

// Fills `out` with `n` bytes from `offset`; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, char* out, std::size_t n)>;

// Empty when the `size` bytes behind `read` are a well-formed GGUF or older single-file Whisper
// file; otherwise what is wrong, as a phrase ("it is neither a GGUF nor a Whisper model file").
std::string model_file_problem(const ReadAt& read, std::uint64_t size);

// The same for a file on disk.
Status check_model_file(const std::filesystem::path& path);

// A model folder must hold at least one ONNX model file (".onnx", not empty, starting like a
// serialised protocol-buffer message).
Status check_model_folder(const std::filesystem::path& folder);

}  // namespace pravik::models
