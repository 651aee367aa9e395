/*
 * Checks how a registry of models is read from JSON and what it falls back to. Two helpers build
 * the JSON text, and the table of cases writes it to a file and compares the ids, the default and
 * the timeouts that come out. A file that breaks the format yields no models at all, and the
 * default is then the built-in option. The last test covers the app's shared registry, which is
 * read at first use and kept from then on.
 */
#include "AppResources.h"
#include "MLXModelOption.h"
#include "MLXModelRegistry.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

namespace {

// Size and timeout go into the text unquoted, so a case can pass any JSON value: "8" gives a
// number, "\"8\"" a string and "null" a null.
QByteArray model(const char *id, const char *sizeGB = "8.0", const char *timeout = "60")
{
    return QByteArray(R"({"id": ")") + id + R"(", "display_name": "Name of )" + id + R"(", "size_gb": )" + sizeGB +
           R"(, "role": "r", "recommended_timeout_seconds": )" + timeout + "}";
}

// Joins the entries as they are, without checking them. An empty list gives "models": [], which is
// well formed but offers nothing.
QByteArray registryFile(const char *defaultId, const QList<QByteArray> &models)
{
    return QByteArray(R"({"default_model_id": ")") + defaultId + R"(", "models": [)" + models.join(",") + "]}";
}

const QString builtInId = QStringLiteral("mlx-community/granite-3.3-8b-instruct-8bit");

struct RegistryCase {
    const char *name;
    std::optional<QByteArray> file; // nothing: no file at all
    QStringList ids;
    QString defaultId;
};

// Test names, not bytes, in the output.
[[maybe_unused]] void PrintTo(const RegistryCase &c, std::ostream *os)
{
    *os << c.name;
}


class RegistryFiles : public ::testing::TestWithParam<RegistryCase> {};

} // namespace

TEST_P(RegistryFiles, LoadAsAWholeOrNotAtAll)
{
    TemporaryHome home;
    const RegistryCase &c = GetParam();
    if (c.file)
        writeTestFile(home.file("mlx_models.json"), *c.file);
    const auto registry = MLXModelRegistry::fromFile(home.file("mlx_models.json"));

    QStringList ids;
    for (const MLXModelOption &option : registry.models())
        ids << option.id;
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(registry.defaultOption().id, c.defaultId);
    // The timeouts are keyed by id, so their number matches the ids only because repeated ids have
    // been dropped.
    EXPECT_EQ(registry.recommendedTimeouts().size(), c.ids.size());
    if (c.ids.isEmpty()) {
        EXPECT_EQ(registry.defaultOption(), MLXModelOption::builtInOption());
    }
}

// One bad entry rejects the whole file: "a/x" is fine in entryWithoutRole, yet no model is left
// because "a/y" lacks its role. A default id that matches no model does less harm: the models stay
// and the first becomes the default. Ids are compared with case, so "A/Y" does not find "a/y".
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryFiles,
    ::testing::Values(
        RegistryCase{"missingFile", std::nullopt, {}, builtInId},
        RegistryCase{"emptyFile", QByteArray(), {}, builtInId},
        RegistryCase{"invalidJson", "{\"default_model_id\": ", {}, builtInId},
        RegistryCase{"rootIsAnArray", "[]", {}, builtInId},
        RegistryCase{"emptyModelsIgnoreTheDefaultId", registryFile("a/x", {}), {}, builtInId},
        RegistryCase{"defaultNamesNoModel", registryFile("a/zzz", {model("a/x"), model("a/y")}), {"a/x", "a/y"}, "a/x"},
        RegistryCase{"defaultIsTheSecond", registryFile("a/y", {model("a/x"), model("a/y")}), {"a/x", "a/y"}, "a/y"},
        RegistryCase{"defaultComparedExactly", registryFile("A/Y", {model("a/x"), model("a/y")}), {"a/x", "a/y"}, "a/x"},
        RegistryCase{"entryWithoutRole",
                     registryFile("a/x", {model("a/x"),
                                          R"({"id": "a/y", "display_name": "Y", "size_gb": 1, "recommended_timeout_seconds": 5})"}),
                     {}, builtInId},
        RegistryCase{"sizeAsString", registryFile("a/x", {model("a/x", "\"8\"")}), {}, builtInId},
        RegistryCase{"timeoutAsNull", registryFile("a/x", {model("a/x", "8", "null")}), {}, builtInId},
        RegistryCase{"modelNotAnObject", registryFile("a/x", {model("a/x"), "\"a/y\""}), {}, builtInId},
        RegistryCase{"defaultIdMissing", R"({"models": []})", {}, builtInId},
        RegistryCase{"modelsMissing", R"({"default_model_id": "a/x"})", {}, builtInId},
        RegistryCase{"modelsNotAnArray", R"({"default_model_id": "a/x", "models": {}})", {}, builtInId},
        RegistryCase{"notUtf8", registryFile("a/x", {model("a/\xE9")}), {}, builtInId},
        RegistryCase{"extraKeysIgnored",
                     R"({"default_model_id": "a/x", "comment": 1, "models": [{"id": "a/x", "display_name": "X", "size_gb": 1,
                         "role": "r", "recommended_timeout_seconds": 5, "quantization": "q8"}]})",
                     {"a/x"}, "a/x"},
        RegistryCase{"duplicateIdsKeepTheFirst", registryFile("a/y", {model("a/x"), model("a/y", "1", "30"), model("a/x", "2", "90")}),
                     {"a/x", "a/y"}, "a/y"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MLXModelRegistry, NumbersReadAsFloatingPoint)
{
    // The third entry repeats "a/x" with size 1 and timeout 1. Two models remain, and "a/x" keeps
    // the 8.0 and 90.5 of its first entry in the list and in the timeouts alike.
    const auto registry = MLXModelRegistry::decode(
        registryFile("a/x", {model("a/x", "8", "90.5"), model("a/y", "2.5e0", "120"), model("a/x", "1", "1")}));
    ASSERT_TRUE(registry.has_value());
    ASSERT_EQ(registry->models().size(), 2);
    EXPECT_EQ(registry->models()[0],
              (MLXModelOption{"a/x", "Name of a/x", 8.0, "r", 90.5}));
    EXPECT_EQ(registry->models()[1].sizeGB, 2.5);
    EXPECT_EQ(registry->recommendedTimeouts(), (QHash<QString, double>{{"a/x", 90.5}, {"a/y", 120.0}}));
}

