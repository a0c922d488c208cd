/*
 * Packs bounds items and holes into one page of fixed-size pairs and keeps the page's descriptor
 * in step with the bytes. Items fill the front up to itemBytes and holes follow up to usedBytes;
 * an item names its run of holes by an offset counted from itemBytes and a count. ApplyHole works
 * on a list of holes, such as ExactHoles gives, and on the item's bounds, and ReplaceHoles puts a
 * list back into the page. All changes are made in memory, and Decode does not validate, so Check
 * has to follow it before the descriptors are relied on.
 */
#include "db/scheduling/cycbndspage.h"

#include <algorithm>
#include <cstring>

#include "db/storage/lebytes.h"

// ---- pairs ----

NBCycBnds NBCycBnds::Load(const unsigned char* p) {
    NBCycBnds b;
    b.first = un_date_time(nble::U32(p));
    b.second = un_date_time(nble::U32(p + 4));
    return b;
}

void NBCycBnds::Store(unsigned char* p) const {
    nble::Put32(p, first.value);
    nble::Put32(p + 4, second.value);
}

// ---- header ----

void stCycBndsHeader::Encode(unsigned char out[kSize]) const {
    // Zeroed first so that bytes no field covers have a fixed value. All kMaxPages descriptors are
    // written, also those past pageCount.
    std::memset(out, 0, kSize);
    nble::Put32(out, reserved);
    out[4] = pageCount;
    out[5] = padding;
    for (unsigned i = 0; i < kMaxPages; ++i) {
        unsigned char* d = out + kDescriptorOffset + i * kDescriptorSize;
        nble::Put32(d, static_cast<uint32_t>(pages[i].record));
        nble::Put16(d + 4, pages[i].records);
        nble::Put16(d + 6, pages[i].itemBytes);
        nble::Put16(d + 8, pages[i].usedBytes);
    }
}

stCycBndsHeader stCycBndsHeader::Decode(const unsigned char in[kSize]) {
    stCycBndsHeader h;
    h.reserved = nble::U32(in);
    h.pageCount = in[4];
    h.padding = in[5];
    for (unsigned i = 0; i < kMaxPages; ++i) {
        const unsigned char* d = in + kDescriptorOffset + i * kDescriptorSize;
        h.pages[i].record = static_cast<int32_t>(nble::U32(d));
        h.pages[i].records = nble::U16(d + 4);
        h.pages[i].itemBytes = nble::U16(d + 6);
        h.pages[i].usedBytes = nble::U16(d + 8);
    }
    return h;
}

CVError stCycBndsHeader::Check() const {
    if (pageCount > kMaxPages) return cverr::kDamaged208;
    for (unsigned i = 0; i < pageCount; ++i) {
        const stCycBndsDescriptor& d = pages[i];
        // With 8-byte pairs, a page of 2 items and 3 holes has itemBytes 16, usedBytes 40 and
        // records 5; any other combination is refused, as the page methods index by these numbers.
        if (d.record < 0 || d.usedBytes > NBCycBndsPage::kBytes || d.itemBytes > d.usedBytes ||
            d.usedBytes % NBCycBnds::kSize || d.itemBytes % NBCycBnds::kSize ||
            d.records != d.usedBytes / NBCycBnds::kSize)
            return cverr::kDamaged208;
        // Record 0 means the page has no stored record, so it may not claim content.
        if (d.record == 0 && d.usedBytes != 0) return cverr::kDamaged208;
    }
    return 0;
}

// ---- page ----

int NBCycBndsPage::FindDeadItem() const {
    for (unsigned off = 0; off + NBCycBnds::kSize <= d_.itemBytes; off += NBCycBnds::kSize)
        if (Item(int(off)).IsDead()) return int(off);
    return -1;
}

// The new item goes behind the last one, even when a dead place exists further down. Both limits
// are tested before anything moves, so a full page stays unchanged.
CVError NBCycBndsPage::AppendItem(const NBCycBnds& item, int16_t* offset) {
    if (d_.records >= kMaxRecords || d_.usedBytes + NBCycBnds::kSize > kBytes) return cverr::kDatabaseFull;
    unsigned char* at = p_ + d_.itemBytes;
    // The holes move up one pair to make room. Their offsets count from itemBytes, which grows by
    // the same amount, so no other item needs correcting.
    std::memmove(at + NBCycBnds::kSize, at, d_.usedBytes - d_.itemBytes);
    item.Store(at);
    *offset = static_cast<int16_t>(d_.itemBytes);
    d_.itemBytes = static_cast<uint16_t>(d_.itemBytes + NBCycBnds::kSize);
    d_.usedBytes = static_cast<uint16_t>(d_.usedBytes + NBCycBnds::kSize);
    ++d_.records;
    return 0;
}

