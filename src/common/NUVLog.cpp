// The audit-log settings of the domain database: reading the one settings
// entry below the database's configuration entry, the destination and the
// templates with their checks, changes on both paths, and the backup record.
#include "NUVLog.h"

#include <map>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRpcRequest.h"
#include "NUVUtils.h"
#include "NUVValidator.h"

namespace NUV {

namespace {

// The settings entry is found by this object class alone, with a search one level below the domain
// database's entry.
const char* const kSettingsFilter = "(objectClass=olcNUVLogConfig)";
const char* const kAttrDest = "olcNUVLogFile";
const char* const kAttrTemplate = "olcNUVLogTpl";
const char* const kTemplateValidator = "LogTemplate";

// The InternalUpdate masks of the two attributes.
constexpr unsigned kUpdateDest = 0x1;
constexpr unsigned kUpdateTemplates = 0x8;

// Filled by the template validator; this file reads the keys "name", "suffix" and "mode".
typedef std::map<std::string, std::string> nuv_template_parts;

// Thrown by log_dest and templates, and so by every reader, change and save that calls them, while
// m_valid is false.
[[noreturn]] void ThrowNotValid() { throw ENUVCheckError(_("NUV object isn't valid."), ""); }

// The template `name` among sorted values: the first that begins with the
// name and a blank ("" when none does), so "a" never finds "ab ...".
std::string TemplateNamed(const std::list<std::string>& values, const std::string& name)
{
    const std::string prefix = name + " ";
    for (const std::string& value : values)
        if (value.compare(0, prefix.size(), prefix) == 0)
            return value;
    return std::string();
}

// The parts of a template value; a value that the check refuses throws its
// message.
nuv_template_parts CheckedTemplate(CNUVValidator& check, const std::string& value)
{
    nuv_template_parts parts;
    // Validate fills `parts` from the value; on refusal its message comes from check.error().
    if (!check.Validate(&value, nullptr, &parts))
        throw ENUVError(check.error(), "");
    return parts;
}

} // namespace

// Every object of this kind carries the one fixed name, so each of them refers to the same
// settings entry.
CNUVDomainLogCfg::CNUVDomainLogCfg(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindDomainLogCfg, std::move(connection))
{
    m_name = kDomainLogCfgName;
}

CNUVDomainLogCfg::~CNUVDomainLogCfg() = default;

void CNUVDomainLogCfg::InternalNotice(aoOperation op, const std::string& name,
                                      const std::string& detail)
{
    NoticeOperation(op, name, detail);
}

// ---------------------------------------------------------------------------
// Reading

bool CNUVDomainLogCfg::Get(const std::string&, nuv_info_level level, bool quiet)
{
    // The name argument is dropped: the fixed name is restored and read instead.
    m_name = kDomainLogCfgName;
    return ReadByName(NUV_OPNAME, m_name, level, quiet);
}

void CNUVDomainLogCfg::InternalGet(std::string, nuv_info_level level, bool quiet)
{
    // A negative level keeps the level already set.
    if (level >= 0)
        m_level = level;
    EnsureEntity();
    // "*" asks for all attributes of the entry.
    std::list<std::string> attrs = {"*"};
    const std::shared_ptr<INUVLdapQuery> found =
        m_conn->ldap()->Search(kLdapDomainDatabaseDn, kSettingsFilter, attrs, alsOneLevel);
    // Whatever was read before must not pass for what is there now.
    if (found && found->Count() >= 2) {
        m_entity->Clear();
        if (!quiet)
            NUV_LOG(llError, _("Multiple domain log configurations. %s"), IntegrityHint().c_str());
        return;
    }
    if (found) {
        // Fetch succeeding ends the read; a failed fetch falls through and clears the entity like
        // an empty result.
        found->First();
        if (found->Fetch(m_entity))
            return;
    }
    m_entity->Clear();
    // Without a result set (a database entry that the reader may not see)
    // nothing is logged.
    if (found && !quiet)
        NUV_LOG(llError, _("Object %s %s not found."), KindWord().c_str(),
                ObjectReference(m_name).c_str());
}

bool CNUVDomainLogCfg::ProcessEntity(bool)
{
    // A missing or invalid entity reports failure, leaving m_dest unchanged.
    if (!m_entity || !m_entity->IsValid())
        return false;
    m_name = kDomainLogCfgName;
    m_dest = m_entity->ValByAttr(kAttrDest, false);
    return true;
}

std::string CNUVDomainLogCfg::log_dest() const
{
    if (!m_valid)
        ThrowNotValid();
    return m_dest;
}

void CNUVDomainLogCfg::templates(std::list<std::string>& out)
{
    if (!m_valid)
        ThrowNotValid();
    // Appends to what `out` already holds and sorts the whole list, so callers pass an empty list.
    AppendSortedValues(kAttrTemplate, out);
}

std::string CNUVDomainLogCfg::GetTemplate(const std::string& name)
{
    std::list<std::string> stored;
    templates(stored);
    return TemplateNamed(stored, name);
}

// ---------------------------------------------------------------------------
// Checks

bool CNUVDomainLogCfg::ValidateProperty(int id, const void* value, std::string* error,
                                        bool quiet)
{
    // In maintenance mode every value of every id passes unchecked, unknown ids included.
    if (m_core->MaintenanceMode())
        return true;
    switch (id) {
    case kLogPropDest:
        return ValidateWith("Path", value, error, quiet);
    case kLogPropTemplate:
        return ValidateWith(kTemplateValidator, value, error, quiet);
    default:
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
}

bool CNUVDomainLogCfg::CheckRemoval(bool quiet)
{
    // Quiet callers get false; all others get the exception, so removal never succeeds.
    if (quiet)
        return false;
    throw ENUVError(_("Domain log configuration can not be removed."), "");
}

void CNUVDomainLogCfg::Remove(bool) { CheckRemoval(false); }

// ---------------------------------------------------------------------------
// Changes

void CNUVDomainLogCfg::Update(const std::string& dest)
{
    ValidateProperty(kLogPropDest, &dest, nullptr, false);
    const std::string opname = NUV_OPNAME;
    // A refused start returns without CommitOperation.
    if (!StartOperation(opname, aoModify, m_name,
                        NUV_FMT(_("alter log destination '%s'"), dest.c_str()), false))
        return;
    // An unchanged destination sends nothing, yet the started operation is still committed.
    if (dest != log_dest()) {
        // The change key is the operation character followed by the attribute name.
        nuv_attr_changes changes = {{std::string(1, aloReplace) + kAttrDest, dest}};
        nuv_rpc_request request;
        request.name = "rpc-log-set";
        request.addArg("logdest", dest);
        UpdateOnPath(kUpdateDest, changes, request);
    }
    CommitOperation(opname, aoModify, true, false);
}

void CNUVDomainLogCfg::ModTemplate(unsigned mask, const std::string& name,
                                   const std::string& suffix, const std::string& mode)
{
    std::list<std::string> stored;
    templates(stored);
    // With no stored template of this name, the new value takes the given suffix and mode whatever
    // the mask says.
    const std::string old = TemplateNamed(stored, name);
    // The check is the validator's own, not ValidateProperty: a template
    // that the overlay cannot read is refused in maintenance mode too.
    const CNUVValidatorPtr check = m_core->GetValidator(kTemplateValidator);
    // Built as "<name> <suffix> <mode>", the form CheckedTemplate parses.
    std::string value = name + " ";
    if (old.empty()) {
        value += suffix + " " + mode;
    } else {
        // A stored value the validator refuses throws here, before any operation starts.
        nuv_template_parts parts = CheckedTemplate(*check, old);
        // A part changes only when the mask names it and it differs; otherwise the stored part is
        // kept and its bit cleared. Example: stored "t s1 m1", mask both bits, suffix "s1", mode
        // "m2" gives "t s1 m2" with only kLogTplMode left in the mask.
        if ((mask & kLogTplSuffix) != 0 && suffix != parts["suffix"]) {
            value += suffix + " ";
        } else {
            value += parts["suffix"] + " ";
            mask &= ~kLogTplSuffix;
        }
        if ((mask & kLogTplMode) != 0 && mode != parts["mode"]) {
            value += mode;
        } else {
            value += parts["mode"];
            mask &= ~kLogTplMode;
        }
    }
    // The whole new value is checked again; its parts are discarded, and a refusal throws before
    // the operation starts.
    CheckedTemplate(*check, value);

    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name,
                        NUV_FMT(_("alter log template '%s'"), name.c_str()), false))
        return;
    // Other bits over a template that stays as it is change nothing; the
    // one modify would add the value before it deletes it, which the
    // server refuses.
    if (mask != 0 && value != old) {
        nuv_attr_changes changes;
        // The old value is deleted in the same change set that adds the new one, so the entry
        // never holds two values for one name.
        if (!old.empty())
            changes.emplace(std::string(1, aloDelete) + kAttrTemplate, old);
        changes.emplace(std::string(1, aloAdd) + kAttrTemplate, value);
        nuv_rpc_request request;
        request.name = "rpc-logtpl-ctl";
        request.addArg("tpl", name);
        // The request carries the reduced mask, while suffix and mode are sent as the caller gave
        // them, not merged with the stored parts.
        request.addArg("setmask", u2str(mask));
        request.addArg("suffix", suffix);
        request.addArg("mode", mode);
        UpdateOnPath(kUpdateTemplates, changes, request);
    }
    CommitOperation(opname, aoModify, true, false);
}

