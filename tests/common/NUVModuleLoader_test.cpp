/*
 * Tests how the core finds, loads, initialises and unloads module libraries from three directories
 * under /usr/lib/x86_64-linux-gnu/nuv. The LoaderTest fixture writes a settings file, empties the
 * module directories and builds an initialised core. Each test copies prebuilt test modules into
 * place with Install, reloads, and then checks the core's listings, the captured stderr log and
 * the event lines the test modules print, as extracted by Events. Later tests drive UseInterface,
 * InitPlugins, UseConfigurators and OperationConfig by mode. They then free or reload the core to
 * check that a module's registrations are withdrawn before its library is closed, while what the
 * program and the core made survives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCommand.h"
#include "NUVConfigurator.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVInterface.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"
#include "modules/TestModules.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

namespace fs = std::filesystem;

// The three directories the core scans for modules. The plugin and configurator directories sit
// inside the interface one, so removing kInterfaces in SetUp clears all three.
const std::string kInterfaces = "/usr/lib/x86_64-linux-gnu/nuv";
const std::string kPlugins = "/usr/lib/x86_64-linux-gnu/nuv/plugins";
const std::string kConfigurators = "/usr/lib/x86_64-linux-gnu/nuv/config-modules";

// Settings without DOMAIN and SERVER. The configurator test shows IfConfigured() is false for this
// text and true for kConfigured.
const char* const kUnconfigured = "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n";
const char* const kConfigured = "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n"
                                "DOMAIN=.example.org\nSERVER=dc1.example.org\n";

class LoaderTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests write under /usr/lib and /etc, so they run only inside the sandbox.
        NUV_REQUIRE_SANDBOX();
        // Plain output keeps the log comparable with the literal substrings the tests search for.
        UseTermColors(false);
        // Directories are emptied and settings written before the core is built, so the new core
        // scans empty directories and reads the unconfigured settings.
        fs::remove_all(kInterfaces);
        WriteConfig(kUnconfigured);
        core = NewCore();
    }
    void TearDown() override
    {
        // The core is freed first, so its modules are done and closed before the log provider and
        // signal handlers are put back for the next test.
        core.reset();
        nuvtest::ResetLogProvider();
        RestoreSignalHandlers();
    }

    static void WriteConfig(const char* text)
    {
        // create_directories does nothing when /etc/nuv already exists, so repeated WriteConfig
        // calls within one test are fine.
        fs::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", text);
    }

    // An initialised core; no module is loaded while the directories are empty.
    static std::unique_ptr<CNUVCore> NewCore()
    {
        auto fresh = std::make_unique<CNUVCore>();
        InitCore(*fresh);
        return fresh;
    }

    // Puts a built test module into a module directory, under its own file
    // name unless another is given; returns the installed path.
    static std::string Install(const std::string& module, const std::string& dir,
                               const std::string& file = "")
    {
        fs::create_directories(dir);
        const std::string path = dir + "/" + (file.empty() ? module + ".so" : file);
        // overwrite_existing lets a test install over a file left by an earlier Install to the
        // same path.
        fs::copy_file(TestModule(module), path, fs::copy_options::overwrite_existing);
        return path;
    }

    std::string Reload()
    {
        // Returns the stderr written during the reload, so tests can search both the loader's
        // messages and the module events.
        return StderrOf([&] { core->ReloadExtensions(); });
    }

    std::map<std::string, std::string> Modules(int kind)
    {
        // Seeded with a stale entry, so the expectations also prove EnumerateModules replaces the
        // map's contents rather than adding to them.
        std::map<std::string, std::string> out = {{"left", "over"}};
        core->EnumerateModules(kind, out);
        return out;
    }

    nuv_string_list Interfaces()
    {
        nuv_string_list out;
        core->EnumerateInterfaces(out);
        return out;
    }

    nuv_string_list Configurators()
    {
        nuv_string_list out;
        core->EnumerateConfigurators(out);
        return out;
    }

    std::map<std::string, std::string> Triggers(const std::string& action)
    {
        std::map<std::string, std::string> out;
        core->EnumerateTriggers(action, out);
        return out;
    }

    std::unique_ptr<CNUVCore> core;
};

// The position of an event, or -1.
long At(const std::vector<std::string>& events, const std::string& event)
{
    // Position of the first match. ReleasedBeforeUnloaded relies on -1 ordering before every real
    // position.
    const auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : found - events.begin();
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(LoaderTest, ReloadLoadsEveryModuleFileAndLogsTheRefusedOnes)
{
    // Only a path at first; WriteFile creates the file once the Install calls have made its
    // directory.
    const std::string garbage = kConfigurators + "/garbage.so";
    struct Case {
        std::string path;  // installed file
        std::string error; // what the log says of it; empty: nothing
    };
    // Cases with an empty error must not be named in the log at all. This covers both the modules
    // that load cleanly and the file names the scan does not try: tm-itf.so.1 and a bare ".so".
    std::vector<Case> cases = {
        {Install("tm-itf", kInterfaces), ""},
        {Install("tm-plugin", kPlugins, "p.so"), ""}, // one letter before ".so" is tried
        {Install("tm-cfg-a", kConfigurators, "libnuv-cfg-a.so"), ""},
        {Install("tm-itf-second", kPlugins, "tm-itf.so.1"), ""}, // not a module file name
        {Install("tm-itf-second", kPlugins, ".so"), ""},
        {Install("tm-old-api", kInterfaces), ""},
        {Install("tm-no-info", kInterfaces), ""},
        {Install("tm-no-done", kPlugins), ""},
        {Install("tm-bad-kind", kInterfaces), ""},
        {garbage, "Failed to load library '" + garbage + "':"},
    };
    WriteFile(garbage, "not a library\n");
    // The plugins directory is narrowed to owner-only access, so the mode check at the end shows
    // that the reload returns every module directory to 0755.
    fs::permissions(kPlugins, fs::perms::owner_all); // set back to 0755
    // The refusal messages are filled in after installing because they quote the installed paths;
    // tm-bad-kind's message names its file and directory instead.
    cases[5].error = "Module '" + cases[5].path +
                     "' use out-of-date API version 10724 (Core API version 10725).";
    cases[6].error = "Library '" + cases[6].path + "' is not an NUV module.";
    cases[7].error = "Failed to obtain interface for module '" + cases[7].path + "'.";
    cases[8].error = "Invalid type of module 'tm-bad-kind.so' in directory '" + kInterfaces +
                     "'. Skipped.";

    const std::string log = Reload();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.error.empty())
            EXPECT_THAT(log, Not(HasSubstr(c.path)));
        else
            EXPECT_THAT(log, HasSubstr(c.error));
    }
    // In these expectations each module's value follows its kind: "1" for interfaces, "2" for
    // configurators, "3" for plugins. tm-plugin is keyed by its module name although its file is
    // p.so.
    EXPECT_EQ(Modules(mkHost),
              (std::map<std::string, std::string>{
                  {"tm-cfg-a", "2"}, {"tm-itf", "1"}, {"tm-plugin", "3"}}));
    // Loaded, not initialised; what was refused is closed again, and a
    // module refused after its module_done was found has run it.
    EXPECT_THAT(Events(log),
                testing::UnorderedElementsAre("tm-old-api unloaded", "tm-no-info unloaded",
                                              "tm-no-done unloaded", "tm-bad-kind done",
                                              "tm-bad-kind unloaded"));
    // Every refused library must be unmapped again, not merely left out of the listing.
    for (const Case& c : {cases[5], cases[6], cases[7], cases[8]})
        EXPECT_FALSE(IsLoaded(c.path)) << c.path;
    for (const std::string& dir : {kInterfaces, kPlugins, kConfigurators}) {
        struct stat status;
        ASSERT_EQ(stat(dir.c_str(), &status), 0) << dir;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << dir;
    }
}

TEST_F(LoaderTest, ModuleInTheWrongDirectoryServesWithAWarningAndTheFirstOfANameStays)
{
    // tm-itf sits in the plugins directory, yet it still loads and serves as an interface, with
    // only a warning.
    Install("tm-itf", kPlugins);
    Install("tm-itf-second", kConfigurators); // same module name, loaded later
    const std::string log = Reload();
    EXPECT_THAT(log, HasSubstr("Invalid place for module 'tm-itf.so' in directory '" + kPlugins +
                               "'.\nMove this module to the valid place."));
    // Both libraries report the module name tm-itf. The one loaded first stays, and the later
    // library is closed rather than replacing it.
    EXPECT_EQ(Modules(mkHost), (std::map<std::string, std::string>{{"tm-itf", "1"}}));
    EXPECT_FALSE(IsLoaded(kConfigurators + "/tm-itf-second.so"));

    // The misplaced module is used as an interface and shows up under the interfaces heading of
    // ShowInternals.
    core->UseInterface("tm-itf", "client");
    EXPECT_EQ(core->GetInterface("tm-itf")->name(), "tm-itf");
    std::ostringstream internals;
    core->ShowInternals(internals);
    EXPECT_THAT(internals.str(),
                HasSubstr("Accessible interfaces:\ntm-itf               - test module tm-itf\n"));
}

// The dynamic loader hands out a loaded library again: a second scan, or a
// second name of the same file, must leave the live module alone.
TEST_F(LoaderTest, ASecondScanOfALoadedLibraryLeavesTheLiveModuleAlone)
{
    const std::string path = Install("tm-itf", kInterfaces);
    Reload();
    core->UseInterface("tm-itf", "client");
    // A symlink gives the already loaded library a second file name in another directory, which
    // the dynamic loader resolves to the same handle.
    fs::create_directories(kPlugins);
    fs::create_symlink(path, kPlugins + "/other-name.so");
    for (const std::string& dir : {kInterfaces, kPlugins}) {
        SCOPED_TRACE(dir);
        // Each directory is scanned with the kind it normally holds, so both the interface and the
        // plugin paths of the loader meet the live library.
        const int kind = dir == kPlugins ? mkPlugin : mkInterface;
        const std::string log = StderrOf([&] { core->LoadExtensionsFromDir(dir, kind); });
        // No event line at all means neither module_done nor any other module hook ran.
        EXPECT_THAT(Events(log), IsEmpty()) << "module_done of the live module ran";
        EXPECT_TRUE(core->IfModuleLoaded("tm-itf"));
        EXPECT_THAT(Interfaces(), ElementsAre("tm-itf"));
        EXPECT_EQ(core->GetInterface("tm-itf")->name(), "tm-itf");
    }
    EXPECT_EQ(Modules(mkHost), (std::map<std::string, std::string>{{"tm-itf", "1"}}));
}

TEST_F(LoaderTest, Kadm5LibraryIsLoadedGloballyBeforeTheModules)
{
    Install("tm-kadm5", kInterfaces);
    Install("tm-itf", kInterfaces);
    // At debug level the loader logs which kadmin library it opens.
    CNUVLogProvider::GetLogProvider()->level = llDebug;
    struct Case {
        bool local;
        std::string library;
    };
    // Non-local mode uses the client library and local mode the server one; SetKadmLocal takes
    // effect on the next Reload.
    for (const Case& c : {Case{false, NUV_KADM5CLNT_LIBRARY}, Case{true, NUV_KADM5SRV_LIBRARY}}) {
        SCOPED_TRACE(c.library);
        // Both names are build-time paths; the regex checks only their shape.
        EXPECT_THAT(c.library, testing::MatchesRegex(".*/libkadm5(clnt|srv)_mit\\.so\\.[0-9]+"));
        core->SetKadmLocal(c.local);
        const std::string log = Reload();
        EXPECT_THAT(log, HasSubstr("Load kadmin library '" + c.library + "'..."));
        EXPECT_THAT(log, Not(HasSubstr("Failed to load")));
        // The module's kadm5 reference was resolved from the global scope.
        EXPECT_TRUE(core->IfModuleLoaded("tm-kadm5"));
        // The kadm5 library stays mapped after the reload, so modules loaded after it can bind to
        // its symbols.
        EXPECT_TRUE(IsLoaded(c.library));
    }
}

