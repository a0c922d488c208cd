/*
 * Writes the qualifying members of an access set, with the names and descriptions they use, into
 * an open export file. Export walks one member list twice: the first walk ORs the entries' name
 * bits into a single array, the global sections are filtered through that array, and the second
 * walk writes the entries. The array ties the steps together, as an entry's names must be covered
 * by the tables already written. The global sections go first because the file class places
 * entries behind them.
 */
#include "db/exchange/xport.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/dispfail.h"
#include "db/entries/entry.h"
#include "db/entries/entrydisplay.h"
#include "db/scheduling/cyctable.h"
#include "db/views/access.h"
#include "db/views/collectors.h"
#include "os/cvfeedback.h"

namespace {

// A read refused by another workstation's lock is tried again this often.
constexpr int kReadAttempts = 20;

// Tries again just for kInUse; success or another error ends the loop at once. There is no pause
// between tries, and after the 20th refusal the caller gets kInUse.
CVError readEntry(NBEntry& entry, int32_t record, eEntryReadFlags flags, eEntryLockModes lock) {
    CVError rc = 0;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // Another workstation may have given the entry its slot since this
        // one last looked at the recurring-entry table.
        if (NBCycTable* t = entry.Database()->GetCycTable()) t->Read(eLockNone, 0);
        rc = entry.Read(record, flags, lock, 0, 1);
        if (rc != cverr::kInUse) break;
    }
    return rc;
}

unsigned char* entryBits(NBEntry& entry) { return entry.Display()->Bytes() + 14; }

// Ties a list to its byte offset in the name bits and to its two section ids. The writers of names
// and descriptions walk the same rows, so one offset filters both.
struct ListOrder {
    eWhoCatType bit;
    unsigned bitsAt;
    int16_t nameId;
    int16_t descId;
};
// The eight lists in the export's order.
constexpr ListOrder kLists[] = {
    {wct::kPCatNames, xport::kBitsPCat, eXportPCatNames, eXportPCatDesc},
    {wct::kPCatGroups, xport::kBitsPCatGroups, eXportPCatGroupNames, eXportPCatGroupDesc},
    {wct::kSCatNames, xport::kBitsSCat, eXportSCatNames, eXportSCatDesc},
    {wct::kSCatGroups, xport::kBitsSCatGroups, eXportSCatGroupNames, eXportSCatGroupDesc},
    {wct::kPWhoNames, xport::kBitsPWho, eXportPWhoNames, eXportPWhoDesc},
    {wct::kPWhoGroups, xport::kBitsPWhoGroups, eXportPWhoGroupNames, eXportPWhoGroupDesc},
    {wct::kSWhoNames, xport::kBitsSWho, eXportSWhoNames, eXportSWhoDesc},
    {wct::kSWhoGroups, xport::kBitsSWhoGroups, eXportSWhoGroupNames, eXportSWhoGroupDesc},
};

} // namespace

CVDBNativeExport::CVDBNativeExport(NBDatabase& db)
    : NBVexoExportFile(db.GetCycTable(), db.GetUser().Member()) {}

// The first copy fills all 234 bytes, so the caller need not clear used. The input must still be
// the full 792 bytes, because the member sets are read through stEntryBits.
void CVDBNativeExport::NamesUsed(const unsigned char* entryBits, uint16_t owner, unsigned char* used) {
    std::memcpy(used, entryBits, xport::kNameBitsBytes);
    // The members an entry names (its owner, recipients, readers and
    // modifiers) are shared who names, and so are its groups of them.
    unsigned char* who = used + xport::kBitsSWho;
    // An owner number of kWcMaxMembers or more has no bit in the set, so it adds no name.
    if (owner < kWcMaxMembers) WcSetBit(who, owner, true);
    const stEntryBits& b = *reinterpret_cast<const stEntryBits*>(entryBits);
    for (const unsigned char* set : {b.mailTo, b.readBits, b.holding, b.declined, b.readers, b.modifiers})
        for (unsigned i = 0; i < kWcMemberBytes; ++i) who[i] |= set[i];
    unsigned char* groups = used + xport::kBitsSWhoGroups;
    for (const unsigned char* set : {b.mailToGroups, b.readerGroups, b.modifierGroups})
        for (unsigned i = 0; i < 6; ++i) groups[i] |= set[i];
}

