// The IPC library loader on the build's signing fixtures: only a validly
// signed file of a trusted publisher is loaded, and every refusal is logged.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "ExceptionHandler32.h"
#include "ipc/IpcLoader.h"
#include "shared/TrustedLibrary.h"
#include "win/Unique.h"
#include "support/Paths.h"
#include "support/Rotator.h"
#include "support/TempDir.h"
#include "support/Thread.h"

namespace {

using ipc::IpcLoader;

std::wstring Fixture(const char* caseName)
{
    return testsupport::HostPath(std::string(CORVID_FIXTURES_DIR) + "/" + caseName + "/rly_ipc32.dll");
}

std::string LogText()
{
    wchar_t path[MAX_PATH * 2];
    if (GetDiagnosticLogPath(path, MAX_PATH * 2) == 0)
        return std::string();
    return testsupport::OwnLogLines(path);
}

class Loader : public ::testing::Test {
protected:
    // Each case loads its own copy, so the path in the log is this test's.
    std::wstring Stage(const char* caseName)
    {
        const std::wstring path = folder / (testsupport::HostPath(caseName).substr(2) + L"\\rly_ipc32.dll");
        testsupport::CopyFileTo(Fixture(caseName), path);
        return path;
    }
    bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

    testsupport::ScopedTempDir folder{L"loader"};
};

TEST_F(Loader, TrustedSignedLibraryLoadsAndYieldsAClient)
{
    const std::wstring path = Stage("trusted");
    {
        IpcLoader loader(path);
        EXPECT_TRUE(loader.IsLoaded());
        EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
        IRelayClient* client = loader.GetClient();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(loader.GetClient(), client) << "the held client is not replaced";
        uint32_t size = 64;
        wchar_t reply[32];
        EXPECT_FALSE(client->SendRequest(L".\\CorvidNoSuchChannel", "{}", 2, reply, &size, 200));
    }
    EXPECT_FALSE(Logged("IPC-library at " + testsupport::Narrow(path)));
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "unloaded with the loader";
}

TEST_F(Loader, RefusedFilesAreLoggedAndNotLoaded)
{
    const struct {
        const char* caseName;
        const char* firstMessage;
    } cases[] = {
        {"untrusted", "ERROR: FATAL - Not trusted "},
        {"unsigned", "ERROR: FATAL - Not trusted "},
        {"tampered", "ERROR: FATAL - Not trusted "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caseName);
        const std::wstring path = Stage(c.caseName);
        const std::string shown = testsupport::Narrow(path);
        IpcLoader loader(path);
        EXPECT_FALSE(loader.IsLoaded());
        EXPECT_EQ(loader.GetClient(), nullptr);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the refused file was loaded";
        const std::string log = LogText();
        const size_t refused = log.find(c.firstMessage + shown);
        const size_t failed = log.find("IPCLoader: Could not load IPC-library at " + shown + "!");
        EXPECT_NE(refused, std::string::npos);
        EXPECT_NE(failed, std::string::npos);
        EXPECT_LT(refused, failed) << "the refusal comes first";
    }
}

TEST_F(Loader, MissingFileIsReportedAsNotFound)
{
    const std::wstring path = folder / L"common\\rly_ipc32.dll";
    const std::string shown = testsupport::Narrow(path);
    IpcLoader loader(path);
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_EQ(loader.GetClient(), nullptr);
    EXPECT_TRUE(Logged("ERROR: Not found " + shown));
    EXPECT_TRUE(Logged("IPCLoader: Could not load IPC-library at " + shown + "!"));
}

TEST_F(Loader, MissingEntryPointIsLoggedButClientsStillWork)
{
    const std::wstring path = Stage("no-destroy-server");
    const std::string before = LogText();
    IpcLoader loader(path);
    EXPECT_TRUE(loader.IsLoaded());
    EXPECT_NE(loader.GetClient(), nullptr);
    const std::string after = LogText();
    ASSERT_GE(after.size(), before.size());
    EXPECT_NE(after.find("IPCLoader: Error in DLL-interface!", before.size() > 0 ? before.size() - 1 : 0),
              std::string::npos);
}

// A file swapped in while the first loader still holds the verified one is
// refused; a second loader of the held file reuses its verdict instead of
// checking the signature again.
TEST_F(Loader, AHeldFileIsVerifiedOnceAndASwappedFileIsNeverLoaded)
{
    const std::wstring path = Stage("trusted");
    const shared::TrustedLoadCounts start = shared::TrustedLoadStatistics();
    {
        IpcLoader first(path);
        ASSERT_TRUE(first.IsLoaded());
        const shared::TrustedLoadCounts afterFirst = shared::TrustedLoadStatistics();
        EXPECT_EQ(afterFirst.signatureChecks - start.signatureChecks, 1);
        {
            IpcLoader second(path);
            EXPECT_TRUE(second.IsLoaded());
            const shared::TrustedLoadCounts afterSecond = shared::TrustedLoadStatistics();
            EXPECT_EQ(afterSecond.signatureChecks, afterFirst.signatureChecks) << "checked again";
            EXPECT_EQ(afterSecond.verdictsReused - afterFirst.verdictsReused, 1);
        }

        // Moved aside while held (an update does so) and replaced by a file
        // that fails the checks: a new loader looks at the new file.
        ASSERT_TRUE(MoveFileExW(path.c_str(), (path + L".old").c_str(), 0)) << GetLastError();
        testsupport::CopyFileTo(Fixture("untrusted"), path);
        const shared::TrustedLoadCounts beforeThird = shared::TrustedLoadStatistics();
        IpcLoader third(path);
        EXPECT_FALSE(third.IsLoaded()) << "the swapped file was loaded";
        EXPECT_EQ(third.GetClient(), nullptr);
        EXPECT_EQ(shared::TrustedLoadStatistics().signatureChecks - beforeThird.signatureChecks, 1)
            << "the new file was checked";
        EXPECT_TRUE(first.IsLoaded()) << "the first loader keeps what it verified";
    }
    // With no holder left the verdict is gone: the original file, put back,
    // is checked again.
    ASSERT_TRUE(MoveFileExW((path + L".old").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    const shared::TrustedLoadCounts beforeLast = shared::TrustedLoadStatistics();
    IpcLoader last(path);
    EXPECT_TRUE(last.IsLoaded());
    EXPECT_EQ(shared::TrustedLoadStatistics().signatureChecks - beforeLast.signatureChecks, 1);
}

// The counts one step added.
shared::TrustedLoadCounts Since(const shared::TrustedLoadCounts& before)
{
    const shared::TrustedLoadCounts now = shared::TrustedLoadStatistics();
    shared::TrustedLoadCounts added;
    added.signatureChecks = now.signatureChecks - before.signatureChecks;
    added.verdictsReused = now.verdictsReused - before.verdictsReused;
    added.mappingsRefused = now.mappingsRefused - before.mappingsRefused;
    added.mappingComparisons = now.mappingComparisons - before.mappingComparisons;
    added.mappingsReused = now.mappingsReused - before.mappingsReused;
    return added;
}

// Whatever changed between two loaders of the path (the file replaced while
// the first holds the library, the library unloaded and the file loaded
// again, or another file loaded), the second compares what it gets with the
// file at the path, or refuses it: only the very mapping compared before and
// held since is taken as shown.
TEST_F(Loader, ALibraryReplacedOrUnloadedBetweenLoadersIsComparedAgain)
{
    enum class Step {
        kSameBytesNewFile,
        kOtherSignedFileWhileHeld,
        kUnloadedThenSameFile,
        kUnloadedThenLoadedElsewhere,
        kUnloadedThenOtherFile,
    };
    const struct {
        const char* label;
        Step step;
        long signatureChecks;  // by the second loader
    } cases[] = {
        {"renamed aside, a copy of the same bytes put at the path", Step::kSameBytesNewFile, 1},
        {"renamed aside, another signed library put at the path", Step::kOtherSignedFileWhileHeld, 1},
        {"unloaded while the verdict is held, then loaded again", Step::kUnloadedThenSameFile, 0},
        {"unloaded while the verdict is held, then loaded by other code first", Step::kUnloadedThenLoadedElsewhere,
         0},
        {"unloaded, then another signed library loaded at the path", Step::kUnloadedThenOtherFile, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring path = Stage("trusted");
        auto first = std::make_unique<IpcLoader>(path);
        ASSERT_TRUE(first->IsLoaded());
        const bool sameFile = c.step == Step::kUnloadedThenSameFile || c.step == Step::kUnloadedThenLoadedElsewhere;
        shared::VerdictHold keptAhead;
        if (sameFile) {
            shared::VerifyAhead(path, keptAhead);
            ASSERT_TRUE(keptAhead.held());
        }
        if (sameFile || c.step == Step::kUnloadedThenOtherFile) {
            first.reset();
            ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "still loaded";
        }
        // Mapped by a plain load: this load sees no new mapping.
        win::UniqueModule elsewhere;
        if (c.step == Step::kUnloadedThenLoadedElsewhere) {
            elsewhere.reset(LoadLibraryW(path.c_str()));
            ASSERT_TRUE(elsewhere) << GetLastError();
        }
        if (!sameFile) {
            const std::wstring aside = path + L".old";
            DeleteFileW(aside.c_str());
            ASSERT_TRUE(MoveFileExW(path.c_str(), aside.c_str(), 0)) << GetLastError();
            testsupport::CopyFileTo(c.step == Step::kSameBytesNewFile ? Fixture("trusted") : Fixture("no-destroy-server"),
                                    path);
        }

        const shared::TrustedLoadCounts before = shared::TrustedLoadStatistics();
        IpcLoader second(path);
        const shared::TrustedLoadCounts added = Since(before);
        EXPECT_EQ(added.signatureChecks, c.signatureChecks);
        EXPECT_EQ(added.mappingsReused, 0) << "an earlier comparison was taken for this load";
        EXPECT_EQ(added.mappingComparisons, 1) << "what was loaded was not compared with the file";
        if (c.step == Step::kOtherSignedFileWhileHeld) {
            // The path still names the held library's mapping, which is not
            // the new file: refused, or the new file mapped on its own.
            const bool newFileMapped = second.IsLoaded() && !second.Export("DestroyServerInstance");
            EXPECT_TRUE(newFileMapped || (!second.IsLoaded() && added.mappingsRefused == 1))
                << "loaded: " << second.IsLoaded();
        } else {
            EXPECT_TRUE(second.IsLoaded());
            EXPECT_EQ(added.mappingsRefused, 0);
        }
    }
}

// A second loader of the held library takes both the verdict and the
// comparison of the mapping from the first: the file is neither checked nor
// read again. That stays so while any loader holds it, whichever came first.
TEST_F(Loader, ASecondLoaderOfTheHeldLibraryNeitherChecksNorComparesAgain)
{
    // What a loader made from here on added: signature checks, mapping
    // comparisons, comparisons taken from an earlier load.
    shared::TrustedLoadCounts before;
    auto expectAdded = [&before](long signatureChecks, long comparisons, long reused) {
        const shared::TrustedLoadCounts added = Since(before);
        EXPECT_EQ(added.signatureChecks, signatureChecks);
        EXPECT_EQ(added.mappingComparisons, comparisons);
        EXPECT_EQ(added.mappingsReused, reused);
        before = shared::TrustedLoadStatistics();
    };
    const std::wstring path = Stage("trusted");
    before = shared::TrustedLoadStatistics();
    auto first = std::make_unique<IpcLoader>(path);
    ASSERT_TRUE(first->IsLoaded());
    expectAdded(1, 1, 0);

    auto second = std::make_unique<IpcLoader>(path);
    ASSERT_TRUE(second->IsLoaded());
    EXPECT_NE(second->GetClient(), nullptr);
    expectAdded(0, 0, 1);

    // The first loader gone, the second still holds the library.
    first.reset();
    before = shared::TrustedLoadStatistics();
    {
        IpcLoader third(path);
        EXPECT_TRUE(third.IsLoaded());
        expectAdded(0, 0, 1);
    }

    // None left: unloaded, and the next load checks and compares anew.
    second.reset();
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "still loaded with no loader left";
    before = shared::TrustedLoadStatistics();
    IpcLoader again(path);
    EXPECT_TRUE(again.IsLoaded());
    expectAdded(1, 1, 0);
}

// Whether a loaded copy of the library carries a signature: the loader maps
// the headers of the file it loaded, so the copy in memory tells.
bool LoadedCopyIsSigned(HMODULE module)
{
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}

// A thread keeps swapping the library's folder with a folder that holds an
// unsigned copy while loaders are made on the path: the file that loads is
// always the one that was verified.
TEST_F(Loader, SwappingTheFolderWhileLoadingNeverLoadsAnUnverifiedCopy)
{
    const std::wstring base = folder / L"race";
    const std::wstring common = base + L"\\common";
    const std::wstring other = base + L"\\other";
    const std::wstring spare = base + L"\\spare";
    testsupport::CopyFileTo(Fixture("trusted"), common + L"\\rly_ipc32.dll");
    testsupport::CopyFileTo(Fixture("unsigned"), other + L"\\rly_ipc32.dll");
    const std::wstring path = common + L"\\rly_ipc32.dll";

    // common -> spare, other -> common, spare -> other, over and over.
    testsupport::Rotator swapper(common, other, spare);

    constexpr int kRounds = 2000;
    int trustedLoads = 0;
    int unverifiedLoads = 0;
    for (int round = 0; round < kRounds; ++round) {
        IpcLoader loader(path);
        if (!loader.IsLoaded())
            continue;
        HMODULE loaded = GetModuleHandleW(L"rly_ipc32.dll");
        if (loaded != nullptr && LoadedCopyIsSigned(loaded))
            ++trustedLoads;
        else
            ++unverifiedLoads;
    }
    swapper.Stop();
    std::printf("folder swap race: %d rounds, %d swaps, %d trusted loads, %d unverified loads\n", kRounds,
                swapper.rotations(), trustedLoads, unverifiedLoads);
    EXPECT_EQ(unverifiedLoads, 0);
    EXPECT_GT(swapper.rotations(), 0) << "the folders were swapped while loading";
    EXPECT_GT(trustedLoads, 0) << "the trusted copy still loads between swaps";
}

TEST(TrustedPublishers, FragmentsMatchInsideLongerLowerCaseNames)
{
    const struct {
        const wchar_t* name;
        bool trusted;
    } cases[] = {
        {L"fixture trevamo code signing", true},
        {L"trevamo", true},
        {L"xbrisklanex", true},
        {L"fixture outsider code signing", false},
        {L"trevam0", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IpcLoader::IsTrustedPublisher(c.name), c.trusted) << testsupport::Narrow(c.name);
}

TEST(SignerName, IsReadAndLowerCased)
{
    EXPECT_EQ(IpcLoader::SignerName(Fixture("trusted")), L"fixture trevamo code signing");
    EXPECT_EQ(IpcLoader::SignerName(Fixture("untrusted")), L"fixture outsider code signing");
    EXPECT_EQ(IpcLoader::SignerName(Fixture("unsigned")), L"");
}

}  // namespace
