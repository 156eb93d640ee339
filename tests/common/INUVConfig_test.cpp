// Users call the configuration module through the vtables of INUVConfig and
// INUVConfigFile: one built against another order of operations calls the
// wrong one. Every slot and every signature is checked here.
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "INUVConfig.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::Slot;
using nuvtest::SlotOf;

namespace {

typedef std::map<std::string, std::string> Map;
typedef std::string Str;
typedef std::shared_ptr<INUVConfigFile> FilePtr;

template <typename Class, typename Function>
using Member = Function Class::*;

// The signatures as function types, written out so that a changed argument
// or result fails to compile.
#define FILE_SLOT(n, name, type) \
    {n, #name, SlotOf(static_cast<Member<INUVConfigFile, type>>(&INUVConfigFile::name))}
#define CONFIG_SLOT(n, name, type) \
    {n, #name, SlotOf(static_cast<Member<INUVConfig, type>>(&INUVConfig::name))}

const Slot kFileSlots[] = {
    FILE_SLOT(1, Open, bool(const Str&, const Str&, bool)),
    FILE_SLOT(2, OpenTemplate, bool(const Str&, const Str&, const Str&, bool)),
    FILE_SLOT(3, ApplyTemplates, void(Map&)),
    FILE_SLOT(4, RemoveMarkers, void(const Str&, const Str&)),
    FILE_SLOT(5, RemoveNUVMarkers, void()),
    FILE_SLOT(6, SetParamValue, void(const Str&, const Str&)),
    FILE_SLOT(7, GetParamValue, Str(const Str&)),
    FILE_SLOT(8, RestoreParamValue, void(const Str&)),
    FILE_SLOT(9, SetLine, void(const Str&, const Str&)),
    FILE_SLOT(10, GetLine, Str(const Str&)),
    FILE_SLOT(11, RestoreLine, void(const Str&)),
    FILE_SLOT(12, Save, void(bool)),
};

// The destructor, inherited from the interface base, takes slots 1 and 2.
const Slot kConfigSlots[] = {
    CONFIG_SLOT(3, OpenConfigFile, FilePtr(const Str&, const Str&, bool)),
    CONFIG_SLOT(4, OpenConfigFileTemplate, FilePtr(const Str&, const Str&, const Str&, bool)),
    CONFIG_SLOT(5, RecreateTemplatesMap, void()),
    CONFIG_SLOT(6, TemplatesValues, Map&()),
    CONFIG_SLOT(7, InstallConfigFileTemplate, void(const Str&)),
    CONFIG_SLOT(8, ProcessConfigFileTemplate, void(const Str&, const Str&, const Str&, Map*)),
    CONFIG_SLOT(9, ReserveConfigFile, void(const Str&)),
    CONFIG_SLOT(10, RestoreConfigFile, void(const Str&)),
    CONFIG_SLOT(11, RemoveConfigFileReserve, void(const Str&)),
    CONFIG_SLOT(12, RemoveNUVMarkersFromConfigFile, void(const Str&)),
    CONFIG_SLOT(13, UpdateConfigFileParam, bool(const Str&, const Str&)),
    CONFIG_SLOT(14, TemplateValue, Str(const Str&)),
    CONFIG_SLOT(15, TemplateValueExists, bool(const Str&)),
    CONFIG_SLOT(16, SetTemplateValue, void(const Str&, const Str&)),
    CONFIG_SLOT(17, SaveConfigStatus, void(const Str&)),
    CONFIG_SLOT(18, IsConfigStatusExist, bool(const Str&)),
    CONFIG_SLOT(19, RemoveConfigStatus, void(const Str&)),
    CONFIG_SLOT(20, LoadConfigStatus, void(const Str&, Map&)),
    CONFIG_SLOT(21, SaveFileServerStatus, void()),
    CONFIG_SLOT(22, GetFileServerStatus, Str()),
    CONFIG_SLOT(23, RemoveFileServerStatus, void()),
    CONFIG_SLOT(24, PutConfigFileText, bool(const Str&, const Str&)),
};

#undef FILE_SLOT
#undef CONFIG_SLOT

// Every operation of the table in its slot, and no more operations.
template <size_t N>
void ExpectSlots(const Slot (&table)[N], size_t count)
{
    ASSERT_EQ(N, count);
    for (const Slot& slot : table)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

} // namespace

TEST(INUVConfigSlots, EveryFileOperationHasItsSlot)
{
    ExpectSlots(kFileSlots, 12);
}

TEST(INUVConfigSlots, FileDestructorComesLast)
{
    static_assert(std::is_abstract_v<INUVConfigFile>);
    static_assert(std::has_virtual_destructor_v<INUVConfigFile>);
    // A virtual added by a derived class lands behind the destructor's two
    // entries, so the interface has exactly 12 operations before them.
    struct Derived : INUVConfigFile {
        virtual void Probe() {}
    };
    EXPECT_EQ(SlotOf(&Derived::Probe), 15);
}

TEST(INUVConfigSlots, EveryServiceOperationHasItsSlot)
{
    ExpectSlots(kConfigSlots, 22);
    static_assert(std::is_base_of_v<CNUVInterface, INUVConfig>);
    struct Derived : INUVConfig {
        virtual void Probe() {}
    };
    EXPECT_EQ(SlotOf(&Derived::Probe), 25);
}
