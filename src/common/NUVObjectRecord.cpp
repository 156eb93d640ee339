// The object record of the portable backup: the frame that every kind
// writes and reads around its own Key=value lines, the field readers of the
// kinds' readers, and the dummy that reads past a record of any kind.
#include <iostream>
#include <istream>
#include <ostream>

#include <unistd.h>

#include "INUVCore.h"
#include "NUVBackupLine.h"
#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kDummySignature = "NUV_DUMMY";

[[noreturn]] void ThrowSyntaxError(unsigned long line);

// Reads the next line of a record stream, counting and (at Debug level)
// logging it; false when nothing more can be read.
bool ReadRecordLine(std::istream& is, unsigned long& line, std::string& buf)
{
    if (!ReadBackupLine(is, buf, line + 1))
        return false;
    ++line;
    NUV_LOG(llDebug, "%.8d: %s", static_cast<int>(line), buf.c_str());
    return true;
}

// A line of the record frame; the writer flushes after each.
void WriteRecordLine(std::ostream& os, const std::string& text) { os << text << std::endl; }

bool PassedOver(const std::string& buf) { return buf.empty() || buf[0] == '#'; }

bool BeginsRecord(const std::string& buf)
{
    return buf.compare(0, std::string(kRecordHeader).size(), kRecordHeader) == 0;
}

[[noreturn]] void ThrowSyntaxError(unsigned long line)
{
    throw ENUVError(NUV_FMT(_("PBK:%d: Syntax error - unexpected error or end of stream."),
                            static_cast<int>(line)),
                    "");
}

} // namespace

std::string OnOneLine(const std::string& text)
{
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    return line;
}

bool ReadBackupLine(std::istream& is, std::string& buf, unsigned long line)
{
    buf.clear();
    const std::istream::sentry ready(is, true);
    if (!ready)
        return false;
    std::streambuf* in = is.rdbuf();
    for (;;) {
        const std::streambuf::int_type c = in->sbumpc();
        if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
            is.setstate(buf.empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
            return !buf.empty();
        }
        if (c == '\n')
            return true;
        // Read no further: the rest of such a line would only cost memory.
        if (buf.size() >= kMaxRecordLine) {
            buf.clear();
            is.setstate(std::ios::failbit);
            ThrowSyntaxError(line);
        }
        buf.push_back(std::streambuf::traits_type::to_char_type(c));
    }
}

// ---------------------------------------------------------------------------
// Writing

void CNUVObject::SaveField(std::ostream& os, const std::string& key,
                           const std::string& value) const
{
    const std::string text = OnOneLine(value);
    if (text != value)
        NUV_LOG(llWarning,
                _("Field '%s' of object %s %s holds a line break: it is saved with blanks."),
                key.c_str(), KindWord().c_str(), ObjectReference(OnOneLine(m_name)).c_str());
    WriteRecordLine(os, key + "=" + text);
}

void CNUVObject::Save(std::ostream& os, bool verbose)
{
    WriteRecordLine(os, kRecordHeader + m_kind);
    SaveField(os, "Name", m_name);
    InternalSave(os, verbose);
    WriteRecordLine(os, kRecordEnd);
    if (!os.good())
        throw ENUVError(_("Failed to save NUV object to stream"), "");
    nuv_portable_save_extra record{m_conn, m_kind, &os, verbose, 0};
    m_core->TriggerAction("DoPortableSave", m_name, nullptr, &record);
}

// ---------------------------------------------------------------------------
// Reading

int CNUVObject::LoadField(std::istream& is, unsigned long& line, std::string& buf,
                          const std::string& key, std::string& value, bool optional)
{
    do {
        const std::istream::pos_type position = is.tellg();
        if (!ReadRecordLine(is, line, buf))
            return kFieldBroken;
        // A record cut short (or one whose end line is unreadable) ends
        // before the next record's header, which is left for the next read.
        if (BeginsRecord(buf)) {
            is.seekg(position);
            --line;
            return kFieldBroken;
        }
        if (!PassedOver(buf) && !key.empty()) {
            std::string found;
            std::string text;
            if (!ParsePair(buf, found, text))
                break;
            if (found == key) {
                value = text;
                return kFieldFound;
            }
            if (optional)
                return kFieldOtherKey;
            throw ENUVError(NUV_FMT(_("Field '%s' is expected, but '%s' is found."), key.c_str(),
                                    found.c_str()),
                            "");
        }
    } while (is.good() && buf != kRecordEnd);
    return buf == kRecordEnd && (key.empty() || optional) ? kFieldRecordEnd : kFieldBroken;
}

