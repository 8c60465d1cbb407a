// The registry: construction, discovery of files in the models folder and the cache, listing
// order, auto-selection, path resolution, delete and the download-status refresh.
#include "app/models/model_manager.h"

#include "manager_fixture.h"

namespace pravik::testing {
namespace {

using models::ModelInfo;

class ModelManagerTest : public ManagerFixture {};

TEST_F(ModelManagerTest, FreshInstallHoldsTheBuiltInsAndTheCatalogue) {
  make_manager();
  EXPECT_TRUE(fs::is_directory(models_));
  auto all = manager_->get_available_models();
  EXPECT_EQ(all.size(), 16u + 1u);
  for (const auto& m : all) EXPECT_FALSE(m.is_downloaded) << m.id;
  auto tiny = info(default_id());
  EXPECT_EQ(tiny.supported_languages, (std::vector<std::string>{"en", "zh"}));
  EXPECT_TRUE(tiny.supports_language_selection);
  EXPECT_FLOAT_EQ(tiny.speed_score, 0.5f);
  EXPECT_TRUE(tiny.is_recommended);
  EXPECT_EQ(all.front().id, default_id());  // rank 1 comes first
  auto small = info("small");
  EXPECT_EQ(std::get<models::UrlSource>(small.source).url, "https://models.invalid/ggml-small.bin");
}

TEST_F(ModelManagerTest, JsonFormKeepsTheFieldOrder) {
  make_manager();
  auto j = models::to_json(info("small"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "description",
                                            "filename",
                                            "source",
                                            "size_mb",
                                            "is_downloaded",
                                            "is_downloading",
                                            "partial_size",
                                            "is_directory",
                                            "engine_type",
                                            "accuracy_score",
                                            "speed_score",
                                            "supports_translation",
                                            "is_recommended",
                                            "supported_languages",
                                            "supports_language_selection",
                                            "is_custom",
                                            "supports_streaming",
                                            "supports_language_detection"}));
  EXPECT_TRUE(j["source"]["Url"]["sha256"].is_null());
  EXPECT_EQ(models::to_json(models::ModelSource{models::LocalSource{}}), "Local");
  EXPECT_EQ(j["engine_type"], "TranscribeVorl");
}

TEST_F(ModelManagerTest, ModelsFolderScanFindsCustomAndCatalogueFiles) {
  write_file(models_ / "fast_model-q4.gguf",
             GgufWriter().str("general.architecture", "whisper").u8("stt.capability.streaming", 1).bytes());
  write_file(
      models_ / "named.gguf",
      GgufWriter().str("general.name", "  Named Model  ").strings("general.languages", {"de", "fr"}).bytes());
  write_file(models_ / "blank_name.gguf", GgufWriter().str("general.name", "   ").bytes());
  write_file(models_ / "old-model.bin", "binary whisper");
  write_file(models_ / "tiny-Q4_K_M.gguf", GgufWriter().bytes());
  write_file(models_ / "ggml-small.bin", "small");
  write_file(models_ / "notes.txt", "x");
  write_file(models_ / ".hidden.gguf", "x");
  write_file(models_ / "a.b", "x");
  fs::create_directories(models_ / "folder.gguf");
  {
    std::ofstream zeros(models_ / "zeros.gguf");  // 20 GB of nothing, named like a model
  }
  fs::resize_file(models_ / "zeros.gguf", std::uintmax_t(20) << 30);
  make_manager();

  auto fast = info("fast_model-q4");
  EXPECT_EQ(fast.name, "Fast Model Q4");
  EXPECT_EQ(fast.description, "Not officially supported");
  EXPECT_TRUE(fast.is_custom);
  EXPECT_TRUE(fast.is_downloaded);
  EXPECT_TRUE(fast.supports_streaming);
  EXPECT_TRUE(models::is_local(fast.source));
  EXPECT_EQ(info("named").name, "Named Model");
  EXPECT_TRUE(info("named").supports_language_selection);
  EXPECT_EQ(info("blank_name").name, "Blank Name");
  auto bin = info("old-model");
  EXPECT_TRUE(bin.supported_languages.empty());
  EXPECT_FALSE(bin.supports_translation || bin.supports_streaming || bin.supports_language_detection);
  auto q4 = info(q4_id());
  EXPECT_EQ(q4.name, "Tiny (Q4_K_M)");
  EXPECT_FALSE(q4.is_recommended);
  EXPECT_TRUE(q4.is_downloaded);
  EXPECT_TRUE(info("small").is_downloaded);
  for (const char* id : {"ggml-small", "notes", ".hidden", "folder", "a", "zeros"})
    EXPECT_FALSE(manager_->get_model_info(id)) << id;
}

TEST_F(ModelManagerTest, ShippedResourceModelsAreCopiedInAndAutoSelected) {
  const auto v1 = GgufWriter().str("general.name", "Demo").str("general.architecture", "whisper").bytes();
  struct Case {
    bool onboarding;
    bool user_model;  // a model of the user's own is in the folder too
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, false, "demo-speech"},
      {false, false, "demo-speech"},  // a fresh installation can transcribe before onboarding
      {false, true, ""},              // the user's own model waits for onboarding
      {true, true, "zz-mine"},        // after onboarding: the first downloaded in list order
  };
  for (const auto& c : cases) {
    fs::remove_all(models_);
    fs::remove_all(resources_);
    write_file(resources_ / "models" / "demo-speech.gguf", v1);
    if (c.user_model) write_file(models_ / "zz-mine.gguf", v1);
    settings_.value = models::ModelSettings{"", c.onboarding, false};
    make_manager();
    EXPECT_TRUE(fs::exists(models_ / "demo-speech.gguf"));
    EXPECT_TRUE(info("demo-speech").is_downloaded);
    EXPECT_FALSE(info("demo-speech").is_custom) << "a shipped model is not the user's own";
    if (c.user_model) {
      EXPECT_TRUE(info("zz-mine").is_custom);
    }
    EXPECT_EQ(settings_.get().selected_model, c.expected) << c.onboarding << " " << c.user_model;
  }

