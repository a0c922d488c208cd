// The record store: fixed-size records in one memory block while it stays
// below one 16-bit segment's worth, in a temporary file beyond it; and the
// byte layout of the page file's index records.
#include "report/cvreport.h"

#include "platform/kernel/kfile.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cvreport {

namespace {
// Bytes are written low first, whatever the host's own order: 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift, so a high top byte does not run into the
    // sign bit of an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
} // namespace

// The packed form takes 32 bytes at fixed offsets. Unpack mirrors them, and both must change
// together with the record size given to the store. The byte count has sixteen bits, so one item
// holds at most 65535 bytes.
void data_entry::Pack(uint8_t* o) const {
    Put16(o, section); Put16(o + 2, blockKey); o[4] = renderKind; o[5] = group;
    Put32(o + 6, left); Put32(o + 10, top); Put32(o + 14, right); Put32(o + 18, bottom);
    Put16(o + 22, firstLine); Put32(o + 24, offset); Put16(o + 28, bytes); Put16(o + 30, serial);
}
data_entry data_entry::Unpack(const uint8_t* i) {
    data_entry e;
    e.section = Get16(i); e.blockKey = Get16(i + 2); e.renderKind = i[4]; e.group = i[5];
    e.left = Get32(i + 6); e.top = Get32(i + 10); e.right = Get32(i + 14); e.bottom = Get32(i + 18);
    e.firstLine = Get16(i + 22); e.offset = Get32(i + 24); e.bytes = Get16(i + 28); e.serial = Get16(i + 30);
    return e;
}
// Takes 28 bytes. The serial at offset 26 is what ties a block to its items and what
// NextBlockOfSerial searches for.
void block_record::Pack(uint8_t* o) const {
    Put16(o, page); Put16(o + 2, section); Put16(o + 4, blockKey);
    Put32(o + 6, left); Put32(o + 10, top); Put32(o + 14, right); Put32(o + 18, bottom);
    Put32(o + 22, date.value); Put16(o + 26, serial);
}
block_record block_record::Unpack(const uint8_t* i) {
    block_record b;
    b.page = Get16(i); b.section = Get16(i + 2); b.blockKey = Get16(i + 4);
    b.left = Get32(i + 6); b.top = Get32(i + 10); b.right = Get32(i + 14); b.bottom = Get32(i + 18);
    b.date = un_date_time(Get32(i + 22)); b.serial = Get16(i + 26);
    return b;
}
void page_record::Pack(uint8_t* o) const {
    // The eight reserved bytes are copied as they are, so a record read and written back keeps
    // them. The whole takes 22 bytes.
    Put16(o, index); std::memcpy(o + 2, reserved, 8); Put16(o + 10, group); Put16(o + 12, layout);
    Put16(o + 14, kind); Put32(o + 16, start.value); Put16(o + 20, number);
}
page_record page_record::Unpack(const uint8_t* i) {
    page_record p;
    p.index = Get16(i); std::memcpy(p.reserved, i + 2, 8); p.group = Get16(i + 10); p.layout = Get16(i + 12);
    p.kind = Get16(i + 14); p.start = un_date_time(Get32(i + 16)); p.number = Get16(i + 20);
    return p;
}

void RecordStore::Init(uint16_t recordSize) {
    // Old records go first, because their positions were computed with the old size. Until a size
    // is set, Insert and Get refuse to work.
    Empty();
    size_ = recordSize;
}

RecordStore::~RecordStore() { Empty(); }

void RecordStore::Empty() {
    if (file_) {
        // The file is closed before it is deleted, as some systems refuse to delete an open file.
        // The record size is kept, so the store can be filled again at once.
        std::fclose(file_);
        file_ = nullptr;
        kernel::FileDelete(fileName_);
    }
    fileName_.clear();
    std::free(block_);
    block_ = nullptr;
    std::free(scratch_);
    scratch_ = nullptr;
    count_ = 0;
}