TEST_F(LoaderTest, MissingKadm5LibraryFailsOnlyTheModulesThatNeedIt)
{
    const std::string library = NUV_KADM5CLNT_LIBRARY;
    // The fixture core is freed first so it no longer holds the library. If the process still maps
    // it anyway, hiding the file could not make a load fail, so the test skips.
    core.reset();
    if (IsLoaded(library))
        GTEST_SKIP() << "the kadm5 library stays mapped in this process";
    const std::string kadmModule = Install("tm-kadm5", kInterfaces);
    Install("tm-itf", kInterfaces);
    Install("tm-plugin", kPlugins);

    // Hidden inside the sandbox only, and put back for the tests after.
    fs::rename(library, library + ".hidden");
    std::string log;
    // The rename is undone on both paths, including when NewCore throws, so later tests find the
    // library in place.
    try {
        // NewCore runs InitCore, which loads the modules while the kadm5 library is missing.
        log = StderrOf([&] { core = NewCore(); });
    } catch (...) {
        fs::rename(library + ".hidden", library);
        throw;
    }
    fs::rename(library + ".hidden", library);

    EXPECT_THAT(log, HasSubstr("Failed to load kadmin library '" + library + "'."));
    EXPECT_THAT(log, HasSubstr("Failed to load library '" + kadmModule + "':"));
    // The dynamic loader's message names the kadm5 symbol that tm-kadm5 could not resolve.
    EXPECT_THAT(log, HasSubstr("kadm5_free_principal_ent"));
    // Only tm-kadm5 is lost; modules that do not use kadm5 still load.
    EXPECT_EQ(Modules(mkHost),
              (std::map<std::string, std::string>{{"tm-itf", "1"}, {"tm-plugin", "3"}}));
}

