// Modules call the core through the vtable of INUVCore: a module built
// against one order of operations calls the wrong one in a core built with
// another. Every slot and every signature is checked here, so a reordered,
// inserted or changed operation fails the build or this test.
#include <iosfwd>
#include <map>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "INUVCore.h"
#include "NUVConfigurator.h"
#include "NUVCore.h"
#include "NUVValidator.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::Slot;
using nuvtest::SlotOf;

namespace {

// The typedefs only shorten the rows below. A typedef names the same type, so the check stays
// exact: a header that changes `std::map<std::string, std::string>` to any other type still fails
// to compile.
typedef std::map<std::string, std::string> Map;
// This is a multimap, not a map. Only the two `ExecNUVCommand` overloads take it, and a map in its
// place would no longer match their signatures.
typedef std::multimap<std::string, std::string> MultiMap;
typedef std::string Str;

// `Member<F>` is a pointer to a member of `INUVCore` whose function type is exactly `F`, including
// a trailing `const`. So `Member<Str() const>` matches `admin`, and a non-const `admin` would not
// convert.
template <typename Function>
using Member = Function INUVCore::*;

// Each row is {expected slot, name as text, measured slot}. The `static_cast` to `Member<type>`
// picks one overload by its full signature, as the two `ExecNUVCommand` rows at 77 and 78 need. It
// also makes the build fail when no member has that exact type. The stringized name only labels a
// failing row.
#define SLOT(n, name, type) {n, #name, SlotOf(static_cast<Member<type>>(&INUVCore::name))}

// The signatures as function types, written out so that a changed argument
// or result fails to compile.
const Slot kSlots[] = {
    SLOT(1, LogProvider, CNUVLogProvider*()),
    SLOT(2, domain, const Str&()),
    SLOT(3, serverName, const Str&()),
    SLOT(4, hostName, const Str&()),
    SLOT(5, compatibilityVersion, const Str&()),
    SLOT(6, ApplicationName, Str&()),
    SLOT(7, SetApplicationName, void(const Str&)),
    SLOT(8, HiddenPrincipals, nuv_string_list&()),
    SLOT(9, ServicesGroups, nuv_string_list&()),
    SLOT(10, SupportedFS, nuv_string_list&()),
    SLOT(11, DefaultLocalGroups, nuv_string_list&()),
    SLOT(12, AllowedLocalGroups, nuv_string_list&()),
    SLOT(13, Tags, Map&()),
    SLOT(14, NUVSubdir, Str()),
    SLOT(15, IfForce, bool()),
    SLOT(16, IfVerbose, bool()),
    SLOT(17, Ifrfc2822, bool()),
    SLOT(18, IfServer, bool()),
    SLOT(19, IfServerOn, bool()),
    SLOT(20, IfClientOn, bool()),
    SLOT(21, IfUseFS, bool(const Str&)),
    SLOT(22, IfNotUseFS, bool()),
    SLOT(23, IfConfigured, bool()),
    SLOT(24, IfUseDNS, bool()),
    SLOT(25, isServerHost, bool()),
    SLOT(26, ReloadExtensions, void()),
    SLOT(27, InitPlugins, void(const Str&)),
    SLOT(28, HostModuleInfo, const NUVModuleInfo*()),
    SLOT(29, SetHostModuleInfo, void(const Str&, const Str&)),
    SLOT(30, EnumerateModules, void(int, Map&)),
    SLOT(31, IfModuleLoaded, bool(const Str&)),
    SLOT(32, EnumerateConfigurators, void(nuv_string_list&)),
    SLOT(33, AddConfigurator, void(std::shared_ptr<INUVConfigurator>)),
    SLOT(34, RemoveConfigurator, void(const Str&)),
    SLOT(35, UseConfigurators, void(const Str&)),
    SLOT(36, OperationConfig, void(const Str&, const Str&)),
    SLOT(37, EnumerateInterfaces, void(nuv_string_list&)),
    SLOT(38, AddInterface, void(CNUVInterfacePtr)),
    SLOT(39, GetInterface, CNUVInterfacePtr(const Str&)),
    SLOT(40, RemoveInterface, void(const Str&)),
    SLOT(41, UseInterface, void(const Str&, const Str&)),
    SLOT(42, EnumerateValidators, void(nuv_string_list&)),
    SLOT(43, AddValidator, void(CNUVValidatorPtr)),
    SLOT(44, GetValidator, CNUVValidatorPtr(const Str&)),
    SLOT(45, RemoveValidator, void(const Str&)),
    SLOT(46, ValidateValue, bool(const Str&, const void*, const void*, void*, Str*)),
    SLOT(47, EnumerateTriggers, void(const Str&, Map&)),
    SLOT(48, RegisterTrigger, void(const Str&, const Str&, nuv_trigger_fn&)),
    SLOT(49, UnregisterTrigger, void(const Str&, const Str&, nuv_trigger_fn&)),
    SLOT(50, TriggerAction, bool(const Str&, const Str&, CNUVCommand*, void*)),
    SLOT(51, admin, Str() const),
    SLOT(52, authType, NUVAuthType() const),
    SLOT(53, IfKadmin, bool() const),
    SLOT(54, IfCCache, bool() const),
    SLOT(55, SetCCache, void(bool)),
    SLOT(56, GetSecret, bool(const Str&, Str&, const Str&)),
    SLOT(57, NewSecret, bool(const Str&, Str&, const Str&)),
    SLOT(58, SetSecret, void(const Str&, const Str&)),
    SLOT(59, LoginAdmin, void(const Str&, NUVAuthType, bool)),
    SLOT(60, ForgetAdmin, void()),
    SLOT(61, UseSigInt, void()),
    SLOT(62, SetSigIntMode, void(asmSigIntMode)),
    SLOT(63, GetSigIntMode, asmSigIntMode()),
    SLOT(64, IfSigInt, bool()),
    SLOT(65, IfSigPipe, bool()),
    SLOT(66, IfSigTerm, bool()),
    SLOT(67, IfSigHup, bool()),
    SLOT(68, ClearSignal, void(int)),
    SLOT(69, LoadSettings, void()),
    SLOT(70, SettingsValue, Str(const Str&)),
    SLOT(71, SettingsValueExists, bool(const Str&)),
    SLOT(72, SetSettingsValue, void(const Str&, const Str&)),
    SLOT(73, CLCommands, CNUVCommands*()),
    SLOT(74, CommonCLOptions, CNUVCommandOptions*()),
    SLOT(75, OnBeforeCommand, void()),
    SLOT(76, OnAfterCommand, void()),
    SLOT(77, ExecNUVCommand, int(const Str&, const Str&, const MultiMap&)),
    SLOT(78, ExecNUVCommand, int(const Str&, const nuv_string_list&, const MultiMap&)),
    SLOT(79, RE_match, bool(const Str&, const Str&, int, int)),
    SLOT(80, CheckNameResolution, void()),
    SLOT(81, SetKadmLocal, void(bool)),
    SLOT(82, ShowSettings, void(std::ostream&)),
    SLOT(83, ShowInternals, void(std::ostream&)),
    SLOT(84, ShowStatus, void(std::ostream&)),
    SLOT(85, ServiceGroupsMod, bool(const Str&, bool)),
    SLOT(86, SupportedFSMod, bool(const Str&, bool)),
    SLOT(87, MaintenanceMode, bool()),
};

#undef SLOT

} // namespace