bool RecordStore::ReadAt(int32_t i, uint8_t* out) {
    // Every access seeks first. This finds the record, and C also requires a positioning call
    // between reading and writing on the same stream.
    if (std::fseek(file_, static_cast<long>(i) * size_, SEEK_SET) != 0) return false;
    return std::fread(out, size_, 1, file_) == 1;
}

bool RecordStore::WriteAt(int32_t i, const void* rec) {
    if (std::fseek(file_, static_cast<long>(i) * size_, SEEK_SET) != 0) return false;
    return std::fwrite(rec, size_, 1, file_) == 1;
}

const uint8_t* RecordStore::Get(int32_t i) {
    if (i < 0 || i >= count_ || size_ == 0) return nullptr;
    // One buffer serves every Get, so a returned pointer holds just until the next Get or Empty on
    // this store. Callers must unpack or copy the record before then.
    if (!scratch_) scratch_ = static_cast<uint8_t*>(std::malloc(size_));
    if (!scratch_) return nullptr;
    if (file_) {
        if (!ReadAt(i, scratch_)) return nullptr;
    } else {
        std::memcpy(scratch_, block_ + static_cast<size_t>(i) * size_, size_);
    }
    return scratch_;
}

const uint8_t* RecordStore::Put(int32_t i, const void* record) {
    // Overwrites existing records and never extends the store; that is Insert's work. The result
    // is the caller's own pointer, not one into the store.
    if (i < 0 || i >= count_ || !record) return nullptr;
    if (file_) {
        if (!WriteAt(i, record)) return nullptr;
    } else {
        std::memcpy(block_ + static_cast<size_t>(i) * size_, record, size_);
    }
    return static_cast<const uint8_t*>(record);
}

bool RecordStore::Spill() {
    std::string path;
    if (kernel::MakeTempFile("cvo", &path) != kernel::rt::kOk) return false;
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) {
        kernel::FileDelete(path);
        return false;
    }
    // The members change only after the whole block is written. On any failure above or here the
    // file is deleted and the records stay usable in memory.
    if (count_ > 0 && std::fwrite(block_, size_, count_, f) != static_cast<size_t>(count_)) {
        std::fclose(f);
        kernel::FileDelete(path);
        return false;
    }
    file_ = f;
    fileName_ = path;
    std::free(block_);
    block_ = nullptr;
    return true;
}

int32_t RecordStore::Insert(int32_t i, const void* record) {
    if (size_ == 0 || !record) return -1;
    // A negative index appends.
    if (i < 0) i = count_;
    // An index past the end leaves a gap that is filled with zero records: with 3 records,
    // inserting at 5 gives a count of 6, and records 3 and 4 are zero.
    int32_t newCount = i >= count_ ? i + 1 : count_ + 1;
    // Keeps the total size below 2 GB, so that byte offsets fit a 32-bit long in the seeks.
    if (newCount >= 0x7FFFFFFF / size_) return -1;
    // The size after the insertion is what counts. Once spilled, the store stays in its file until
    // Empty.
    if (!file_ && static_cast<long>(newCount) * size_ >= kMemoryLimit) {
        if (!Spill()) return -1;
    }
    if (!file_) {
        auto* grown = static_cast<uint8_t*>(std::realloc(block_, static_cast<size_t>(newCount) * size_));
        if (!grown) return -1; // the old block and its records stay
        block_ = grown;
        if (i >= count_) {
            std::memset(block_ + static_cast<size_t>(count_) * size_, 0, static_cast<size_t>(i - count_) * size_);
        } else {
            // The ranges overlap by all but one record, which memmove allows and memcpy does not.
            std::memmove(block_ + static_cast<size_t>(i + 1) * size_, block_ + static_cast<size_t>(i) * size_,
                         static_cast<size_t>(count_ - i) * size_);
        }
        std::memcpy(block_ + static_cast<size_t>(i) * size_, record, size_);
        count_ = newCount;
        return i;
    }
    std::vector<uint8_t> rec(size_);
    if (i >= count_) {
        std::vector<uint8_t> zero(size_, 0);
        for (int32_t k = count_; k < i; ++k)
            if (!WriteAt(k, zero.data())) return -1;
    } else {
        // Works from the last record down so that none is overwritten before it has been read.
        // Inserting at 1 among 4 records moves 3 to 4, 2 to 3 and 1 to 2.
        for (int32_t k = count_ - 1; k >= i; --k) {
            if (!ReadAt(k, rec.data()) || !WriteAt(k + 1, rec.data())) return -1;
        }
    }
    if (!WriteAt(i, record)) return -1;
    count_ = newCount;
    std::fflush(file_);
    return i;
}

