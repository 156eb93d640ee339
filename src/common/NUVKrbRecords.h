// Plain records of a Kerberos principal and a password policy, and their
// binary string forms as they travel over RPC.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "NUVException.h"
#include "NUVTypes.h"

namespace NUV {

class CNUVKrbPrincipal {
public:
    CNUVKrbPrincipal();
    virtual ~CNUVKrbPrincipal();

    std::string name;
    uint32_t version;
    std::string policy;
    int64_t princ_expire_time;
    int64_t last_pwd_change;
    int64_t pw_expiration;
    int64_t mod_date;
    int64_t last_success;
    int64_t last_failed;
    uint32_t fail_auth_count;
    uint32_t attributes;
    uint32_t max_life;
    uint32_t max_renewable_life;
    std::map<std::string, std::string> strings;
};

class CNUVKrbPolicy {
public:
    CNUVKrbPolicy();
    virtual ~CNUVKrbPolicy();

    // Takes the name and every value of `other`; the record version stays
    // this record's own.
    void Assign(const CNUVKrbPolicy& other);

    std::string name;
    uint32_t version;
    uint32_t min_life;
    uint32_t max_life;
    uint32_t min_length;
    uint32_t min_classes;
    uint32_t history_num;
    uint32_t refcnt;
    uint32_t max_fail;
    uint32_t failcnt_interval;
    uint32_t lockout_duration;
};

std::string princ2str(const std::shared_ptr<CNUVKrbPrincipal>& principal);
std::shared_ptr<CNUVKrbPrincipal> str2princ(const std::string& name, const std::string& data);
std::string policy2str(const std::shared_ptr<CNUVKrbPolicy>& policy);
std::shared_ptr<CNUVKrbPolicy> str2policy(const std::string& name, const std::string& data);

} // namespace NUV
