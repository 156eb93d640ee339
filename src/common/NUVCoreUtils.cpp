#include "NUVCoreUtils.h"

#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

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

bool LoginAdmin(INUVCore& core, const std::string& user)
{
    if (user == "admin/admin")
        NUV_LOG(llNotice, _("Logging in as NUV administrator..."));
    else
        NUV_LOG(llNotice, _("Logging in as user '%s'..."), user.c_str());
    try {
        core.LoginAdmin(user, NUVAuthAdminPassword, true);
        return true;
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s\n:> %s",
                NUV_FMT(_("Failed to log in as user '%s'."), user.c_str()).c_str(), e.what());
    } catch (...) {
        NUV_LOG(llError, _("Failed to log in as user '%s'."), user.c_str());
    }
    core.ForgetAdmin();
    return false;
}

bool LoginAdmin(INUVCore& core, const std::string& user, const std::string& password)
{
    core.SetSecret(user, password);
    return LoginAdmin(core, user);
}

void Logout(INUVCore& core, bool keepCache)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    if (own == nullptr)
        return;
    const INUVKadm5ConnectionPtr session = own->Krb5Conn();
    if (session && session->IsConnected())
        session->Disconnect(keepCache);
}

} // namespace NUV
