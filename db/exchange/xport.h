// The native export: the entries of a view (an access set) and the who and
// category data they use, written into a native export file in two passes.
// Pass 1 reads every entry's bits to learn which names are in use; the
// global sections are then written with those names only (or every name);
// pass 2 writes the entries. The export object is the open writer file: the
// host constructs it, creates the file with share mode 16, calls Export and
// then CloseFile, which writes the tables.
#pragma once
#include <cstdint>

#include "db/exchange/xportfile.h"

class NBAccessMgr;
class NBDatabase;
class CVTaskFeedbackProtocol;
class CVWhoCatList;

namespace xport {
// Where each list's item bits lie in an entry's 792 entry bits.
constexpr unsigned kBitsPWho = 0, kBitsPWhoGroups = 8, kBitsSWho = 10, kBitsSWhoGroups = 100;
constexpr unsigned kBitsPCat = 106, kBitsPCatGroups = 136, kBitsSCat = 138, kBitsSCatGroups = 228;
// The bytes of the entry bits that name who and category items.
constexpr unsigned kNameBitsBytes = 234;
constexpr unsigned kEntryBitsBytes = 792;
} // namespace xport

class CVDBNativeExport : public NBVexoExportFile {
public:
    // On the database's recurring-entry table, owned by the exporting user.
    explicit CVDBNativeExport(NBDatabase& db);

    // Writes the access set's entries. allNames: every name, group,
    // membership and description instead of those the entries use;
    // useCollector: each entry must also pass a GlobalCollector on index 2
    // for the access manager. 0 on success, also when the feedback stops
    // pass 2 (the file holds the entries written so far). A stop in pass 1
    // gives the feedback's code and writes no entry. An entry that changed
    // between the passes so that it names an item the tables leave empty is
    // never written: the export fails with 203 and can be run again.
    CVError Export(NBAccessMgr* access, NBDatabase* db, int allNames, int useCollector,
                   CVTaskFeedbackProtocol* feedback);

    // Global sections 2 to 13, then 1 and 22 (-1 when a name table or a
    // membership matrix could not be written).
    CVError exportWhoCat(NBDatabase* db, int allNames, const unsigned char* usedBits);
    CVError exportWhoCatNames(int allNames, const unsigned char* names, const unsigned char* itemBits,
                              unsigned count, unsigned width, int16_t id);
    CVError exportWhoCatMembers(int allNames, const unsigned char* matrix, const unsigned char* itemBits,
                                const unsigned char* groupBits, unsigned items, unsigned groups, int16_t id);
    // Global sections 14 to 21 (107 when a description block cannot be read).
    CVError exportDescriptions(NBDatabase* db, int allNames, const unsigned char* usedBits);

    // The personal-bits rule: an entry owned by another member than the
    // file's owner carries no personal names (its copy's bits cleared).
    static void ClearPersonalBits(unsigned char* entryBits);
    // The name bits (the first 234 bytes of the entry bits) of the items an
    // entry uses: its who and category items, and the members and member
    // groups it names (owner, recipients, readers, modifiers), whose names
    // the import maps them by.
    static void NamesUsed(const unsigned char* entryBits, uint16_t owner, unsigned char* used);
};