  // A newer version of the program ships a changed file: the old copy is replaced; an
  // unchanged one is left alone.
  const auto v2 = GgufWriter().str("general.name", "Demo two").str("general.architecture", "whisper").bytes();
  write_file(resources_ / "models" / "demo-speech.gguf", v2);
  make_manager();
  EXPECT_EQ(read_file(models_ / "demo-speech.gguf"), v2);
  EXPECT_EQ(info("demo-speech").name, "Demo two");
  const auto before = fs::last_write_time(models_ / "demo-speech.gguf");
  make_manager();
  EXPECT_EQ(fs::last_write_time(models_ / "demo-speech.gguf"), before);
}

TEST_F(ModelManagerTest, CacheScanReadsRefsStrictly) {
  auto gguf = GgufWriter().str("general.architecture", "parakeet").bytes();
  put_in_cache("other/good", "good.gguf", gguf);
  put_in_cache("other/noarch", "x.gguf", GgufWriter().str("general.name", "x").bytes());
  put_in_cache("other/devonly", "dev.gguf", gguf, "dev");
  put_in_cache("other/bad", "bad.gguf", gguf);
  write_file(hf_home_ / "hub" / "models--other--bad" / "refs" / "main",
             "../../models--other--good/snapshots/x");
  put_in_cache(kTestRepo, "tiny-Q4_K_M.gguf", gguf);
  make_manager();
  auto good = info("other/good/good.gguf");
  EXPECT_EQ(good.description, "From Hugging Face cache: other/good");
  EXPECT_EQ(good.name, "good");
  EXPECT_EQ(std::get<models::HuggingFaceSource>(good.source).revision, "main");
  EXPECT_FALSE(manager_->get_model_info("other/noarch/x.gguf"));
  EXPECT_EQ(std::get<models::HuggingFaceSource>(info("other/devonly/dev.gguf").source).revision, "dev");
  EXPECT_FALSE(manager_->get_model_info("other/bad/bad.gguf"));
  EXPECT_TRUE(info(q4_id()).is_downloaded);
  EXPECT_EQ(info(q4_id()).name, "Tiny (Q4_K_M)");
}

TEST_F(ModelManagerTest, ResolvingModelsForLoad) {
  make_manager();
  EXPECT_EQ(manager_->resolve_model_for_load("nope").message(), "Model not found: nope");
  EXPECT_EQ(manager_->resolve_model_for_load("small").message(), "Model not available: small");
  // A hub model pinned to a commit whose snapshot exists only under the commit "main" names.
  make_manager(catalogue_json("", std::nullopt, /*pinned=*/true));
  put_in_cache(kTestRepo, "tiny-Q8_0.gguf", "weights", "main", "fedcba9876543210fedcba9876543210fedcba98");
  manager_->update_download_status();
  auto p = manager_->resolve_model_for_load(default_id());
  ASSERT_TRUE(p) << p.message();
  EXPECT_EQ(read_file(*p), "weights");
  // A file model next to its partial is incomplete; a folder model that is a plain file is gone.
  write_file(models_ / "ggml-small.bin", "x");
  write_file(models_ / "ggml-small.bin.partial", "x");
  manager_->update_download_status();
  EXPECT_EQ(manager_->resolve_model_for_load("small").message(), "Model file is incomplete: small");
  EXPECT_TRUE(fs::exists(models_ / "ggml-small.bin.partial"));
  write_file(models_ / "moonshine-base", "not a folder");
  manager_->update_download_status();
  EXPECT_FALSE(info("moonshine-base").is_downloaded);
}

