// The login module's record of one PAM handle: what the settings, SSSD and
// the directory say about the user who logs on. The login module owns it;
// the network-home trigger handlers of the CIFS and NFS configurators get it
// as their data, append the mounts they make and take out those they undo.
#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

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

struct nuv_pam_user_extra {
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
    // The use counters of network homes this login counted itself in (it
    // mounted the home or found it mounted). Only these does its close take
    // it off again: a login whose mount failed never counted, and another
    // login's home must not go with it.
    nuv_string_list counted_homes;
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
};

} // namespace NUV
