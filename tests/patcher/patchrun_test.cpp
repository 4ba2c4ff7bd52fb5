// The patch run: selection, workers, reports, the Flatpak step and failures of single files.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "net/transferengine.h"
#include "patcher/Patcher.h"
#include "patcher_fixture.h"
#include "platform/atomicfile.h"
#include "platform/console.h"

namespace lks {
namespace {

using testing::readFile;
using testing::writeFile;

// Collects what a run reports; the lock guards both lists in case the callbacks come from more
// than one thread.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<double> percentages;
};

// Patch takes the progress callback first and the text callback second; the summary it returns is
// passed through.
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
    // Two mirrors, both given to the patcher, so a run can fetch from either one.
    PatchRunTest() : mirrors(2) { setMirrorsForTesting(mirrors.mirrorUrls()); }
    // Manifest and FLATPAK_ID are process-wide, so both are reset here to keep one test's setting
    // from reaching the next.
    ~PatchRunTest() override {
        setManifestForTesting(std::nullopt);
        unsetenv("FLATPAK_ID");
    }

    // A minimal entry for a fresh download: plain hash, the .bz2 name publish wrote, its
    // compressed hash and no patches.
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
    // Neither entry is selected here: one lists only win64 and the other an empty "only" list, so
    // the run still sends one text and one 0 percentage and logs no line.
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
    // c.dat stays selected because its list includes linux2, while win.dll lists only Windows, so
    // three of four entries count.
    manifest["c.dat"]["only"] = {"linux2", "darwin"};
    manifest["win.dll"] = entryFor("win.dll", "windows only");
    manifest["win.dll"]["only"] = {"win32", "win64"};
    // a.dat already holds the seed-0 bytes its entry expects, which gives the single "File is up
    // to date." line.
    writeFile(mirrors.game() / "a.dat", testing::sampleBytes(50'000, 0));
    setManifestForTesting(manifest);

    Reports reports;
    runPatch(reports);
    ASSERT_FALSE(reports.texts.empty());
    EXPECT_EQ(reports.texts.back(), "Updated 3 of 3 files");
    EXPECT_EQ(reports.percentages.back(), 100.0);
    // With three files each report is a whole number of thirds, so only 0, 33.3, 66.7 and 100 may
    // appear.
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
    // Workers finish in any order, so the lines are sorted before comparing.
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
        // The 404 makes the download fail, yet the file still counts in the final "1 of 1" report.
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
    // A zero hash and a compHash that matches no published file, so no mirror can supply it.
    manifest["missing-everywhere.bin"] = Json{{"hash", std::string(40, '0')}, {"compHash", "0"}};
    manifest["no-hash.bin"] = Json{{"dl", "x.bz2"}};
    // Its entry is valid, but a directory is put at its path below, so writing the file must fail.
    manifest["unreadable"] = entryFor("unreadable", "abc");
    manifest["good.bin"] = entryFor("good.bin", "good");
    // An outdated file whose only patch lacks a member: every mirror is dropped by the patch
    // attempt, so the fresh download has none left.
    writeFile(mirrors.game() / "half.bin", "old");
    manifest["half.bin"] = entryFor("half.bin", "new");
    // half.patch is never published, so the patch attempt fails and, as the comment above says, no
    // mirror remains for the download.
    manifest["half.bin"]["patches"][sha1Hex("old")] = Json{{"filename", "half.patch"}};
    std::filesystem::create_directories(mirrors.game() / "unreadable");
    setManifestForTesting(manifest);

    Reports reports;
    const PatchSummary summary = runPatch(reports);
    // Failed files still count as processed: five selected, five reported, while four are named in
    // the summary.
    EXPECT_EQ(reports.texts.back(), "Updated 5 of 5 files");
    EXPECT_EQ(reports.percentages.back(), 100.0);
    EXPECT_EQ(readFile(mirrors.game() / "good.bin"), "good");
    EXPECT_EQ(readFile(mirrors.game() / "half.bin"), "old");
    // The failed names follow the manifest's insertion order, with good.bin left out.
    EXPECT_EQ(summary.notUpToDate,
              (std::vector<std::string>{"missing-everywhere.bin", "no-hash.bin", "unreadable",
                                        "half.bin"}));
    EXPECT_FALSE(summary.succeeded());
    // Only the first three names are written; the fourth is counted as "and 1 more".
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
    // The summary fields are the file total, the failed names and an optional stop reason; a total
    // of 1 gives the singular "file", and a stop reason becomes the whole line.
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
    // Success needs both no failed names and no stop reason, whatever the total.
    EXPECT_TRUE((PatchSummary{3, {}, std::nullopt}).succeeded());
}

TEST_F(PatchRunTest, NamesLeadingOutsideTheGameDirectoryAreSkipped) {
    Json manifest = Json::object();
    for (const char* name :
         {"../escape.bin", "/abs.bin", "a/../../escape.bin", "C:/x.bin", "a\\..\\..\\x.bin", ""}) {
        // Each unsafe name points at inside.bin, so a fetch would succeed if the name were not
        // refused first.
        manifest[name] = entryFor("inside.bin", "data");
    }
    manifest["fine/name.bin"] = entryFor("fine/name.bin", "data");
    setManifestForTesting(manifest);
    Reports reports;
    runPatch(reports);
    // Skipped names are left out of the total, so only fine/name.bin is counted.
    EXPECT_EQ(reports.texts.back(), "Updated 1 of 1 files");
    EXPECT_FALSE(std::filesystem::exists(mirrors.game().parent_path() / "escape.bin"));
    EXPECT_EQ(readFile(mirrors.game() / "fine/name.bin"), "data");

    // Dots count only as whole "." or ".." components; these names hold dots inside components and
    // are accepted.
    for (const char* name : {"a.bin", "dir/b.bin", "..a/b", "a..b", "x/.../y"}) {
        EXPECT_TRUE(isSafeManifestName(name)) << name;
    }
}

TEST_F(PatchRunTest, OtherSpellingsOfANameAreRefusedAndTheFileIsWrittenOnce) {
    // Each spelling would send the same file to a worker of its own.
    const Json entry = entryFor("fine/name.bin", "data");
    Json manifest = Json::object();
    manifest["fine/name.bin"] = entry;
    for (const char* other : {"fine/./name.bin", "fine//name.bin", "./fine/name.bin", "fine/"}) {
        manifest[other] = entry;
        // Each other spelling downloads the same copy as the real entry, so only the name check
        // keeps it out.
        manifest[other]["dl"] = "fine/name.bin.bz2";
    }
    setManifestForTesting(manifest);
    Reports reports;
    const PatchSummary summary = runPatch(reports);
    EXPECT_EQ(readFile(mirrors.game() / "fine/name.bin"), "data");
    // Unlike the unsafe names of the test above, these are counted and reported as not up to date.
    EXPECT_EQ(summary.notUpToDate, (std::vector<std::string>{"fine/./name.bin", "fine//name.bin",
                                                             "./fine/name.bin", "fine/"}));
    const auto got = lines.lines();
    for (const char* other : {"fine/./name.bin", "fine//name.bin", "./fine/name.bin", "fine/"}) {
        EXPECT_NE(std::find(got.begin(), got.end(),
                            "Could not update " + std::string(other) +
                                ": the manifest's name has an empty or \".\" component"),
                  got.end())
            << other;
    }
    const std::vector<std::string> requested = mirrors.requestedPaths();
    // The refused spellings are never fetched: one request, for the real entry's copy.
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_NE(requested[0].find("/fine/name.bin.bz2"), std::string::npos) << requested[0];
}

TEST_F(PatchRunTest, HashesInUpperCaseMatchAsInLowerCase) {
    auto upper = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    };
    const std::string oldContents = testing::sampleBytes(40'000, 1);
    const std::string newContents = testing::sampleBytes(40'000, 2);
    Json patched = entryFor("patched.bin", newContents);
    const Json descriptor = mirrors.publishPatch("patched.bin", oldContents, newContents);
    Json upperDescriptor = descriptor;
    // Every hash is given in upper case: the patch hashes, the key naming the old file's hash, the
    // target hash and the fresh copy's hashes.
    upperDescriptor["patchHash"] = upper(descriptor["patchHash"].get<std::string>());
    upperDescriptor["compPatchHash"] = upper(descriptor["compPatchHash"].get<std::string>());
    patched["hash"] = upper(patched["hash"].get<std::string>());
    patched["patches"] = Json{{upper(sha1Hex(oldContents)), upperDescriptor}};
    Json fresh = entryFor("fresh.bin", "fresh contents");
    fresh["hash"] = upper(fresh["hash"].get<std::string>());
    fresh["compHash"] = upper(fresh["compHash"].get<std::string>());
    Json current = entryFor("current.bin", "current");
    current["hash"] = upper(current["hash"].get<std::string>());
    writeFile(mirrors.game() / "patched.bin", oldContents);
    writeFile(mirrors.game() / "current.bin", "current");
    setManifestForTesting(
        Json{{"patched.bin", patched}, {"fresh.bin", fresh}, {"current.bin", current}});

    Reports reports;
    EXPECT_TRUE(runPatch(reports).succeeded());
    EXPECT_EQ(readFile(mirrors.game() / "patched.bin"), newContents);
    EXPECT_EQ(readFile(mirrors.game() / "fresh.bin"), "fresh contents");
    // One request for the patch, one for the fresh copy: no mirror failed, none was struck.
    EXPECT_EQ(mirrors.requestedPaths().size(), 2u);
    for (const std::string& line : lines.lines()) {
        EXPECT_EQ(line.find("failed integrity checks"), std::string::npos) << line;
    }
}

TEST_F(PatchRunTest, KeptCopiesOfFilesNoLongerUpdatedAreSweptInEveryFolder) {
    // Copies a killed run kept for files that have since left the manifest, or that another
    // platform's run fetched, lie in folders this run has no file in.
    const auto gone = mirrors.game() / "old maps/.gone.pak.lkspart-0123456789abcdef";
    const auto deep = mirrors.game() / "a/b/c/.win.dll.lkspart-FEDCBA9876543210";
    const auto sibling = mirrors.game() / "kept/.other.bin.lkspart-0123456789abcdef";
    const auto temporary = mirrors.game() / "old maps/.gone.pak.lkstmp-0123456789ab";
    // None of these fits that form: a suffix that is not hex, 17 hex digits, and a name without
    // the leading dot.
    const std::vector<std::filesystem::path> players = {
        mirrors.game() / "old maps/.notes.lkspart-mine",
        mirrors.game() / "old maps/.x.lkspart-0123456789abcdef0",
        mirrors.game() / "old maps/gone.pak",
    };
    for (const auto& path : {gone, deep, sibling, temporary}) {
        writeFile(path, "kept bytes");
    }
    for (const auto& path : players) {
        writeFile(path, "the player's");
    }
    // The manifest only names kept/, yet the folders old maps/ and a/b/c are swept as well.
    setManifestForTesting(Json{{"kept/file.bin", entryFor("kept/file.bin", "contents")}});
    Reports reports;
    EXPECT_TRUE(runPatch(reports).succeeded());
    for (const auto& path : {gone, deep, sibling, temporary}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    for (const auto& path : players) {
        EXPECT_EQ(readFile(path), "the player's") << path;
    }
}

TEST_F(PatchRunTest, LeftoverTemporaryFilesAreRemoved) {
    const auto entry = entryFor("sub/file.bin", "new");
    writeFile(mirrors.game() / "sub/file.bin", "new");
    const auto leftover = mirrors.game() / "sub/.file.bin.lkstmp-0123456789ab";
    writeFile(leftover, "half written");
    // Its suffix is not 12 hex digits, so it is not taken as a temporary file and must stay.
    writeFile(mirrors.game() / "sub/.player-note.lkstmp-keep", "not ours");
    EXPECT_TRUE(isAtomicFileTemporaryName(leftover.filename().string()));
    setManifestForTesting(Json{{"sub/file.bin", entry}});
    Reports reports;
    runPatch(reports);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(mirrors.game() / "sub/.player-note.lkstmp-keep"));
}

TEST_F(PatchRunTest, FlatpakDropsOpenAlAndDeletesTheLocalCopy) {
    // An empty FLATPAK_ID still counts as running in Flatpak, since the variable is set.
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
    // OpenAL is taken out of the manifest itself, so the total is 1 of 1 and the local library is
    // deleted.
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
    // Exactly three lines: the Flatpak notice, a failure naming the missing OpenAL entry, and
    // game.bin's download; the local library is kept.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Runnning in flatpak, not downloading OpenAL...");
    EXPECT_NE(got[1].find("libopenal.so.1"), std::string::npos);
    EXPECT_EQ(got[2], "File did not exist, downloading fresh...");
}

TEST_F(PatchRunTest, AManifestThatIsNotAnObjectEndsTheRunBeforeAnyReport) {
    // An array, or an object whose entry is not an object, stops the run before any file is looked
    // at.
    for (const Json& manifest : {Json::array({1, 2}), Json{{"file", "not an entry"}}}) {
        setManifestForTesting(manifest);
        Reports reports;
        EXPECT_TRUE(runPatch(reports).stoppedEarly.has_value());
        EXPECT_TRUE(reports.texts.empty());
    }
}

// The files a run installs under each platform's facts: the entries' "only" lists against the
// identifier, with the Windows rule of the `.use_32bit` entry in the current directory.
TEST_F(PatchRunTest, EachPlatformInstallsItsOwnFiles) {
    Json manifest = Json::object();
    manifest["common.dat"] = entryFor("common.dat", "for everyone");
    for (const std::string platform : {"linux2", "win32", "win64", "darwin"}) {
        const std::string name = "only-" + platform + ".bin";
        manifest[name] = entryFor(name, "for " + platform);
        manifest[name]["only"] = {platform};
    }
    setManifestForTesting(manifest);
    using System = PlatformFacts::System;
    enum class Marker { None, File, Directory };
    struct Case {
        const char* what;
        std::optional<PlatformFacts> facts; // none: this machine
        Marker marker;
        const char* installed;
    };
    const std::vector<Case> cases = {
        {"this machine", std::nullopt, Marker::None, "linux2"},
        {"this machine ignores the marker", std::nullopt, Marker::File, "linux2"},
        {"64-bit Windows", PlatformFacts{System::Windows, "AMD64"}, Marker::None, "win64"},
        {"64-bit Windows told to use 32 bits", PlatformFacts{System::Windows, "AMD64"},
         Marker::File, "win32"},
        {"a directory is a marker too", PlatformFacts{System::Windows, "AMD64"}, Marker::Directory,
         "win32"},
        {"ARM64 Windows", PlatformFacts{System::Windows, "ARM64"}, Marker::None, "win64"},
        {"32-bit Windows", PlatformFacts{System::Windows, "x86"}, Marker::None, "win32"},
        {"32-bit Windows with the marker", PlatformFacts{System::Windows, "x86"}, Marker::File,
         "win32"},
        {"macOS", PlatformFacts{System::MacOS, ""}, Marker::File, "darwin"},
    };
    // Each row changes the working directory, which is restored before the row ends and before its
    // temporary directory is removed.
    const std::filesystem::path previous = std::filesystem::current_path();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // The marker is looked for in the current directory, which is not the game directory.
        testing::TemporaryDirectory working("lks-cwd-");
        if (row.marker == Marker::File) {
            writeFile(working.path() / ".use_32bit", "");
        } else if (row.marker == Marker::Directory) {
            std::filesystem::create_directory(working.path() / ".use_32bit");
        }
        // The game directory is emptied so each row's set shows only what that run installed.
        for (const auto& entry : std::filesystem::directory_iterator(mirrors.game())) {
            std::filesystem::remove_all(entry.path());
        }
        std::filesystem::current_path(working.path());
        setPlatformFactsForTesting(row.facts);
        Reports reports;
        runPatch(reports);
        // Facts and working directory are reset right after the run, before the checks, so a
        // failed expectation leaves no setting behind for the next row.
        setPlatformFactsForTesting(std::nullopt);
        std::filesystem::current_path(previous);

        std::set<std::string> installed;
        for (const auto& entry : std::filesystem::directory_iterator(mirrors.game())) {
            installed.insert(entry.path().filename().string());
        }
        EXPECT_EQ(installed, (std::set<std::string>{"common.dat", std::string("only-") +
                                                                      row.installed + ".bin"}));
    }
}

std::multiset<std::string> patchWorkerThreadNames() {
    std::multiset<std::string> names;
    // Linux lists each thread of the process under /proc/self/task, and comm holds its name
    // followed by a newline.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = readFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        if (name.starts_with("PatchWorker-")) {
            names.insert(name);
        }
    }
    return names;
}

