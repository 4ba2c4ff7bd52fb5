// The patch run: selection, workers, reports, the Flatpak step and failures of single files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "patcher/Patcher.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/console.h"
#include "platform/digest.h"

namespace lks {
namespace {

using testing::readFile;
using testing::writeFile;

struct Reports {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<double> percentages;
};

PatchSummary runPatch(Reports& reports) {
    return Patch(
        [&](double percentage) {
            std::lock_guard lock(reports.mutex);
            reports.percentages.push_back(percentage);
        },
        [&](const std::string& text) {
            std::lock_guard lock(reports.mutex);
            reports.texts.push_back(text);
        });
}

class PatchRunTest : public ::testing::Test {
protected:
    PatchRunTest() : mirrors(2) { setMirrorsForTesting(mirrors.mirrorUrls()); }
    ~PatchRunTest() override {
        setManifestForTesting(std::nullopt);
        unsetenv("FLATPAK_ID");
    }

    Json entryFor(const std::string& name, const std::string& contents) {
        const auto published = mirrors.publish(name, contents);
        return Json{{"hash", published.hash},
                    {"dl", name + ".bz2"},
                    {"compHash", published.compHash},
                    {"patches", Json::object()}};
    }

    testing::MirrorFixture mirrors;
    ScopedLineCapture lines;
};

TEST_F(PatchRunTest, NoFileForThisPlatformGivesOneZeroReport) {
    setManifestForTesting(Json{{"engine.exe", Json{{"hash", "x"}, {"only", {"win64"}}}},
                               {"nowhere.dat", Json{{"hash", "y"}, {"only", Json::array()}}}});
    Reports reports;
    runPatch(reports);
    EXPECT_EQ(reports.texts, std::vector<std::string>{"Updated 0 of 0 files"});
    EXPECT_EQ(reports.percentages, std::vector<double>{0.0});
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(PatchRunTest, SelectedFilesAreUpdatedAndTheLastReportIsComplete) {
    Json manifest = Json::object();
    const std::vector<std::string> names = {"a.dat", "sub/dir/b.dat", "c.dat"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        manifest[names[i]] = entryFor(names[i], testing::sampleBytes(50'000, i));
    }
    manifest["c.dat"]["only"] = {"linux2", "darwin"};
    manifest["win.dll"] = entryFor("win.dll", "windows only");
    manifest["win.dll"]["only"] = {"win32", "win64"};
    writeFile(mirrors.game() / "a.dat", testing::sampleBytes(50'000, 0));
    setManifestForTesting(manifest);

    Reports reports;
    runPatch(reports);
    ASSERT_FALSE(reports.texts.empty());
    EXPECT_EQ(reports.texts.back(), "Updated 3 of 3 files");
    EXPECT_EQ(reports.percentages.back(), 100.0);
    for (const double value : reports.percentages) {
        EXPECT_TRUE(value == 0.0 || value == 1.0 / 3 * 100 || value == 2.0 / 3 * 100 ||
                    value == 100.0)
            << value;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readFile(mirrors.game() / names[i]), testing::sampleBytes(50'000, i));
    }
    EXPECT_FALSE(std::filesystem::exists(mirrors.game() / "win.dll"));
    auto got = lines.lines();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"File did not exist, downloading fresh...",
                                             "File did not exist, downloading fresh...",
                                             "File is up to date."}));
}

TEST_F(PatchRunTest, DirectoriesExistOnceTheFileIsQueued) {
    std::atomic<bool> directoryWasThere{false};
    const auto published = mirrors.publish("deep/er/file.bin", "contents");
    // Without "dl" the copy is looked for under the file's own name.
    mirrors.server().onGet("/gate/deep/er/file.bin", [&](const testing::RecordedRequest&) {
        directoryWasThere = std::filesystem::is_directory(mirrors.game() / "deep/er");
        return testing::Reply::withStatus(404);
    });
    setMirrorsForTesting({mirrors.server().url("/gate/")});
    setManifestForTesting(Json{{"deep/er/file.bin", Json{{"hash", published.hash}}}});
    Reports reports;
    runPatch(reports);
    EXPECT_TRUE(directoryWasThere);
    EXPECT_EQ(reports.texts.back(), "Updated 1 of 1 files");
}

TEST_F(PatchRunTest, FilesThatFailAreCountedAndTheRunEndsNamingThem) {
    Json manifest = Json::object();
    manifest["missing-everywhere.bin"] = Json{{"hash", std::string(40, '0')}, {"compHash", "0"}};
    manifest["no-hash.bin"] = Json{{"dl", "x.bz2"}};
    manifest["unreadable"] = entryFor("unreadable", "abc");
    manifest["good.bin"] = entryFor("good.bin", "good");
    // An outdated file whose only patch lacks a member: every mirror is dropped by the patch
    // attempt, so the fresh download has none left.
    writeFile(mirrors.game() / "half.bin", "old");
    manifest["half.bin"] = entryFor("half.bin", "new");
    manifest["half.bin"]["patches"][sha1Hex("old")] = Json{{"filename", "half.patch"}};
    std::filesystem::create_directories(mirrors.game() / "unreadable");
    setManifestForTesting(manifest);

    Reports reports;
    const PatchSummary summary = runPatch(reports);
    EXPECT_EQ(reports.texts.back(), "Updated 5 of 5 files");
    EXPECT_EQ(reports.percentages.back(), 100.0);
    EXPECT_EQ(readFile(mirrors.game() / "good.bin"), "good");
    EXPECT_EQ(readFile(mirrors.game() / "half.bin"), "old");
    EXPECT_EQ(summary.notUpToDate,
              (std::vector<std::string>{"missing-everywhere.bin", "no-hash.bin", "unreadable",
                                        "half.bin"}));
    EXPECT_FALSE(summary.succeeded());
    EXPECT_EQ(notUpToDateLine(summary), "4 of 5 files are not up to date: missing-everywhere.bin, "
                                        "no-hash.bin, unreadable and 1 more");
    const auto got = lines.lines();
    const auto has = [&](const std::string& prefix) {
        return std::any_of(got.begin(), got.end(), [&](const std::string& line) {
            return line.compare(0, prefix.size(), prefix) == 0;
        });
    };
    EXPECT_TRUE(has("Could not update no-hash.bin: Cannot update a ManagedFile that doesn't "
                    "know its hash"));
    EXPECT_TRUE(has("Could not update unreadable: "));
}

TEST(PatchSummaryLine, NamesHowManyAndTheFirstFew) {
    struct Case {
        PatchSummary summary;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{1, {"a b.bin"}, std::nullopt}, "1 of 1 file is not up to date: a b.bin"},
        {{9, {"x", "y", "z"}, std::nullopt}, "3 of 9 files are not up to date: x, y, z"},
        {{9, {"1", "2", "3", "4", "5"}, std::nullopt},
         "5 of 9 files are not up to date: 1, 2, 3 and 2 more"},
        {{0, {}, "Patch run stopped before any file was updated: why"},
         "Patch run stopped before any file was updated: why"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notUpToDateLine(c.summary), c.line);
        EXPECT_FALSE(c.summary.succeeded());
    }
    EXPECT_TRUE((PatchSummary{3, {}, std::nullopt}).succeeded());
}

TEST_F(PatchRunTest, NamesLeadingOutsideTheGameDirectoryAreSkipped) {
    Json manifest = Json::object();
    for (const char* name :
         {"../escape.bin", "/abs.bin", "a/../../escape.bin", "C:/x.bin", "a\\..\\..\\x.bin", ""}) {
        manifest[name] = entryFor("inside.bin", "data");
    }
    manifest["fine/./name.bin"] = entryFor("fine/./name.bin", "data");
    setManifestForTesting(manifest);
    Reports reports;
    runPatch(reports);
    EXPECT_EQ(reports.texts.back(), "Updated 1 of 1 files");
    EXPECT_FALSE(std::filesystem::exists(mirrors.game().parent_path() / "escape.bin"));
    EXPECT_EQ(readFile(mirrors.game() / "fine/name.bin"), "data");

    for (const char* name : {"a.bin", "dir/b.bin", "..a/b", "a..b", "x/.../y"}) {
        EXPECT_TRUE(isSafeManifestName(name)) << name;
    }
}

TEST_F(PatchRunTest, LeftoverTemporaryFilesAreRemoved) {
    const auto entry = entryFor("sub/file.bin", "new");
    writeFile(mirrors.game() / "sub/file.bin", "new");
    const auto leftover = mirrors.game() / "sub/.file.bin.lkstmp-0123456789ab";
    writeFile(leftover, "half written");
    writeFile(mirrors.game() / "sub/.player-note.lkstmp-keep", "not ours");
    EXPECT_TRUE(isAtomicFileTemporaryName(leftover.filename().string()));
    setManifestForTesting(Json{{"sub/file.bin", entry}});
    Reports reports;
    runPatch(reports);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(mirrors.game() / "sub/.player-note.lkstmp-keep"));
}

TEST_F(PatchRunTest, FlatpakDropsOpenAlAndDeletesTheLocalCopy) {
    setenv("FLATPAK_ID", "", 1);
    const auto openal = mirrors.game() / "libopenal.so.1";
    writeFile(openal, "old openal");
    setManifestForTesting(Json{{"libopenal.so.1", entryFor("libopenal.so.1", "openal")},
                               {"game.bin", entryFor("game.bin", "game")}});
    Reports reports;
    runPatch(reports);
    EXPECT_FALSE(std::filesystem::exists(openal));
    EXPECT_EQ(reports.texts.back(), "Updated 1 of 1 files");
    const auto got = lines.lines();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"Runnning in flatpak, not downloading OpenAL...",
                                        "Cleaning up unneeded OpenAL...", "Done!"}));
    EXPECT_FALSE(MANIFEST()->contains("libopenal.so.1"));
}

