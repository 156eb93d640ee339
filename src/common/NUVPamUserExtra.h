// The login module's record of one PAM handle: what the settings, SSSD and
// the directory say about the user who logs on. The login module owns it;
// the network-home trigger handlers of the CIFS and NFS configurators get it
// as their data, append the mounts they make and take out those they undo.
#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "NUVStringList.h"

namespace NUV {

class CNUVConnection;
class INUVCore;

// Module option bits of `pam_options`.
enum NUVPamOption : int {
    npoSilent = 1,
    npoDebug = 2,
    npoInfo = 4,
};

// The mark of the record's layout, in its second word. It changes when a
// field changes its place or meaning; fields are added only at the end,
// which the size in the first word tells. In the first layout of the record
// the connection's pointer stood here, whose upper half no address of a
// process fills: a record of that layout never shows the mark.
constexpr std::uint32_t kPamRecordMark = 0x4e555652;

// A use counter of a network home that the login counted itself in, and the
// stamp of the mount it was counted in: once the home has been unmounted and
// mounted again (the client's stop and start), the login has nothing of its
// own left to give back.
struct nuv_counted_home {
    std::string counter;
    std::string stamp;
};

struct nuv_pam_user_extra {
    // Read before any other field by whatever takes the record from another
    // module (PamRecordOf): a login process may have loaded the login
    // module before an upgrade and the modules that take its record after it.
    std::uint32_t record_size = sizeof(nuv_pam_user_extra);
    std::uint32_t record_mark = kPamRecordMark;
    // The login's directory connection; empty until the directory is reached.
    std::shared_ptr<CNUVConnection> connection;
    std::string user_name;
    std::string home_dir;
    std::string home_type; // "local", "nfs" or "cifs"
    std::string home_server;
    uid_t uid = 0;
    gid_t gid = 0;
    // Network mounts made for this login, in the order they were made.
    nuv_string_list mount_points;
    int pam_options = 0;
    pam_handle_t* pamh = nullptr;
    void* reserved = nullptr;
    INUVCore* core = nullptr;
    bool client_on = false;
    bool server_unavailable = false;
    bool host_disabled = true;
    bool user_locked = true;
    bool host_allowed = false;
    int ngroups = 0;
    gid_t* groups = nullptr; // calloc'ed

    // Fields added after the first layout, in the order they were added.

    // The use counters of network homes this login counted itself in (it
    // mounted the home or found it mounted). Only these does its close take
    // it off again, and only once it has: a login whose mount failed never
    // counted, and another login's home must not go with it.
    std::list<nuv_counted_home> counted_homes;

    // The login's credential cache, which the network-home handlers give
    // the mount programs as KRB5CCNAME (a Kerberos mount finds the user's
    // tickets there); empty when the login has none. The login module names
    // it anew at each entry point, where the PAM environment may have
    // gained it: a process that serves many logins must not keep a text per
    // login in its own environment.
    std::string login_ccache;

    // The directory's account differs from the password entry that the
    // session would run under (its name, home, uid or gid): the account
    // check refuses the login, and the session's steps, which act on the
    // entry's ids (groups, home, mounts), do nothing for it.
    bool account_mismatch = false;
};

// The record that `data` points to, when it has this code's layout or a
// later one that only added fields; null otherwise (a record of an older
// layout, or none), and nothing but its first two words is read.
inline nuv_pam_user_extra* PamRecordOf(void* data)
{
    if (data == nullptr)
        return nullptr;
    std::uint32_t head[2];
    std::memcpy(head, data, sizeof head);
    if (head[1] != kPamRecordMark || head[0] < sizeof(nuv_pam_user_extra))
        return nullptr;
    return static_cast<nuv_pam_user_extra*>(data);
}

} // namespace NUV