TEST(MLXModelRegistry, ShippedFileOffersGraniteTiersWithUsableTimeouts)
{
    // The macro has to expand to a string literal, since the file name is joined to it at compile
    // time.
    const auto registry = MLXModelRegistry::fromFile(QStringLiteral(HBK_SOURCE_RESOURCES_DIR "/mlx_models.json"));
    ASSERT_GE(registry.models().size(), 3);
    EXPECT_EQ(registry.defaultOption().id, builtInId);
    // Allows exactly one slash with a non-empty part on either side, as in "owner/name".
    const QRegularExpression repositoryId(QStringLiteral("^[A-Za-z0-9._-]+/[A-Za-z0-9._-]+$"));
    for (const MLXModelOption &option : registry.models()) {
        EXPECT_TRUE(repositoryId.match(option.id).hasMatch()) << option.id.toStdString();
        // A shipped timeout has to lie between 15 and 300 seconds, both included.
        EXPECT_GE(option.recommendedTimeoutSeconds, 15.0);
        EXPECT_LE(option.recommendedTimeoutSeconds, 300.0);
        EXPECT_GT(option.sizeGB, 0.0);
    }
}

TEST(MLXModelOption, AppRegistryIsReadOnceWhateverTheThread)
{
    // The only test in this program that touches the app's registry: its
    // first use must happen here.
    TemporaryHome home;
    // File and folder must be set before the first call to all(), as whatever that call finds is
    // kept for the rest of the program.
    writeTestFile(home.file("res/mlx_models.json"), registryFile("a/y", {model("a/x"), model("a/y", "1", "30")}));
    AppResources::setFolder(home.file("res"));

    // Eight tasks may reach the first use at the same time, and each of them must get the complete
    // list of two.
    QList<QFuture<QList<MLXModelOption>>> readers;
    for (int i = 0; i < 8; ++i)
        readers << QtConcurrent::run([] { return MLXModelOption::all(); });
    for (auto &reader : readers)
        EXPECT_EQ(reader.result().size(), 2);

    // An empty object has neither a default id nor models, so a second read would give an empty
    // list. The size of 2 below shows that there was none.
    writeTestFile(home.file("res/mlx_models.json"), "{}");
    EXPECT_EQ(MLXModelOption::all().size(), 2);
    EXPECT_EQ(MLXModelOption::defaultOption().id, "a/y");
    EXPECT_EQ(MLXModelOption::recommendedTimeouts().value("a/y"), 30.0);
    AppResources::setFolder({});
}