TEST_F(LoaderTest, UnreadableDirectoryStopsTheLoad)
{
    // An unopenable directory makes the load throw instead of being skipped silently.
    EXPECT_THAT(ErrorOf([&] { core->LoadExtensionsFromDir("/nonexistent/nuv", mkPlugin); }),
                HasSubstr("Failed to open directory '/nonexistent/nuv'."));
}

TEST_F(LoaderTest, EveryLoaderOperationNeedsLoadedSettings)
{
    Install("tm-itf", kInterfaces);
    Install("tm-plugin", kPlugins);
    Install("tm-cfg-a", kConfigurators);
    Reload();
    // The fixture core loaded the modules; it is replaced by a bare core that never went through
    // InitCore.
    core = std::make_unique<CNUVCore>(); // settings not loaded
    const std::vector<std::function<void()>> operations = {
        [&] { core->ReloadExtensions(); },
        [&] { core->LoadExtensionsFromDir(kInterfaces, mkInterface); },
        [&] { core->InitPlugins("client"); },
        [&] { core->UseConfigurators("client"); },
        [&] { core->UseInterface("tm-itf", "client"); },
    };
    // Each operation must throw before touching any module, so no module event may appear.
    for (const auto& operation : operations) {
        std::string error;
        const std::string log = StderrOf([&] { error = ErrorOf(operation); });
        EXPECT_THAT(error, HasSubstr("NUV settings aren't loaded."));
        EXPECT_THAT(Events(log), IsEmpty());
    }
    // The bare core never loaded anything, so its module list is empty.
    EXPECT_EQ(Modules(mkHost), (std::map<std::string, std::string>{}));
}

