/*
 * Salvages the user table and a few related records from a heap file by testing each block's
 * header and then its content, so that damaged structures need not be relied on. RebuildScanUsers
 * runs ScanHeap with the filter, and its handler sorts each accepted block by kind into memory or,
 * for bounds pages, into the scratch file. Where several copies of a record pass, the one at the
 * position given by the record file's slot wins. User records are only collected during the scan
 * and are resolved into slots after it, because the shared names may turn up later than the users.
 * The content tests also guard later code, which indexes with values read from the blocks without
 * checking them again.
 */
#include "db/exchange/rebuildscan.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "db/storage/recmgr.h"
#include "os/cvdate.h"
#include "os/cvfilespec.h"

using namespace rebuild;

namespace {

unsigned bitsSet(const unsigned char* p, unsigned bytes) {
    unsigned n = 0;
    for (unsigned i = 0; i < bytes; ++i) n += unsigned(std::popcount(unsigned(p[i])));
    return n;
}

// A name of up to 12 characters, unterminated when it has 12.
std::string nameAt(const unsigned char* p) {
    // The length is bounded because a 12-character name has no terminator and would otherwise run
    // on into the next name.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), kNameWidth));
}

// Compares without regard to case. The casts to unsigned char are needed because tolower is
// undefined for negative values, which bytes above 0x7F can give.
bool sameName(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool sameName(const std::string& a, const std::string& b) { return sameName(a, b.c_str()); }

} // namespace

// Unpacks k from the top five bits of first, a from the top seven bits of second and b from the
// seven bits below those; the two lowest bits of second are ignored. For example, second 0x0604
// gives a = 3 and b = 1, which passes under k = 2. A k above 4 fails whatever second holds.
bool rebuild::RuleCheck(uint16_t first, uint16_t second) {
    const unsigned k = first >> 11, a = second >> 9, b = (second >> 2) & 0x7F;
    switch (k) {
    case 0:
    case 1: return a != 0;
    // With b = 0, a may be 0 to 31 or 99; with b from 1 to 8, a may be 0 to 4 or 99. Case 3 has
    // the same shape with the limits 90 and 12.
    case 2: return !(b > 8 || (b == 0 && a != 99 && a >= 32) || (b != 0 && a != 99 && a > 4));
    case 3: return !(b > 8 || (b == 0 && a != 99 && a > 90) || (b != 0 && a != 99 && a > 12));
    // Up to b = 12 only a < 32 is asked. From 13 on, the low four bits of b must be 1 to 12 and a
    // below 9: b = 17 has low bits 1 and can pass, b = 29 has 13 and cannot.
    case 4: return (b > 12 || a < 32) && (b < 13 || ((b & 15) >= 1 && (b & 15) <= 12 && a < 9));
    default: return false;
    }
}

// Gives an empty string for three cases alike: no names body kept, a slot out of range, and a slot
// whose name is empty. Slot 1, for example, is read at 1802 + 12 = 1814.
std::string stRebuildUsers::SharedName(unsigned slot) const {
    if (whoNames.size() < kWhoNamesAt + kUsers * kNameWidth || slot >= kUsers) return {};
    return nameAt(whoNames.data() + kWhoNamesAt + slot * kNameWidth);
}

// --- the scratch file ---------------------------------------------------

NBTempFile::~NBTempFile() {
    if (file_.IsOpen()) file_.DeleteFile();
}

CVError NBTempFile::open() {
    CVFileSpec spec;
    CVError err = CVFile::MakeTempFileName("cvo", spec);
    if (err) return err;
    return file_.OpenFile(spec, CVFile::kReadWrite | CVFile::kBinary | CVFile::kCreate, CVFile::kShareExclusive);
}

// Appends at end_, which moves only after a complete write, so the next record overwrites what a
// failed one left behind. On any failure *position stays -1, which readTempRec refuses.
CVError NBTempFile::writeTempRec(const void* data, uint32_t length, int32_t* position) {
    if (position) *position = -1;
    if (!file_.IsOpen()) {
        CVError err = open();
        if (err) return err;
        end_ = 0;
    }
    // Positions are handed out as 32-bit signed numbers, so the file may not grow beyond what they
    // can address.
    if (end_ + int64_t(length) > INT32_MAX) return cverr::kWriteError;
    uint32_t put = 0;
    CVError err = file_.WriteAt(end_, data, length, &put);
    if (err || put != length) return err ? err : cverr::kWriteError;
    if (position) *position = int32_t(end_);
    end_ += length;
    return 0;
}

// Every failure comes back as kReadError, whatever code the file gave. The sum is made in 64 bits
// so that a large position plus length cannot wrap past the test against end_.
CVError NBTempFile::readTempRec(int32_t position, void* buffer, uint32_t length) {
    if (!file_.IsOpen() || position < 0 || int64_t(position) + length > end_) return cverr::kReadError;
    uint32_t got = 0;
    CVError err = file_.ReadAt(position, buffer, length, &got);
    if (err || got != length) return cverr::kReadError;
    return 0;
}

// An empty kept means that no copy is held yet. The result tells the caller whether kept now holds
// d, so that work on the stored copy is done only when it changed.
bool rebuild::KeepCopy(std::vector<unsigned char>& kept, bool& keptCurrent, bool current, const unsigned char* d,
                       unsigned length) {
    if (!TakesPlace(!kept.empty(), keptCurrent, current)) return false;
    kept.assign(d, d + length);
    keptCurrent = current;
    return true;
}

// --- the record file's slots ---------------------------------------------

void NBRebuildSlots::Load(const std::string& path) {
    // Cleared first, so a load that fails part way leaves no slots from an earlier file and
    // Current answers false for every record.
    slots_.clear();
    CVFile file;
    if (file.OpenFile(path.c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareDenyNone) != 0) return;
    // Slot n lies at 20 + 12 (n - 1), whatever the header says.
    constexpr int64_t kHeader = stFLenHeader::kSize, kSlot = stGenRecSlot::kSize;
    // The count comes from the file's length, and the division drops a slot cut off at the end: 61
    // bytes give (61 - 20) / 12 = 3 slots. A file with no whole slot after its header gives zero
    // or less and ends the load.
    const int64_t n = std::min<int64_t>((file.FileLength() - kHeader) / kSlot, NBRecordMgr::kMaxRecs);
    if (n <= 0) return;
    std::vector<unsigned char> raw(size_t(n * kSlot));
    uint32_t got = 0;
    if (file.ReadAt(kHeader, raw.data(), uint32_t(raw.size()), &got) != 0) return;
    // After a short read only the slots that arrived whole are decoded.
    slots_.resize(got / kSlot);
    for (size_t i = 0; i < slots_.size(); ++i) {
        const stGenRecSlot slot = stGenRecSlot::Decode(raw.data() + i * kSlot);
        // A slot that is not live gets position 0, which Current takes as naming no block. The
        // type is masked here and the kind is masked in Current, so both sides compare the same
        // bits.
        slots_[i] = {slot.status == kFLenLive ? slot.dataPos : 0, uint16_t(slot.type & kRecTypeMask)};
    }
}

bool NBRebuildSlots::Current(uint32_t record, uint16_t kind, int64_t position) const {
    // Record numbers start at 1, so 0 must be turned away before the subtraction below. A record
    // beyond the slots loaded has no current copy.
    if (record == 0 || record > slots_.size()) return false;
    const stSlot& s = slots_[record - 1];
    return s.dataPos != 0 && int64_t(s.dataPos) == position && s.type == (kind & kRecTypeMask);
}

// --- the first pass's tests ------------------------------------------------

NBRebuildUserInfoFunctor::NBRebuildUserInfoFunctor() {
    // numLengths must equal the number of entries in kLengths. The one entry gives the full body
    // length of the who names, the only kind AcceptHeader takes in compressed form.
    lengths = kLengths;
    numLengths = 1;
    wantFree = 1;
}

// Cheap tests on the header fields alone. Kinds that live in one fixed record must have that
// owner, while bounds pages and user records may have any owner but 0. The who names are
// compressed, so their length is left to WhoNamesQualify, which sees the decoded body.
short NBRebuildUserInfoFunctor::AcceptHeader() {
    if (enciphered) return 0;
    if (dataLength == 0) return 0; // free blocks hold nothing to read
    switch (kind) {
    case kTypeCycTable: return !compressible && owner == kRecCycTable && dataLength > 12;
    case kTypeBoundsHeader: return !compressible && owner == kRecBoundsHeader && dataLength == kBoundsHeader;
    case kTypeBoundsPage: return !compressible && owner != 0 && dataLength == kBoundsPage;
    case kTypeUserInfo: return !compressible && owner != 0 && dataLength == kUserInfoBody;
    case kTypeWhoNames: return compressible && owner == kRecWhoNames;
    case kTypeLabels: return !compressible && owner == kRecLabels && dataLength <= kLabelsBody;
    default: return 0;
    }
}

// The table is a 12-byte header followed by 26-byte slots, and the used length at byte 6 must
// equal the block's length. With 64 bytes the slots start at 12 and 38. It may change d, but a
// second run over its own result changes nothing more.
bool NBRebuildUserInfoFunctor::CycTableQualifies(unsigned char* d, unsigned length) {
    if (length < 12) return false;
    const unsigned used = Get16(d + 6);
    if (used != length || used < 12) return false;
    unsigned live = 0;
    for (unsigned s = 12; s + 26 <= used; s += 26) {
        unsigned char* slot = d + s;
        // A slot whose rule fails does not cost the whole table: its top five bits are set to 5, a
        // value RuleCheck refuses, and the lower 11 bits are kept.
        if (!RuleCheck(Get16(slot + 4), Get16(slot + 6))) Put16(slot + 4, uint16_t((Get16(slot + 4) & 0x07FF) | (5u << 11)));
        if (Get32(slot + 8) != 0xFFFFFFFFu) ++live;
    }
    // More live slots than the header counts are accepted, fewer are not.
    return live >= Get16(d + 4);
}

// The header is 6 bytes and 64 entries of 10 bytes, 646 in all. Limits are checked on unused
// entries too, and the entries with a nonzero record number must add up to the count in byte 4.
bool NBRebuildUserInfoFunctor::BoundsHeaderQualifies(const unsigned char* d, unsigned length) {
    if (length != kBoundsHeader) return false;
    unsigned pages = 0;
    for (unsigned i = 0; i < kMaxPages; ++i) {
        const unsigned char* p = d + 6 + 10 * i;
        const unsigned count = Get16(p + 4), first = Get16(p + 6), second = Get16(p + 8);
        if (count > 1024 || first > kBoundsPage || second > kBoundsPage || second < first) return false;
        if (Get32(p) != 0) ++pages;
    }
    return pages == d[4];
}

// Reads up to 1024 dates, stopping at the first zero; a page that starts with zero fails.
bool NBRebuildUserInfoFunctor::BoundsPageQualifies(const unsigned char* d, unsigned length) {
    if (length != kBoundsPage) return false;
    unsigned n = 0, outside = 0;
    for (unsigned i = 0; i < kBoundsPage / 4; ++i) {
        const un_date_time date(Get32(d + 4 * i));
        if (date.value == 0) break;
        ++n;
        if (CVDate::DateCompare(&date, &CVDate::BegOfTime) < 0 || CVDate::DateCompare(&date, &CVDate::EndOfTime) > 0)
            ++outside;
    }
    // Some bad dates are tolerated, but fewer than 9 in 64: of 64 dates 8 may be out of range, of
    // 7 dates not even one, since 64 < 63 is false.
    return n >= 1 && 64 * outside < 9 * n;
}

bool NBRebuildUserInfoFunctor::UserInfoQualifies(const unsigned char* d, unsigned length) {
    if (length != kUserInfoBody) return false;
    // RebuildScanUsers uses this number as an index into the 720 slots without testing it again,
    // so this check must stay.
    if (Get16(d + 498) >= kUsers) return false;
    auto named = [&](unsigned at) {
        const uint32_t v = Get32(d + at);
        return v != 0 && v != 0xFFFFFFFFu;
    };
    if (!named(494)) return false;
    // These fourteen numbers must be neither 0 nor all ones. The four list records that
    // RebuildScanUsers reads from 526 to 538 are among them.
    for (unsigned at = 502; at <= 554; at += 4)
        if (!named(at)) return false;
    for (unsigned at : {566u, 570u})
        if (Get32(d + at) != 0 && Get32(d + at) != 0xFFFFFFFFu) return false;
    if (Get16(d + 500) >= 256) return false;
    for (unsigned i = 944; i < 952; ++i)
        if (d[i]) return false;
    return StoredNameSound(d);
}

bool NBRebuildUserInfoFunctor::StoredNameSound(const unsigned char* d) {
    // The member name as the user record keeps it: 1 to 12 characters, none
    // of them a control character, terminated and zero-padded over 13
    // bytes. A name damaged in place would otherwise rename the user.
    const size_t n = strnlen(reinterpret_cast<const char*>(d), kNameWidth + 1);
    // The search covers 13 bytes, so a result of 13 means no terminator was found. Bytes from 0x80
    // up pass the test below, which keeps accented names.
    if (n == 0 || n > kNameWidth) return false;
    for (size_t i = 0; i < n; ++i)
        if (d[i] < 0x20 || d[i] == 0x7F) return false;
    for (size_t i = n; i <= kNameWidth; ++i)
        if (d[i]) return false;
    return true;
}

bool NBRebuildUserInfoFunctor::WhoNamesQualify(unsigned char* d, unsigned length) {
    if (length != kWhoNamesBody) return false;
    const unsigned char* names = d + kWhoNamesAt;
    if (!sameName(nameAt(names), "Supervisor")) return false;
    const std::string guest = nameAt(names + kNameWidth);
    if (!sameName(guest, "Guest") && !sameName(guest, "Public")) return false;
    unsigned nonEmpty = 0;
    for (unsigned i = 0; i < kUsers; ++i) nonEmpty += names[i * kNameWidth] != 0;
    // The 90 bytes hold one bit for each of the 720 slots. Only the totals are compared, not which
    // bits belong to which names.
    if (nonEmpty != bitsSet(d + 2, 90)) return false;
    // A wrong stored count does not disqualify the block, since names and bits already agree; it
    // is replaced, which is why d must be writable.
    if (Get16(d) != nonEmpty) Put16(d, uint16_t(nonEmpty));
    return true;
}

// The body is 8 groups of 12 cells of 15 bytes. The first byte of a cell is not looked at, and the
// 14 after it must hold a terminator. In a shorter body, cells past the end are skipped, and a
// cell cut to fewer than 14 text bytes passes.
bool NBRebuildUserInfoFunctor::LabelsQualify(const unsigned char* d, unsigned length) {
    if (length > kLabelsBody) return false;
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned f = 0; f < 12; ++f) {
            const unsigned at = 180 * g + 15 * f + 1;
            if (at >= length) continue;
            const unsigned room = std::min(14u, length - at);
            if (strnlen(reinterpret_cast<const char*>(d + at), room) > 13) return false;
        }
    return true;
}