// Only the item goes; its holes stay in the page. A dead item between live ones keeps its place,
// because closing the gap would change the offsets of those behind it.
void NBCycBndsPage::KillItem(int offset) {
    if (!IsItemOffset(offset)) return;
    std::memset(p_ + offset, 0, NBCycBnds::kSize);
    // Dead items at the end can go. With items at 0, 8 and 16, killing 8 only zeroes it; killing
    // 16 afterwards removes both and itemBytes falls from 24 to 8.
    while (d_.itemBytes >= NBCycBnds::kSize && Item(d_.itemBytes - NBCycBnds::kSize).IsDead()) {
        unsigned char* last = p_ + d_.itemBytes - NBCycBnds::kSize;
        std::memmove(last, last + NBCycBnds::kSize, d_.usedBytes - d_.itemBytes);
        std::memset(p_ + d_.usedBytes - NBCycBnds::kSize, 0, NBCycBnds::kSize);
        d_.itemBytes = static_cast<uint16_t>(d_.itemBytes - NBCycBnds::kSize);
        d_.usedBytes = static_cast<uint16_t>(d_.usedBytes - NBCycBnds::kSize);
        --d_.records;
    }
}

// The lenient reader: a run reaching past usedBytes is cut short there, and a bad offset gives an
// empty list. ExactHoles answers 208 in both cases, so a shortened list is not taken for the
// whole.
std::vector<NBCycBnds> NBCycBndsPage::Holes(int offset) const {
    std::vector<NBCycBnds> out;
    if (!IsItemOffset(offset)) return out;
    const NBCycBnds item = Item(offset);
    const unsigned start = d_.itemBytes + item.HoleOffset();
    for (unsigned i = 0; i < item.HoleCount(); ++i) {
        const unsigned pos = start + i * NBCycBnds::kSize;
        if (pos + NBCycBnds::kSize > d_.usedBytes) break;
        out.push_back(NBCycBnds::Load(p_ + pos));
    }
    return out;
}

CVError NBCycBndsPage::ExactHoles(int offset, std::vector<NBCycBnds>* holes) const {
    holes->clear();
    if (!IsItemOffset(offset)) return cverr::kDamaged208;
    const NBCycBnds item = Item(offset);
    if (item.HoleCount() == 0) return 0;
    const unsigned start = d_.itemBytes + item.HoleOffset();
    if (start + item.HoleCount() * NBCycBnds::kSize > d_.usedBytes) return cverr::kDamaged208;
    *holes = Holes(offset);
    return 0;
}

// Every test comes before the first write, so a refusal leaves page and descriptor as they were.
CVError NBCycBndsPage::ReplaceHoles(int offset, const std::vector<NBCycBnds>& holes) {
    if (!IsItemOffset(offset)) return cverr::kDamaged208;
    NBCycBnds item = Item(offset);
    const unsigned c = item.HoleCount();
    const unsigned n = static_cast<unsigned>(holes.size());
    // An item without holes gets its run at the end of the used bytes, where nothing has to move.
    const unsigned start = c ? d_.itemBytes + item.HoleOffset() : d_.usedBytes;
    const unsigned runEnd = start + c * NBCycBnds::kSize;
    if (runEnd > d_.usedBytes) return cverr::kDamaged208;
    // The item takes a record itself, so kMaxRecords holes can never fit.
    if (n >= kMaxRecords) return cverr::kDatabaseFull;
    const int delta = int(n) - int(c);
    const int shift = delta * int(NBCycBnds::kSize);
    if (delta > 0 && (d_.records + unsigned(delta) > kMaxRecords || d_.usedBytes + unsigned(shift) > kBytes))
        return cverr::kDatabaseFull;
    if (n > 0 && start - d_.itemBytes > kMaxHoleOffset) return cverr::kDatabaseFull;
    // The holes of the items behind this run move with it: none may be
    // carried past the largest offset an item can hold.
    for (unsigned off = 0; off + NBCycBnds::kSize <= d_.itemBytes; off += NBCycBnds::kSize) {
        const NBCycBnds other = Item(int(off));
        if (int(off) == offset || other.HoleCount() == 0) continue;
        if (d_.itemBytes + other.HoleOffset() >= runEnd && int(other.HoleOffset()) + shift > int(kMaxHoleOffset))
            return cverr::kDatabaseFull;
    }
    // The tail moves before the new holes are stored; a growing run would otherwise overwrite it.
    // Going from 2 holes to 3 moves it up 8 bytes.
    std::memmove(p_ + start + n * NBCycBnds::kSize, p_ + runEnd, d_.usedBytes - runEnd);
    for (unsigned i = 0; i < n; ++i) holes[i].Store(p_ + start + i * NBCycBnds::kSize);
    // usedBytes still has its old value here: with 80 and a shift of -8, bytes 72 to 79 are
    // cleared.
    if (delta < 0) std::memset(p_ + d_.usedBytes + shift, 0, unsigned(-shift));
    for (unsigned off = 0; off + NBCycBnds::kSize <= d_.itemBytes; off += NBCycBnds::kSize) {
        NBCycBnds other = Item(int(off));
        if (int(off) == offset || other.HoleCount() == 0) continue;
        if (d_.itemBytes + other.HoleOffset() >= runEnd) {
            other.SetHoleOffset(unsigned(int(other.HoleOffset()) + shift));
            SetItem(int(off), other);
        }
    }
    d_.usedBytes = static_cast<uint16_t>(int(d_.usedBytes) + shift);
    d_.records = static_cast<uint16_t>(int(d_.records) + delta);
    item.SetHoleOffset(n ? start - d_.itemBytes : 0);
    item.SetHoleCount(n);
    SetItem(offset, item);
    return 0;
}