int CNUVObject::LoadFields(std::istream& is, unsigned long& line, std::string& buf,
                           const std::string& key, std::list<std::string>& values)
{
    for (;;) {
        const std::istream::pos_type position = is.tellg();
        const unsigned long counted = line;
        std::string value;
        const int result = LoadField(is, line, buf, key, value, true);
        if (result == kFieldFound) {
            values.push_back(value);
            continue;
        }
        if (result != kFieldOtherKey)
            return result;
        // The caller's next LoadField reads that field again.
        is.seekg(position);
        line = counted;
        return kFieldFound;
    }
}

int CNUVObject::SkipRecordRest(std::istream& is, unsigned long& line, std::string& buf)
{
    if (buf != kRecordEnd) {
        std::string rest;
        LoadField(is, line, buf, "", rest, false);
    }
    return kRecordUnusable;
}

int CNUVObject::InternalLoad(std::istream& is, unsigned long& line, std::string& buf, bool)
{
    if (LoadField(is, line, buf, "Name", m_name, false) != kFieldFound)
        return kRecordUnusable;
    // The colour is for a terminal that shows the line: without it (a
    // level that drops Notices, output kept in a file) a restore would
    // leave a pair of codes on standard output for each record.
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    const bool coloured = log.level >= llNotice && (log.dest & ldStdErr) != 0 &&
                          isatty(STDOUT_FILENO) != 0;
    if (coloured)
        std::cout << t_cmd("36") << std::flush;
    NUV_LOG(llNotice, _("Loading object %s '%s..."), m_kind.c_str(), m_name.c_str());
    if (coloured)
        std::cout << t_dflt() << std::flush;
    return kRecordLoaded;
}

void CNUVObject::Load(std::istream& is, unsigned long& line, bool flag)
{
    ApplyRecord(is, line, flag);
}

bool CNUVObject::ApplyRecord(std::istream& is, unsigned long& line, bool flag)
{
    if (!is.good())
        ThrowSyntaxError(line);
    std::string buf;
    bool headerChecked = false;
    bool applied = false;
    for (;;) {
        bool found = false;
        while (ReadRecordLine(is, line, buf))
            if (!PassedOver(buf)) {
                found = true;
                break;
            }
        if (!found)
            break;
        if (!headerChecked) {
            if (buf.compare(0, std::string(kRecordHeader).size(), kRecordHeader) != 0)
                throw ENUVError(NUV_FMT(_("PBK:%d: Object PBK signature hasn't detected yet."),
                                        static_cast<int>(line)),
                                "");
            if (m_kind != kDummySignature && buf != kRecordHeader + m_kind)
                throw ENUVError(
                    NUV_FMT(_("PBK:%d: Object PBK signature doesn't match object '%s'."),
                            static_cast<int>(line), m_kind.c_str()),
                    "");
            headerChecked = true;
        }
        const int result = InternalLoad(is, line, buf, flag);
        if (result == kRecordUnusable)
            break;
        applied = true;
        if (result == kRecordLoaded && buf != kRecordEnd) {
            std::string rest;
            LoadField(is, line, buf, "", rest, false);
        }
        if (!is.good() || buf == kRecordEnd || BeginsRecord(buf))
            break;
    }
    // Only the dummy may stop before the next record's header: skipping a
    // broken record must not take the next one with it.
    if (buf != kRecordEnd && !(m_kind == kDummySignature && BeginsRecord(buf) && headerChecked))
        ThrowSyntaxError(line);
    return applied;
}

// ---------------------------------------------------------------------------
// The dummy

CNUVDummy::CNUVDummy(std::shared_ptr<CNUVConnection> connection)
    : CNUVObject(kKindDummy, std::move(connection))
{
}

CNUVDummy::~CNUVDummy() = default;

void CNUVDummy::InternalSave(std::ostream&, bool) {}

void CNUVDummy::InternalGet(std::string, nuv_info_level, bool) {}

void CNUVDummy::InternalNotice(aoOperation, const std::string&, const std::string&) {}

bool CNUVDummy::CheckRemoval(bool) { return true; }

void CNUVDummy::Remove(bool) {}

bool CNUVDummy::Get(const std::string&, nuv_info_level, bool) { return true; }

} // namespace NUV