short NBRebuildUserInfoFunctor::AcceptData(const unsigned char* data, unsigned short length) {
    // The tests that set a count work on the caller's copy (the handler);
    // here a copy is tested so that nothing of the scan's buffer changes.
    switch (kind) {
    case kTypeCycTable: {
        std::vector<unsigned char> copy(data, data + length);
        return CycTableQualifies(copy.data(), length);
    }
    case kTypeBoundsHeader: return BoundsHeaderQualifies(data, length);
    // pagesKept is raised by the handler in RebuildScanUsers, not here, so the limit counts pages
    // stored rather than blocks tested.
    case kTypeBoundsPage: return pagesKept < kMaxPages && BoundsPageQualifies(data, length);
    case kTypeUserInfo: return UserInfoQualifies(data, length);
    case kTypeWhoNames: {
        std::vector<unsigned char> copy(data, data + length);
        return WhoNamesQualify(copy.data(), length);
    }
    case kTypeLabels: return LabelsQualify(data, length);
    default: return 0;
    }
}

// --- the first pass --------------------------------------------------------

CVError rebuild::ScanHeap(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBVarLenScanFilter& filter,
                          const std::function<CVError(unsigned char*, unsigned short)>& take) {
    CVError err = heap.StartScan(feedback);
    if (err) return err;
    std::vector<unsigned char> buf(NBVarLenFileMgr::kScanBufferSize);
    for (;;) {
        unsigned short got = 0;
        err = heap.NextRec(buf.data(), uint16_t(buf.size()), &got, &filter);
        // This code marks the end of the heap, so it becomes success. The two codes below concern
        // a single block, and the scan goes on with the next.
        if (err == cverr::kNotFound) {
            err = 0;
            break;
        }
        if (err == cverr::kDamaged212 || err == cverr::kBufferTooSmall) continue;
        if (err || (err = take(buf.data(), got))) break;
    }
    // Each way out of the loop passes here, so a scan that was started is also stopped when take
    // or the feedback ends it early.
    heap.StopScan();
    return err;
}