TEST_F(PatchRunTest, FlatpakWithoutOpenAlInTheManifestWritesTheFailureAndGoesOn) {
    setenv("FLATPAK_ID", "org.example.Larkspire", 1);
    const auto openal = mirrors.game() / "libopenal.so.1";
    writeFile(openal, "local openal");
    setManifestForTesting(Json{{"game.bin", entryFor("game.bin", "game")}});
    Reports reports;
    runPatch(reports);
    EXPECT_EQ(readFile(openal), "local openal");
    EXPECT_EQ(reports.texts.back(), "Updated 1 of 1 files");
    const auto got = lines.lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Runnning in flatpak, not downloading OpenAL...");
    EXPECT_NE(got[1].find("libopenal.so.1"), std::string::npos);
    EXPECT_EQ(got[2], "File did not exist, downloading fresh...");
}

TEST_F(PatchRunTest, AManifestThatIsNotAnObjectEndsTheRunBeforeAnyReport) {
    for (const Json& manifest : {Json::array({1, 2}), Json{{"file", "not an entry"}}}) {
        setManifestForTesting(manifest);
        Reports reports;
        EXPECT_TRUE(runPatch(reports).stoppedEarly.has_value());
        EXPECT_TRUE(reports.texts.empty());
    }
}

TEST(PatchWorkers, OneAndAHalfPerProcessorWithNumberedNames) {
    const std::vector<std::pair<unsigned, unsigned>> cases = {
        {0, 1}, {1, 1}, {2, 3}, {4, 6}, {8, 12}};
    for (const auto& [processors, workers] : cases) {
        EXPECT_EQ(patchWorkerCount(processors), workers) << processors;
    }
    EXPECT_EQ(patchWorkerName(0), "Patcher-Worker-0");
    EXPECT_EQ(patchWorkerName(5), "Patcher-Worker-5");
    for (unsigned index : {0u, 11u, 999u}) {
        EXPECT_LE(patchWorkerOsName(index).size(), 15u);
    }
}

} // namespace
} // namespace lks