// Numbers run from 1 with `LogProvider`. That is only possible because `INUVCore` declares no
// virtual destructor, which would otherwise take entries ahead of the operations.
TEST(INUVCoreSlots, EveryOperationHasItsSlot)
{
    // The count is pinned so that dropping a row from the table fails too. `ASSERT` stops here
    // before the loop compares a shortened table.
    ASSERT_EQ(sizeof kSlots / sizeof kSlots[0], 87u);
    // Every row is checked even after a mismatch, and the streamed name shows which operation
    // moved.
    for (const Slot& slot : kSlots)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

TEST(INUVCoreSlots, InterfaceHasNoDataAndNoVirtualDestructor)
{
    // Without a polymorphic type there is no vtable and the slot numbers mean nothing.
    static_assert(std::is_polymorphic_v<INUVCore>);
    static_assert(std::is_abstract_v<INUVCore>);
    // One pointer's size means the interface holds no data members. Its layout is the vtable
    // pointer alone.
    static_assert(sizeof(INUVCore) == sizeof(void*), "a vtable pointer and nothing else");
    // This keeps the interface's table free of destructor entries. A virtual destructor added here
    // would shift all 87 operations by two.
    static_assert(!std::has_virtual_destructor_v<INUVCore>);
    // The two destructor entries appear only in the core class, after its own operations. The test
    // below counts them.
    static_assert(std::has_virtual_destructor_v<CNUVCore>);
}

// The slot numbers show where the interface's table ends: 87 operations, then the core's own
// `Krb5Conn` at 88.
TEST(INUVCoreSlots, CoreAddsItsOwnOperationAfterTheInterface)
{
    // Krb5Conn directly after the 87, so the interface has exactly 87 slots.
    EXPECT_EQ(SlotOf(&CNUVCore::Krb5Conn), 88);
    // The destructor (two entries) follows it: a virtual added after
    // Krb5Conn in a derived class lands behind both.
    struct Derived : CNUVCore {
        // `Probe` exists only to be numbered. It is the first virtual a class derived from the
        // core adds.
        virtual void Probe() {}
    };
    // 88 is `Krb5Conn`, 89 and 90 are the destructor's two entries, so the first added virtual
    // lands at 91.
    EXPECT_EQ(SlotOf(&Derived::Probe), 91);
}

TEST(INUVCoreSlots, ModuleBaseClassesKeepTheirSlots)
{
    // The destructor takes the first two entries of both.
    EXPECT_EQ(SlotOf(&INUVConfigurator::OperationConfig), 3);
    // Validate comes before the destructor.
    EXPECT_EQ(SlotOf(&CNUVValidator::Validate), 1);
}
