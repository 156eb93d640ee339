#include "NUVCoreUtils.h"

#include "NUVCore.h"

namespace NUV {

INUVCore* AllocateCore() { return new CNUVCore(); }

void FreeCore(INUVCore*& core)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(core);
    if (own == nullptr)
        return;
    core = nullptr;
    delete own;
}

void InitCore(INUVCore& core)
{
    // Validators first: the settings check fetches its validators by name;
    // the module loader needs the settings.
    RegisterBaseValidators(core);
    core.LoadSettings();
    core.ReloadExtensions();
}

} // namespace NUV