void CNUVDomainLogCfg::RmTemplate(const std::string& name)
{
    std::list<std::string> stored;
    templates(stored);
    const std::string old = TemplateNamed(stored, name);
    // A name that is not stored returns before any operation is started.
    if (old.empty())
        return;
    const std::string opname = NUV_OPNAME;
    if (!StartOperation(opname, aoModify, m_name,
                        NUV_FMT(_("alter log template '%s'"), name.c_str()), false))
        return;
    nuv_attr_changes changes = {{std::string(1, aloDelete) + kAttrTemplate, old}};
    nuv_rpc_request request;
    request.name = "rpc-logtpl-ctl";
    request.addArg("tpl", name);
    // A zero mask together with rm asks the path to drop the template rather than alter its parts.
    request.addArg("setmask", "0");
    request.addArg("rm", "1");
    UpdateOnPath(kUpdateTemplates, changes, request);
    CommitOperation(opname, aoModify, true, false);
}

// ---------------------------------------------------------------------------
// The backup record

void CNUVDomainLogCfg::InternalSave(std::ostream& os, bool verbose)
{
    if (verbose)
        NUV_LOG(llNotice, _("Storing log settings..."));
    std::list<std::string> stored;
    templates(stored);
    // DEST comes first and the templates follow in sorted order, the order InternalLoad reads
    // them.
    SaveField(os, "DEST", log_dest());
    for (const std::string& value : stored)
        SaveField(os, "Template", value);
}