// The workers as the system sees them: patchFileJobCount threads (never fewer than c + c // 2
// for c logical processors), numbered from 0 (their names shortened to the 15 characters
// Linux keeps), all busy at once. A mirror that speaks only HTTP/1.1 gets a few connections at
// a time, however many files wait for it; the rest wait their turn without a connection.
TEST_F(PatchRunTest, ARunKeepsManyFilesUnderWayOnAFewConnectionsToAnHttp11Mirror) {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned expected = patchFileJobCount(processors);
    EXPECT_GE(expected, processors == 0 ? 1 : processors + processors / 2);
    EXPECT_GE(expected, kFilesInFlight);
    // Workers of an earlier run end by themselves once their queue is empty.
    for (int i = 0; i < 600 && !patchWorkerThreadNames().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(patchWorkerThreadNames().empty());

    // Every request is held at the mirror until the test lets go, so each worker stays busy
    // with its first file: the run cannot end before the threads have been counted.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false;
    unsigned held = 0;
    std::set<int> heldPorts;
    // Each request is recorded, then blocks in the server until open is set; distinct client ports
    // count the connections in use.
    mirrors.server().onGet("/gate/", [&](const testing::RecordedRequest& request) {
        std::unique_lock lock(gateLock);
        ++held;
        heldPorts.insert(request.remotePort);
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
        return testing::Reply::withStatus(404);
    });
    setMirrorsForTesting({mirrors.server().url("/gate/")});
    Json manifest = Json::object();
    // One file more than workers: one worker too many would be busy as well.
    for (unsigned i = 0; i <= expected; ++i) {
        manifest["file" + std::to_string(i) + ".bin"] = Json{{"hash", std::string(40, '0')}};
    }
    setManifestForTesting(manifest);
    Reports reports;
    std::thread run([&] { runPatch(reports); });

    // The connection bound per host; at most this many requests may be held at once.
    const auto connections = static_cast<unsigned>(http::kConnectionsPerHost);
    std::multiset<std::string> names;
    {
        std::unique_lock lock(gateLock);
        // Waits for the bound to fill, then one more second for any request beyond it, which would
        // raise held above connections.
        const bool allHeld = gateChanged.wait_for(lock, std::chrono::seconds(60),
                                                  [&] { return held >= connections; });
        // A request beyond the bound would have reached the gate by now too.
        gateChanged.wait_for(lock, std::chrono::seconds(1), [&] { return held > connections; });
        // Polls up to 5 seconds, 100 times 50 ms, for every worker to appear, releasing the lock
        // so held requests can still be recorded.
        for (int i = 0; i < 100 && patchWorkerThreadNames().size() < expected; ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lock.lock();
        }
        names = patchWorkerThreadNames();
        EXPECT_TRUE(allHeld) << held << " requests held";
        EXPECT_EQ(held, connections);
        // As many ports as held requests means each connection carries one request at a time.
        EXPECT_EQ(heldPorts.size(), connections) << "one request at a time per connection";
        // Opening the gate lets every held request answer 404, so the run can finish and the
        // thread can be joined.
        open = true;
        gateChanged.notify_all();
    }
    run.join();
    std::multiset<std::string> wanted;
    // Workers are numbered 0 to expected - 1, each name once, with no extra worker for the extra
    // file.
    for (unsigned i = 0; i < expected; ++i) {
        wanted.insert("PatchWorker-" + std::to_string(i));
    }
    EXPECT_EQ(names, wanted);
    // The failed downloads still count, so the final report covers all expected + 1 files.
    EXPECT_EQ(reports.texts.back(), "Updated " + std::to_string(expected + 1) + " of " +
                                        std::to_string(expected + 1) + " files");
}

} // namespace
} // namespace lks