// ---------------------------------------------------------------------------
// Initialisation by mode

TEST_F(LoaderTest, UseInterfaceInitialisesInterfaceModulesOnly)
{
    for (const char* module : {"tm-itf", "tm-init-refuses", "tm-init-throws",
                               "tm-init-throws-other"})
        Install(module, kInterfaces);
    Install("tm-plugin", kPlugins);
    Reload();
    // Debug is set after Reload, so the captured logs hold the UseInterface and init-result
    // messages rather than the load.
    CNUVLogProvider::GetLogProvider()->level = llDebug;

    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::string logged;
    };
    // The cases run in order on one core. tm-itf appears twice, so a second UseInterface runs its
    // init again while Interfaces() still lists it once. A refusal (init returns 0) runs
    // module_done; a throwing init also runs module_done, whatever type it threw.
    const Case cases[] = {
        {"tm-itf",
         {"tm-itf init admin"},
         "UseInterface 'tm-itf' with mode admin"},
        {"tm-itf", {"tm-itf init admin"}, "Interface module 'tm-itf' init returns 1"},
        {"tm-init-refuses",
         {"tm-init-refuses init admin", "tm-init-refuses done"},
         "Interface module 'tm-init-refuses' init returns 0"},
        // What it registered before throwing is taken back.
        {"tm-init-throws",
         {"tm-init-throws init admin", "tm-init-throws done", "tm-init-throws released"},
         "Module 'tm-init-throws' has raised an exception 'tm-init-throws cannot start' on init "
         "and will be unload..."},
        {"tm-init-throws-other",
         {"tm-init-throws-other init admin", "tm-init-throws-other done"},
         "Module 'tm-init-throws-other' has raised an exception on init and will be unload..."},
        {"tm-plugin", {}, "UseInterface 'tm-plugin' with mode admin"},
    };
    // Each UseInterface call is captured on its own, so every case sees only the events of its own
    // call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = StderrOf([&] { core->UseInterface(c.name, "admin"); });
        EXPECT_EQ(Events(log), c.events);
        EXPECT_THAT(log, HasSubstr(c.logged));
    }
    EXPECT_THAT(Interfaces(), ElementsAre("tm-itf"));
    // Refused modules stay loaded and may be asked again.
    EXPECT_TRUE(core->IfModuleLoaded("tm-init-refuses"));
    EXPECT_THAT(ErrorOf([&] { core->GetInterface("tm-init-throws"); }),
                HasSubstr("Interface 'tm-init-throws' not found."));
    EXPECT_THAT(ErrorOf([&] { core->UseInterface("nuv-nothing", "admin"); }),
                HasSubstr("Module for interface 'nuv-nothing' not found."));
}

