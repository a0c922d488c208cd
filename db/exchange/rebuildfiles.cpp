/*
 * Keeps one work file per user slot on disk while a damaged database is rebuilt, and writes
 * sections, name tables and entries into them. A slot has to be activated before outputData
 * accepts anything for it, so activateFoundUsers comes ahead of the functions that go over the
 * active slots. When the system refuses another open file, the one used longest ago is closed with
 * its contents kept, and its next write opens it again. A use clock shared by all slots decides
 * which file that is. Deactivating a slot, or destroying the owner of the files, deletes them from
 * disk.
 */
#include "db/exchange/rebuildfiles.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <vector>

#include "db/cvdb.h"
#include "db/database/whocat.h"

using namespace rebuild;

// Gives the letter and three digits: 'a' and 7 make "a007". The remainder keeps the number at
// three digits, so names of one letter repeat from i = 1000 on; the largest count used here is
// 720.
std::string rebuild::PlaceholderName(char letter, unsigned i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%03u", letter, i % 1000);
    return buf;
}

// --- one user's file ---------------------------------------------------------

NBRebuildPerUserInfo::NBRebuildPerUserInfo(std::string name)
    : NBVexoExportFile(nullptr, 0), name_(std::move(name)) {}

NBRebuildPerUserInfo::~NBRebuildPerUserInfo() { Remove(); }

CVError NBRebuildPerUserInfo::Create() {
    CVError rc = CreateFile(name_.c_str(), CVFile::kShareExclusive);
    // Only this code leads to a second try. Any other failure, such as too many open files, goes
    // back to activateUser with the file on disk untouched.
    if (rc == cverr::kCannotCreate) {
        // A file left by an earlier run of the rebuild.
        CVFileSpec old(name_.c_str());
        CVFile::DeleteFile(old);
        rc = CreateFile(name_.c_str(), CVFile::kShareExclusive);
    }
    return rc;
}

CVError NBRebuildPerUserInfo::Suspend() {
    if (suspended_ || !IsOpen()) return 0;
    const CVError rc = CloseFile();
    suspended_ = true;
    return rc;
}

// A failed open leaves suspended_ set, so the same call can be made again once another file has
// given up its handle. A file that is neither open nor suspended was never created or has been
// removed, and gives kNotOpen.
CVError NBRebuildPerUserInfo::Resume() {
    if (!suspended_) return IsOpen() ? 0 : cverr::kNotOpen;
    const CVError rc = OpenFile(name_.c_str(), CVFile::kShareExclusive);
    if (rc == 0) suspended_ = false;
    return rc;
}

CVError NBRebuildPerUserInfo::Remove() {
    if (IsOpen()) CVFile::CloseFile(); // its tables are not wanted any more
    suspended_ = false;
    CVFileSpec spec(name_.c_str());
    const CVError rc = CVFile::DeleteFile(spec);
    // A file already gone counts as removed. deactivateUser depends on this: it calls Remove, and
    // the destructor then calls it a second time.
    return rc == cverr::kFileNotFound ? 0 : rc;
}

// --- the files of all slots ----------------------------------------------------

NBRebuildWorkFiles::NBRebuildWorkFiles(std::string tempDir, CVErrorMgr* errors)
    : dir_(std::move(tempDir)), errors_(errors) {
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
}

NBRebuildWorkFiles::~NBRebuildWorkFiles() { deactivateAll(); }

std::string NBRebuildWorkFiles::FileName(short slot) const {
    char buf[16];
    // Slot 1 takes the number 721 and the others their own: slot 0 gives "Rebuild.000", slot 12
    // "Rebuild.012".
    std::snprintf(buf, sizeof buf, "Rebuild.%03d", slot == 1 ? 721 : int(slot));
    return dir_ + buf;
}

bool NBRebuildWorkFiles::Active(short slot) const {
    const NBRebuildPerUserInfo* f = File(slot);
    return f && f->data.active;
}

// Null both for a slot outside the range and for one that has no file, so callers can pass any
// slot number and test the result alone.
NBRebuildPerUserInfo* NBRebuildWorkFiles::File(short slot) const {
    return slot >= 0 && unsigned(slot) < kUsers ? files_[size_t(slot)].get() : nullptr;
}

unsigned NBRebuildWorkFiles::OpenFiles() const {
    unsigned n = 0;
    for (const auto& f : files_) n += f && f->IsOpen();
    return n;
}

