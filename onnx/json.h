// JSON reading for the families' configuration and tokenizer files, with parse errors turned into
// Config errors that name the line and column.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "onnx/session.h"

namespace pravik::onnx {

OnnxResult<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace pravik::onnx
