/*
 * Tests the wrapper that loads a module library for a core. Construction needs a non-empty path,
 * Init and every record accessor throw until Load has succeeded, and Load reports each way a file
 * can fail to be a module of this API while leaving nothing open. Destruction is followed through
 * the events the test modules print to stderr: done runs once, release follows only when Init ran,
 * and the library is unloaded last unless done throws. A last test calls ModuleRecordFor from
 * eight threads at once to show that the describing callback runs once and every caller gets the
 * same text.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVException.h"
#include "NUVInterface.h"
#include "NUVModule.h"
#include "NUVSignals.h"
#include "TestUtils.h"
#include "modules/TestModules.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A core whose host record claims another kind than the host's.
class ForeignHostCore : public CNUVCore {
public:
    // With the host record's kind set to mkInterface, Load on this core fails identification, and
    // the stderr line the test expects names it as type 1.
    ForeignHostCore() { m_hostModule.kind = mkInterface; }
};

class ModuleTest : public testing::Test {
protected:
    // Runs after every test, passed or failed, so signal handlers changed during one test are put
    // back before the next one starts.
    void TearDown() override { RestoreSignalHandlers(); }
    // A fresh fixture, and so a fresh core with nothing registered, is made for each test.
    CNUVCore core;
};

TEST_F(ModuleTest, NeedsAPathAndALoadedLibrary)
{
    // The empty path is refused by the constructor itself, before any load is tried.
    EXPECT_THAT(ErrorOf([&] { CNUVModule(core, ""); }),
                HasSubstr("Argument is empty for 'CNUVModule'."));

    CNUVModule module(core, TestModule("tm-itf"));
    // Init and every accessor of the module record; each one must throw while Load has not run.
    const std::vector<std::function<void()>> calls = {
        [&] { module.Init("client"); },  [&] { module.module_name(); },
        [&] { module.module_version(); }, [&] { module.module_desc(); },
        [&] { module.module_type(); },    [&] { module.api_version(); },
    };
    for (const auto& call : calls)
        EXPECT_THAT(ErrorOf(call), HasSubstr("Module isn't loaded."));
}

TEST_F(ModuleTest, LoadReadsTheRecordOnce)
{
    CNUVModule module(core, TestModule("tm-itf"));
    // Load opens the library and reads its record; the accessors below return that record's
    // values.
    module.Load();
    EXPECT_EQ(module.module_name(), "tm-itf");
    EXPECT_EQ(module.module_version(), "1.7.37");
    EXPECT_EQ(module.module_desc(), "test module tm-itf");
    EXPECT_EQ(module.module_type(), mkInterface);
    // The out-of-date case's message prints versions as these hex digits without a prefix, so this
    // value shows there as 10725.
    EXPECT_EQ(module.api_version(), 0x10725);
    // A second Load on the same object is refused rather than opening the library again.
    EXPECT_THAT(ErrorOf([&] { module.Load(); }), HasSubstr("Module already loaded."));
}

TEST_F(ModuleTest, LoadRefusesWhatIsNoModuleOfThisApi)
{
    TempDir dir;
    // The file has the library suffix but holds text, so opening it as a library fails.
    WriteFile(dir / "text.so", "not a library\n");
    ForeignHostCore foreignHost;
    struct Case {
        std::string path;
        INUVCore& core;
        std::string error;
    };
    // Each case stops at a different check: opening the file, finding the module record, the host
    // kind, the API version, then obtaining the module's interface.
    const Case cases[] = {
        {dir / "missing.so", core, "Failed to load library '" + dir / "missing.so" + "':"},
        {dir / "text.so", core, "Failed to load library '" + dir / "text.so" + "':"},
        {TestModule("tm-no-info"), core,
         "Library '" + TestModule("tm-no-info") + "' is not an NUV module."},
        {TestModule("tm-itf"), foreignHost,
         "Failed to identificate module '" + TestModule("tm-itf") + "'."},
        {TestModule("tm-old-api"), core,
         "Module '" + TestModule("tm-old-api") +
             "' use out-of-date API version 10724 (Core API version 10725)."},
        {TestModule("tm-no-done"), core,
         "Failed to obtain interface for module '" + TestModule("tm-no-done") + "'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        {
            // The module is destroyed at the end of this block, so IsLoaded below sees the state
            // after destruction.
            CNUVModule module(c.core, c.path);
            error = ErrorOf([&] { module.Load(); });
        }
        EXPECT_THAT(error, HasSubstr(c.error));
        // What a failed load opened is closed with the object.
        EXPECT_FALSE(IsLoaded(c.path));
    }
    // The temporary is destroyed inside the call, and ErrorOf catches the failure so only the
    // stderr text is compared.
    const auto loadForeign = [&] { CNUVModule(foreignHost, TestModule("tm-itf")).Load(); };
    EXPECT_THAT(StderrOf([&] { ErrorOf(loadForeign); }), HasSubstr("Invalid host type 1.\n"));
}

TEST_F(ModuleTest, DestructionWithdrawsTheModuleOnceThenUnloadsIt)
{
    const std::string path = TestModule("tm-itf");
    struct Case {
        const char* name;
        std::function<void(CNUVModule&)> before;
        std::vector<std::string> events;
    };
    // In every case done runs once and unloading comes last; release appears only after Init, and
    // a Done called beforehand does not make destruction run done a second time.
    const Case cases[] = {
        {"never initialised", [](CNUVModule&) {}, {"tm-itf done", "tm-itf unloaded"}},
        {"initialised", [](CNUVModule& m) { m.Init("client"); },
         {"tm-itf init client", "tm-itf done", "tm-itf released", "tm-itf unloaded"}},
        {"withdrawn before",
         [](CNUVModule& m) {
             m.Init("client");
             m.Done();
         },
         {"tm-itf init client", "tm-itf done", "tm-itf released", "tm-itf unloaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = StderrOf([&] {
            auto module = std::make_unique<CNUVModule>(core, path);
            module->Load();
            c.before(*module);
            // The reset destroys the module inside StderrOf, so the destructor's events are
            // captured in the log.
            module.reset();
        });
        EXPECT_EQ(Events(log), c.events);
        EXPECT_FALSE(IsLoaded(path));
        // Destruction also leaves no interface registered with the core.
        nuv_string_list interfaces;
        core.EnumerateInterfaces(interfaces);
        EXPECT_TRUE(interfaces.empty());
    }
}

TEST_F(ModuleTest, ModuleDoneThatThrowsKeepsTheLibraryOpen)
{
    const std::string path = TestModule("tm-done-throws");
    // With or without an explicit Done first, the module's throwing done shows up once in the
    // events.
    for (const bool doneBefore : {false, true}) {
        SCOPED_TRACE(doneBefore);
        const std::string log = StderrOf([&] {
            CNUVModule module(core, path);
            module.Load();
            if (doneBefore)
                module.Done(); // swallowed, and not tried again
        });
        EXPECT_THAT(Events(log), ElementsAre("tm-done-throws done"));
        // The destructor reports the error on stderr, with file, line and function, instead of
        // letting it escape.
        EXPECT_THAT(log, testing::ContainsRegex(
                             "Unexpected error [0-9]+ in NUVModule.cpp:[0-9]+ - ~CNUVModule\\(\\)"));
        // After a throwing done the library is left open even though the object is gone.
        EXPECT_TRUE(IsLoaded(path));
    }
}

} // namespace

// Logins on several threads load a module at once; each must get the one text,
// and no thread's copy may be lost under another's.
TEST(ModuleRecordTest, ThreadsAskingAtOnceGetOneDescription)
{
    // Only the host record's kind is set; info starts zeroed and is filled by the first caller.
    NUVModuleInfo host{};
    host.kind = mkHost;
    NUVModuleInfo info{};
    std::string description;
    std::atomic<int> described{0};
    // Each thread counts itself in and spins until all eight have started, so their calls overlap.
    std::atomic<int> waiting{0};
    const int threads = 8;
    std::vector<const char*> seen(threads, nullptr);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            ++waiting;
            while (waiting < threads)
                std::this_thread::yield();
            // The callback sleeps 50 ms, so the other seven threads call while the first is still
            // describing; described must end at 1.
            const NUVModuleInfo* record = ModuleRecordFor(&host, info, description, [&] {
                ++described;
                // Long enough for every other thread to arrive meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::string("a module");
            });
            // The record's description pointer is kept, to compare against the shared string's
            // buffer once all threads have joined.
            seen[t] = record->description;
        });
    }
    for (std::thread& thread : running)
        thread.join();
    EXPECT_EQ(described, 1);
    for (const char* text : seen)
        EXPECT_EQ(text, description.c_str());
    EXPECT_EQ(description, "a module");
}
