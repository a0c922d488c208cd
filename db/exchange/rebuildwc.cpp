// The rebuild's second raw scan: the who and category lists.
#include <array>
#include <bit>
#include <cstring>
#include <map>

#include "db/database/whocat.h"
#include "db/entries/addrfmt.h"
#include "db/exchange/rebuildfiles.h"

using namespace rebuild;

namespace {

// One list as stored: its record type, where its names and used set lie,
// its group member rows, and where it goes in the work files.
struct stListKind {
    uint16_t type;
    int personal; // index into the user's lists (0 who names, 1 who groups, 2 category names, 3 category groups), -1 shared
    uint32_t record; // shared lists' general record
    // The exact length after decoding. AcceptHeader uses it as the upper bound of the stored
    // length, and AcceptData then demands equality. The offsets in the row count from the start of
    // the decoded record.
    uint16_t decoded;
    // Counts names, not bytes. The used set has one bit for each name, so names equals 8 *
    // usedBytes in every row: 240 names go with 30 bytes.
    unsigned namesAt, names, usedBytes;
    int16_t section;
    // Both are 0 for a list without group rows. In type 2030 the rows begin where the 16 names of
    // 12 bytes end (40 + 192 = 232) and take 480 bytes, 30 for each group, which fills the record
    // to its 712.
    unsigned rowsAt, rowBytes;
    int16_t rowsSection;
    uint16_t flag; // the user's flag (personal) or the shared flag
    short list;    // its index among a user's lists or the shared ones (as `personal`)
    unsigned descAt, descBlocks; // its description table
};

// The shared list with index 0 has no row here; RebuildScanDescriptions takes its description
// table from users.whoNames instead. RebuildScanWhoCat uses a row's position as the key of the
// copies it keeps.
constexpr stListKind kLists[] = {
    {2029, 2, 0, 3932, 572, 240, 30, eXportPCatNames, 0, 0, 0, 1, 2, 32, 15},
    {2030, 3, 0, 712, 40, 16, 2, eXportPCatGroupNames, 232, 480, eXportPCatGroupRows, 2, 3, 4, 1},
    {2031, -1, 1, 14672, 1712, 720, 90, eXportSCatNames, 0, 0, 0, 0x01, 2, 92, 45},
    {2032, -1, 2, 5012, 116, 48, 6, eXportSCatGroupNames, 692, 4320, eXportSCatGroupRows, 0x02, 3, 8, 3},
    {2033, 0, 0, 1050, 154, 64, 8, eXportPWhoNames, 0, 0, 0, 4, 0, 10, 4},
    {2034, 1, 0, 360, 40, 16, 2, eXportPWhoGroupNames, 232, 128, eXportPWhoGroupRows, 8, 1, 4, 1},
    {2036, -1, 4, 5018, 122, 48, 6, eXportSWhoGroupNames, 698, 4320, eXportSWhoGroupRows, 0x08, 1, 14, 3},
};
constexpr uint16_t kTypeMaster = 2022;
constexpr uint32_t kRecMaster = 18;
constexpr uint16_t kTypeAddress = addrfmt::kRecType;
constexpr uint32_t kRecAddress = uint32_t(addrfmt::kRecord);

const stListKind* kindOf(uint16_t type) {
    for (const stListKind& k : kLists)
        if (k.type == type) return &k;
    return nullptr;
}

// Repeats the type and decoded length of each row of kLists. Change the two together, because
// AcceptData refuses a list whose length differs from its row.
constexpr NBVarLenScanFilter::stLength kLengths[] = {{2029, 3932}, {2030, 712}, {2031, 14672}, {2032, 5012},
                                                     {2033, 1050}, {2034, 360}, {2036, 5018}};

// Compares totals only: the bits set in the used set, which starts at byte 2, against the cells
// whose first byte is not zero. A list with no bits and no names agrees.
bool namesAgreeWithUsedSet(const unsigned char* d, const stListKind& k) {
    unsigned bits = 0, nonEmpty = 0;
    for (unsigned i = 0; i < k.usedBytes; ++i) bits += unsigned(std::popcount(unsigned(d[2 + i])));
    for (unsigned i = 0; i < k.names; ++i) nonEmpty += d[k.namesAt + i * kNameWidth] != 0;
    return bits == nonEmpty;
}

} // namespace