// ---- holes against bounds ----

namespace {

bool overlaps(const NBCycBnds& a, const NBCycBnds& b) {
    return a.FirstDate() < b.SecondDate() && a.SecondDate() > b.FirstDate();
}

} // namespace

bool ApplyHole(NBCycBnds* item, std::vector<NBCycBnds>* holes, NBCycBnds n) {
    // The union of the new hole and every hole it overlaps (open ranges: two
    // holes that share an end date keep that date and stay apart).
    NBCycBnds merged = n;
    std::vector<NBCycBnds> rest;
    // Passes repeat until one absorbs nothing, since a grown union can reach a hole already passed
    // over. With stored (1, 5), (4, 7) and new (6, 9), the first pass gives (4, 9) and the second
    // (1, 9).
    bool grew = true;
    std::vector<NBCycBnds> pending = *holes;
    while (grew) {
        grew = false;
        rest.clear();
        for (const NBCycBnds& h : pending) {
            if (overlaps(h, merged)) {
                if (h.FirstDate() < merged.FirstDate()) merged.first = h.first;
                if (h.SecondDate() > merged.SecondDate()) merged.second = h.second;
                grew = true;
            } else {
                rest.push_back(h);
            }
        }
        pending = rest;
    }
    // The search needs the holes sorted by first date; rest keeps the order of the list passed in.
    auto at = std::upper_bound(rest.begin(), rest.end(), merged, [](const NBCycBnds& a, const NBCycBnds& b) {
        return a.FirstDate() < b.FirstDate();
    });
    at = rest.insert(at, merged);

    // The bounds against the hole placed: an occurrence at a bound that the
    // hole excludes moves the bound inwards instead of being kept as a hole.
    const uint32_t lower = item->FirstDate(), upper = item->SecondDate();
    bool drop = false, pastTime = false;
    // With lower bound 10, hole (7, 14) moves the bound to 14, while (3, 7) lies wholly below and
    // is just dropped. Hole (10, 14) is kept, as 10 itself remains an occurrence.
    if (lower > merged.FirstDate()) {
        if (merged.SecondDate() > lower) {
            un_date_time to = merged.second;
            // No occurrence follows before the end of time: none is left.
            if (to.DatePart() > CVDate::EndOfTime.DatePart()) {
                to = CVDate::EndOfTime;
                pastTime = true;
            }
            item->SetLower(to);
        }
        drop = true;
    } else if (upper < merged.SecondDate()) {
        // With upper bound 20, hole (17, 24) moves the bound to 17. A hole across both bounds
        // never gets here: the branch above lifts the lower bound past the upper one.
        if (merged.FirstDate() < upper) {
            un_date_time to = merged.first;
            if (to.DatePart() < CVDate::BegOfTime.DatePart()) to = CVDate::BegOfTime;
            item->SetUpper(to);
        }
        drop = true;
    }
    if (drop) rest.erase(at);
    *holes = rest;
    // pastTime is needed because a lower bound held at the end of time can equal the upper bound,
    // and the comparison alone would then miss that nothing is left.
    return pastTime || item->FirstDate() > item->SecondDate();
}