// Runs op, and while it fails for want of a file handle, suspends one user's file and runs it
// again. With once set there is a single retry. The loop also ends when no file could be
// suspended, and the caller then gets kTooManyOpenFiles. Since op may run several times, it must
// be repeatable after a failure.
template <class Op>
CVError NBRebuildWorkFiles::withHandles(Op op, bool once) {
    CVError rc = op();
    while (rc == cverr::kTooManyOpenFiles) {
        if (suspendOneUser() != 0) break;
        rc = op();
        if (once) break;
    }
    return rc;
}

CVError NBRebuildWorkFiles::activateUser(short slot) {
    if (slot < 0 || unsigned(slot) >= kUsers) return cverr::kIllegalArgument;
    auto& f = files_[size_t(slot)];
    if (f && f->data.active) return 0;
    if (!f) {
        f.reset(new (std::nothrow) NBRebuildPerUserInfo(FileName(slot)));
        if (!f || f->Status()) {
            f.reset();
            return cverr::kNoMemory;
        }
    }
    const CVError rc = withHandles([&] { return f->Create(); }, true);
    if (rc) {
        CVDBReport(errors_, rc, "dbrebld", 3789, ("Creating temporary file " + f->FileName()).c_str());
        f.reset();
        return rc;
    }
    // The slot becomes active only here, after its file exists; a failure above drops the object,
    // so no half-made slot stays behind. The current clock value makes the new file as recent as
    // the last one written, and so not the first to be suspended.
    f->data = stRebuildPerUserData{};
    f->data.active = 1;
    f->data.user = slot;
    f->data.lastUse = clock_;
    return 0;
}

void NBRebuildWorkFiles::deactivateUser(short slot) {
    if (NBRebuildPerUserInfo* f = File(slot)) {
        f->Remove();
        files_[size_t(slot)].reset();
    }
}

void NBRebuildWorkFiles::deactivateAll() {
    for (short s = 0; s < short(kUsers); ++s) deactivateUser(s);
}

// Picks the open file with the smallest lastUse; on a tie the lower slot wins. kNotFound when none
// is open, which ends the loop in withHandles.
CVError NBRebuildWorkFiles::suspendOneUser() {
    NBRebuildPerUserInfo* oldest = nullptr;
    for (const auto& f : files_)
        if (f && f->IsOpen() && !f->Suspended() && (!oldest || f->data.lastUse < oldest->data.lastUse)) oldest = f.get();
    if (!oldest) return cverr::kNotFound;
    return oldest->Suspend();
}

void NBRebuildWorkFiles::suspendAll() {
    for (const auto& f : files_)
        if (f && f->IsOpen()) f->Suspend();
}

CVError NBRebuildWorkFiles::outputData(eOutputType type, const stOutputDataInfo* what, short slot) {
    NBRebuildPerUserInfo* f = File(slot);
    if (!f || !f->data.active || !what) return cverr::kWrongState;
    // The file in use must not be the one suspended to make room.
    f->data.lastUse = ++clock_;
    // Only the reopening is retried for lack of handles. The write below runs once and its code
    // goes straight to the caller.
    CVError rc = withHandles([&] { return f->Resume(); }, false);
    if (rc) return rc;
    auto op = [&]() -> CVError {
        switch (type) {
        case eOutputRawSection: return f->WriteSection(what->table, what->section, what->data, what->length);
        case eOutputCodedSection:
            return f->OutputWithCompression(what->table, what->section, what->data, what->length);
        case eOutputStringTable:
            return f->OutputStringTable(what->table, what->section, const_cast<unsigned char*>(what->data),
                                        what->length, what->width, what->inPlace);
        case eOutputEntry:
            if (!what->info || !what->store) return cverr::kIllegalArgument;
            return f->OutputEntry(*what->info, *what->store, what->bounds, what->boundsLength);
        }
        return cverr::kIllegalArgument;
    };
    rc = op();
    f->data.lastUse = ++clock_;
    return rc;
}

// --- names written into every file ------------------------------------------------

