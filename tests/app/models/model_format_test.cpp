// The structure check of downloaded model files: well-formed GGUF and older Whisper files pass,
// anything else is named for what is wrong with it, and model folders must hold an ONNX model.
#include "app/models/model_format.h"

#include "test_support.h"

namespace pravik::testing {
namespace {

std::string problem(const std::string& bytes) {
  return models::model_file_problem(
      [&](std::uint64_t offset, char* out, std::size_t n) {
        if (offset > bytes.size() || n > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, n);
        return true;
      },
      bytes.size());
}

std::string with_u32_at(std::string bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
  return bytes;
}

TEST(ModelFormat, WellFormedFilesPassAndOthersAreNamed) {
  const std::string legacy = legacy_whisper_bytes(2);
  const std::string gguf = GgufWriter().str("general.architecture", "whisper").tensor("a", {4, 2}).bytes();
  const std::size_t vocab_at = 4 + 11 * 4 + 8 + 80 * 201 * 4;  // the token count
  struct Case {
    std::string what;
    std::string bytes;
    std::string problem;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"an older Whisper file", legacy, ""},
      {"a GGUF file", gguf, ""},
      {"GGUF version 2", GgufWriter(2).tensor("a", {8}).bytes(), ""},
      {"GGUF with its own alignment", GgufWriter().alignment(64).tensor("a", {3}).tensor("b", {5}).bytes(),
       ""},
      {"GGUF with quantized blocks", GgufWriter().tensor("q", {64}, 8, 68).bytes(), ""},
      {"GGUF with a type laid out elsewhere", GgufWriter().tensor("iq", {256}, 16, 66).bytes(), ""},
      {"a short text", "<html>Not Found</html>\n", "it is neither a GGUF nor a Whisper model file"},
      {"28 bytes", std::string(28, 'x'), "it is neither a GGUF nor a Whisper model file"},
      {"three bytes", "GGU", "it is too short to be a model file"},
      {"an empty file", "", "it is too short to be a model file"},
      {"Whisper cut in a tensor", legacy.substr(0, legacy.size() - 3), "it ends inside a tensor's data"},
      {"Whisper cut in its filters", legacy.substr(0, 1000), "it ends inside the mel filters"},
      {"Whisper without tensors", legacy_whisper_bytes(0), "it holds no tensors"},
      {"Whisper with another shape", with_u32_at(legacy, 4, 32000),
       "its hyper-parameters are not those of a Whisper model"},
      {"Whisper with a vocabulary too large", with_u32_at(legacy, vocab_at, 1 << 30),
       "its vocabulary size does not fit the model"},
      {"Whisper with an integer tensor", with_u32_at(legacy, legacy.size() - 16 - 10 - 8, 26),
       "a tensor has the unknown type 26"},
      {"GGUF version 1", GgufWriter(1).tensor("a", {1}).bytes(), "its GGUF version 1 is not 2 or 3"},
      {"GGUF without tensors", GgufWriter().str("general.architecture", "whisper").bytes(),
       "it holds no tensors"},
      {"GGUF cut in its data", gguf.substr(0, gguf.size() - 1),
       "a tensor's data lies past the end of the file"},
      {"GGUF cut in its head", gguf.substr(0, 60), "it ends inside a metadata string"},
      {"GGUF counting more pairs than it holds", GgufWriter().tensor("a", {1}).bytes(1000000),
       "it declares more than it holds"},
      {"GGUF with a nested array", GgufWriter().nested("x").tensor("a", {1}).bytes(),
       "a metadata array has an unknown element type"},
      {"GGUF with a value of no type", GgufWriter().raw_type("x", 13).tensor("a", {1}).bytes(),
       "a metadata value has an unknown type"},
      {"GGUF with five dimensions", GgufWriter().tensor("a", {1, 1, 1, 1, 1}).bytes(),
       "a tensor has 5 dimensions"},
      {"GGUF with a type outside the table", GgufWriter().tensor("a", {1}, 40).bytes(),
       "a tensor has the unknown type 40"},
      {"GGUF with a part block", GgufWriter().tensor("q", {33}, 8, 68).bytes(),
       "a tensor is not a whole number of blocks of its type"},
      {"GGUF with an alignment of three", GgufWriter().u32("general.alignment", 3).tensor("a", {1}).bytes(),
       "its alignment is not a power of two"},
      {"GGUF with a huge tensor", GgufWriter().tensor("a", {1ull << 40, 1ull << 40}, 0, 4).bytes(),
       "a tensor is larger than any file"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(c.bytes), c.problem) << c.what;
}

TEST(ModelFormat, AFolderMustHoldAnOnnxModel) {
  const fs::path root = make_temp_dir("format");
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a model beside its vocabulary",
       {{"model.int8.onnx", "\x08\x07\x12\x04test"}, {"vocab.txt", "a\nb\n"}},
       true},
      {"a model one folder down", {{"onnx/encoder.onnx", "\x08\x08"}}, true},
      {"only a vocabulary", {{"vocab.txt", "a\nb\n"}}, false},
      {"an empty model", {{"model.onnx", ""}}, false},
      {"a web page named like a model", {{"model.onnx", "<html>Not Found</html>"}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root / "m";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, data] : c.files) write_file(dir / name, data);
    auto st = models::check_model_folder(dir);
    EXPECT_EQ(st.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(st.message(), "it holds no ONNX model file") << c.what;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace pravik::testing
