/*
 * Turns principal and policy records into byte strings and back for RPC. princ2str writes the
 * policy name's length as a 64-bit integer, then its bytes, six 64-bit times and four 32-bit
 * counters. str2princ reads that layout through a CWireReader that checks every read against the
 * end. policy2str and str2policy move the ten 32-bit fields in PolicyFields' order. Integers
 * travel in host byte order and size, and the record's name travels beside the string rather than
 * inside it.
 */
#include "NUVKrbRecords.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "NUVIntl.h"
#include "NUVRpcRequest.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Copies the value's bytes as they lie in memory, so a uint64_t always adds eight bytes and a
// uint32_t four.
template <typename T>
void Append(std::string& out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Reads fields from data that came over the network: every read is checked
// against the end, and integers are copied out, never read in place.
class CWireReader {
public:
    explicit CWireReader(const std::string& data) : m_data(data) {}

    template <typename T>
    void Read(T& value)
    {
        Need(sizeof(T));
        std::memcpy(&value, m_data.data() + m_pos, sizeof(T));
        m_pos += sizeof(T);
    }

    void ReadBytes(std::string& value, uint64_t length)
    {
        Need(length);
        value.assign(m_data, m_pos, static_cast<size_t>(length));
        m_pos += static_cast<size_t>(length);
    }

private:
    void Need(uint64_t count) const
    {
        // m_pos never passes the end, since each advance follows a passing Need, so the
        // subtraction cannot wrap: with 10 bytes and m_pos 8, an 8-byte read is refused because 8
        // > 2.
        if (count > m_data.size() - m_pos)
            ProtocolError();
    }

    [[noreturn]] static void ProtocolError() { throw ENUVError(_("RPC Protocol error."), ""); }

    // A reference: the reader must not outlive the string it was given.
    const std::string& m_data;
    size_t m_pos = 0;
};

// A failed allocation is reported as a protocol error, like any other bad input.
template <typename Record>
std::shared_ptr<Record> NewRecord()
{
    try {
        return std::make_shared<Record>();
    } catch (const std::bad_alloc&) {
        throw ENUVError(_("RPC Protocol error."), "");
    }
}

// An empty name or an empty data string is refused before any field is read.
void CheckWireArguments(const std::string& name, const std::string& data)
{
    if (name.empty() || data.empty())
        throw ENUVCheckError(_("RPC Protocol error."), "");
}

} // namespace

// version starts at 2 and every counter at 0, so a fresh record differs from a decoded one only in
// what the wire carries.
CNUVKrbPrincipal::CNUVKrbPrincipal()
    : version(2), princ_expire_time(0), last_pwd_change(0), pw_expiration(0), mod_date(0),
      last_success(0), last_failed(0), fail_auth_count(0), attributes(0), max_life(0),
      max_renewable_life(0)
{
}

CNUVKrbPrincipal::~CNUVKrbPrincipal() = default;

CNUVKrbPolicy::CNUVKrbPolicy()
    : version(2), min_life(0), max_life(0), min_length(1), min_classes(1), history_num(0),
      refcnt(0), max_fail(0), failcnt_interval(0), lockout_duration(0)
{
}

CNUVKrbPolicy::~CNUVKrbPolicy() = default;

void CNUVKrbPolicy::Assign(const CNUVKrbPolicy& other)
{
    const uint32_t kept = version;
    *this = other;
    version = kept;
}

std::string princ2str(const std::shared_ptr<CNUVKrbPrincipal>& principal)
{
    if (!principal)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "princ2str"), "");
    std::string out;
    Append<uint64_t>(out, principal->policy.size());
    out += principal->policy;
    for (int64_t time : {principal->princ_expire_time, principal->last_pwd_change,
                         principal->pw_expiration, principal->mod_date, principal->last_success,
                         principal->last_failed})
        Append(out, time);
    for (uint32_t field : {principal->fail_auth_count, principal->attributes, principal->max_life,
                           principal->max_renewable_life})
        Append(out, field);
    // The name, version and strings are not written. Example: the policy "default" gives 8 + 7 +
    // 48 + 16 = 79 bytes.
    return out;
}

std::shared_ptr<CNUVKrbPrincipal> str2princ(const std::string& name, const std::string& data)
{
    CheckWireArguments(name, data);
    auto principal = NewRecord<CNUVKrbPrincipal>();
    principal->name = name;
    CWireReader reader(data);
    uint64_t length = 0;
    reader.Read(length);
    // The length is checked before ReadBytes, so a huge prefix is refused without reserving memory
    // for it.
    if (length >= NUV_RPC_SMALL_LIMIT) // the limit of an RPC string
        throw ENUVError(_("RPC Protocol error."), "");
    reader.ReadBytes(principal->policy, length);
    for (int64_t* time : {&principal->princ_expire_time, &principal->last_pwd_change,
                          &principal->pw_expiration, &principal->mod_date,
                          &principal->last_success, &principal->last_failed})
        reader.Read(*time);
    for (uint32_t* field : {&principal->fail_auth_count, &principal->attributes,
                            &principal->max_life, &principal->max_renewable_life})
        reader.Read(*field);
    // Bytes after the last counter are not checked and are ignored.
    return principal;
}

namespace {

// The policy form: its ten integers in declaration order.
template <typename Policy>
std::array<decltype(&std::declval<Policy&>().version), 10> PolicyFields(Policy& p)
{
    // Both directions use this one array, so reordering it changes the wire format for both sides
    // at once.
    return {&p.version,     &p.min_life,    &p.max_life, &p.min_length,       &p.min_classes,
            &p.history_num, &p.refcnt,      &p.max_fail, &p.failcnt_interval, &p.lockout_duration};
}

} // namespace

std::string policy2str(const std::shared_ptr<CNUVKrbPolicy>& policy)
{
    if (!policy)
        throw ENUVCheckError(NUV_FMT(_("Argument is empty for '%s'."), "policy2str"), "");
    std::string out;
    for (const uint32_t* field : PolicyFields(*policy))
        Append(out, *field);
    return out;
}

std::shared_ptr<CNUVKrbPolicy> str2policy(const std::string& name, const std::string& data)
{
    CheckWireArguments(name, data);
    auto policy = NewRecord<CNUVKrbPolicy>();
    policy->name = name;
    CWireReader reader(data);
    // Unlike Assign, this also takes version from the wire.
    for (uint32_t* field : PolicyFields(*policy))
        reader.Read(*field);
    return policy;
}

} // namespace NUV