TEST_F(LoaderTest, PluginsAndConfiguratorsRegisterByTheirFirstAcceptedMode)
{
    Install("tm-plugin", kPlugins);
    Install("tm-cfg-a", kConfigurators);
    Install("tm-cfg-b", kConfigurators);
    Install("tm-itf", kInterfaces);
    Reload();

    // Configurators take "client" only; a refusal withdraws the module.
    std::string log = StderrOf([&] { core->UseConfigurators("server"); });
    // Both configurators get init "server", refuse it and run module_done, so none is listed
    // afterwards.
    EXPECT_EQ(Events(log), (std::vector<std::string>{"tm-cfg-a init server", "tm-cfg-a done",
                                                     "tm-cfg-b init server", "tm-cfg-b done"}));
    EXPECT_THAT(Configurators(), IsEmpty());
    core->UseConfigurators("client");
    core->UseConfigurators("server"); // the first accepted mode counts
    EXPECT_THAT(Configurators(), ElementsAre("tm-cfg-a", "tm-cfg-b"));
    // Each accepted configurator registered an UnMountFS handler keyed by its module name.
    EXPECT_EQ(Triggers("UnMountFS"), (std::map<std::string, std::string>{
                                         {"tm-cfg-a", "UnMountFS"}, {"tm-cfg-b", "UnMountFS"}}));

    // Plug-ins take "client" (with their commands) and "server".
    log = StderrOf([&] {
        // A plugin runs init for each mode it is given. Only a "tm-plugin:client" LoadRpcCommands
        // entry exists afterwards, and the command the plugin added runs through ExecNUVCommand.
        core->InitPlugins("client");
        core->InitPlugins("server");
        core->ExecNUVCommand("tm-plugin-cmd", nuv_string_list{}, {});
    });
    EXPECT_EQ(Events(log), (std::vector<std::string>{"tm-plugin init client",
                                                     "tm-plugin init server", "tm-plugin run"}));
    EXPECT_EQ(Triggers("LoadRpcCommands"),
              (std::map<std::string, std::string>{{"tm-plugin:client", "LoadRpcCommands"}}));
    EXPECT_THAT(Interfaces(), IsEmpty()); // nobody asked for it
}

// ---------------------------------------------------------------------------
// Configurators, listings

