/*
 * Loads one module library and drives its life for a single core. Load opens the library, resolves
 * get_module_info, module_init and module_done, and checks the returned record against
 * NUV_API_VERSION. Init and Done then call the module's entry points. The m_withdrawal state,
 * shared by Init, Withdraw and the destructor, decides whether the destructor runs module_done
 * again and whether it closes the library. The file also holds CNUVModuleCores, a mutex-guarded
 * set of the cores a module has acted for, and ModuleRecordFor, which modules use to answer
 * get_module_info.
 */
#include "NUVModule.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "INUVCore.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVModuleEntry.h"
#include "NUVUtils.h"

namespace NUV {

CNUVModule::CNUVModule(INUVCore& core, const std::string& path) : m_path(path), m_core(&core)
{
    if (path.empty())
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "CNUVModule"), "",
                             NUV_SITE);
}

CNUVModule::~CNUVModule()
{
    // m_withdrawal starts as pending, so a loaded module whose Init never ran still gets
    // module_done here once Load has resolved that symbol.
    if (m_moduleDone != nullptr && m_withdrawal == Withdrawal::pending)
        Withdraw();
    // A module_done that threw leaves the library mapped. Only errno is logged, and the destructor
    // returns without dlclose.
    if (m_withdrawal == Withdrawal::failed) {
        NUV_LOG(llError, _("Unexpected error %d in %s:%u - %s()"), errno,
                ExtractFileName(__FILE__), static_cast<unsigned>(__LINE__), "~CNUVModule");
        return;
    }
    if (m_library != nullptr)
        dlclose(m_library);
}

void CNUVModule::Withdraw()
{
    try {
        // Withdraw can run more than once: once from Done and again from the destructor if the
        // state is still pending or failed after Done.
        m_moduleDone(m_core);
        m_withdrawal = Withdrawal::done;
    } catch (...) {
        m_withdrawal = Withdrawal::failed;
    }
}

void CNUVModule::Load()
{
    NUV_LOG(llDebug, _("Load module '%s'..."), m_path.c_str());
    if (m_library != nullptr)
        throw ENUVCheckError(_("Module already loaded."), "", NUV_SITE);

    // m_library stays set even if a later check throws, so the destructor still closes the handle.
    m_library = dlopen(m_path.c_str(), RTLD_NOW);
    if (m_library == nullptr)
        throw ENUVError(NUV_FMT(_("Failed to load library '%s':%s."), m_path.c_str(), dlerror()),
                        "", NUV_SITE);

    m_getModuleInfo =
        reinterpret_cast<nuv_get_module_info_fn>(dlsym(m_library, "get_module_info"));
    if (m_getModuleInfo == nullptr)
        throw ENUVError(NUV_FMT(_("Library '%s' is not an NUV module."), m_path.c_str()), "",
                        NUV_SITE);

    // The core's own host record is passed in; a module answers null when that record is not of
    // kind mkHost.
    m_record = m_getModuleInfo(m_core->HostModuleInfo());
    if (m_record == nullptr)
        throw ENUVError(NUV_FMT(_("Failed to identificate module '%s'."), m_path.c_str()), "",
                        NUV_SITE);

    // Only older modules are refused. For example, a record with 0x10724 is below 0x10725 and
    // throws, while an equal or higher value passes.
    if (static_cast<std::int32_t>(m_record->api_version) <
        static_cast<std::int32_t>(NUV_API_VERSION))
        throw ENUVError(NUV_FMT(_("Module '%s' use out-of-date API version %x (Core API version %x)."),
                                m_path.c_str(), m_record->api_version, NUV_API_VERSION),
                        "", NUV_SITE);

    m_moduleInit = reinterpret_cast<nuv_module_init_fn>(dlsym(m_library, "module_init"));
    m_moduleDone = reinterpret_cast<nuv_module_done_fn>(dlsym(m_library, "module_done"));
    if (m_moduleInit == nullptr || m_moduleDone == nullptr)
        throw ENUVError(
            NUV_FMT(_("Failed to obtain interface for module '%s'."), m_path.c_str()), "",
            NUV_SITE);
}

bool CNUVModule::Init(const std::string& mode)
{
    if (m_moduleInit == nullptr)
        throw ENUVCheckError(_("Module isn't loaded."), "", NUV_SITE);
    // Whatever module_init registers, even before it fails, is to be taken
    // back again.
    m_withdrawal = Withdrawal::pending;
    return m_moduleInit(m_core, mode);
}

void CNUVModule::Done()
{
    if (m_moduleDone != nullptr)
        Withdraw();
}

const NUVModuleInfo& CNUVModule::Record() const
{
    if (m_record == nullptr)
        throw ENUVCheckError(_("Module isn't loaded."), "", NUV_SITE);
    return *m_record;
}

namespace {

// A record is the module's data: a missing text reads as empty.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

} // namespace

std::string CNUVModule::module_name() const { return Text(Record().name); }
std::string CNUVModule::module_version() const { return Text(Record().version); }
std::string CNUVModule::module_desc() const { return Text(Record().description); }
int CNUVModule::module_type() const { return static_cast<int>(Record().kind); }
int CNUVModule::api_version() const { return static_cast<int>(Record().api_version); }

bool CNUVModule::OwnsCode(const void* address) const
{
    Dl_info mine;
    Dl_info theirs;
    // Compares load bases: both get_module_info and the given address must resolve through dladdr
    // to the same mapped object. The result is false before Load has resolved get_module_info.
    return m_getModuleInfo != nullptr &&
           dladdr(reinterpret_cast<const void*>(m_getModuleInfo), &mine) != 0 &&
           dladdr(address, &theirs) != 0 && mine.dli_fbase == theirs.dli_fbase;
}

bool CNUVModuleCores::Has(const INUVCore* core) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cores.count(core) != 0;
}

void CNUVModuleCores::Add(const INUVCore* core)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cores.insert(core);
}

bool CNUVModuleCores::Remove(const INUVCore* core)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cores.erase(core) != 0;
}

const NUVModuleInfo* ModuleRecordFor(const NUVModuleInfo* host, NUVModuleInfo& info,
                                     std::string& description,
                                     const std::function<std::string()>& describe)
{
    if (host->kind != mkHost) {
        std::fprintf(stderr, "%s\n",
                     NUV_FMT(_("Invalid host type %d."), static_cast<int>(host->kind)).c_str());
        return nullptr;
    }
    // Logins on several threads may load a module at once: the text is given once.
    static std::mutex describing;
    std::lock_guard<std::mutex> lock(describing);
    // The description is built only on the first call. info.description then points into the
    // caller's string, which must outlive the record.
    if (info.description == nullptr) {
        description = describe();
        info.description = description.c_str();
    }
    return &info;
}

} // namespace NUV
