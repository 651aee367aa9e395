/*
 * Runs loadModel on tiny models written to a temporary folder, first intact and then with one
 * thing broken. A test writes the model, may damage config.json or the weight file, and then loads
 * through a downloader that serves the folder and a tokenizer loader that records what it was
 * asked for. Failure tests check both the error kind and a piece of its text, so a message that
 * stops naming the faulty tensor or entry fails here. Writing must come before editing, because
 * the edits work on files already in the folder.
 */
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "lm/error.h"
#include "session_fixture.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using testing::TinyModelOptions;
using testing::TinyWeightFormat;

class LoadModelTest : public ::testing::Test {
protected:
    // The returned path is the fixture's own folder, which lasts until the test ends. Each test
    // gets a new fixture, so damage done in one test can't reach another.
    fs::path writeModel(TinyModelOptions options = {}) {
        testing::writeTinyModel(folder_.path(), options);
        return folder_.path();
    }

    // The load's lm::Error; also checks that no tokenizer was built for a
    // model that cannot be used.
    Error loadError() {
        // Only lm::Error is caught; another exception type escapes and fails the test by itself.
        FolderDownloader downloader(folder_.path());
        FakeTokenizerLoader tokenizers;
        try {
            loadModel(downloader, tokenizers, ModelConfiguration{"tiny/model"}, {});
        } catch (const Error& error) {
            EXPECT_TRUE(tokenizers.loadedFolders.empty());
            return error;
        }
        ADD_FAILURE() << "no error";
        return Error(ErrorKind::generationFailed, "none");
    }

    // Rewrites config.json from the parsed and edited document, leaving the weights as they were.
    // That disagreement between configuration and weights is what most of the broken cases rely
    // on.
    void editConfig(const std::function<void(nlohmann::json&)>& edit) {
        auto config = readJsonFile(folder_.path() / "config.json");
        edit(config);
        writeJsonFile(folder_.path() / "config.json", config);
    }

    TemporaryFolder folder_;
};

TEST_F(LoadModelTest, AsksTheDownloaderForModelFilesAndBuildsTheTokenizerFromTheFolder) {
    const auto path = writeModel();
    FolderDownloader downloader(path);
    FakeTokenizerLoader tokenizers;
    int progressReports = 0;
    const auto model = loadModel(downloader, tokenizers, ModelConfiguration{"ibm-granite/tiny", "main"},
                                 [&](const DownloadProgress& progress) {
                                     ++progressReports;
                                     EXPECT_EQ(progress.completedFiles, 1);
                                 });
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(downloader.requests.size(), 1u);
    EXPECT_EQ(downloader.requests[0].repositoryId, "ibm-granite/tiny");
    EXPECT_EQ(downloader.requests[0].revision, "main");
    const auto& patterns = downloader.requests[0].patterns;
    for (const char* needed : {"*.safetensors", "*.json", "*.jinja"})
        EXPECT_NE(std::find(patterns.begin(), patterns.end(), needed), patterns.end()) << needed;
    // No pattern may mention .py, so a repository's Python code is never requested along with the
    // weights.
    for (const auto& pattern : patterns) EXPECT_EQ(pattern.find(".py"), std::string::npos) << pattern;
    EXPECT_EQ(progressReports, 1);
    EXPECT_EQ(tokenizers.loadedFolders, std::vector<fs::path>{path});
}

struct DownloadRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Neither exception derives from lm::Error, so catching the exact types shows that loadModel
// doesn't wrap them. The first load needs no model on disk because the download itself throws; the
// second uses an intact model so that the tokenizer loader is what fails.
TEST_F(LoadModelTest, DownloaderAndTokenizerErrorsPassThroughUnchanged) {
    struct RefusingDownloader : Downloader {
        fs::path download(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&,
                          const DownloadProgressHandler&) const override {
            throw DownloadRefused("401 for tiny/model");
        }
    };
    FakeTokenizerLoader tokenizers;
    EXPECT_THROW(loadModel(RefusingDownloader{}, tokenizers, ModelConfiguration{"tiny/model"}, {}), DownloadRefused);

    struct BrokenTokenizerLoader : TokenizerLoader {
        std::unique_ptr<Tokenizer> load(const fs::path&) const override {
            throw std::invalid_argument("tokenizer.json: unsupported model type");
        }
    };
    FolderDownloader downloader(writeModel());
    EXPECT_THROW(loadModel(downloader, BrokenTokenizerLoader{}, ModelConfiguration{"tiny/model"}, {}),
                 std::invalid_argument);
}