CVError RebuildScanUsers(NBVarLenFileMgr& heap, CVTaskFeedbackProtocol* feedback, NBTempFile& scratch,
                         stRebuildUsers* out, const NBRebuildSlots* slots) {
    *out = stRebuildUsers{};
    // Supervisor and Guest are active from the start, so both exist even if no record of theirs is
    // found.
    out->slots[0] = {true, "Supervisor", {}};
    out->slots[1] = {true, "Guest", {}};
    // User-info records are kept until the shared names are known: whether a
    // record's slot is named decides whether it is taken.
    std::vector<std::vector<unsigned char>> userInfos;
    std::vector<bool> userInfoCurrent;
    // Whether the copy kept of each single record is the current one: a
    // current copy replaces any other, and no other replaces it.
    bool cycCurrent = false, headerCurrent = false, namesCurrent = false, labelsCurrent = false;
    std::vector<bool> pageCurrent; // by page map entry
    NBRebuildUserInfoFunctor f;
    CVError err = ScanHeap(heap, feedback, f, [&](unsigned char* d, unsigned short got) -> CVError {
        // The filter's fields still describe the block just accepted. Without slots no copy is
        // current and the order of the scan decides.
        const bool current = slots && slots->Current(f.owner, f.kind, f.position);
        switch (f.kind) {
        case kTypeCycTable:
            // AcceptData ran this test on a throwaway copy, so it is run again to make the slot
            // changes in the data about to be kept. The result is already known to be true.
            NBRebuildUserInfoFunctor::CycTableQualifies(d, got);
            // Among copies that are not current the longest wins. With lengths 38, 64 and then a
            // current 38, the 64 replaces the first, the current one replaces that, and nothing
            // replaces it afterwards.
            if (TakesPlace(!out->cycTable.empty(), cycCurrent, current) || (!cycCurrent && got > out->cycTable.size())) {
                out->cycTable.assign(d, d + got);
                cycCurrent = current;
            }
            return 0;
        case kTypeBoundsHeader: KeepCopy(out->boundsHeader, headerCurrent, current, d, got); return 0;
        case kTypeBoundsPage: {
            // One copy of each page: the first, unless the current one comes.
            size_t at = 0;
            while (at < out->pageMap.size() && out->pageMap[at].first != f.owner) ++at;
            // Decided before the write, so a copy that loses takes no room in the scratch file.
            if (at < out->pageMap.size() && !TakesPlace(true, pageCurrent[at], current)) return 0;
            int32_t pos = -1;
            if (CVError rc = scratch.writeTempRec(d, got, &pos)) return rc;
            if (at < out->pageMap.size()) {
                // The entry is pointed at the new copy; the old one stays in the scratch file with
                // nothing referring to it. pagesKept is unchanged because the number of pages is
                // the same.
                out->pageMap[at].second = pos;
                pageCurrent[at] = true;
                return 0;
            }
            out->pageMap.push_back({f.owner, pos});
            // Must grow together with pageMap, as both are read with the same index.
            pageCurrent.push_back(current);
            ++f.pagesKept;
            return 0;
        }
        case kTypeUserInfo:
            userInfos.emplace_back(d, d + got);
            userInfoCurrent.push_back(current);
            return 0;
        case kTypeWhoNames:
            // The count is set in the stored copy, and only when this block was really kept.
            if (KeepCopy(out->whoNames, namesCurrent, current, d, got))
                NBRebuildUserInfoFunctor::WhoNamesQualify(out->whoNames.data(), got);
            return 0;
        case kTypeLabels: KeepCopy(out->labels, labelsCurrent, current, d, got); return 0;
        default: return cverr::kWrongState; // a type no handler takes
        }
    });
    // The current copies of the users' records are looked at first: the
    // first copy of a user counts.
    std::vector<size_t> order(userInfos.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The partition is stable, so within the current copies and within the others the order of the
    // scan still holds and the first copy of a slot is met first.
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return userInfoCurrent[i]; });
    if (err) return err;
    std::vector<bool> taken(kUsers);
    for (size_t k : order) {
        const std::vector<unsigned char>& u = userInfos[k];
        const unsigned slot = Get16(u.data() + 498);
        stRebuildUsers::stSlot& s = out->slots[slot];
        if (taken[slot]) continue; // the first copy of a user counts
        if (out->HaveWhoNames()) {
            const std::string shared = out->SharedName(slot);
            // An old copy of a deleted user's record (a free block) names a
            // slot the names no longer hold: nothing to take.
            if (shared.empty()) {
                // Counts records, not slots: two old copies for one unnamed slot add 2.
                ++out->unnamedUsers;
                continue;
            }
            // The user's own record wins when the names differ by more than case, otherwise the
            // shared spelling stays. Shared "SALES" with "Sales" in the record gives "SALES"; with
            // "Stock" in the record it gives "Stock".
            s.name = slot > 1 && !sameName(shared, nameAt(u.data())) ? nameAt(u.data()) : shared;
        } else if (slot > 1) {
            s.name = nameAt(u.data());
        }
        // The first two slots have fixed names whatever was found, so a shared name "Public" in
        // slot 1 becomes "Guest".
        if (slot <= 1) s.name = slot == 0 ? "Supervisor" : "Guest";
        s.active = true;
        taken[slot] = true;
        for (unsigned i = 0; i < 4; ++i) s.lists[i] = Get32(u.data() + 526 + 4 * i);
        if (slot == 0 && !out->supervisorHasPassword) {
            std::memcpy(out->supervisorPassword.data(), u.data() + 13, 8);
            // The flag is set if one of the eight bytes is nonzero; a field of zeros leaves it
            // false.
            for (unsigned char c : out->supervisorPassword) out->supervisorHasPassword |= c != 0;
        }
    }
    return 0;
}
