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
    // The steps, in this order, each enabled here by the unit that brings it.
    // Validators first: the settings check fetches its validators by name.
    RegisterBaseValidators(core);
    core.LoadSettings();
    //   core.ReloadExtensions();       the module loader needs the settings
}

} // namespace NUV