int CNUVDomainLogCfg::InternalLoad(std::istream& is, unsigned long& line, std::string& buf,
                                   bool flag)
{
    // The base record must load fully; any other result makes this record unusable.
    if (CNUVObject::InternalLoad(is, line, buf, flag) != kRecordLoaded)
        return kRecordUnusable;
    const std::string name = m_name;
    // The current settings are read first, so Update and ModTemplate compare against what is
    // stored.
    if (!Get(name, 0, true))
        throw ENUVError(NUV_FMT(_("Object %s %s not found."), KindWord().c_str(),
                                ObjectReference(name).c_str()),
                        "");
    std::string dest;
    // A missing DEST field makes the record unusable before anything is changed.
    if (LoadField(is, line, buf, "DEST", dest, false) != kFieldFound)
        return kRecordUnusable;
    // The destination is applied at once; a later failure among the templates leaves it applied.
    Update(dest);
    std::list<std::string> values;
    // Only a broken field fails; a record with no Template lines loads with the destination alone.
    if (LoadFields(is, line, buf, "Template", values) == kFieldBroken)
        return kRecordUnusable;
    const CNUVValidatorPtr check = m_core->GetValidator(kTemplateValidator);
    for (const std::string& value : values) {
        nuv_template_parts parts;
        if (!check->Validate(&value, nullptr, &parts)) {
            // The record stops here; the restore must say what it left out.
            LogInvalidAttribute("Template", value);
            return kRecordUnusable;
        }
        // Both bits are given, so each part is replaced where it differs, and a template stored
        // identically sends nothing.
        ModTemplate(kLogTplSuffix | kLogTplMode, parts["name"], parts["suffix"], parts["mode"]);
    }
    // Reached only when every template of the record was applied.
    NUV_LOG(llNotice, _("Object %s '%s' is loaded."), KindWord().c_str(), name.c_str());
    return kRecordLoaded;
}

} // namespace NUV