TEST_F(LoaderTest, OperationConfigRunsEveryConfiguratorInNameOrder)
{
    // Installed out of name order, so the run order checked below can come only from sorting by
    // name.
    for (const char* module : {"tm-cfg-c", "tm-cfg-a", "tm-cfg-b"})
        Install(module, kConfigurators);
    Reload();
    core->UseConfigurators("client");

    // These three operations need a configured system. With the unconfigured settings each one
    // throws before any configurator runs.
    for (const char* operation : {"configure", "on", "off"}) {
        SCOPED_TRACE(operation);
        std::string error;
        const std::string log =
            StderrOf([&] { error = ErrorOf([&] { core->OperationConfig("client", operation); }); });
        EXPECT_THAT(error, HasSubstr("Lumra Linux Directory is not configured.\nFill config file "
                                     "'/etc/nuv/nuv.conf' correctly."));
        EXPECT_THAT(Events(log), IsEmpty());
    }

    struct Case {
        bool configured;
        const char* operation;
    };
    for (const Case& c : {Case{false, "install"}, Case{false, "uninstall"}, Case{true, "on"}}) {
        SCOPED_TRACE(c.operation);
        // Settings are rewritten and reread for each case. install and uninstall run unconfigured,
        // while "on" runs only once DOMAIN and SERVER are present.
        WriteConfig(c.configured ? kConfigured : kUnconfigured);
        core->LoadSettings();
        ASSERT_EQ(core->IfConfigured(), c.configured);
        const std::string op = std::string("op client ") + c.operation;
        const std::string log = StderrOf([&] { core->OperationConfig("client", c.operation); });
        // All three run in name order. tm-cfg-b's failure does not stop tm-cfg-c, and tm-cfg-c's
        // exception is logged rather than leaving OperationConfig.
        EXPECT_EQ(Events(log), (std::vector<std::string>{"tm-cfg-a " + op, "tm-cfg-b " + op,
                                                         "tm-cfg-c " + op}));
        EXPECT_THAT(log, HasSubstr(std::string("tm-cfg-b cannot ") + c.operation));
        EXPECT_THAT(log, HasSubstr("Exception raised in configurator 'tm-cfg-c'."));
    }
}

TEST_F(LoaderTest, ModulesAreListedByKind)
{
    Install("tm-itf", kInterfaces);
    Install("tm-plugin", kPlugins);
    Install("tm-cfg-a", kConfigurators);
    Install("tm-cfg-b", kConfigurators);
    Reload();

    EXPECT_EQ(Modules(mkHost), (std::map<std::string, std::string>{{"tm-cfg-a", "2"},
                                                                   {"tm-cfg-b", "2"},
                                                                   {"tm-itf", "1"},
                                                                   {"tm-plugin", "3"}}));
    // Filtering by kind leaves only the configurators, with the same values as in the full
    // listing.
    EXPECT_EQ(Modules(mkConfigurator),
              (std::map<std::string, std::string>{{"tm-cfg-a", "2"}, {"tm-cfg-b", "2"}}));
    EXPECT_TRUE(core->IfModuleLoaded("tm-plugin"));
    // IfModuleLoaded matches whole names, so the shared prefix tm-cfg finds nothing.
    EXPECT_FALSE(core->IfModuleLoaded("tm-cfg"));

    std::ostringstream internals;
    core->ShowInternals(internals);
    // Names are padded to a fixed column before the description, and a blank line ends each
    // section.
    EXPECT_THAT(internals.str(),
                HasSubstr("Accessible interfaces:\n"
                          "tm-itf               - test module tm-itf\n\n"
                          "Accessible plugins:\n"
                          "tm-plugin            - test module tm-plugin\n\n"
                          "Accessible configuration modules:\n"
                          "tm-cfg-a             - test module tm-cfg-a\n"
                          "tm-cfg-b             - test module tm-cfg-b\n\n"));
}

// ---------------------------------------------------------------------------
// Unloading: nothing a module made outlives its library

