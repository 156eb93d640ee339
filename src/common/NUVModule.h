// One module file that the core has found: its library, its record and its
// entry points.
#pragma once

#include <string>

#include "NUVModuleEntry.h"

namespace NUV {

class CNUVModule {
public:
    CNUVModule(INUVCore& core, const std::string& path);
    CNUVModule(const CNUVModule&) = delete;
    CNUVModule& operator=(const CNUVModule&) = delete;
    // Runs module_done unless the module has already taken everything back,
    // then closes the library. A module_done that threw, here or in an
    // earlier Done, keeps the library open: what the module still holds may
    // need its code.
    virtual ~CNUVModule();

    // Opens the library and checks that it is a module of this API. A failure
    // throws and leaves what was set, so that destroying the object closes
    // the library.
    void Load();
    // module_init: whether the module took the mode.
    bool Init(const std::string& mode);
    // module_done; an exception from it is swallowed. For a loaded module.
    void Done();

    std::string module_name() const;
    std::string module_version() const;
    std::string module_desc() const;
    int module_type() const;
    int api_version() const;

    // Whether the address, of code or of an object's type information,
    // belongs to this module's library.
    bool OwnsCode(const void* address) const;

private:
    const NUVModuleInfo& Record() const;
    // Runs module_done and notes how it ended.
    void Withdraw();

    std::string m_path;
    void* m_library = nullptr;
    const NUVModuleInfo* m_record = nullptr;
    INUVCore* m_core;
    nuv_get_module_info_fn m_getModuleInfo = nullptr;
    nuv_module_init_fn m_moduleInit = nullptr;
    nuv_module_done_fn m_moduleDone = nullptr;
    // How the last module_done since the last module_init ended.
    enum class Withdrawal { pending, done, failed };
    Withdrawal m_withdrawal = Withdrawal::pending;
};

} // namespace NUV
