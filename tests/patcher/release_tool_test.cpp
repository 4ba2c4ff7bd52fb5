// The release tool end to end: make a release from two older ones, publish it on a local
// mirror, and let a patch run bring an old installation to the new release.

#include <gtest/gtest.h>

#include "patcher/Patcher.h"
#include "patcher_fixture.h"
#include "platform/console.h"
#include "support/local_settings.h"

namespace lks {
namespace {

using testing::readWholeFile;
using testing::sampleBytes;
using testing::writeWholeFile;

TEST(ReleaseTool, MadeReleaseUpdatesAnOldInstallation) {
    testing::TemporaryDirectory releases("lks-releases-");
    const auto v1 = releases / "v1";
    const auto v2 = releases / "v2";
    const auto v3 = releases / "v3";
    const std::string engineV1 = sampleBytes(400'000, 1);
    std::string engineV3 = engineV1;
    engineV3.replace(200'000, 1000, sampleBytes(1000, 9));
    writeWholeFile(v1 / "LKSEngine", engineV1);
    writeWholeFile(v1 / "data/maps/town.map", sampleBytes(100'000, 2));
    writeWholeFile(v2 / "LKSEngine", engineV1);
    writeWholeFile(v2 / "data/maps/town.map", sampleBytes(100'000, 3));
    writeWholeFile(v3 / "LKSEngine", engineV3);
    writeWholeFile(v3 / "data/maps/town.map", sampleBytes(100'000, 3));
    writeWholeFile(v3 / "data/new/quest.txt", "a new quest");
    writeWholeFile(v3 / "LKSEngine64.exe", "windows engine");
    const auto rules = releases / "only.rules";
    writeWholeFile(rules, "# platforms\n*.exe win32 win64\n");
    const auto manifestFile = releases / "patchmanifest.txt";

    ASSERT_EQ(testing::runCommand(std::string(LKS_RELEASE_TOOL) + " -j 2 -r " + rules.string() +
                                  " -o " + manifestFile.string() + " " + v3.string() + " " +
                                  v2.string() + " " + v1.string() + " > /dev/null"),
              0);
    const Json manifest = parseJson(readWholeFile(manifestFile));
    std::vector<std::string> names;
    for (const auto& [name, entry] : manifest.items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"LKSEngine", "LKSEngine64.exe", "data/maps/town.map",
                                               "data/new/quest.txt"}));
    EXPECT_EQ(manifest["LKSEngine64.exe"]["only"], Json::array({"win32", "win64"}));
    EXPECT_FALSE(manifest["LKSEngine"].contains("only"));
    EXPECT_EQ(manifest["LKSEngine"]["patches"].size(), 1u);
    // v2's town.map is already the current one: only v1's gets a patch.
    EXPECT_EQ(manifest["data/maps/town.map"]["patches"].size(), 1u);

    // A second run over the same trees lists the same files, not its own outputs.
    ASSERT_EQ(testing::runCommand(std::string(LKS_RELEASE_TOOL) + " -o " + manifestFile.string() +
                                  " " + v3.string() + " " + v1.string() + " > /dev/null"),
              0);
    EXPECT_EQ(parseJson(readWholeFile(manifestFile)).size(), 4u);
    ASSERT_EQ(testing::runCommand(std::string(LKS_RELEASE_TOOL) + " -r " + rules.string() + " -o " +
                                  manifestFile.string() + " " + v3.string() + " " + v2.string() +
                                  " " + v1.string() + " > /dev/null"),
              0);

    testing::TestHttpsServer server;
    testing::StaticFiles mirror(server, "/patches/", v3);
    testing::installLocalSettings(server, releases / "game");
    std::filesystem::copy(v1, releases / "game", std::filesystem::copy_options::recursive);
    setMirrorsForTesting({mirror.baseUrl()});
    setManifestForTesting(parseJson(readWholeFile(manifestFile)));
    ScopedLineCapture lines;
    Patch(nullptr, nullptr);
    setManifestForTesting(std::nullopt);

    EXPECT_EQ(readWholeFile(releases / "game/LKSEngine"), engineV3);
    EXPECT_EQ(readWholeFile(releases / "game/data/maps/town.map"), sampleBytes(100'000, 3));
    EXPECT_EQ(readWholeFile(releases / "game/data/new/quest.txt"), "a new quest");
    EXPECT_FALSE(std::filesystem::exists(releases / "game/LKSEngine64.exe"));
    auto got = lines.lines();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "File did not exist, downloading fresh...", "Patch located! Patching...",
                       "Patch located! Patching...", "Patched file.", "Patched file."}));
}

TEST(ReleaseTool, HelpDescribesTheUsage) {
    const std::string help = testing::commandOutput(std::string(LKS_RELEASE_TOOL) + " --help");
    EXPECT_NE(help.find("Usage: lks-release"), std::string::npos);
    EXPECT_NE(help.find("--only-rules"), std::string::npos);
    EXPECT_EQ(testing::runCommand(std::string(LKS_RELEASE_TOOL) + " 2> /dev/null"), 2);
}

} // namespace
} // namespace lks
