// The import's users, who and category data: the file's global sections
// read into one record, the source's users mapped onto the target's, the
// names and groups created in the target's lists, and every bit string of
// an imported entry translated from source positions to target positions.
#include <algorithm>
#include <cstring>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/entry.h"
#include "db/exchange/import.h"
#include "db/exchange/xport.h"
#include "db/storage/coder.h"
#include "os/cvfile.h"
#include "os/cvstring.h"

namespace {

// Marks a source member not looked up yet. Stored targets are list indexes from 0 up, so -2 cannot
// be mistaken for one.
constexpr int16_t kUnknownUser = -2;

// A 12-byte name of the file as a terminated text.
struct Name13 {
    // One byte more than the name. The file may fill all 12 bytes without a terminator, and the
    // zeroed 13th byte then ends the text.
    char text[kWcNameLen + 1] = {};
    explicit Name13(const unsigned char* name12) { std::memcpy(text, name12, kWcNameLen); }
    bool empty() const { return text[0] == 0; }
};

// Compares without regard to case. A memberless target keeps who names in its personal list, and
// the callers use this to keep these two built-in names out of it.
bool reservedWhoName(const unsigned char* name12) {
    const Name13 n(name12);
    return Ansiicmp(n.text, "Public") == 0 || Ansiicmp(n.text, "Supervisor") == 0;
}

// Which description section (by its place in stXportWhoCat's tables) and
// how many items a list kind has.
struct KindInfo {
    unsigned short kind;
    // Index into descSizes and descOffsets of stXportWhoCat, and equally into kDescSections below.
    // All three must keep the same order, or a list would get another list's descriptions.
    int descIndex;
    // Equals the first dimension of the matching name array in stXportWhoCat. The description
    // table is sized from it, and callers index that table with the same item number.
    unsigned count;
};
constexpr KindInfo kKinds[] = {
    {wct::kPCatNames, 0, 240}, {wct::kPCatGroups, 1, 16}, {wct::kSCatNames, 2, 720}, {wct::kSCatGroups, 3, 48},
    {wct::kPWhoNames, 4, 64},  {wct::kPWhoGroups, 5, 16}, {wct::kSWhoNames, 6, 720}, {wct::kSWhoGroups, 7, 48},
};
// Returns null for a kind outside the table, which vexoReadDescription turns into
// kIllegalArgument.
const KindInfo* kindInfo(unsigned short kind) {
    for (const KindInfo& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}
constexpr int16_t kDescSections[8] = {eXportPCatDesc,  eXportPCatGroupDesc, eXportSCatDesc,  eXportSCatGroupDesc,
                                      eXportPWhoDesc,  eXportPWhoGroupDesc, eXportSWhoDesc,  eXportSWhoGroupDesc};

// The size is given in bytes, not bits: a 90-byte member set is tested over 720 positions.
int countBits(const unsigned char* bits, unsigned bytes) {
    int n = 0;
    for (unsigned i = 0; i < bytes * 8; ++i) n += WcBit(bits, i);
    return n;
}

} // namespace

// Has to run before each file, because userMap_ is indexed by the file's own member positions and
// would map the next file's users wrongly. The name states are left alone here, since a rebuild
// carries them from file to file.
void CVImportEngine::forgetCaches() {
    added_.clear();
    std::fill(std::begin(userMap_), std::end(userMap_), kUnknownUser);
}

// ---- name states ----

short CVImportEngine::GetNameState(unsigned i) const {
    if (i >= kWcMaxMembers) return 1;
    // The state 1 to 4 is stored as two bits per member: A counts 2, B counts 1, plus 1. With A
    // set and B clear this gives 1 + 0 + 2 = 3. Zeroed arrays therefore read as state 1, no answer
    // yet.
    return short(1 + (WcBit(nameStateB, i) ? 1 : 0) + (WcBit(nameStateA, i) ? 2 : 0));
}

// The answers as addUser records them: 2 the name was added, 3 the current user stands in, 4
// refused. A member or state out of range is ignored, so the bit arrays are not written past their
// end.
void CVImportEngine::setNameState(unsigned i, short state) {
    if (i >= kWcMaxMembers || state < 1 || state > 4) return;
    WcSetBit(nameStateA, i, state >= 3);
    WcSetBit(nameStateB, i, state == 2 || state == 4);
}

// ---- items ----

short CVImportEngine::addItem(unsigned short kind, const unsigned char* name12, const char* description,
                              int thisListOnly, unsigned short* landed) {
    const Name13 name(name12);
    *landed = 0;
    if (name.empty()) return -1;
    // The 0x100 bit separates lookups bound to one list from those that may land in another.
    // Without it a hit in a different list could be handed to a caller that asked for this list
    // only.
    const auto key = std::make_pair(uint16_t(kind | (thisListOnly ? 0 : 0x100)), std::string(name.text));
    // A cached item is returned without touching the database, so the description of a later call
    // has no effect. This is why the terms, which carry descriptions, are imported before the
    // group members, which pass an empty one.
    if (auto it = added_.find(key); it != added_.end()) {
        *landed = it->second.second;
        return it->second.first;
    }
    unsigned short found = kind;
    CVError error = 0;
    short r = db_->GetWhoCatMgr().AddWhoCat(kind, name.text, description ? description : "", CVWhoCatMgr::kModeAdd,
                                            0, &found, 0, thisListOnly, 1, 0, &error);
    // Failures are not cached, so the same name is tried again at its next use. Callers take -1 as
    // "leave this item out" and go on.
    if (error || r < 0 || r >= CVWhoCatMgr::kFull) return -1;
    // An existing item comes back as its index plus kExists, with its list in found. For a newly
    // added item found is set back to the requested kind, so landed is right in both cases.
    if (r >= CVWhoCatMgr::kExists)
        r = short(r - CVWhoCatMgr::kExists);
    else
        found = kind;
    *landed = found;
    added_[key] = {r, found};
    return r;
}

// Fills the one shared buffer, so each call discards the table read before. A caller that needs a
// table for longer must copy it, as vexoImportWhoCat does for the shared who names.
CVError CVImportEngine::vexoReadDescription(CVFile& file, unsigned short kind, const stXportWhoCat& wc) {
    const KindInfo* k = kindInfo(kind);
    if (!k) return cverr::kIllegalArgument;
    try {
        descriptions.assign(size_t(k->count) * kWcDescSlot, 0);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    const int32_t size = wc.descSizes[k->descIndex];
    // A missing section is not an error: the table stays zeroed and every item has an empty
    // description.
    if (size <= 0) return 0;
    // The limit is the size of the unpacked table, 720 * 61 = 43920 bytes for the shared names. It
    // is checked before the packed buffer is allocated, so a false size in the file cannot ask for
    // more.
    if (uint32_t(size) > k->count * kWcDescSlot) return cverr::kDamaged208;
    std::vector<unsigned char> packed(static_cast<size_t>(size));
    CVError rc = readAt(file, wc.descOffsets[k->descIndex], packed.data(), uint32_t(size));
    if (rc) return rc;
    xport::DecompressStrings(packed.data(), uint32_t(size), descriptions.data(), k->count, kWcDescSlot);
    // Ends every slot by force, because the descriptions are handed on as C strings and a damaged
    // section could fill a slot to its last byte.
    for (unsigned i = 0; i < k->count; ++i) descriptions[size_t(i) * kWcDescSlot + kWcDescLen] = 0;
    return 0;
}

// ---- users ----

CVError CVImportEngine::findNewUser(stXportWhoCat& wc, short s, int* isCurrent, short* target) {
    *isCurrent = 0;
    *target = 0;
    const short me = currentUser();
    if (s < 0 || s >= kWcMaxMembers) return -1;
    // An earlier answer counts before any lookup by name. A user replaced by the current user or
    // refused stays so for all later entries, and the host is not asked again.
    const short state = GetNameState(unsigned(s));
    if (state == 3) {
        *isCurrent = 1;
        *target = me;
        return 0;
    }
    if (state == 4) return -1;
    // Member 1 is Public in the source as in the target, so it maps onto itself without a search.
    if (s == 1) {
        *target = 1;
        return 0;
    }
    if (userMap_[s] != kUnknownUser) {
        *target = userMap_[s];
        *isCurrent = *target == me;
        return 0;
    }
    NBSWhoNames& names = db_->GetWhoCatMgr().sWhoNames;
    const Name13 name(wc.sWhoNames[s]);
    int found = -1;
    // An empty name would match nothing meaningful, so it is not searched for. The search stops at
    // the first used target slot with the same name, ignoring case.
    if (!name.empty())
        for (short i = 0; i < kWcMaxMembers && found < 0; ++i)
            if (names.InUse(i) && Ansinicmp(reinterpret_cast<const char*>(names.NameBytes(i)), name.text, kWcNameLen) == 0)
                found = i;
    // A matching name is not enough: it must belong to a user of the target. Only such matches go
    // into userMap_; answers from the host are kept in the name states instead.
    if (found >= 0 && names.IsUser(short(found))) {
        *target = short(found);
        userMap_[s] = short(found);
        *isCurrent = found == me;
        return 0;
    }
    if (found >= 0 || state == 1) {
        if (addUser(wc, s, target)) return -1;
        *isCurrent = *target == me;
        return 0;
    }
    return -1;
}

// Puts the question to the host and records the answer as a name state. On success target holds
// the member to use; on -1 the caller drops the user or, for an owner, the whole entry.
CVError CVImportEngine::addUser(stXportWhoCat& wc, short s, short* target) {
    // Nobody waits for a kept record lock while the user thinks.
    CVFile::LetKeptLocksGo();
    // Without a host object the answer is 1, so unknown users become the current user and the
    // import runs without questions.
    const short answer = ui_ ? ui_->ChooseUserAction(&wc, sWhoDesc_.empty() ? nullptr : sWhoDesc_.data(), s, db_) : 1;
    switch (answer) {
    case 2: setNameState(unsigned(s), 4); return -1;
    case 1:
        setNameState(unsigned(s), 3);
        *target = currentUser();
        return 0;
    case 0: {
        char description[kWcDescSlot] = {};
        if (sWhoDesc_.size() >= size_t(kWcMaxMembers) * kWcDescSlot)
            std::memcpy(description, sWhoDesc_.data() + size_t(s) * kWcDescSlot, kWcDescLen);
        // The name may be cached from an earlier use as a plain who name. Dropping that entry
        // makes addItem go to the database again, this time with the description from the file.
        added_.erase(std::make_pair(uint16_t(wct::kSWhoNames), std::string(Name13(wc.sWhoNames[s]).text)));
        unsigned short landed = 0;
        const short index = addItem(wct::kSWhoNames, wc.sWhoNames[s], description, 1, &landed);
        // The caller will use the index as a member position, so an item that landed in any other
        // list is of no use here.
        if (index < 0 || landed != wct::kSWhoNames) return -1;
        setNameState(unsigned(s), 2);
        *target = index;
        return 0;
    }
    default:
        // An answer outside 0 to 2 is traced and treated as a failure. No state is stored.
        if (CVErrorMgr* errors = db_->GetErrorMgr()) errors->Trace(-1, "dbimport", 274, 0);
        return -1;
    }
}

// ---- the global sections ----

CVError CVImportEngine::vexoImportWhoCat(CVFile& file, int64_t* firstEntry, const stXportHeader& header,
                                         stXportWhoCat& wc) {
    // The caches must be empty before the owner lookup further down, which already fills them.
    forgetCaches();
    const unsigned slots = header.globalSlots;
    std::vector<unsigned char> raw;
    try {
        global_.assign(slots, stXportSectionInfo{});
        raw.resize(size_t(slots) * xport::kSlotBytes);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    // The section table follows the header directly, and the slot count comes from the header. A
    // file that ends inside the table fails here with the code of readAt.
    CVError rc = readAt(file, xport::kHeaderBytes, raw.data(), uint32_t(raw.size()));
    if (rc) return rc;
    xport::DecodeTable(raw.data(), slots, global_.data());
    wc = stXportWhoCat{};
    struct NameTable {
        int16_t id;
        unsigned char* names;
        unsigned count;
    };
    const NameTable nameTables[] = {
        {eXportPCatNames, &wc.pCatNames[0][0], 240},      {eXportPCatGroupNames, &wc.pCatGroupNames[0][0], 16},
        {eXportSCatNames, &wc.sCatNames[0][0], 720},      {eXportSCatGroupNames, &wc.sCatGroupNames[0][0], 48},
        {eXportPWhoNames, &wc.pWhoNames[0][0], 64},       {eXportPWhoGroupNames, &wc.pWhoGroupNames[0][0], 16},
        {eXportSWhoNames, &wc.sWhoNames[0][0], 720},      {eXportSWhoGroupNames, &wc.sWhoGroupNames[0][0], 48},
    };
    struct Rows {
        int16_t id;
        unsigned char* rows;
        uint16_t bytes;
    };
    const Rows rowTables[] = {
        {eXportPCatGroupRows, &wc.pCatGroupRows[0][0], 480},
        {eXportSCatGroupRows, &wc.sCatGroupRows[0][0], 4320},
        {eXportPWhoGroupRows, &wc.pWhoGroupRows[0][0], 128},
        {eXportSWhoGroupRows, &wc.sWhoGroupRows[0][0], 4320},
    };
    std::vector<unsigned char> data;
    for (unsigned i = 0; i < slots; ++i) {
        const stXportSectionInfo& slot = global_[i];
        if (slot.segments == 0) continue;
        const int64_t at = xport::SectionOffset(global_.data(), slots, xport::kHeaderBytes, slot.id);
        const int64_t size = slot.Size();
        // A section that cannot be placed, is too large or is not sound is passed over. Its table
        // keeps the zeros set above, and zeroed names count as empty and are not imported.
        if (at < 0 || size > int64_t(xport::kMaxGlobalSection) || !slot.Sound()) continue;
        const int16_t id = slot.id;
        // Description sections are left out here because vexoReadDescription loads them one at a
        // time when their list is imported.
        if (id < eXportUsers || id > eXportUserGroups || (id >= eXportPCatDesc && id <= eXportSWhoGroupDesc)) continue;
        data.assign(size_t(size), 0);
        if ((rc = readAt(file, at, data.data(), uint32_t(size)))) return rc;
        if (id == eXportUsers || id == eXportUserGroups) {
            unsigned char* to = id == eXportUsers ? wc.users : wc.userGroups;
            const size_t room = id == eXportUsers ? sizeof wc.users : sizeof wc.userGroups;
            // These two sections are copied raw, not unpacked, so the size must be checked against
            // the array: 90 bytes for users, 6 for user groups.
            if (size_t(size) > room) return cverr::kDamaged208;
            std::memcpy(to, data.data(), size_t(size));
            continue;
        }
        for (const NameTable& t : nameTables)
            if (t.id == id) xport::DecompressStrings(data.data(), uint32_t(size), t.names, t.count, kWcNameLen);
        for (const Rows& r : rowTables)
            if (r.id == id) {
                uint16_t got = 0;
                // If unpacking fails the rows are cleared, as half-filled rows would put wrong
                // members into groups. A group with an empty row is later skipped by the member
                // steps.
                if (Decompress_buffer(data.data(), r.rows, uint16_t(size), r.bytes, &got)) std::memset(r.rows, 0, r.bytes);
            }
    }
    // Members 0 and 1 are fixed, whatever the file says. Their user bits and names are set by
    // force, so later lookups by name find Supervisor and Public even in a file without these
    // sections.
    WcSetBit(wc.users, 0, true);
    WcSetBit(wc.users, 1, true);
    std::memset(wc.sWhoNames[0], 0, kWcNameLen);
    std::memcpy(wc.sWhoNames[0], "Supervisor", 10);
    std::memset(wc.sWhoNames[1], 0, kWcNameLen);
    std::memcpy(wc.sWhoNames[1], "Public", 6);
    for (int k = 0; k < 8; ++k) {
        const int64_t at = xport::SectionOffset(global_.data(), slots, xport::kHeaderBytes, kDescSections[k]);
        const int64_t size = xport::SectionSize(global_.data(), slots, kDescSections[k]);
        // An absent or oversized section gets size 0, which vexoReadDescription reads as "no
        // descriptions".
        wc.descOffsets[k] = at < 0 ? -1 : int32_t(at);
        wc.descSizes[k] = at < 0 || size > int64_t(xport::kMaxGlobalSection) ? 0 : int32_t(size);
    }
    // The shared who descriptions stay at hand for the questions about users.
    if ((rc = vexoReadDescription(file, wct::kSWhoNames, wc))) return rc;
    // A copy is needed because the next vexoReadDescription overwrites the buffer. It must be
    // taken before the owner is looked up, since that may already ask the host about a user and
    // show these texts.
    sWhoDesc_ = descriptions;

    const short o = header.owner;
    wc.fileOwner = o;
    if (o == 2045) {
        wc.mappedOwner = 0;
    } else if (o == 0 || o == 1) {
        // Supervisor and Public have the same position in both databases, so no lookup and no
        // question is needed.
        wc.mappedOwner = o;
    } else {
        int isCurrent = 0;
        short target = -1;
        // An owner that cannot be mapped does not stop the import. It leaves -1, and the personal
        // steps below compare this value with the current user before they add anything.
        wc.mappedOwner = findNewUser(wc, o, &isCurrent, &target) == 0 ? target : -1;
    }
    wc.entrySlots = int16_t(header.entrySlots);
    // The order matters. Users come first so the host's answers are known, then the terms create
    // the items with their descriptions, and then the group members refer to items that exist.
    if ((rc = importUsers(file, wc))) return rc;
    if ((rc = importPersonalTerms(file, wc))) return rc;
    if ((rc = importPersonalMembers(wc))) return rc;
    if ((rc = importSharedTerms(file, wc))) return rc;
    if ((rc = importSharedMembers(wc))) return rc;
    *firstEntry = entryStartOffset(global_.data(), slots);
    if (*firstEntry < 0) return cverr::kReadError;
    return 0;
}

CVError CVImportEngine::importUsers(CVFile&, stXportWhoCat& wc) {
    for (short i = 0; i < kWcMaxMembers; ++i) {
        if (!WcBit(wc.users, unsigned(i)) || Name13(wc.sWhoNames[i]).empty()) continue;
        int isCurrent = 0;
        short target = 0;
        // The result is ignored on purpose. The call is made for its effect: questions are asked
        // and matches cached before any entry is read, and a refused user is simply remembered as
        // refused.
        findNewUser(wc, i, &isCurrent, &target);
    }
    return 0;
}

CVError CVImportEngine::importPersonalTerms(CVFile& file, stXportWhoCat& wc) {
    // Personal lists belong to the file's owner. They are merged only when that owner maps onto
    // the current user, otherwise they would land in somebody else's personal lists.
    if (wc.mappedOwner != currentUser()) return 0;
    struct Terms {
        unsigned short kind;
        const unsigned char* names;
        unsigned count;
    };
    const Terms terms[] = {{wct::kPCatNames, &wc.pCatNames[0][0], 240},
                           {wct::kPCatGroups, &wc.pCatGroupNames[0][0], 16},
                           {wct::kPWhoNames, &wc.pWhoNames[0][0], 64},
                           {wct::kPWhoGroups, &wc.pWhoGroupNames[0][0], 16}};
    for (const Terms& t : terms) {
        if (CVError rc = vexoReadDescription(file, t.kind, wc)) return rc;
        for (unsigned i = 0; i < t.count; ++i) {
            unsigned short landed = 0;
            // The result is not checked: a name that is empty or finds no room is left out and the
            // rest go on.
            addItem(t.kind, t.names + i * kWcNameLen, reinterpret_cast<const char*>(descriptions.data() + i * kWcDescSlot),
                    1, &landed);
        }
    }
    return 0;
}

CVError CVImportEngine::importSharedTerms(CVFile& file, stXportWhoCat& wc) {
    // A memberless target takes the shared items into its personal lists, so 720 shared who names
    // may compete for 64 places. Names that no longer fit are left out.
    const bool ml = memberless();
    struct Terms {
        unsigned short source, target;
        const unsigned char* names;
        unsigned count;
        bool who;
    };
    const Terms terms[] = {
        {wct::kSCatNames, ml ? wct::kPCatNames : wct::kSCatNames, &wc.sCatNames[0][0], 720, false},
        {wct::kSCatGroups, ml ? wct::kPCatGroups : wct::kSCatGroups, &wc.sCatGroupNames[0][0], 48, false},
        {wct::kSWhoNames, ml ? wct::kPWhoNames : wct::kSWhoNames, &wc.sWhoNames[0][0], 720, true},
        {wct::kSWhoGroups, ml ? wct::kPWhoGroups : wct::kSWhoGroups, &wc.sWhoGroupNames[0][0], 48, false},
    };
    for (const Terms& t : terms) {
        if (CVError rc = vexoReadDescription(file, t.source, wc)) return rc;
        for (unsigned i = 0; i < t.count; ++i) {
            const unsigned char* name = t.names + i * kWcNameLen;
            // Users are mapped by findNewUser, not added as plain names. In a memberless target a
            // user's name therefore enters the personal list only when a group or an entry refers
            // to it.
            if (t.who && WcBit(wc.users, i)) continue;
            if (t.who && ml && reservedWhoName(name)) continue;
            unsigned short landed = 0;
            addItem(t.target, name, reinterpret_cast<const char*>(descriptions.data() + i * kWcDescSlot), 1, &landed);
        }
    }
    return 0;
}

namespace {
// A group's member set in the layout GetNameGroupBits gives: the personal
// names at 0, the shared names at 32.
constexpr unsigned kGenericShared = 32;
} // namespace

CVError CVImportEngine::importPersonalMembers(stXportWhoCat& wc) {
    if (wc.mappedOwner != currentUser()) return 0;
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    struct Groups {
        unsigned short memberKind, groupKind;
        const unsigned char* names;
        const unsigned char* groupNames;
        const unsigned char* rows;
        unsigned rowBytes, groups;
    };
    const Groups sets[] = {
        {wct::kPCatNames, wct::kPCatGroups, &wc.pCatNames[0][0], &wc.pCatGroupNames[0][0], &wc.pCatGroupRows[0][0], 30, 16},
        {wct::kPWhoNames, wct::kPWhoGroups, &wc.pWhoNames[0][0], &wc.pWhoGroupNames[0][0], &wc.pWhoGroupRows[0][0], 8, 16},
    };
    for (const Groups& s : sets)
        for (unsigned g = 0; g < s.groups; ++g) {
            const unsigned char* groupName = s.groupNames + g * kWcNameLen;
            if (Name13(groupName).empty()) continue;
            const unsigned char* row = s.rows + g * s.rowBytes;
            unsigned char members[128] = {};
            bool any = false;
            for (unsigned j = 0; j < s.rowBytes * 8; ++j) {
                if (!WcBit(row, j)) continue;
                any = true;
                unsigned short landed = 0;
                // The row holds source positions, so each member is resolved by name to its target
                // position. After importPersonalTerms this normally comes from the cache.
                const short idx = addItem(s.memberKind, s.names + j * kWcNameLen, "", 1, &landed);
                if (idx >= 0 && landed == s.memberKind) WcSetBit(members, unsigned(idx), true);
            }
            // A group without members needs no work here, since importPersonalTerms has already
            // created it.
            if (!any) continue;
            unsigned short landed = 0;
            const short gi = addItem(s.groupKind, groupName, "", 1, &landed);
            if (gi < 0 || landed != s.groupKind) continue;
            st_generic_selected bits{};
            // The present members are read first and the imported ones added to them, so a group
            // of the same name keeps what the target had. If the read fails the group is left as
            // it is.
            if (mgr.GetNameGroupBits(s.groupKind, gi, &bits, 1)) continue;
            unsigned char* b = reinterpret_cast<unsigned char*>(&bits);
            for (unsigned k = 0; k < s.rowBytes; ++k) b[k] |= members[k];
            mgr.SetNameGroupBits(s.groupKind, gi, b);
        }
    return 0;
}

CVError CVImportEngine::importSharedMembers(stXportWhoCat& wc) {
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    const bool ml = memberless();
    // The first pass handles the category groups, the second the who groups. Both have 48 groups
    // with rows of 90 bytes, one bit for each of 720 names.
    for (int pass = 0; pass < 2; ++pass) {
        const bool who = pass == 1;
        const unsigned char* rows = who ? &wc.sWhoGroupRows[0][0] : &wc.sCatGroupRows[0][0];
        const unsigned char* names = who ? &wc.sWhoNames[0][0] : &wc.sCatNames[0][0];
        const unsigned char* groupNames = who ? &wc.sWhoGroupNames[0][0] : &wc.sCatGroupNames[0][0];
        const unsigned short memberKind = who ? (ml ? wct::kPWhoNames : wct::kSWhoNames)
                                              : (ml ? wct::kPCatNames : wct::kSCatNames);
        const unsigned short groupKind = who ? (ml ? wct::kPWhoGroups : wct::kSWhoGroups)
                                             : (ml ? wct::kPCatGroups : wct::kSCatGroups);
        for (unsigned g = 0; g < 48; ++g) {
            const unsigned char* groupName = groupNames + g * kWcNameLen;
            if (Name13(groupName).empty()) continue;
            const unsigned char* row = rows + g * 90;
            unsigned char members[128] = {};
            bool any = false;
            for (unsigned j = 0; j < 720; ++j) {
                if (!WcBit(row, j)) continue;
                any = true;
                const unsigned char* name = names + j * kWcNameLen;
                if (who && !ml && WcBit(wc.users, j)) {
                    int isCurrent = 0;
                    short target = 0;
                    if (findNewUser(wc, short(j), &isCurrent, &target) == 0 && target >= 0)
                        WcSetBit(members + kGenericShared, unsigned(target), true);
                    continue;
                }
                if (who && ml && reservedWhoName(name)) continue;
                unsigned short landed = 0;
                const short idx = addItem(memberKind, name, "", 1, &landed);
                if (idx < 0) continue;
                // The list the item landed in decides the half of the set: shared names start at
                // byte 32, personal ones at 0. Index 5 sets bit 5 of byte 32 or of byte 0.
                if (landed & wct::kShared)
                    WcSetBit(members + kGenericShared, unsigned(idx), true);
                else
                    WcSetBit(members, unsigned(idx), true);
            }
            if (!any) continue;
            unsigned short landed = 0;
            const short gi = addItem(groupKind, groupName, "", 1, &landed);
            if (gi < 0 || landed != groupKind) continue;
            st_generic_selected bits{};
            if (mgr.GetNameGroupBits(groupKind, gi, &bits, 1)) continue;
            unsigned char* b = reinterpret_cast<unsigned char*>(&bits);
            // The loop runs over the whole structure, so st_generic_selected must not be larger
            // than the 128 bytes of members.
            for (unsigned k = 0; k < sizeof bits; ++k) b[k] |= members[k];
            mgr.SetNameGroupBits(groupKind, gi, b);
            // The user group mark is only ever added, never removed. The list is read again under
            // an update lock before the change, and when there is nothing to change the lock is
            // given back without a write.
            if (who && groupKind == wct::kSWhoGroups && WcBit(wc.userGroups, g)) {
                NBSWhoGroups& list = mgr.sWhoGroups;
                if (list.Read(eLockUpdate) == 0) {
                    if (!list.IsUserGroup(gi) && list.ChangeIsUserGroupStatus(1, gi) == 0)
                        list.Write();
                    else
                        list.Lock(eLockUpdate, 0);
                }
            }
        }
    }
    return 0;
}

// ---- the entry's bits ----

void CVImportEngine::mapUsers(stXportWhoCat& wc, const unsigned char* source, unsigned char* target) {
    for (unsigned u = 0; u < kWcMaxMembers; ++u) {
        if (!WcBit(source, u)) continue;
        int isCurrent = 0;
        short t = 0;
        // Public is not a member that can receive or hold an entry, so it is dropped, as are
        // refused users. Several source users may map onto the current user and then share one
        // bit.
        if (findNewUser(wc, short(u), &isCurrent, &t) == 0 && t != 1 && t >= 0 && t < kWcMaxMembers)
            WcSetBit(target, unsigned(t), true);
    }
}

// A group is matched by name through addItem. One that cannot be found or added in the shared list
// is dropped from the set without an error.
void CVImportEngine::mapGroups(stXportWhoCat& wc, const unsigned char* source, unsigned char* target) {
    for (unsigned g = 0; g < 48; ++g) {
        if (!WcBit(source, g)) continue;
        unsigned short landed = 0;
        const short idx = addItem(wct::kSWhoGroups, wc.sWhoGroupNames[g], "", 1, &landed);
        if (idx >= 0 && idx < 48 && landed == wct::kSWhoGroups) WcSetBit(target, unsigned(idx), true);
    }
}

CVError CVImportEngine::translateEntryBits(NBEntry& entry, stXportWhoCat& wc) {
    stEntryFixedInfo* f = entry.Fixed();
    stEntryBits& bits = entry.Display()->bits;
    const short me = currentUser();
    const bool ml = memberless();
    const bool marked = (f->flags & entryflag::kNoMemberCheck) != 0;
    whoDefaulted = categoriesDefaulted = 0;
    auto clearLists = [&] {
        std::memset(bits.readers, 0, sizeof bits.readers);
        std::memset(bits.modifiers, 0, sizeof bits.modifiers);
        std::memset(bits.readerGroups, 0, sizeof bits.readerGroups);
        std::memset(bits.modifierGroups, 0, sizeof bits.modifierGroups);
    };
    // 1-4: the owner and its rights.
    const short s = short(f->Owner());
    short n = s;
    if (s != 0 && s != 1) {
        int isCurrent = 0;
        // A refused owner ends the translation before the entry's fields are changed, so the
        // caller can skip the entry.
        if (findNewUser(wc, s, &isCurrent, &n)) return -1;
    }
    int flag = 0;
    uint16_t access = f->access;
    // A marked entry owned by Public is taken over by the current user. Its access is rebuilt from
    // that user's default: 0 opens it to nobody else, 1 lets everyone read, 2 and 3 let everyone
    // read and modify.
    if (n == 1 && marked) {
        n = me;
        flag = 1;
        access = uint16_t(access & ~(entryaccess::kReadersRestricted | entryaccess::kModifiersRestricted |
                                     entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies));
        switch ((db_->GetUser().Flags() >> NBDbUserInfo::kDefaultAccessShift) & 3) {
        case 0: break;
        case 1: access |= entryaccess::kEveryoneReads; break;
        default: access |= entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies; break;
        }
        clearLists();
    }
    // This comes after the takeover and overrides it: in a memberless target every entry ends as
    // Public, open to everyone and without lists.
    if (ml || n == 1) {
        n = 1;
        access = uint16_t((access & ~(entryaccess::kReadersRestricted | entryaccess::kModifiersRestricted)) |
                          entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies);
        clearLists();
    }
    f->access = access;
    f->SetOwner(uint16_t(n));

    // 5-7: who and categories into fresh buffers.
    st_selected_who who{};
    // Separate buffers are needed because source and target positions differ. If source 5 became
    // target 9 in the same set, the loop would later take bit 9 for a source item and translate it
    // again.
    st_selected_cat cat{};
    // Uses the list the item landed in, not the one asked for, and checks the index against that
    // list's size before setting a bit.
    auto put = [&](short idx, unsigned short landed) {
        if (idx < 0) return;
        const unsigned i = unsigned(idx);
        switch (landed) {
        case wct::kPWhoNames: if (i < 64) WcSetBit(who.pNames, i, true); break;
        case wct::kPWhoGroups: if (i < 16) WcSetBit(who.pGroups, i, true); break;
        case wct::kSWhoNames: if (i < 720) WcSetBit(who.sNames, i, true); break;
        case wct::kSWhoGroups: if (i < 48) WcSetBit(who.sGroups, i, true); break;
        case wct::kPCatNames: if (i < 240) WcSetBit(cat.pNames, i, true); break;
        case wct::kPCatGroups: if (i < 16) WcSetBit(cat.pGroups, i, true); break;
        case wct::kSCatNames: if (i < 720) WcSetBit(cat.sNames, i, true); break;
        case wct::kSCatGroups: if (i < 48) WcSetBit(cat.sGroups, i, true); break;
        default: break;
        }
    };
    auto translate = [&](const unsigned char* from, unsigned count, const unsigned char* names, unsigned short kind,
                         int thisOnly) {
        for (unsigned i = 0; i < count; ++i) {
            if (!WcBit(from, i)) continue;
            unsigned short landed = 0;
            const short idx = addItem(kind, names + i * kWcNameLen, "", thisOnly, &landed);
            put(idx, landed);
        }
    };
    // Personal positions have a meaning only in the file owner's lists. They are translated when
    // that owner and the entry's owner are both the current user, when the entry is marked, or
    // when a memberless target gets an entry of the file's owner. Otherwise these bits are
    // dropped.
    const bool personal = (n != 1 && flag == 0 && n == me && wc.mappedOwner == n) || marked ||
                          (ml && wc.fileOwner == s);
    if (personal) {
        // For a marked entry a name that already exists in another list may be used, so a personal
        // name can end up as a shared bit through put.
        const int thisOnly = marked ? 0 : 1;
        translate(bits.cat.pNames, 240, &wc.pCatNames[0][0], wct::kPCatNames, thisOnly);
        translate(bits.cat.pGroups, 16, &wc.pCatGroupNames[0][0], wct::kPCatGroups, thisOnly);
        translate(bits.who.pNames, 64, &wc.pWhoNames[0][0], wct::kPWhoNames, thisOnly);
        translate(bits.who.pGroups, 16, &wc.pWhoGroupNames[0][0], wct::kPWhoGroups, thisOnly);
    }
    translate(bits.cat.sNames, 720, &wc.sCatNames[0][0], ml ? wct::kPCatNames : wct::kSCatNames, 1);
    translate(bits.cat.sGroups, 48, &wc.sCatGroupNames[0][0], ml ? wct::kPCatGroups : wct::kSCatGroups, 1);
    // Not done with translate, because a shared who name that is a user must go through
    // findNewUser and follow the answers given for it.
    for (unsigned i = 0; i < 720; ++i) {
        if (!WcBit(bits.who.sNames, i)) continue;
        const unsigned char* name = wc.sWhoNames[i];
        if (ml && reservedWhoName(name)) continue;
        if (!ml && WcBit(wc.users, i)) {
            int isCurrent = 0;
            short t = 0;
            if (findNewUser(wc, short(i), &isCurrent, &t) == 0 && t >= 0 && t < 720) WcSetBit(who.sNames, unsigned(t), true);
            continue;
        }
        unsigned short landed = 0;
        const short idx = addItem(ml ? wct::kPWhoNames : wct::kSWhoNames, name, "", 1, &landed);
        put(idx, landed);
    }
    translate(bits.who.sGroups, 48, &wc.sWhoGroupNames[0][0], ml ? wct::kPWhoGroups : wct::kSWhoGroups, 1);

    // 8: copied back, defaults where nothing is left.
    const int hadCategories = countBits(reinterpret_cast<const unsigned char*>(&bits.cat), sizeof bits.cat);
    bits.who = who;
    bits.cat = cat;
    if (countBits(reinterpret_cast<const unsigned char*>(&bits.who), sizeof bits.who) == 0) {
        bits.who = *db_->GetUser().StdWho();
        whoDefaulted = 1;
    }
    if (hadCategories && countBits(reinterpret_cast<const unsigned char*>(&bits.cat), sizeof bits.cat) == 0) {
        bits.cat = *db_->GetUser().StdCat();
        categoriesDefaulted = 1;
    }

    // 9: the user sets.
    unsigned char mailTo[90] = {}, readBits[90] = {}, declined[90] = {}, holding[90] = {}, mailGroups[6] = {};
    for (unsigned u = 0; u < kWcMaxMembers; ++u) {
        if (!WcBit(bits.mailTo, u)) continue;
        int isCurrent = 0;
        short t = 0;
        if (findNewUser(wc, short(u), &isCurrent, &t) || t == 1 || t < 0 || t >= kWcMaxMembers) continue;
        // A message taken over by the current user may also be addressed to that user. Ownership
        // then passes to member 0, so with user 5 the entry is owned by 0 and still mailed to 5.
        if (flag && f->type == eEntryMessage && t == n) {
            n = 0;
            f->SetOwner(0);
        }
        WcSetBit(mailTo, unsigned(t), true);
    }
    mapUsers(wc, bits.readBits, readBits);
    mapUsers(wc, bits.declined, declined);
    mapUsers(wc, bits.holding, holding);
    mapGroups(wc, bits.mailToGroups, mailGroups);
    // The new owner is taken out of the recipient, read and declined sets and put into holding.
    // Here n may be 0 after the change in the loop above.
    if (flag && n >= 0 && n < kWcMaxMembers) {
        WcSetBit(mailTo, unsigned(n), false);
        WcSetBit(readBits, unsigned(n), false);
        WcSetBit(declined, unsigned(n), false);
        WcSetBit(holding, unsigned(n), true);
    }
    // A Public entry has no recipients or holders. This also clears the holding bit just set when
    // a takeover ended as Public in a memberless target.
    if (f->Owner() == 1) {
        std::memset(mailTo, 0, sizeof mailTo);
        std::memset(readBits, 0, sizeof readBits);
        std::memset(declined, 0, sizeof declined);
        std::memset(holding, 0, sizeof holding);
        std::memset(mailGroups, 0, sizeof mailGroups);
    }
    std::memcpy(bits.mailTo, mailTo, 90);
    std::memcpy(bits.readBits, readBits, 90);
    std::memcpy(bits.declined, declined, 90);
    std::memcpy(bits.holding, holding, 90);
    std::memcpy(bits.mailToGroups, mailGroups, 6);

    // 10: readers and modifiers.
    unsigned char readers[90] = {}, modifiers[90] = {}, readerGroups[6] = {}, modifierGroups[6] = {};
    // The source lists are still untouched at this point, unless clearLists emptied them, in which
    // case nothing is mapped.
    mapUsers(wc, bits.readers, readers);
    mapUsers(wc, bits.modifiers, modifiers);
    mapGroups(wc, bits.readerGroups, readerGroups);
    mapGroups(wc, bits.modifierGroups, modifierGroups);
    std::memcpy(bits.readers, readers, 90);
    std::memcpy(bits.modifiers, modifiers, 90);
    std::memcpy(bits.readerGroups, readerGroups, 6);
    std::memcpy(bits.modifierGroups, modifierGroups, 6);
    // After a takeover the current user is named explicitly as modifier, and as reader unless
    // everyone reads, because the owner may have become member 0 above.
    if (flag && me != 1 && me >= 0) {
        WcSetBit(bits.modifiers, unsigned(me), true);
        if (!(f->access & entryaccess::kEveryoneReads)) WcSetBit(bits.readers, unsigned(me), true);
    }
    // 11: a list of one (the owner) and no group is no restriction.
    auto none = [](const unsigned char* g) { return countBits(g, 6) == 0; };
    // With modifiers {5} and no group the restriction is dropped; with {5, 8}, or with a single
    // group, it stays.
    if (countBits(bits.modifiers, 90) <= 1 && none(bits.modifierGroups))
        f->access = uint16_t(f->access & ~entryaccess::kModifiersRestricted);
    if (countBits(bits.readers, 90) <= 1 && none(bits.readerGroups))
        f->access = uint16_t(f->access & ~(entryaccess::kReadersRestricted | entryaccess::kModifiersRestricted));
    // 12: the importing user can read what it imported.
    if (!entry.UserCanRead()) {
        if (me != 1 && me >= 0) WcSetBit(bits.readers, unsigned(me), true);
        f->access = uint16_t(f->access | entryaccess::kReadersRestricted);
    }
    return 0;
}