namespace {

// A table of count placeholder names of the letter (cells of 13 bytes).
std::vector<unsigned char> placeholders(char letter, unsigned count) {
    // Cells start as zeros, so each four-character name is followed by its terminator.
    std::vector<unsigned char> cells(size_t(count) * (kNameWidth + 1), 0);
    for (unsigned i = 0; i < count; ++i) {
        const std::string n = PlaceholderName(letter, i);
        std::memcpy(&cells[size_t(i) * (kNameWidth + 1)], n.data(), n.size());
    }
    return cells;
}

CVError writeTable(NBRebuildWorkFiles& files, short slot, int16_t section, std::vector<unsigned char>& cells,
                   unsigned count, unsigned width = kNameWidth + 1) {
    stOutputDataInfo w;
    w.section = section;
    w.data = cells.data();
    w.length = count;
    w.width = uint16_t(width);
    w.inPlace = 1;
    return files.outputData(eOutputStringTable, &w, slot);
}

CVError writeZeros(NBRebuildWorkFiles& files, short slot, int16_t section, uint32_t bytes) {
    std::vector<unsigned char> zero(bytes, 0);
    stOutputDataInfo w;
    w.section = section;
    w.data = zero.data();
    w.length = bytes;
    return files.outputData(eOutputCodedSection, &w, slot);
}

} // namespace

CVError outputWhoSNamesData(NBRebuildWorkFiles& files, const stRebuildUsers& users) {
    std::vector<unsigned char> cells;
    // One bit for each of 720 slots, at bit i % 8 of byte i / 8: slot 10 is bit 2 of byte 1.
    unsigned char isUser[90] = {};
    if (users.HaveWhoNames()) {
        cells.assign(size_t(kUsers) * (kNameWidth + 1), 0);
        // The stored names fill kNameWidth bytes with no room for a terminator; the extra byte of
        // each cell stays 0 and ends the name.
        for (unsigned i = 0; i < kUsers; ++i)
            std::memcpy(&cells[size_t(i) * (kNameWidth + 1)], users.whoNames.data() + kWhoNamesAt + i * kNameWidth,
                        kNameWidth);
        std::memcpy(isUser, users.whoNames.data() + 92, sizeof isUser);
    } else {
        // The users found keep the names their own records give.
        cells = placeholders('h', kUsers);
        for (unsigned i = 0; i < kUsers; ++i) {
            const auto& u = users.slots[i];
            if (!u.active) continue;
            isUser[i / 8] |= uint8_t(1u << (i % 8));
            // A user found without a name is still marked as a user and keeps the placeholder,
            // "h010" for slot 10.
            if (u.name.empty()) continue;
            unsigned char* cell = &cells[size_t(i) * (kNameWidth + 1)];
            // Clears the placeholder first: "Al" copied over "h010" would otherwise read "Al10".
            std::memset(cell, 0, kNameWidth + 1);
            std::memcpy(cell, u.name.data(), std::min<size_t>(u.name.size(), kNameWidth));
        }
    }
    // Names 0 and 1 are always the database's own two.
    std::memset(&cells[0], 0, 2 * (kNameWidth + 1));
    std::memcpy(&cells[0], "Supervisor", 10);
    std::memcpy(&cells[kNameWidth + 1], "Guest", 5);
    // Bits 0 and 1 mark these two slots as users whatever the source of the names said.
    isUser[0] |= 0x03;
    for (short s = 0; s < short(kUsers); ++s) {
        if (!files.Active(s)) continue;
        CVError rc = writeTable(files, s, eXportSWhoNames, cells, kUsers);
        if (rc) return rc;
        stOutputDataInfo w;
        w.section = eXportUsers;
        w.data = isUser;
        w.length = sizeof isUser;
        if ((rc = files.outputData(eOutputRawSection, &w, s))) return rc;
    }
    return 0;
}