bool ReleasedBeforeUnloaded(const std::vector<std::string>& events, const std::string& module)
{
    // Worked case: with events {"m done", "m released", "m unloaded"}, the positions 0, 1, 2 pass.
    // Without "m released", released is -1, so done < released fails.
    const long done = At(events, module + " done");
    const long released = At(events, module + " released");
    const long unloaded = At(events, module + " unloaded");
    // done >= 0 makes done present, and the strict comparisons then force released and unloaded to
    // be present as well. The count requires module_done to have run exactly once.
    return done >= 0 && done < released && released < unloaded &&
           std::count(events.begin(), events.end(), module + " done") == 1;
}

TEST_F(LoaderTest, FreeingTheCoreReleasesEverythingBeforeClosingTheLibraries)
{
    // Runs under the sanitizers: code of a closed library that still ran
    // would end the test program.
    const std::vector<std::string> paths = {
        Install("tm-itf", kInterfaces), Install("tm-plugin", kPlugins),
        Install("tm-cfg-a", kConfigurators),
        Install("tm-leaky", kConfigurators), // module_done takes nothing back
        Install("tm-leaky-plugin", kPlugins), // leaves its command and handler
    };
    Reload();
    core->UseInterface("tm-itf", "client");
    core->InitPlugins("client");
    core->UseConfigurators("client");
    // Both configurators accepted "client", so the leaky one's registrations are live before the
    // core is freed.
    ASSERT_THAT(Configurators(), ElementsAre("tm-cfg-a", "tm-leaky"));
    // The handlers the modules registered answer before the core is freed.
    ASSERT_TRUE(core->TriggerAction("UnMountFS", "/home/u", nullptr, nullptr));
    ASSERT_TRUE(core->CLCommands()->CommandByName("tm-leaky-plugin-cmd"));

    // Freed in a child, so that a crash shows as a report here.
    TempDir dir;
    const std::string logFile = dir / "stderr";
    const int status = RunInChild([&] {
        // The child's stderr goes to a file, so the parent can read the module events after the
        // child exits.
        const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit codes: 3 when stderr cannot be redirected, 2 when a module library is still mapped
        // after FreeCore, and 0 otherwise.
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            return 3;
        // release() hands the core to FreeCore, so the unique_ptr in the child does not free it a
        // second time.
        INUVCore* freed = core.release();
        FreeCore(freed);
        for (const std::string& path : paths)
            if (IsLoaded(path))
                return 2;
        return 0;
    });
    const std::string log = ReadFile(logFile);
    // On a crash or a nonzero code, the child's log is shown with the failure.
    ASSERT_EQ(ExitCode(status), 0) << log;
    const std::vector<std::string> events = Events(log);
    for (const char* module : {"tm-itf", "tm-cfg-a", "tm-leaky", "tm-plugin", "tm-leaky-plugin"})
        EXPECT_TRUE(ReleasedBeforeUnloaded(events, module)) << module << "\n" << log;
}

TEST_F(LoaderTest, ReloadDropsTheModulesWithWhatTheyMadeAndLoadsThemAgain)
{
    Install("tm-itf", kInterfaces);
    Install("tm-leaky", kConfigurators);
    Reload();
    core->UseInterface("tm-itf", "client");
    core->UseConfigurators("client");
    // A captureless lambda converts to a plain function pointer. The handler's code lives in the
    // test program, so it must survive the reload.
    nuv_trigger_fn* own = [](INUVCore*, const std::string&, const std::string&, CNUVCommand*,
                             void*) { return true; };
    core->RegisterTrigger("UnMountFS", "test", *own);

    // The reload drops each module together with what it registered, then loads the libraries
    // again uninitialised, so no interface or configurator is active until asked for again.
    const std::vector<std::string> events = Events(Reload());
    for (const char* module : {"tm-itf", "tm-leaky"})
        EXPECT_TRUE(ReleasedBeforeUnloaded(events, module)) << module;
    EXPECT_THAT(Interfaces(), IsEmpty());
    EXPECT_THAT(Configurators(), IsEmpty());
    // The leaky module's handler is gone with its library; the program's stays.
    EXPECT_EQ(Triggers("UnMountFS"), (std::map<std::string, std::string>{{"test", "UnMountFS"}}));
    // The program's handler still answers after the module's handler is gone.
    EXPECT_TRUE(core->TriggerAction("UnMountFS", "/home/u", nullptr, nullptr));

    // Loaded afresh: the modules act again.
    core->UseInterface("tm-itf", "client");
    core->UseConfigurators("client");
    EXPECT_THAT(Interfaces(), ElementsAre("tm-itf"));
    EXPECT_THAT(Configurators(), ElementsAre("tm-leaky"));
}

