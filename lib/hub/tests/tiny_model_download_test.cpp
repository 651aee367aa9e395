// A generated model travels through the hub byte for byte, sharded weights,
// index and tokenizer included, and loads again with the hub gone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hub/hub.h"
#include "hub/testing/fake_hub.h"
#include "lm/testing/tiny_model.h"
#include "temporary_folder.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TinyModelDownloadTest, ArrivesIdenticalAndServesOfflineLater) {
    testing::TemporaryFolder home;
    // Source and cache share one temporary folder, so both outlast the hub and the files can still
    // be compared after it is gone.
    const fs::path source = home.path() / "source";
    lm::testing::TinyModelOptions model;
    model.format = lm::testing::TinyWeightFormat::q4;
    model.groupSize = 32;
    model.shards = 2;
    lm::testing::writeTinyModel(source, model);

    ClientOptions options;
    options.cacheDir = home.path() / "cache";
    // Must cover every file the model writer produces, because the loop below expects each of them
    // in the snapshot.
    const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja", "*.txt"};
    fs::path downloaded;
    {
        testing::FakeHub fakeHub;
        fakeHub.addRepository("mlx-community/tiny-q4", testing::FakeRepository::fromFolder(source));
        // The endpoint stays in the options after the block ends. The second client therefore
        // tries a closed port and has to fall back to the cache, without the offline option being
        // set.
        options.endpoint = fakeHub.endpoint();
        downloaded = Client(options).snapshot(RepoId::parse("mlx-community/tiny-q4"), RepoKind::model, "main",
                                              patterns, 8, {});
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const fs::path relative = entry.path().lexically_relative(source);
        // A link shows that the file went through the blob store instead of being written straight
        // into the snapshot.
        EXPECT_TRUE(fs::is_symlink(downloaded / relative)) << relative;
        EXPECT_EQ(readFile(downloaded / relative), readFile(entry.path())) << relative;
    }
    // Keeps the loop from passing on an empty or nearly empty source folder.
    EXPECT_GE(files, 5u);

    // The hub's port is closed now: the cached copy serves.
    EXPECT_EQ(Client(options).snapshot(RepoId::parse("mlx-community/tiny-q4"), RepoKind::model, "main", patterns, 8,
                                       {}),
              downloaded);
}

}  // namespace
}  // namespace hub