NBRebuildWhoCatFunctor::NBRebuildWhoCatFunctor(const NBRebuildWorkFiles& files) : files_(files) {
    lengths = kLengths;
    numLengths = short(std::size(kLengths));
    wantFree = 1;
}

// A personal list is tied to its user through the user's work file, which names the list's record.
// The result is the first active slot that names it, or -1 when none does and the copy belongs to
// nobody being rebuilt.
short NBRebuildWhoCatFunctor::OwnerOf(uint32_t record, unsigned list) const {
    for (short s = 0; s < short(kUsers); ++s)
        if (files_.Active(s) && files_.File(s)->data.lists[list] == record) return s;
    return -1;
}

// Judges by the header alone; what needs the content waits for AcceptData. The master and address
// records must be uncompressed and at their fixed record numbers, the lists must be compressible.
short NBRebuildWhoCatFunctor::AcceptHeader() {
    if (enciphered || dataLength == 0) return 0;
    if (kind == kTypeMaster) return !compressible && owner == kRecMaster && dataLength < 23;
    if (kind == kTypeAddress) return !compressible && owner == kRecAddress;
    const stListKind* k = kindOf(kind);
    if (!k || !compressible || dataLength > k->decoded) return 0;
    // A shared list has one fixed record. For a personal one any non-zero owner passes here, and
    // AcceptData looks up whose it is.
    return k->personal < 0 ? owner == k->record : owner != 0;
}

short NBRebuildWhoCatFunctor::AcceptData(const unsigned char* d, unsigned short length) {
    if (kind == kTypeMaster) {
        // The last field read below lies at offset 20 and is two bytes wide, so 22 bytes are the
        // least that can be checked.
        if (length < 22) return 0;
        // Month and day share one number as month * 100 + day: 415 gives month 4 and day 15. Days
        // above 28 are refused, so the date exists in every month.
        const unsigned q = Get16(d + 11), month = q / 100, day = q % 100;
        return month >= 1 && month <= 12 && day >= 1 && day <= 28 && Get16(d + 18) <= kUsers && Get16(d + 20) < 32;
    }
    if (kind == kTypeAddress) return CVAddressCustomization::CheckStream(d, length) == 0;
    const stListKind* k = kindOf(kind);
    if (!k || length != k->decoded) return 0;
    if (k->personal >= 0) {
        // Besides testing the copy, this leaves the slot in listOwner, where the callback of
        // RebuildScanWhoCat picks it up to file the copy under its user.
        listOwner = OwnerOf(owner, unsigned(k->personal));
        if (listOwner < 0) return 0;
    }
    return namesAgreeWithUsedSet(d, *k);
}

namespace {

// The copy of one record kept while the scan goes on: the first accepted,
// until the current one (the one the record's slot names) replaces it.
struct stKeptCopy {
    std::vector<unsigned char> data;
    bool current = false;
    void Offer(const unsigned char* d, unsigned short length, bool isCurrent) {
        KeepCopy(data, current, isCurrent, d, length);
    }
};

// Writes the list kept into the slots' files: its names as a string
// table, its group member rows when it has them.
CVError writeList(NBRebuildWorkFiles& files, const stListKind& k, const unsigned char* d, const std::vector<short>& to) {
    // The names as NUL-ended cells of 13 bytes, packed in place.
    std::vector<unsigned char> cells(size_t(k.names) * (kNameWidth + 1), 0);
    // The buffer starts out zeroed and only kNameWidth bytes are copied into each cell, so the
    // last byte stays NUL even when a name fills its whole width.
    for (unsigned i = 0; i < k.names; ++i)
        std::memcpy(&cells[size_t(i) * (kNameWidth + 1)], d + k.namesAt + i * kNameWidth, kNameWidth);
    for (short s : to) {
        stOutputDataInfo w;
        w.section = k.section;
        w.data = cells.data();
        // For the string table the length is the number of cells and the width gives their size;
        // the coded section below takes its length in bytes.
        w.length = k.names;
        w.width = uint16_t(kNameWidth + 1);
        w.inPlace = 1;
        CVError rc = files.outputData(eOutputStringTable, &w, s);
        if (rc == 0 && k.rowBytes) {
            stOutputDataInfo r;
            r.section = k.rowsSection;
            r.data = d + k.rowsAt;
            r.length = k.rowBytes;
            rc = files.outputData(eOutputCodedSection, &r, s);
        }
        if (rc) return rc;
    }
    return 0;
}

} // namespace