TEST_F(ModelManagerTest, HubModelInTheModelsFolderDropsAStalePartial) {
  make_manager();
  write_file(models_ / "tiny-Q8_0.gguf", "w");
  write_file(models_ / "tiny-Q8_0.gguf.partial", "w");
  manager_->update_download_status();
  auto p = manager_->resolve_model_for_load(default_id());
  ASSERT_TRUE(p) << p.message();
  EXPECT_FALSE(fs::exists(models_ / "tiny-Q8_0.gguf.partial"));
}

TEST_F(ModelManagerTest, VanishedModelsAreMarkedOrRemoved) {
  write_file(models_ / "custom.gguf", GgufWriter().bytes());
  make_manager();
  fs::remove(models_ / "custom.gguf");
  events_.clear();
  EXPECT_FALSE(manager_->resolve_model_for_load("custom"));
  EXPECT_FALSE(manager_->get_model_info("custom"));
  EXPECT_EQ(events_.count("models-updated"), 1);
  manager_->mark_model_unavailable("unknown");
  EXPECT_EQ(events_.count("models-updated"), 1);
  manager_->mark_model_unavailable(default_id());
  EXPECT_TRUE(manager_->get_model_info(default_id()));
}

TEST_F(ModelManagerTest, ListingOrder) {
  make_manager();
  auto list = manager_->get_available_models();
  // After the ranked entry: recommended first, then accuracy, then speed, then name.
  EXPECT_EQ(list[0].id, default_id());
  EXPECT_EQ(list[1].id, "parakeet-tdt-0.6b-v3");  // the only recommended built-in
  EXPECT_EQ(list[2].id, "cohere-int8");           // accuracy 0.90
  for (std::size_t i = 3; i + 1 < list.size(); ++i) {
    const auto& a = list[i];
    const auto& b = list[i + 1];
    EXPECT_TRUE(a.accuracy_score > b.accuracy_score ||
                (a.accuracy_score == b.accuracy_score &&
                 (a.speed_score > b.speed_score || (a.speed_score == b.speed_score && a.name <= b.name))))
        << a.id << " before " << b.id;
  }
}

TEST_F(ModelManagerTest, AutoSelection) {
  struct Case {
    std::string selected;
    bool onboarding;
    bool file_present;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {default_id(), true, false, default_id()},  // hub model, nothing downloaded: kept
      {"custom-gone", true, false, ""},           // unknown now: cleared
      {"", false, true, ""},                      // onboarding not done: not filled
      {"", true, true, "small"},                  // first downloaded model in list order
      {default_id(), true, true, "small"},        // something else is on disk: cleared, refilled
  };
  for (const auto& c : cases) {
    fs::remove_all(models_);
    if (c.file_present) write_file(models_ / "ggml-small.bin", "x");
    settings_.value = models::ModelSettings{c.selected, c.onboarding, false};
    make_manager();
    EXPECT_EQ(settings_.get().selected_model, c.expected) << c.selected << " " << c.onboarding;
  }
}

TEST_F(ModelManagerTest, UpdateCapabilitiesAndLanguages) {
  make_manager();
  manager_->update_model_capabilities("small", true, false, true, {"en"});
  auto s = info("small");
  EXPECT_TRUE(s.supports_streaming);
  EXPECT_FALSE(s.supports_language_selection);
  EXPECT_EQ(s.supported_languages, std::vector<std::string>{"en"});
  manager_->update_model_capabilities("small", false, true, false, {});
  EXPECT_EQ(info("small").supported_languages, std::vector<std::string>{"en"});
  EXPECT_TRUE(info("small").supports_translation);
  EXPECT_EQ(models::normalize_languages({"zh-Hans", "en", "zh-Hant", "en", "ZH-HANS"}),
            (std::vector<std::string>{"zh", "en", "ZH-HANS"}));
}

