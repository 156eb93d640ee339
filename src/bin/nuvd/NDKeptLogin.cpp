// The life of the tickets of the task thread's kept login.
#include "NDKeptLogin.h"

#include <krb5.h>

#include <cstring>
#include <ctime>

#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The start and end of the ticket-granting ticket in the cache `name`;
// false when it holds none.
bool GrantingTicketTimes(const std::string& name, krb5_timestamp& start, krb5_timestamp& end)
{
    krb5_context context = nullptr;
    if (name.empty() || krb5_init_context(&context) != 0)
        return false;
    bool found = false;
    krb5_ccache cache = nullptr;
    krb5_cc_cursor cursor = nullptr;
    if (krb5_cc_resolve(context, name.c_str(), &cache) == 0 &&
        krb5_cc_start_seq_get(context, cache, &cursor) == 0) {
        krb5_creds creds;
        while (!found && krb5_cc_next_cred(context, cache, &cursor, &creds) == 0) {
            const krb5_principal server = creds.server;
            if (server != nullptr && server->length == 2 && !krb5_is_config_principal(context, server) &&
                server->data[0].length == 6 && std::memcmp(server->data[0].data, "krbtgt", 6) == 0) {
                start = creds.times.starttime != 0 ? creds.times.starttime : creds.times.authtime;
                end = creds.times.endtime;
                found = true;
            }
            krb5_free_cred_contents(context, &creds);
        }
        krb5_cc_end_seq_get(context, cache, &cursor);
    }
    if (cache != nullptr)
        krb5_cc_close(context, cache);
    krb5_free_context(context);
    return found;
}

} // namespace

KeptLogin KeptLoginState(INUVCore& core)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    // A session no longer logged in is logged in anew by the pass anyway.
    if (own == nullptr || !own->Krb5Conn() || !own->Krb5Conn()->IsConnected())
        return KeptLogin::kNone;
    krb5_timestamp start = 0;
    krb5_timestamp end = 0;
    if (!GrantingTicketTimes(own->Krb5CCName(), start, end))
        return KeptLogin::kSpent;
    const time_t now = time(nullptr);
    const time_t half = static_cast<time_t>(start) + (static_cast<time_t>(end) - start) / 2;
    if (now < half)
        return KeptLogin::kServes;
    NUV_LOG(llDebug, "The tickets of the kept login end at %ld: a new login", static_cast<long>(end));
    return KeptLogin::kSpent;
}

} // namespace NUV
