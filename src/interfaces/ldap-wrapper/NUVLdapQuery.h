// Search results and entries of the LDAP module: the result set of one
// search, walked entry by entry, and the entries every directory object
// keeps its values in. Both refer to the connection that made them.
#pragma once

#include <ldap.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "INUVLdapWrapper.h"

namespace NUV {

class CNUVLdapConnection;

// Owners of what the library hands out, released as it requires.
struct CNUVLdapMemFree {
    void operator()(char* text) const { ldap_memfree(text); }
};
struct CNUVLdapValuesFree {
    void operator()(berval** values) const { ldap_value_free_len(values); }
};
struct CNUVLdapWalkFree {
    void operator()(BerElement* walk) const { ber_free(walk, 0); }
};
typedef std::unique_ptr<char, CNUVLdapMemFree> LdapText;
typedef std::unique_ptr<berval*, CNUVLdapValuesFree> LdapValues;
typedef std::unique_ptr<BerElement, CNUVLdapWalkFree> LdapAttrWalk;

// ldap_search_ext_s without client controls, limits or time-out of its own:
// the search's code, its result in `result` (null when none came, and then
// the code is never LDAP_SUCCESS). A notice of disconnection that the
// server sends instead (slapd's, when it is stopped while it lists the
// entries) ends the search with the server's code and is freed: libldap
// 2.5 loses the notice, and its memory, when it reads one while it waits
// for one message id, so this waits for any message of the handle (whose
// operations come one at a time). What is neither the search's nor that
// notice (a late answer, any other unsolicited message) is freed, and the
// wait goes on.
int SearchAndWait(LDAP* handle, const std::string& base, int scope, const std::string& filter,
                  char** attrs, LDAPControl** serverControls, LDAPMessage** result);

// The result message of one search and the position inside it.
class CNUVLMsgInternal {
public:
    CNUVLMsgInternal();
    virtual ~CNUVLMsgInternal(); // frees the result
    CNUVLMsgInternal(const CNUVLMsgInternal&) = delete;
    CNUVLMsgInternal& operator=(const CNUVLMsgInternal&) = delete;

    LDAPMessage* result = nullptr;
    LDAPMessage* current = nullptr; // null: before the first entry
};

// A range of entryUUIDs, the part of a listing that one search asks for.
// An empty key leaves that end open; a bound's key itself belongs to the
// range when it is inclusive. Keys are compared as slapd orders entryUUIDs:
// byte by byte, as the lower-case text of the canonical form orders them.
struct CNUVKeyBound {
    std::string key;
    bool inclusive = false;
};
struct CNUVKeyRange {
    CNUVKeyBound lower;
    CNUVKeyBound upper;

    bool Holds(const std::string& key) const;
    // `filter` limited to the range: one conjunction of it and the bounds,
    // one level deeper than `filter` (three at least), however narrow the
    // range.
    std::string Filter(const std::string& filter) const;
};

// The ranges, lowest first, that a listing of `range` cut at the server's
// size limit goes again in, given the keys of the entries the server gave
// before it cut, in the order it gave them (at least two, distinct, all in
// `range`). They split `range` without overlap, and splitting again ends:
// a range that holds every key given is the cut one narrowed to them, and
// one that they fill from end to end goes in halves. Where the server gave
// the entries in the order they were made, their keys rising with it (the
// time-based entryUUIDs of records made one after another), the first range
// holds exactly the keys given, so that each cut costs one search more;
// where the keys wrapped once within them (the leading field of such a key
// is the clock's low bits), one range more.
std::vector<CNUVKeyRange> SplitCutListing(const CNUVKeyRange& range,
                                          const std::vector<std::string>& keys);

// The result of one search, or of the several searches that list every
// entry (SearchAll), walked as one.
class CNUVLdapQuery : public INUVLdapQuery {
public:
    explicit CNUVLdapQuery(CNUVLdapConnection& connection);
    ~CNUVLdapQuery() override;
    CNUVLdapQuery(const CNUVLdapQuery&) = delete;
    CNUVLdapQuery& operator=(const CNUVLdapQuery&) = delete;

    void First() override;
    // After the last entry it answers false and the next call starts over.
    bool Fetch(std::shared_ptr<INUVLdapEntity>& entity) override;
    int Count() override;

    // Fills `entity` from the current entry, emptied first.
    void FetchAttributes(std::shared_ptr<INUVLdapEntity>& entity);

    // Where Search puts the result.
    CNUVLMsgInternal& Message() { return *m_parts.front(); }
    // Where one more search of SearchAll puts its result, walked after the
    // parts before it.
    CNUVLMsgInternal& AddPart();
    size_t Parts() const { return m_parts.size(); }
    // Forgets the parts from `first` on.
    void DropParts(size_t first);
    // The values of `attr` of the entries in the parts from `first` on, in
    // their order; an entry without one gives an empty text.
    std::vector<std::string> Values(size_t first, const char* attr);
    // The server cut the search at its size limit: the end of the walk
    // says so.
    void SetCut(bool cut) { m_cut = cut; }
    // An entry listed in several parts (deleted and made again, under a
    // new key, while the listing ran) is walked once, where it came last:
    // as it is now.
    void DropRepeatedDns();

private:
    // The connection is still usable and the query holds a result.
    void CheckState();
    CNUVLMsgInternal& Current() { return *m_parts[m_part]; }

    CNUVLdapConnection& m_connection;
    std::vector<std::unique_ptr<CNUVLMsgInternal>> m_parts;
    size_t m_part = 0; // the part being walked
    bool m_cut = false;
    std::set<LDAPMessage*> m_repeated; // entries that the walk passes over
};

class CNUVLdapEntity : public INUVLdapEntity {
public:
    explicit CNUVLdapEntity(CNUVLdapConnection& connection);
    ~CNUVLdapEntity() override;
    CNUVLdapEntity(const CNUVLdapEntity&) = delete;
    CNUVLdapEntity& operator=(const CNUVLdapEntity&) = delete;

    std::string ValByAttr(const std::string& attr, bool quiet) override;
    // Empties `out` first.
    size_t ValsByAttr(const std::string& attr, std::list<std::string>& out, bool quiet) override;
    void Clear() override;
    bool IsValid() override;
    void Create() override;
    void Delete() override;
    void Update(std::multimap<std::string, std::string>& mods, bool localOnly) override;
    void Rename(const std::string& newRdn) override;
    // The creation stamps are read once; the modification stamps on every
    // call, so they tell the latest change.
    std::string creator() override;
    std::string modifier() override;
    std::string created() override;
    std::string modified() override;

    // Reads the four stamps of the entry again; keeps the old ones when the
    // entry is gone.
    void InvalidateStamp();

private:
    void CheckDn() const;
    std::string Stamp(const char* name) const;

    CNUVLdapConnection& m_connection;
    std::map<std::string, std::string> m_stamps;
};

} // namespace NUV
