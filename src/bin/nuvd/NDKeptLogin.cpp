// The life of the tickets of the task thread's kept login.
#include "NDKeptLogin.h"

#include <krb5.h>

#include <cstring>
#include <ctime>

#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The times of the newest ticket-granting ticket in the cache `name` (a
// cache whose name a new login took back may still hold an ended login's);
// false when it holds none.
bool GrantingTicketTimes(const std::string& name, krb5_ticket_times& times)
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
        while (krb5_cc_next_cred(context, cache, &cursor, &creds) == 0) {
            const krb5_principal server = creds.server;
            if (server != nullptr && server->length == 2 && !krb5_is_config_principal(context, server) &&
                server->data[0].length == 6 && std::memcmp(server->data[0].data, "krbtgt", 6) == 0 &&
                (!found || creds.times.authtime >= times.authtime)) {
                times = creds.times;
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

CNDKeptLogin::Duration CNDKeptLogin::Now()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool CNDKeptLogin::Read(INUVCore& core, Tickets& tickets)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    if (own == nullptr)
        return false;
    krb5_ticket_times times{};
    tickets.cache = own->Krb5CCName();
    if (!GrantingTicketTimes(tickets.cache, times))
        return false;
    tickets.authtime = times.authtime;
    tickets.start = times.starttime != 0 ? times.starttime : times.authtime;
    tickets.end = times.endtime;
    return true;
}

KeptLogin CNDKeptLogin::State(INUVCore& core)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    // A session no longer logged in is logged in anew by the pass anyway.
    if (own == nullptr || !own->Krb5Conn() || !own->Krb5Conn()->IsConnected())
        return KeptLogin::kNone;
    Tickets tickets;
    // A login that the passes did not make (or whose making they did not
    // see) has no known age.
    if (!Read(core, tickets) || !m_noted || !(tickets == m_tickets))
        return KeptLogin::kSpent;
    const Duration life = std::chrono::seconds(tickets.end - tickets.start);
    const Duration age = Now() - m_madeAt;
    if (age < life / 2)
        return KeptLogin::kServes;
    if (age < life) {
        NUV_LOG(llDebug, "Half the life of the kept login's tickets (%ld s) has gone: a new login",
                tickets.end - tickets.start);
        return KeptLogin::kDue;
    }
    return KeptLogin::kSpent;
}

bool CNDKeptLogin::Renewable(const std::string& principal, const std::string& keytab)
{
    krb5_context context = nullptr;
    krb5_error_code code = krb5_init_context(&context);
    std::string why;
    if (code == 0) {
        krb5_principal client = nullptr;
        krb5_keytab table = nullptr;
        code = krb5_parse_name(context, principal.c_str(), &client);
        if (code == 0)
            code = krb5_kt_resolve(context, keytab.c_str(), &table);
        if (code == 0) {
            // Into no cache: the login itself is made by the core, as ever.
            krb5_creds creds;
            std::memset(&creds, 0, sizeof creds);
            code = krb5_get_init_creds_keytab(context, &creds, client, table, 0, nullptr, nullptr);
            if (code == 0)
                krb5_free_cred_contents(context, &creds);
        }
        if (table != nullptr)
            krb5_kt_close(context, table);
        krb5_free_principal(context, client);
    }
    if (code != 0) {
        const char* message = krb5_get_error_message(context, code);
        why = message != nullptr ? message : "";
        krb5_free_error_message(context, message);
    }
    if (context != nullptr)
        krb5_free_context(context);
    if (code == 0) {
        m_renewalRefused = false;
        return true;
    }
    if (!m_renewalRefused)
        NUV_LOG(llWarning,
                _("The task process's login could not be made anew (%s): it serves on until its "
                  "tickets end."),
                why.c_str());
    m_renewalRefused = true;
    return false;
}

void CNDKeptLogin::Made(INUVCore& core)
{
    Tickets tickets;
    if (!Read(core, tickets)) {
        m_noted = false;
        return;
    }
    if (m_noted && tickets == m_tickets)
        return;
    m_noted = true;
    m_tickets = tickets;
    m_madeAt = Now();
}

} // namespace NUV