CVError RebuildScanWhoCat(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBRebuildWorkFiles& files,
                          stRebuildWhoCatFound* found, NBTempFile* scratch, const NBRebuildSlots* slots) {
    *found = stRebuildWhoCatFound{};
    // The filter keeps a reference to files and asks it for list owners during the scan, so the
    // users' list record numbers must be filled in before this call.
    NBRebuildWhoCatFunctor f(files);
    // What is kept is written once the scan has seen every copy.
    stKeptCopy address, master;
    std::array<stKeptCopy, std::size(kLists)> shared;
    std::map<std::pair<size_t, short>, stKeptCopy> personal; // by list kind and owner slot
    CVError err = ScanHeap(heap, feedback, f, [&](unsigned char* d, unsigned short length) -> CVError {
        // Without slots no copy counts as current, and the first accepted one of each record
        // stays.
        const bool current = slots && slots->Current(f.owner, f.kind, f.position);
        if (f.kind == kTypeAddress) {
            address.Offer(d, length, current);
            return 0;
        }
        if (f.kind == kTypeMaster) {
            master.Offer(d, length, current);
            return 0;
        }
        const stListKind* k = kindOf(f.kind);
        if (!k) return cverr::kWrongState;
        // The row's position in kLists: type 2031 gives 2. The write loops below turn it back into
        // the row.
        const size_t at = size_t(k - kLists);
        if (k->personal >= 0)
            personal[{at, f.listOwner}].Offer(d, length, current);
        else
            shared[at].Offer(d, length, current);
        return 0;
    });
    if (err) return err;
    std::vector<short> active;
    // The shared records go into the file of each active user, so the slots are gathered once for
    // all of them.
    for (short s = 0; s < short(kUsers); ++s)
        if (files.Active(s)) active.push_back(s);
    if (!address.data.empty()) {
        const auto length = uint16_t(address.data.size());
        found->shared |= kFoundAddress;
        found->addressLength = length;
        // Not kept, the new database has the factory formats alone.
        if (!scratch || scratch->writeTempRec(address.data.data(), length, &found->addressAt) != 0)
            found->addressAt = -1;
        for (short s : active) {
            stOutputDataInfo w;
            w.section = eXportAddressFormats;
            w.data = address.data.data();
            w.length = length;
            if (CVError rc = files.outputData(eOutputRawSection, &w, s)) return rc;
        }
    }
    if (!master.data.empty()) {
        // AcceptData let this field through only below 32; bit 0x04 alone is used here.
        found->memberCheck = (Get16(master.data.data() + 20) & 0x04) ? 1 : 0;
        found->quarterStart = Get16(master.data.data() + 11);
    }
    for (size_t at = 0; at < std::size(kLists); ++at) {
        const stListKind& k = kLists[at];
        if (k.personal >= 0) continue;
        if (shared[at].data.empty()) continue;
        found->shared |= k.flag;
        // The description texts are separate records. Keep notes their record numbers now, so that
        // RebuildScanDescriptions can look for them in its own scan.
        found->sharedDesc[size_t(k.list)].Keep(shared[at].data.data() + k.descAt, k.descBlocks);
        if (CVError rc = writeList(files, k, shared[at].data.data(), active)) return rc;
    }
    for (auto& [key, copy] : personal) {
        const stListKind& k = kLists[key.first];
        // The slot came from OwnerOf, which returns active slots only, so the file is there. A
        // personal list is written to that one file.
        NBRebuildPerUserInfo* file = files.File(key.second);
        file->data.found |= k.flag;
        file->data.desc[size_t(k.list)].Keep(copy.data.data() + k.descAt, k.descBlocks);
        if (CVError rc = writeList(files, k, copy.data.data(), {key.second})) return rc;
    }
    return 0;
}

// --- the third pass: the description blocks ----------------------------------

void stRebuildDescBlocks::Keep(const unsigned char* table, unsigned n) {
    // The three arrays always get the same size, and index i means the same block in each. A new
    // call forgets what was saved before; -1 marks a block with no saved copy.
    records.resize(n);
    saved.assign(n, -1);
    current.assign(n, false);
    for (unsigned i = 0; i < n; ++i) records[i] = Get32(table + 4 * i);
}