void CVDBNativeExport::ClearPersonalBits(unsigned char* bits) {
    // Personal who names take bytes 0 to 7 and their groups 8 and 9, so a run of 10 stops just
    // before the shared names. For categories, 106 + 32 = 138 is likewise the first shared byte.
    std::memset(bits + xport::kBitsPWho, 0, 10);  // names and groups
    std::memset(bits + xport::kBitsPCat, 0, 32);  // names and groups
}

// An entry that cannot be read is left out, while a failure to write, or a name the tables lack,
// ends the export. No section is written until pass 1 is over.
CVError CVDBNativeExport::Export(NBAccessMgr* access, NBDatabase* db, int allNames, int useCollector,
                                 CVTaskFeedbackProtocol* feedback) {
    if (!access || !db) return cverr::kIllegalArgument;
    if (status_) return status_;
    std::unique_ptr<GlobalCollector> collector;
    if (useCollector) {
        collector.reset(new (std::nothrow) GlobalCollector(2, 0, 0, access, db, nullptr));
        if (collector && collector->Status()) collector.reset();
    }
    // The members as the export starts: both passes go over the same ones.
    std::vector<int32_t> members;
    try {
        members.reserve(size_t(access->NumInAccess()));
        for (int32_t r = access->GetNext(1); r != -1; r = access->GetNext(0)) members.push_back(r);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    long total = long(members.size());
    NBEntry entry(db, eEntryReadFlags(0x67), 0);
    if (entry.Status()) return entry.Status();
    unsigned char used[xport::kEntryBitsBytes] = {};
    static_assert(sizeof(stEntryBits) == xport::kEntryBitsBytes);
    const uint16_t owner = uint16_t(header_.owner);
    DisplayFailures failures;
    auto qualifies = [&]() { return !collector || collector->DoesEntryQualify(&entry, failures); };

    // Pass 1: the names in use.
    if (feedback) {
        if (short rc = feedback->Phase("Pass 1 of 2:", 1)) return rc;
    }
    long done = 0;
    for (int32_t record : members) {
        // An entry whose text is withheld from the user is not the user's to
        // export.
        if (readEntry(entry, record, entryread::kFixed | entryread::kDisplay, eEntryNoLock) || entry.TextWithheld() ||
            !qualifies()) {
            --total;
            continue;
        }
        unsigned char* bits = entryBits(entry);
        // Must come before NamesUsed, or another member's personal bits would mark unrelated items
        // in the exporting user's personal lists.
        if (entry.Fixed()->Owner() != owner) ClearPersonalBits(bits);
        unsigned char names[xport::kNameBitsBytes];
        NamesUsed(bits, entry.Fixed()->Owner(), names);
        for (unsigned i = 0; i < xport::kNameBitsBytes; ++i) used[i] |= names[i];
        if (feedback) {
            if (short rc = feedback->Cycle(++done, total)) return rc;
        }
    }

    // The lists must be loaded first, as both writers fail on a list without a body. This waits
    // for pass 1 because used is complete only then.
    CVError rc = db->GetWhoCatMgr().read_wc_data(wct::kAll, eLockNone);
    if (rc == 0) rc = exportWhoCat(db, allNames, used);
    if (rc == 0) rc = exportDescriptions(db, allNames, used);
    if (rc) return rc;

    // Pass 2: the entries.
    if (feedback) {
        if (short stop = feedback->Phase("Pass 2 of 2:", 1)) return stop;
    }
    done = 0;
    NBCycTable* cyc = db->GetCycTable();
    for (int32_t record : members) {
        // The lock taken here is held while the names are checked and the sections written. After
        // a successful read, each way out of the loop body unlocks first.
        if (readEntry(entry, record, eEntryReadFlags(0x67), eEntryRead)) {
            --total;
            continue;
        }
        if (entry.TextWithheld() || !qualifies()) {
            --total;
            entry.Unlock(eLockShared);
            continue;
        }
        // Every name the entry carries must be in the tables written before
        // it; one that changed since pass 1 is not written as it is.
        unsigned char bits[xport::kEntryBitsBytes];
        std::memcpy(bits, entryBits(entry), sizeof bits);
        if (entry.Fixed()->Owner() != owner) ClearPersonalBits(bits);
        unsigned char names[xport::kNameBitsBytes];
        NamesUsed(bits, entry.Fixed()->Owner(), names);
        // Names 0x05 against used 0x04 gives 0x05 & ~0x04 = 0x01, a name the tables left blank, so
        // the entry is not covered. With allNames the result is ignored.
        bool covered = true;
        for (unsigned i = 0; i < xport::kNameBitsBytes; ++i)
            if (names[i] & ~used[i]) covered = false;
        if (!covered && !allNames) {
            entry.Unlock(eLockShared);
            return cverr::kInUse;
        }
        std::unique_ptr<unsigned char[]> bounds;
        short boundsLength = 0;
        // With a slot of -1 the length stays 0 and OutputEntry leaves the bounds section out.
        // Bounds take 4 bytes each, so a count of 3 gives a length of 12.
        if (entry.Fixed()->cycSlot != -1) {
            short count = 0;
            if (cyc) bounds = cyc->GetBndsForXport(entry.Fixed()->cycSlot, &count);
            if (!bounds) {
                entry.Unlock(eLockShared);
                return cverr::kNoMemory;
            }
            boundsLength = short(count * 4);
        }
        rc = OutputEntry(*entry.Info(), db->GetEntryRecMgr(), bounds.get(), boundsLength);
        entry.Unlock(eLockShared);
        if (rc) return rc;
        // Asked after the entry is complete, so a stop here does not leave half an entry in the
        // file.
        if (feedback && feedback->Cycle(++done, total)) return 0;
    }
    return 0;
}

// Sections take table slots in the order they are written, so the order of these steps is the
// order in the file.
CVError CVDBNativeExport::exportWhoCat(NBDatabase* db, int allNames, const unsigned char* usedBits) {
    CVWhoCatMgr& wc = db->GetWhoCatMgr();
    for (const ListOrder& l : kLists) {
        CVWhoCatList* list = wc.List(l.bit);
        if (!list || !list->HasBody()) return -1;
        const unsigned count = list->Layout().capacity;
        if (exportWhoCatNames(allNames, list->NameSlots(), usedBits + l.bitsAt, count, kWcNameLen, l.nameId))
            return -1;
    }
    struct Matrix {
        eWhoCatType group;
        unsigned itemsAt, groupsAt;
        int16_t id;
    };
    static constexpr Matrix kMatrices[] = {
        {wct::kPCatGroups, xport::kBitsPCat, xport::kBitsPCatGroups, eXportPCatGroupRows},
        {wct::kSCatGroups, xport::kBitsSCat, xport::kBitsSCatGroups, eXportSCatGroupRows},
        {wct::kPWhoGroups, xport::kBitsPWho, xport::kBitsPWhoGroups, eXportPWhoGroupRows},
        {wct::kSWhoGroups, xport::kBitsSWho, xport::kBitsSWhoGroups, eXportSWhoGroupRows},
    };
    for (const Matrix& m : kMatrices) {
        CVWhoCatList* groups = wc.List(m.group);
        if (!groups || !groups->HasBody()) return -1;
        const unsigned items = groups->Layout().memberBits, count = groups->Layout().capacity;
        if (exportWhoCatMembers(allNames, groups->Rows(), usedBits + m.itemsAt, usedBits + m.groupsAt, items, count,
                                m.id))
            return -1;
    }
    CVError rc = WriteSection(eXportGlobalTable, eXportUsers, wc.sWhoNames.SpecialBits(), kWcMemberBytes);
    if (rc == 0) rc = WriteSection(eXportGlobalTable, eXportUserGroups, wc.sWhoGroups.SpecialBits(), 6);
    return rc;
}

// Unused names become blank cells instead of being removed, so an item's number, and with it the
// entries' bits, still points to the right cell.
CVError CVDBNativeExport::exportWhoCatNames(int allNames, const unsigned char* names, const unsigned char* itemBits,
                                            unsigned count, unsigned width, int16_t id) {
    // The extra byte, zero from the start, ends each string. With a width of 10, name 2 is copied
    // from offset 20 to offset 22.
    const unsigned cell = width + 1;
    std::unique_ptr<unsigned char[]> cells(new (std::nothrow) unsigned char[size_t(count) * cell]());
    if (!cells) return cverr::kNoMemory;
    for (unsigned i = 0; i < count; ++i)
        if (allNames || WcBit(itemBits, i)) std::memcpy(cells.get() + size_t(i) * cell, names + size_t(i) * width, width);
    return OutputStringTable(eXportGlobalTable, id, cells.get(), count, cell, 1);
}

// Keeps the matrix in step with the filtered names: an unused group loses its row, and an unused
// item its bit in the other rows. The work is done on a copy, so the lists in memory stay whole.
CVError CVDBNativeExport::exportWhoCatMembers(int allNames, const unsigned char* matrix, const unsigned char* itemBits,
                                              const unsigned char* groupBits, unsigned items, unsigned groups,
                                              int16_t id) {
    // Rows are packed bits, so 240 items take 30 bytes; items must be a multiple of 8, as a
    // remainder would be dropped.
    const unsigned row = items / 8;
    std::vector<unsigned char> copy;
    try {
        copy.assign(matrix, matrix + size_t(groups) * row);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    if (!allNames)
        for (unsigned g = 0; g < groups; ++g) {
            unsigned char* r = copy.data() + size_t(g) * row;
            if (!WcBit(groupBits, g)) {
                std::memset(r, 0, row);
                continue;
            }
            for (unsigned b = 0; b < row; ++b) r[b] &= itemBits[b];
        }
    return OutputWithCompression(eXportGlobalTable, id, copy.data(), uint32_t(copy.size()));
}

CVError CVDBNativeExport::exportDescriptions(NBDatabase* db, int allNames, const unsigned char* usedBits) {
    NBWhoCatDescBuf block(*db);
    CVWhoCatMgr& wc = db->GetWhoCatMgr();
    for (const ListOrder& l : kLists) {
        CVWhoCatList* list = wc.List(l.bit);
        if (!list || !list->HasBody()) return cverr::kNoMemory;
        const unsigned count = list->Layout().capacity;
        // Zeroed at the start, so a block with record 0, which is not read, gives blank
        // descriptions.
        std::unique_ptr<unsigned char[]> table(new (std::nothrow) unsigned char[size_t(count) * kWcDescSlot]());
        if (!table) return cverr::kNoMemory;
        for (unsigned j = 0; j < count / kWcDescPerBlock; ++j) {
            const int32_t record = list->DescBlock(short(j));
            unsigned char* to = table.get() + size_t(j) * kWcDescBlockBytes;
            if (record == 0) continue;
            if (block.Read(record, eLockNone)) return cverr::kReadError;
            std::memcpy(to, block.Block(), kWcDescBlockBytes);
            if (allNames) continue;
            // At 10 descriptions to a block, position 3 of block 2 would be item 23, and that
            // item's bit decides whether the text stays.
            for (unsigned k = 0; k < kWcDescPerBlock; ++k)
                if (!WcBit(usedBits + l.bitsAt, j * kWcDescPerBlock + k)) std::memset(to + k * kWcDescSlot, 0, kWcDescLen);
        }
        CVError rc = OutputStringTable(eXportGlobalTable, l.descId, table.get(), count, kWcDescSlot, 1);
        if (rc) return rc;
    }
    return 0;
}
