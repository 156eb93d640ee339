// The lab's libldap connections: over ldapi as root for the lab's own reads
// and writes, bound over GSSAPI or as the root DN for benchmarks.
#include "LabLdap.h"

#include <ldif.h>
#include <sasl/sasl.h>

#include <cstring>
#include <memory>

#include "DirectoryLab.h"

namespace nuvtest {

namespace {

// GSSAPI asks nothing that the tickets do not answer.
int NoInteraction(LDAP*, unsigned, void*, void* prompts)
{
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END;
         ++prompt)
        prompt->result = "";
    return LDAP_SUCCESS;
}

// The error of a request as the tools print it: "ldap_add: Already exists
// (68)" and the server's diagnostic.
std::string Failure(LDAP* ld, const char* request, int code)
{
    std::string text = std::string(request) + ": " + ldap_err2string(code) + " (" +
                       std::to_string(code) + ")\n";
    char* diagnostic = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_SUCCESS &&
        diagnostic != nullptr) {
        if (*diagnostic != '\0')
            text += std::string("\tadditional info: ") + diagnostic + "\n";
        ldap_memfree(diagnostic);
    }
    return text;
}

// Connected to `uri` and bound by `bind`; null when either fails, with the
// failure in `failure` when one is given.
template <typename Bind>
LDAP* BoundLdap(const std::string& uri, const Bind& bind, std::string* failure = nullptr)
{
    LDAP* ld = nullptr;
    int version = LDAP_VERSION3;
    const char* request = "ldap_initialize";
    int code = ldap_initialize(&ld, uri.c_str());
    if (code == LDAP_SUCCESS) {
        request = "ldap_set_option";
        code = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    if (code == LDAP_SUCCESS) {
        request = "ldap_sasl_bind";
        code = bind(ld);
    }
    if (code == LDAP_SUCCESS)
        return ld;
    if (failure != nullptr)
        *failure = ld != nullptr ? Failure(ld, request, code)
                                 : std::string(request) + ": " + ldap_err2string(code) + "\n";
    if (ld != nullptr)
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
}

int RootDnBind(LDAP* ld)
{
    std::string password = DirectoryLab::kRootPassword;
    berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
    return ldap_sasl_bind_s(ld, DirectoryLab::kRootDn, LDAP_SASL_SIMPLE, &credentials, nullptr,
                            nullptr, nullptr);
}

std::string ServerUri() { return std::string("ldap://") + DirectoryLab::kServer; }

// One line of LDIF as the tools write it, unwrapped.
std::string LdifLine(int type, const char* name, const char* value, ber_len_t size)
{
    char* line = ldif_put_wrap(type, name, value, size, LDIF_LINE_WIDTH_MAX);
    if (line == nullptr)
        return "";
    std::string text = line;
    ber_memfree(line);
    return text;
}

// A record's controls and the relax control together, null-terminated.
std::vector<LDAPControl*> Controls(LDAPControl** own, LDAPControl* relax)
{
    std::vector<LDAPControl*> all;
    for (LDAPControl** control = own; control != nullptr && *control != nullptr; ++control)
        all.push_back(*control);
    if (relax != nullptr)
        all.push_back(relax);
    all.push_back(nullptr);
    return all;
}

// Sends the request of one parsed record; its result code.
int Apply(LDAP* ld, LDIFRecord& record, LDAPControl* relax, std::string& out, std::string& err)
{
    std::vector<LDAPControl*> controls = Controls(record.lr_ctrls, relax);
    const char* dn = record.lr_dn.bv_val;
    int code = LDAP_SUCCESS;
    const char* request = "";
    switch (record.lr_op) {
    case LDAP_REQ_ADD:
        out += std::string("adding new entry \"") + dn + "\"\n";
        request = "ldap_add";
        code = ldap_add_ext_s(ld, dn, record.lrop_mods, controls.data(), nullptr);
        break;
    case LDAP_REQ_MODIFY:
        out += std::string("modifying entry \"") + dn + "\"\n";
        request = "ldap_modify";
        code = ldap_modify_ext_s(ld, dn, record.lrop_mods, controls.data(), nullptr);
        break;
    case LDAP_REQ_DELETE:
        out += std::string("deleting entry \"") + dn + "\"\n";
        request = "ldap_delete";
        code = ldap_delete_ext_s(ld, dn, controls.data(), nullptr);
        break;
    case LDAP_REQ_MODDN:
        out += std::string("modifying rdn of entry \"") + dn + "\"\n";
        request = "ldap_rename";
        code = ldap_rename_s(ld, dn, record.lrop_newrdn.bv_val, record.lrop_newsup.bv_val,
                             record.lrop_delold, controls.data(), nullptr);
        break;
    default:
        err += "ldapmodify: the lab applies no such change (operation " +
               std::to_string(record.lr_op) + ") to \"" + dn + "\"\n";
        return LDAP_NOT_SUPPORTED;
    }
    if (code != LDAP_SUCCESS)
        err += Failure(ld, request, code);
    return code;
}

} // namespace

LDAP* LabGssapiLdap()
{
    return BoundLdap(ServerUri(), [](LDAP* ld) {
        return ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                            LDAP_SASL_QUIET, NoInteraction, nullptr);
    });
}

LDAP* LabRootDnLdap() { return BoundLdap(ServerUri(), RootDnBind); }

LDAP* LabLdapiLdap(const std::string& ldapiUri, bool asRootDn, std::string* failure)
{
    // No referral is chased, as the tools chase none: the library would
    // follow one to wherever it points, anonymously, and what it found
    // there would pass for the lab's.
    return BoundLdap(
        ldapiUri,
        [asRootDn](LDAP* ld) {
            const int code = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
            if (code != LDAP_SUCCESS)
                return code;
            if (asRootDn)
                return RootDnBind(ld);
            // EXTERNAL takes the identity from the socket's peer: no SASL
            // library call and no plug-in is needed. The empty initial
            // response asks for no other identity.
            char none[] = "";
            berval noIdentity{0, none};
            return ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &noIdentity, nullptr, nullptr,
                                    nullptr);
        },
        failure);
}