void RecordStore::Sort(int (*compare)(const void*, const void*)) {
    // The compare function gets records in their packed form and must read the fields from the
    // bytes. Records that compare equal may change their order.
    if (count_ < 2 || !compare) return;
    // Records are read into memory whole, sorted, and written back: quicksort
    // around the median of three with an explicit stack, insertion sort for
    // ranges of two or fewer.
    std::vector<uint8_t> all(static_cast<size_t>(count_) * size_);
    if (file_) {
        if (std::fseek(file_, 0, SEEK_SET) != 0 ||
            std::fread(all.data(), size_, count_, file_) != static_cast<size_t>(count_))
            return;
    } else {
        std::memcpy(all.data(), block_, all.size());
    }
    auto at = [&](int32_t k) { return all.data() + static_cast<size_t>(k) * size_; };
    std::vector<uint8_t> tmp(size_), pivot(size_);
    auto swap = [&](int32_t a, int32_t b) {
        if (a == b) return;
        std::memcpy(tmp.data(), at(a), size_);
        std::memcpy(at(a), at(b), size_);
        std::memcpy(at(b), tmp.data(), size_);
    };
    // Holds ranges still to be sorted, both ends inclusive.
    std::vector<std::pair<int32_t, int32_t>> stack{{0, count_ - 1}};
    while (!stack.empty()) {
        auto [lo, hi] = stack.back();
        stack.pop_back();
        if (hi - lo + 1 <= 2) {
            for (int32_t k = lo + 1; k <= hi; ++k)
                for (int32_t m = k; m > lo && compare(at(m - 1), at(m)) > 0; --m) swap(m - 1, m);
            continue;
        }
        int32_t mid = lo + (hi - lo) / 2;
        // After these three exchanges the records at lo, mid and hi are in order, so each scan
        // below meets a record that stops it inside the range.
        if (compare(at(mid), at(lo)) < 0) swap(mid, lo);
        if (compare(at(hi), at(lo)) < 0) swap(hi, lo);
        if (compare(at(hi), at(mid)) < 0) swap(hi, mid);
        // The pivot is copied out because the exchanges may move the record at mid.
        std::memcpy(pivot.data(), at(mid), size_);
        int32_t a = lo, b = hi;
        while (a <= b) {
            while (compare(at(a), pivot.data()) < 0) ++a;
            while (compare(at(b), pivot.data()) > 0) --b;
            // Both scans also stop on records equal to the pivot, and both indexes step on after
            // an exchange, so runs of equal records cannot hold up the loop.
            if (a <= b) swap(a++, b--);
        }
        // Records up to b are now no greater than the pivot and those from a on no less. One left
        // between them is already in place and goes into neither range.
        if (lo < b) stack.push_back({lo, b});
        if (a < hi) stack.push_back({a, hi});
    }
    if (file_) {
        if (std::fseek(file_, 0, SEEK_SET) == 0) std::fwrite(all.data(), size_, count_, file_);
        std::fflush(file_);
    } else {
        std::memcpy(block_, all.data(), all.size());
    }
}

} // namespace cvreport