namespace {

constexpr uint16_t kTypeDesc = 2037;
constexpr NBVarLenScanFilter::stLength kDescLengths[] = {{kTypeDesc, kWcDescBlockBytes}};
constexpr unsigned kSharedWhoDescAt = 182, kSharedWhoDescBlocks = 45;

} // namespace

// The look-up table is built once, here, from the record numbers that Keep stored. Every Keep call
// must come before it, or the blocks of that list are refused.
NBRebuildWhoCatDescFunctor::NBRebuildWhoCatDescFunctor(const NBRebuildWorkFiles& files,
                                                       const stRebuildWhoCatFound& found) {
    lengths = kDescLengths;
    numLengths = short(std::size(kDescLengths));
    wantFree = 1;
    // The first list naming a block takes it: the shared lists (who names,
    // who groups, category names, category groups), then each user's.
    auto take = [&](const stRebuildDescBlocks& b, short list, short slot) {
        for (size_t i = 0; i < b.records.size(); ++i)
            if (b.records[i] != 0) where_.try_emplace(b.records[i], stWhere{list, slot, short(i)});
    };
    for (short l : {0, 1, 2, 3}) take(found.sharedDesc[size_t(l)], l, -1);
    for (short s = 0; s < short(kUsers); ++s)
        if (files.Active(s))
            for (short l : {0, 1, 2, 3}) take(files.File(s)->data.desc[size_t(l)], l, s);
}

short NBRebuildWhoCatDescFunctor::AcceptHeader() {
    if (kind != kTypeDesc || enciphered || !compressible || owner == 0 || dataLength == 0 ||
        dataLength > kWcDescBlockBytes)
        return 0;
    // The block's owner is its own record number. The place found is left in list, slot and block
    // for the callback; slot -1 stands for a shared list.
    const auto at = where_.find(owner);
    if (at == where_.end()) return 0;
    list = at->second.list;
    slot = at->second.slot;
    block = at->second.block;
    return 1;
}

bool NBRebuildWhoCatDescFunctor::BlockQualifies(const unsigned char* d, unsigned length) {
    if (length != kWcDescBlockBytes) return false;
    for (unsigned r = 0; r < kWcDescPerBlock; ++r) {
        const unsigned char* rec = d + r * kWcDescSlot;
        // A text of at most 60 characters, its terminator and zeros after.
        const unsigned char* end = static_cast<const unsigned char*>(std::memchr(rec, 0, kWcDescSlot));
        if (!end) return false;
        for (const unsigned char* p = end; p < rec + kWcDescSlot; ++p)
            if (*p) return false;
    }
    return true;
}

short NBRebuildWhoCatDescFunctor::AcceptData(const unsigned char* d, unsigned short length) {
    return BlockQualifies(d, length);
}

CVError RebuildScanDescriptions(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBTempFile& scratch,
                                const stRebuildUsers& users, NBRebuildWorkFiles& files, stRebuildWhoCatFound* found,
                                const NBRebuildSlots* slots) {
    // The table needs 182 + 4 * 45 = 362 bytes. With a shorter record it is left out, and the
    // shared who names get no descriptions.
    if (users.whoNames.size() >= kSharedWhoDescAt + 4 * kSharedWhoDescBlocks)
        found->sharedDesc[0].Keep(users.whoNames.data() + kSharedWhoDescAt, kSharedWhoDescBlocks);
    NBRebuildWhoCatDescFunctor f(files, *found);
    return ScanHeap(heap, feedback, f, [&](unsigned char* d, unsigned short length) -> CVError {
        // A reference, so that what is noted below stays with the list after the scan.
        stRebuildDescBlocks& b = f.slot < 0 ? found->sharedDesc[size_t(f.list)] : files.File(f.slot)->data.desc[size_t(f.list)];
        const size_t i = size_t(f.block);
        const bool current = slots && slots->Current(f.owner, f.kind, f.position);
        // A later copy counts only when it is the current one.
        if (i >= b.saved.size() || !TakesPlace(b.saved[i] >= 0, b.current[i], current)) return 0;
        int32_t at = -1;
        if (CVError rc = scratch.writeTempRec(d, length, &at)) return rc;
        // Noted only after the write succeeded, so saved holds only records that were really
        // written.
        b.saved[i] = at;
        b.current[i] = current;
        return 0;
    });
}