TEST_F(LoadModelTest, UnsupportedArchitectureIsNamed) {
    writeModel();
    editConfig([](auto& config) { config["model_type"] = "mamba"; });
    const Error error = loadError();
    EXPECT_EQ(error.kind(), ErrorKind::unsupportedModel);
    EXPECT_NE(std::string(error.what()).find("\"mamba\""), std::string::npos) << error.what();
}

struct BrokenModel {
    const char* label;
    std::function<void(nlohmann::json&)> editConfig;
    const char* expectedText;
};

void PrintTo(const BrokenModel& value, std::ostream* out) { *out << value.label; }

// Joins the fixture's helpers with gtest's parameter interface, which lets TEST_P use writeModel,
// editConfig and loadError.
class BrokenModelFiles : public LoadModelTest, public ::testing::WithParamInterface<BrokenModel> {};

TEST_P(BrokenModelFiles, FailNamingTheTensor) {
    TinyModelOptions options;
    // Quantized weights are needed by the cases that change or remove the quantization entry.
    options.format = TinyWeightFormat::q4;
    writeModel(options);
    editConfig(GetParam().editConfig);
    const Error error = loadError();
    EXPECT_EQ(error.kind(), ErrorKind::invalidModelFiles);
    EXPECT_NE(std::string(error.what()).find(GetParam().expectedText), std::string::npos) << error.what();
}

// Each edit leaves valid JSON that disagrees with the weights or has the wrong form. Asking for 3
// layers makes layer 2, counted from zero, the first one missing. Going from 4 to 8 bits doubles
// the expected packed row from 16 to 32. The last case keeps the file but replaces its whole
// content with a JSON string, so the error can only name config.json.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModelFiles,
    ::testing::Values(
        BrokenModel{"missing layer", [](auto& c) { c["num_hidden_layers"] = 3; },
                    "\"model.layers.2.self_attn.q_proj.weight\" is missing"},
        BrokenModel{"wrong shape", [](auto& c) { c["intermediate_size"] = 384; },
                    "\"model.layers.0.mlp.gate_proj.weight\" has shape [256, 16] but the configuration needs [384, 16]"},
        BrokenModel{"wrong bits", [](auto& c) { c["quantization"]["bits"] = 8; },
                    "\"model.embed_tokens.weight\" has shape [271, 16] but the configuration needs [271, 32]"},
        BrokenModel{"no quantization", [](auto& c) { c.erase("quantization"); c.erase("quantization_config"); },
                    "\"model.embed_tokens.scales\" belongs to a quantized layer"},
        BrokenModel{"missing config", [](auto& c) { c = "not an object"; }, "config.json"}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in these names, so "wrong bits"
        // becomes "wrong_bits".
        std::string name = info.param.label;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(LoadModelTest, WrongDtypeIsNamed) {
    const auto path = writeModel();
    // Retype the final norm in place: same header length, still valid JSON.
    std::fstream file(path / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // F32 and I32 both take four bytes per element, so shape and offsets still agree and the type
    // is the only fault left.
    const std::string from = R"("model.norm.weight":{"dtype":"F32")";
    const std::string to = R"("model.norm.weight":{"dtype":"I32")";
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    // Reading and writing share one file position, so the seek is needed both to reach the entry
    // and to switch the stream from reading to writing.
    file.seekp(static_cast<std::streamoff>(at));
    file.write(to.data(), static_cast<std::streamsize>(to.size()));
    // Closing flushes the change to disk before the load opens the file.
    file.close();
    const Error error = loadError();
    EXPECT_EQ(error.kind(), ErrorKind::invalidModelFiles);
    EXPECT_NE(std::string(error.what()).find("\"model.norm.weight\" has dtype I32"), std::string::npos)
        << error.what();
}

}  // namespace
}  // namespace lm
