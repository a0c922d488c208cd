// The rebuild's second raw scan: the who and category lists.
#include <bit>
#include <cstring>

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
    uint16_t decoded;
    unsigned namesAt, names, usedBytes;
    int16_t section;
    unsigned rowsAt, rowBytes;
    int16_t rowsSection;
    uint16_t flag; // the user's flag (personal) or the shared flag
    short list;    // its index among a user's lists or the shared ones (as `personal`)
    unsigned descAt, descBlocks; // its description table
};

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

constexpr NBVarLenScanFilter::stLength kLengths[] = {{2029, 3932}, {2030, 712}, {2031, 14672}, {2032, 5012},
                                                     {2033, 1050}, {2034, 360}, {2036, 5018}};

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

short NBRebuildWhoCatFunctor::OwnerOf(uint32_t record, unsigned list) const {
    for (short s = 0; s < short(kUsers); ++s)
        if (files_.Active(s) && files_.File(s)->data.lists[list] == record) return s;
    return -1;
}

short NBRebuildWhoCatFunctor::AcceptHeader() {
    if (enciphered || dataLength == 0) return 0;
    if (kind == kTypeMaster) return !compressible && owner == kRecMaster && dataLength < 23;
    if (kind == kTypeAddress) return !compressible && owner == kRecAddress;
    const stListKind* k = kindOf(kind);
    if (!k || !compressible || dataLength > k->decoded) return 0;
    return k->personal < 0 ? owner == k->record : owner != 0;
}

short NBRebuildWhoCatFunctor::AcceptData(const unsigned char* d, unsigned short length) {
    if (kind == kTypeMaster) {
        if (length < 22) return 0;
        const unsigned q = Get16(d + 11), month = q / 100, day = q % 100;
        return month >= 1 && month <= 12 && day >= 1 && day <= 28 && Get16(d + 18) <= kUsers && Get16(d + 20) < 32;
    }
    if (kind == kTypeAddress) return CVAddressCustomization::CheckStream(d, length) == 0;
    const stListKind* k = kindOf(kind);
    if (!k || length != k->decoded) return 0;
    if (k->personal >= 0) {
        listOwner = OwnerOf(owner, unsigned(k->personal));
        if (listOwner < 0) return 0;
    }
    return namesAgreeWithUsedSet(d, *k);
}

CVError RebuildScanWhoCat(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBRebuildWorkFiles& files,
                          stRebuildWhoCatFound* found, NBTempFile* scratch) {
    *found = stRebuildWhoCatFound{};
    NBRebuildWhoCatFunctor f(files);
    std::vector<unsigned char> cells;
    bool masterSeen = false;
    return ScanHeap(heap, feedback, f, [&](unsigned char* d, unsigned short length) -> CVError {
        if (f.kind == kTypeAddress) {
            if (found->shared & kFoundAddress) return 0;
            found->shared |= kFoundAddress;
            found->addressLength = length;
            // Not kept, the new database has the factory formats alone.
            if (!scratch || scratch->writeTempRec(d, length, &found->addressAt) != 0) found->addressAt = -1;
            for (short s = 0; s < short(kUsers); ++s) {
                if (!files.Active(s)) continue;
                stOutputDataInfo w;
                w.section = eXportAddressFormats;
                w.data = d;
                w.length = length;
                if (CVError rc = files.outputData(eOutputRawSection, &w, s)) return rc;
            }
            return 0;
        }
        if (f.kind == kTypeMaster) {
            if (masterSeen) return 0;
            masterSeen = true;
            found->memberCheck = (Get16(d + 20) & 0x04) ? 1 : 0;
            found->quarterStart = Get16(d + 11);
            return 0;
        }
        const stListKind* k = kindOf(f.kind);
        if (!k) return cverr::kWrongState;
        // The slots the list goes to, unless a copy was taken already.
        std::vector<short> to;
        if (k->personal >= 0) {
            NBRebuildPerUserInfo* file = files.File(f.listOwner);
            if (file->data.found & k->flag) return 0;
            file->data.found |= k->flag;
            file->data.desc[size_t(k->list)].Keep(d + k->descAt, k->descBlocks);
            to.push_back(f.listOwner);
        } else {
            if (found->shared & k->flag) return 0;
            found->shared |= k->flag;
            found->sharedDesc[size_t(k->list)].Keep(d + k->descAt, k->descBlocks);
            for (short s = 0; s < short(kUsers); ++s)
                if (files.Active(s)) to.push_back(s);
        }
        // The names as NUL-ended cells of 13 bytes, packed in place.
        cells.assign(size_t(k->names) * (kNameWidth + 1), 0);
        for (unsigned i = 0; i < k->names; ++i)
            std::memcpy(&cells[size_t(i) * (kNameWidth + 1)], d + k->namesAt + i * kNameWidth, kNameWidth);
        for (short s : to) {
            stOutputDataInfo w;
            w.section = k->section;
            w.data = cells.data();
            w.length = k->names;
            w.width = uint16_t(kNameWidth + 1);
            w.inPlace = 1;
            CVError rc = files.outputData(eOutputStringTable, &w, s);
            if (rc == 0 && k->rowBytes) {
                stOutputDataInfo r;
                r.section = k->rowsSection;
                r.data = d + k->rowsAt;
                r.length = k->rowBytes;
                rc = files.outputData(eOutputCodedSection, &r, s);
            }
            if (rc) return rc;
        }
        return 0;
    });
}

// --- the third pass: the description blocks ----------------------------------

void stRebuildDescBlocks::Keep(const unsigned char* table, unsigned n) {
    records.resize(n);
    saved.assign(n, -1);
    for (unsigned i = 0; i < n; ++i) records[i] = Get32(table + 4 * i);
}

namespace {

constexpr uint16_t kTypeDesc = 2037;
constexpr NBVarLenScanFilter::stLength kDescLengths[] = {{kTypeDesc, kWcDescBlockBytes}};
constexpr unsigned kSharedWhoDescAt = 182, kSharedWhoDescBlocks = 45;

} // namespace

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
                                const stRebuildUsers& users, NBRebuildWorkFiles& files, stRebuildWhoCatFound* found) {
    if (users.whoNames.size() >= kSharedWhoDescAt + 4 * kSharedWhoDescBlocks)
        found->sharedDesc[0].Keep(users.whoNames.data() + kSharedWhoDescAt, kSharedWhoDescBlocks);
    NBRebuildWhoCatDescFunctor f(files, *found);
    return ScanHeap(heap, feedback, f, [&](unsigned char* d, unsigned short length) -> CVError {
        stRebuildDescBlocks& b = f.slot < 0 ? found->sharedDesc[size_t(f.list)] : files.File(f.slot)->data.desc[size_t(f.list)];
        if (size_t(f.block) >= b.saved.size() || b.saved[size_t(f.block)] >= 0) return 0; // a later copy
        int32_t at = -1;
        if (CVError rc = scratch.writeTempRec(d, length, &at)) return rc;
        b.saved[size_t(f.block)] = at;
        return 0;
    });
}