TEST_F(ModelManagerTest, DeletingTheDefaultQuantKeepsOtherQuantsOfTheRepository) {
  put_in_cache(kTestRepo, "tiny-Q8_0.gguf", "eight");
  put_in_cache(kTestRepo, "tiny-Q4_K_M.gguf", "four");
  make_manager();
  ASSERT_TRUE(info(default_id()).is_downloaded);
  ASSERT_TRUE(manager_->delete_model(default_id()));
  const fs::path repo = hf_home_ / "hub" / ("models--" + replace_slashes(kTestRepo));
  EXPECT_TRUE(fs::exists(repo / "snapshots" / kTestCommit / "tiny-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / kTestCommit / "tiny-Q8_0.gguf")));
  EXPECT_FALSE(info(default_id()).is_downloaded);
  EXPECT_EQ(events_.count("model-deleted"), 1);
  // The non-default quant goes from the registry with its file; then the repository is empty.
  ASSERT_TRUE(manager_->delete_model(q4_id()));
  EXPECT_FALSE(manager_->get_model_info(q4_id()));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(manager_->get_model_info(default_id()));
}

TEST_F(ModelManagerTest, DeleteKeepsARepositoryWithAnotherProgramsFiles) {
  put_in_cache(kTestRepo, "tiny-Q8_0.gguf", "eight");
  const fs::path repo = hf_home_ / "hub" / ("models--" + replace_slashes(kTestRepo));
  write_file(repo / "blobs" / "0123.incomplete", "another tool's transfer");
  make_manager();
  ASSERT_TRUE(manager_->delete_model(default_id()));
  EXPECT_TRUE(fs::exists(repo / "blobs" / "0123.incomplete"));
  EXPECT_FALSE(info(default_id()).is_downloaded);
}

TEST_F(ModelManagerTest, DeleteNeverFollowsALinkOutOfTheRepository) {
  const fs::path outside = root_ / "precious.txt";
  write_file(outside, "keep me");
  auto snap = put_in_cache(kTestRepo, "tiny-Q4_K_M.gguf", "four");
  put_in_cache(kTestRepo, "tiny-Q8_0.gguf", "eight");
  fs::remove(snap);
  fs::create_symlink(outside, snap);
  make_manager();
  ASSERT_TRUE(manager_->delete_model(q4_id()));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(snap)));
}

TEST_F(ModelManagerTest, DeletingLocalAndBuiltInModels) {
  write_file(models_ / "custom.gguf", GgufWriter().bytes());
  write_file(models_ / "ggml-small.bin", "x");
  write_file(models_ / "moonshine-base", "a plain file where a folder belongs");
  make_manager();
  ASSERT_TRUE(manager_->delete_model("custom"));
  EXPECT_FALSE(manager_->get_model_info("custom"));
  ASSERT_TRUE(manager_->delete_model("small"));
  EXPECT_FALSE(fs::exists(models_ / "ggml-small.bin"));
  EXPECT_FALSE(info("small").is_downloaded);
  ASSERT_TRUE(manager_->delete_model("moonshine-base"));
  EXPECT_TRUE(fs::exists(models_ / "moonshine-base"));
  EXPECT_EQ(manager_->delete_model("nope").message(), "Model not found: nope");
  // A hub model in neither place still ends with a refresh and the event.
  events_.clear();
  ASSERT_TRUE(manager_->delete_model(default_id()));
  EXPECT_EQ(events_.count("model-deleted"), 1);
}

TEST_F(ModelManagerTest, RefreshCleansInterruptedExtractionsAndVanishedCustomModels) {
  write_file(models_ / "custom.gguf", GgufWriter().bytes());
  fs::create_directories(models_ / "moonshine-base.extracting" / "x");
  write_file(models_ / "turbo.bin", "");
  write_file(models_ / "ggml-large-v3-turbo.bin.partial", "12345");
  make_manager();
  EXPECT_FALSE(fs::exists(models_ / "moonshine-base.extracting"));
  EXPECT_EQ(info("turbo").partial_size, 5u);
  fs::remove(models_ / "custom.gguf");
  manager_->update_download_status();
  EXPECT_FALSE(manager_->get_model_info("custom"));
}

TEST_F(ModelManagerTest, RescanAddsNewFilesAndAnnouncesIt) {
  make_manager();
  write_file(models_ / "later.gguf", GgufWriter().bytes());
  events_.clear();
  manager_->rescan();
  EXPECT_TRUE(info("later").is_downloaded);
  EXPECT_EQ(events_.count("models-updated"), 1);
  manager_->rescan();
  EXPECT_EQ(events_.count("models-updated"), 2);
}

TEST_F(ModelManagerTest, GigaAmFileMovesIntoItsFolder) {
  write_file(models_ / "giga-am-v3.int8.onnx", "onnx");
  write_file(models_ / "giga-am-v3.int8.onnx.partial", "p");
  write_file(resources_ / "models" / "gigaam_vocab.txt", "vocab");
  make_manager();
  EXPECT_EQ(read_file(models_ / "giga-am-v3-int8" / "model.int8.onnx"), "onnx");
  EXPECT_EQ(read_file(models_ / "giga-am-v3-int8" / "vocab.txt"), "vocab");
  EXPECT_FALSE(fs::exists(models_ / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models_ / "giga-am-v3.int8.onnx.partial"));
  EXPECT_TRUE(info("gigaam-v3-e2e-ctc").is_downloaded);
}

TEST(ModelWords, IdsBecomeWords) {
  EXPECT_EQ(models::id_to_words("my_model-q8"), "My Model Q8");
  EXPECT_EQ(models::id_to_words("--a__b"), "A B");
}

}  // namespace
}  // namespace pravik::testing