CVError outputBogusWhoCatInfo(NBRebuildWorkFiles& files, uint16_t sharedFound) {
    struct Personal {
        uint16_t flag;
        char letter;
        int16_t section;
        unsigned count;
        int16_t rows;
        // The sizes come to one bit per name for each group: 16 groups over 240 names are 16 * 30
        // = 480 bytes, 16 over 64 are 128, and 48 over 720 are 4320.
        uint32_t rowBytes;
    };
    static constexpr Personal kPersonal[] = {
        {1, 'a', eXportPCatNames, 240, 0, 0},
        {2, 'b', eXportPCatGroupNames, 16, eXportPCatGroupRows, 480},
        {4, 'c', eXportPWhoNames, 64, 0, 0},
        {8, 'd', eXportPWhoGroupNames, 16, eXportPWhoGroupRows, 128},
    };
    // eXportSWhoNames has no row here because outputWhoSNamesData writes that table itself.
    static constexpr Personal kShared[] = {
        {0x01, 'e', eXportSCatNames, 720, 0, 0},
        {0x02, 'f', eXportSCatGroupNames, 48, eXportSCatGroupRows, 4320},
        {0x08, 'g', eXportSWhoGroupNames, 48, eXportSWhoGroupRows, 4320},
    };
    for (short s = 0; s < short(kUsers); ++s) {
        if (!files.Active(s)) continue;
        const uint16_t own = files.File(s)->data.found;
        for (const Personal* set : {kPersonal, kShared}) {
            const size_t n = set == kPersonal ? std::size(kPersonal) : std::size(kShared);
            const uint16_t found = set == kPersonal ? own : sharedFound;
            for (size_t k = 0; k < n; ++k) {
                const Personal& p = set[k];
                if (found & p.flag) continue;
                std::vector<unsigned char> cells = placeholders(p.letter, p.count);
                CVError rc = writeTable(files, s, p.section, cells, p.count);
                if (rc == 0 && p.rows) rc = writeZeros(files, s, p.rows, p.rowBytes);
                if (rc) return rc;
            }
        }
    }
    return 0;
}

namespace {

// A list's description table of count records, from its saved blocks.
CVError assembleDescriptions(const stRebuildDescBlocks& b, unsigned count, NBTempFile& scratch,
                             std::vector<unsigned char>* table) {
    // A block without a saved position (negative) is passed over and its descriptions stay zero,
    // whereas a saved block that cannot be read ends the work with its code.
    table->assign(size_t(count) * kWcDescSlot, 0);
    // Saved blocks beyond the table's count are ignored, which keeps the reads inside the table.
    const size_t blocks = std::min<size_t>(b.saved.size(), count / kWcDescPerBlock);
    for (size_t j = 0; j < blocks; ++j)
        if (b.saved[j] >= 0)
            if (CVError rc = scratch.readTempRec(b.saved[j], table->data() + j * kWcDescBlockBytes, kWcDescBlockBytes))
                return rc;
    return 0;
}

} // namespace

CVError outputWhoCatDescriptions(NBRebuildWorkFiles& files, const stRebuildWhoCatFound& found, NBTempFile& scratch) {
    struct Table {
        bool shared;
        short list; // indexed as a user's lists
        unsigned count;
        int16_t section;
    };
    static constexpr Table kTables[] = {
        {false, 2, 240, eXportPCatDesc}, {false, 3, 16, eXportPCatGroupDesc}, {true, 2, 720, eXportSCatDesc},
        {true, 3, 48, eXportSCatGroupDesc}, {false, 0, 64, eXportPWhoDesc},  {false, 1, 16, eXportPWhoGroupDesc},
        {true, 0, 720, eXportSWhoDesc},     {true, 1, 48, eXportSWhoGroupDesc},
    };
    // The shared tables are the same for everyone: assembled once; each
    // write packs its own copy.
    std::vector<unsigned char> shared[std::size(kTables)], table;
    // Done before any file is written, so an unreadable shared block fails the call with no
    // description table put out.
    for (size_t t = 0; t < std::size(kTables); ++t)
        if (kTables[t].shared)
            if (CVError rc = assembleDescriptions(found.sharedDesc[size_t(kTables[t].list)], kTables[t].count, scratch,
                                                  &shared[t]))
                return rc;
    for (short s = 0; s < short(kUsers); ++s) {
        if (!files.Active(s)) continue;
        for (size_t t = 0; t < std::size(kTables); ++t) {
            const Table& k = kTables[t];
            if (k.shared) {
                table = shared[t];
            } else if (CVError rc = assembleDescriptions(files.File(s)->data.desc[size_t(k.list)], k.count, scratch,
                                                         &table)) {
                return rc;
            }
            if (CVError rc = writeTable(files, s, k.section, table, k.count, kWcDescSlot)) return rc;
        }
    }
    return 0;
}

CVError activateFoundUsers(NBRebuildWorkFiles& files, const stRebuildUsers& users) {
    for (short s = 0; s < short(kUsers); ++s) {
        if (!users.slots[size_t(s)].active) continue;
        if (CVError rc = files.activateUser(s)) return rc;
        // Has to follow activateUser, which resets the slot's data and would wipe the lists.
        files.File(s)->data.lists = users.slots[size_t(s)].lists;
    }
    return 0;
}