// A configurator whose code is in the test program, added directly under the name "program"; it
// returns 0 for every operation.
class ProgramConfigurator : public INUVConfigurator {
public:
    explicit ProgramConfigurator(INUVCore& core) : INUVConfigurator("program", core) {}
    int OperationConfig(const std::string&, const std::string&) override { return 0; }
};

// A command defined in the test program under the name "program-cmd". Its Execute returns 0, which
// ExecNUVCommand hands back in the last test.
class ProgramCommand : public CNUVCommand {
public:
    explicit ProgramCommand(INUVCore& core) : CNUVCommand(core) { m_name = "program-cmd"; }
    int Execute() override { return 0; }
    void ShowUsage() const override {}
};

TEST_F(LoaderTest, ReloadDropsWhatModulesLeftBehindAndKeepsWhatTheProgramMade)
{
    // Runs under the sanitizers: a command or a validator left pointing into
    // a closed library would end the test program when it is used.
    const std::vector<std::string> paths = {
        Install("tm-leaky-plugin", kPlugins), // leaves its command, validator, option, handler
        Install("tm-leaky", kConfigurators),  // leaves its configurator and handler
    };
    Reload();
    core->InitPlugins("client");
    core->UseConfigurators("client");
    // The program's configurator, command and common option are added after the modules have
    // registered theirs, so both kinds are mixed in the same lists.
    core->AddConfigurator(std::make_shared<ProgramConfigurator>(*core));
    core->CLCommands()->Add(std::make_shared<ProgramCommand>(*core));
    core->CommonCLOptions()->Add(std::make_shared<CNUVCommandOption>(
        "program-option", 0, acNoArgument, acString, false, false));
    ASSERT_TRUE(core->CLCommands()->CommandByName("tm-leaky-plugin-cmd"));
    ASSERT_TRUE(core->GetValidator("tm-leaky-plugin-validator"));
    ASSERT_TRUE(core->CommonCLOptions()->OptionByName("tm-leaky-plugin-common"));
    ASSERT_THAT(Configurators(), ElementsAre("program", "tm-leaky"));

    // The files are removed so the reload cannot load the modules again. Their registrations must
    // then be absent rather than remade.
    for (const std::string& path : paths)
        fs::remove(path);
    const std::vector<std::string> events = Events(Reload());
    for (const char* module : {"tm-leaky-plugin", "tm-leaky"})
        EXPECT_TRUE(ReleasedBeforeUnloaded(events, module)) << module;
    // Each removed module's library must be unmapped once the reload has finished.
    for (const std::string& path : paths)
        EXPECT_FALSE(IsLoaded(path)) << path;

    EXPECT_THAT(ErrorOf([&] { core->ExecNUVCommand("tm-leaky-plugin-cmd", nuv_string_list{}, {}); }),
                HasSubstr("Unknown command 'tm-leaky-plugin-cmd'."));
    EXPECT_THAT(ErrorOf([&] { core->GetValidator("tm-leaky-plugin-validator"); }),
                HasSubstr("Validator 'tm-leaky-plugin-validator' not found."));
    EXPECT_FALSE(core->CommonCLOptions()->OptionByName("tm-leaky-plugin-common"));
    EXPECT_THAT(Triggers(""), IsEmpty());
    // What the program and the core made stays.
    EXPECT_THAT(Configurators(), ElementsAre("program"));
    EXPECT_EQ(core->ExecNUVCommand("program-cmd", nuv_string_list{}, {}), 0);
    EXPECT_TRUE(core->CommonCLOptions()->OptionByName("program-option"));
    // "force" and the "Path" validator are made by the core itself, not by a module, so the reload
    // keeps them.
    EXPECT_TRUE(core->CommonCLOptions()->OptionByName("force"));
    EXPECT_TRUE(core->GetValidator("Path"));
}

} // namespace