LdapOutcome ApplyLdif(LDAP* ld, const std::string& ldif, bool relax)
{
    LdapOutcome outcome;
    std::string text = ldif;
    LDIFFP* input = ldif_open_mem(text.data(), text.size(), "r");
    if (input == nullptr) {
        outcome.code = LDAP_NO_MEMORY;
        outcome.err = "ldapmodify: cannot read the LDIF\n";
        return outcome;
    }
    const std::unique_ptr<LDIFFP, void (*)(LDIFFP*)> closeInput(input, ldif_close);
    LDAPControl relaxControl{const_cast<char*>(LDAP_CONTROL_RELAX), {0, nullptr}, 0};
    unsigned long line = 0;
    char* buffer = nullptr;
    int size = 0;
    while (outcome.code == LDAP_SUCCESS && ldif_read_record(input, &line, &buffer, &size) > 0) {
        berval record{static_cast<ber_len_t>(std::strlen(buffer)), buffer};
        LDIFRecord parsed{};
        const int parsedCode =
            ldap_parse_ldif_record(&record, line, &parsed, "ldapmodify", LDIF_DEFAULT_ADD);
        if (parsedCode != LDAP_SUCCESS) {
            outcome.code = parsedCode;
            outcome.err += "ldapmodify: invalid LDIF record ending at line " +
                           std::to_string(line) + "\n";
        } else if (parsed.lr_op != 0) {
            outcome.code =
                Apply(ld, parsed, relax ? &relaxControl : nullptr, outcome.out, outcome.err);
        }
        ldap_ldif_record_done(&parsed);
    }
    ber_memfree(buffer);
    return outcome;
}

LdapOutcome SearchLdif(LDAP* ld, const std::string& base, const std::string& scope,
                       const std::string& filter, const std::vector<std::string>& attrs)
{
    LdapOutcome outcome;
    const int scopes[] = {LDAP_SCOPE_BASE, LDAP_SCOPE_ONELEVEL, LDAP_SCOPE_SUBTREE};
    const char* names[] = {"base", "one", "sub"};
    int scopeCode = -1;
    for (size_t i = 0; i < 3; ++i)
        if (scope == names[i])
            scopeCode = scopes[i];
    if (scopeCode < 0) {
        outcome.code = LDAP_PARAM_ERROR;
        outcome.err = "ldapsearch: no such scope: " + scope + "\n";
        return outcome;
    }
    std::vector<char*> attrList;
    for (const std::string& attr : attrs)
        attrList.push_back(const_cast<char*>(attr.c_str()));
    attrList.push_back(nullptr);
    LDAPMessage* answer = nullptr;
    const int sent = ldap_search_ext_s(ld, base.c_str(), scopeCode, filter.c_str(),
                                       attrs.empty() ? nullptr : attrList.data(), 0, nullptr,
                                       nullptr, nullptr, LDAP_NO_LIMIT, &answer);
    const std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> freeAnswer(answer, ldap_msgfree);
    // A search that fails in the library (a filter it cannot read, a lost
    // connection) has no answer at all, which libldap's walks refuse.
    for (LDAPMessage* message = answer; message != nullptr;
         message = ldap_next_message(ld, message)) {
        if (ldap_msgtype(message) == LDAP_RES_SEARCH_REFERENCE) {
            // A referral below the base: named in a comment.
            char** refs = nullptr;
            if (ldap_parse_reference(ld, message, &refs, nullptr, 0) == LDAP_SUCCESS) {
                for (char** ref = refs; ref != nullptr && *ref != nullptr; ++ref)
                    outcome.out += LdifLine(LDIF_PUT_COMMENT, "ref", *ref, std::strlen(*ref));
                ber_memvfree(reinterpret_cast<void**>(refs));
            }
            outcome.out += "\n";
            continue;
        }
        if (ldap_msgtype(message) != LDAP_RES_SEARCH_ENTRY)
            continue;
        LDAPMessage* entry = message;
        char* dn = ldap_get_dn(ld, entry);
        if (dn != nullptr) {
            outcome.out += LdifLine(LDIF_PUT_VALUE, "dn", dn, std::strlen(dn));
            ldap_memfree(dn);
        }
        BerElement* position = nullptr;
        for (char* attr = ldap_first_attribute(ld, entry, &position); attr != nullptr;
             attr = ldap_next_attribute(ld, entry, position)) {
            berval** values = ldap_get_values_len(ld, entry, attr);
            for (berval** value = values; value != nullptr && *value != nullptr; ++value)
                outcome.out += LdifLine(LDIF_PUT_VALUE, attr, (*value)->bv_val, (*value)->bv_len);
            ldap_value_free_len(values);
            ldap_memfree(attr);
        }
        if (position != nullptr)
            ber_free(position, 0);
        outcome.out += "\n";
    }
    outcome.code = sent;
    if (sent != LDAP_SUCCESS)
        outcome.err = Failure(ld, "ldap_search_ext", sent);
    return outcome;
}

LdapOutcome DeleteEntries(LDAP* ld, const std::vector<std::string>& dns)
{
    LdapOutcome outcome;
    for (const std::string& dn : dns) {
        const int code = ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
        if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT) {
            outcome.code = code;
            outcome.err += "deleting \"" + dn + "\": " + Failure(ld, "ldap_delete", code);
        }
    }
    return outcome;
}

} // namespace nuvtest
