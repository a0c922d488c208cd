/*
 * Turns an entry's text and display fields into the sorted list of its distinct words, inside one
 * buffer whose text starts behind the part header. GatherWords lays the fields out over zeroes;
 * sortWords then needs that text and its length, the NUL counted. It works in batches: make_words
 * cuts words in place and orders their offsets, and shuffle_words merges them through a Staging
 * into the list, which grows over text already consumed. When memory is short, the staged bytes
 * pass through an NBWordSpill record. Sorting destroys the text, so it has to be gathered again
 * before another sort.
 */
#include "db/entries/entrywords.h"

#include <cstring>

#include "db/cvdb.h"
#include "db/entries/peoplenames.h"
#include "db/storage/recmgr.h"

using namespace entrywords;

namespace {

// Bytes are compared unsigned so that 128..255 sort after ASCII; as plain char they could be
// negative. The NUL that ends a prefix is the smallest byte, so "car" comes before "cart".
int compareWords(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) ++x, ++y;
    return int(*x) - int(*y);
}

// Appends " field" to the gathered text when it fits (with the final NUL);
// false when it does not, which ends the gathering.
class Gatherer {
public:
    explicit Gatherer(char* text) : text_(text) {}
    bool add(const char* field, unsigned width) {
        const unsigned n = EntryTextLength(field, width);
        // An empty field adds no blank and counts as success, so it does not stop the fields after
        // it.
        if (n == 0) return true;
        // The two extra bytes are the blank in front and the NUL behind. The NUL is not written
        // here: it comes from the zeroes GatherWords puts in the buffer.
        if (length_ + 1 + n + 1 > kRoom) return false;
        text_[length_++] = ' ';
        std::memcpy(text_ + length_, field, n);
        length_ += n;
        return true;
    }
    template <size_t N>
    bool add(const char (&field)[N]) {
        return add(field, unsigned(N));
    }
    // The text may already be in place (the buffer is the text's own).
    void setText(const char* t) {
        length_ = 0;
        if (!t) return;
        while (length_ + 1 < kRoom && t[length_]) ++length_;
        if (t != text_) std::memcpy(text_, t, length_);
    }
    unsigned length() const { return length_; }

private:
    char* text_;
    unsigned length_ = 0;
};

// The tests stop at the first field that does not fit, so a shorter one further on is not added
// either.
bool gatherPerson(Gatherer& g, const stPeopleDisplay& p) {
    if (PeopleNamePresent(p.lastName) && !g.add(p.lastName)) return false;
    if (PeopleNamePresent(p.firstName) && !g.add(p.firstName)) return false;
    if (!g.add(p.nickname) || !g.add(p.salutation) || !g.add(p.title) || !g.add(p.company)) return false;
    for (const stEntryAddress& a : p.addresses)
        if (!g.add(a.line1) || !g.add(a.line2) || !g.add(a.line3) || !g.add(a.city) || !g.add(a.state) ||
            !g.add(a.country))
            return false;
    return true;
}

// Where the merged list is built: a memory area, or a small area that is
// emptied into a spill record whenever it fills.
class Staging {
public:
    // spill may be null only when size covers everything that will be put, because flush uses it
    // unchecked.
    Staging(char* area, unsigned size, NBWordSpill* spill) : area_(area), size_(size), spill_(spill) {}
    CVError put(const char* word) {
        const unsigned n = unsigned(std::strlen(word)) + 1;
        for (unsigned done = 0; done < n;) {
            // Tested before a copy, not after it, so an area that the last word fills exactly is
            // not flushed. This lets a memory area be sized to the exact total.
            if (used_ == size_) {
                if (CVError rc = flush()) return rc;
            }
            // A word may be split between two flushes: with 1,395 of 1,400 bytes used, an 8-byte
            // word puts 5 bytes here and 3 at the start of the emptied area.
            unsigned take = n - done < size_ - used_ ? n - done : size_ - used_;
            std::memcpy(area_ + used_, word + done, take);
            used_ += take;
            done += take;
        }
        return 0;
    }
    // Moves the whole result to out.
    CVError finish(char* out, unsigned* length) {
        if (!spill_) {
            // The area may lie behind the list in the same buffer, and a long result then overlaps
            // its destination, which memcpy does not allow.
            std::memmove(out, area_, used_);
            *length = used_;
            return 0;
        }
        // The last, partly filled area must reach the record before the whole is read back. out is
        // written only now, since merge reads the old list from that place.
        if (CVError rc = flush()) return rc;
        *length = spilled_;
        return spilled_ ? spill_->Read(out, 0, spilled_) : 0;
    }

private:
    CVError flush() {
        if (CVError rc = spill_->Write(area_, spilled_, used_)) return rc;
        spilled_ += used_;
        used_ = 0;
        return 0;
    }
    char* area_;
    unsigned size_;
    NBWordSpill* spill_;
    unsigned used_ = 0;
    unsigned spilled_ = 0;
};

CVError merge(int mode, const char* list, unsigned length, const char* base, const uint16_t* table, unsigned count,
              Staging& out) {
    const char* a = list;
    // In mode 1 the old list counts as empty whatever length says, and the batch is just copied in
    // table order.
    const char* aEnd = mode == 2 ? list + length : list;
    unsigned b = 0;
    while (a < aEnd || b < count) {
        const char* next;
        if (a >= aEnd) {
            next = base + table[b++];
        } else if (b >= count) {
            next = a;
            a += std::strlen(a) + 1;
        } else {
            const char* w = base + table[b];
            const int c = compareWords(a, w);
            if (c <= 0) {
                next = a;
                a += std::strlen(a) + 1;
                // For equal words the list's copy is taken and the table's is passed over, which
                // keeps words distinct across batches.
                if (c == 0) ++b;
            } else {
                next = w;
                ++b;
            }
        }
        if (CVError rc = out.put(next)) return rc;
    }
    return 0;
}

} // namespace

bool EntryWordChar(unsigned char c) {
    if (c >= 128) return true;
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- spill records ----

CVError NBWordSpill::Write(const void* data, unsigned offset, unsigned length) {
    if (!store_) return cverr::kNoMemory;
    if (rec_ <= 0) {
        int32_t rec = -1;
        if (CVError rc = store_->AllocRec(kSpillType, eLockUpdate, &rec)) return rc;
        // Set only after AllocRec succeeded, so a failure leaves nothing to free. Later writes
        // reuse this record.
        rec_ = rec;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    // One write reaches at most 65,535 bytes; the lists stay far below that.
    unsigned short written = 0;
    return store_->WriteRec(rec_, p, static_cast<unsigned short>(offset), static_cast<unsigned short>(length), 0,
                            eLockUpdate, &written);
}

CVError NBWordSpill::Read(void* out, unsigned offset, unsigned length) {
    if (!store_ || rec_ <= 0) return -1;
    unsigned short got = 0;
    CVError rc = store_->ReadRec(rec_, static_cast<unsigned char*>(out), static_cast<unsigned short>(offset),
                                 static_cast<unsigned short>(length), eLockUpdate, &got,
                                 static_cast<unsigned short>(length));
    // A read error and a short read both become -1, the code that sortWords reports to the user.
    return rc || got != length ? CVError(-1) : CVError(0);
}

void NBWordSpill::Free() {
    if (rec_ <= 0) return;
    store_->LockRec(rec_, eLockUpdate, 0);
    store_->FreeRec(rec_);
    // Cleared so that the destructor does not free the record again after an explicit Free.
    rec_ = 0;
}

// ---- gathering ----

unsigned GatherWords(char* buffer, const stEntryWordSource& source) {
    char* text = buffer + entryform::kHeaderBytes;
    Gatherer g(text);
    if (source.text == text) {
        // The length must be known before the clearing below, as it marks where stale bytes begin.
        // Those have to go because added fields rely on zeroes for their NUL.
        g.setText(text);
        std::memset(buffer, 0, entryform::kHeaderBytes);
        std::memset(text + g.length(), 0, kRoom - g.length());
    } else {
        std::memset(buffer, 0, kBufferBytes);
        g.setText(source.text);
    }
    if (const stEntryDisplayInfo* d = source.display) {
        bool more = true;
        for (unsigned i = 0; more && i < entryform::kCustomFields; ++i) more = g.add(d->custom[i].text);
        if (more && source.fixed) {
            const uEntryPerTypeDisplay& t = d->perType;
            switch (source.fixed->type) {
            case eEntryPeople: gatherPerson(g, t.people); break;
            case eEntryMessage: g.add(t.message.subject); break;
            case eEntryPhoneCall: g.add(t.call.caller); break;
            case eEntryExpense:
                if (source.fixed->perType.expense.expenseType == 0)
                    (void)(g.add(t.expense.text1) && g.add(t.expense.text2) && g.add(t.expense.text3));
                break;
            default: break;
            }
        }
    }
    return g.length() + 1;
}

// ---- cutting and sorting ----

unsigned make_words(char* text, unsigned length, uint16_t* table, unsigned* positionOut, unsigned capacity) {
    *positionOut = 0;
    unsigned count = 0;
    const unsigned end = length ? length - 1 : 0; // the NUL
    unsigned i = 0;
    while (i < end && count < capacity) {
        while (i < end && text[i] && !EntryWordChar(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= end || !text[i]) break;
        const unsigned start = i;
        while (i < end && i - start < kMaxWord && EntryWordChar(static_cast<unsigned char>(text[i]))) {
            if (text[i] >= 'A' && text[i] <= 'Z') text[i] = char(text[i] - 'A' + 'a');
            ++i;
        }
        // The word ends here (a separator, the text's end or its 70th
        // character); what is left of a longer run is no word.
        const unsigned stop = i;
        while (i < end && EntryWordChar(static_cast<unsigned char>(text[i]))) ++i;
        // Written only after the scan over the rest of the run: a NUL placed earlier would stop
        // that scan at once, and the tail would be cut as a new word. A run of 75 characters keeps
        // 0..69, gets its NUL at 70 and is left at 75.
        text[stop] = 0;
        if (i < end) ++i; // past the separator the NUL took
        const char* word = text + start;
        unsigned lo = 0, hi = count;
        bool duplicate = false;
        while (lo < hi) {
            const unsigned mid = (lo + hi) / 2;
            const int c = compareWords(text + table[mid], word);
            if (c == 0) {
                duplicate = true;
                break;
            }
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (duplicate) continue;
        // lo is the place of the first greater word, so moving the tail up by one keeps the table
        // in order for the next search.
        std::memmove(table + lo + 1, table + lo, (count - lo) * sizeof *table);
        table[lo] = static_cast<uint16_t>(start);
        ++count;
    }
    // A full table does not prove that words remain. If only separators follow, the offset stays 0
    // and no empty batch is started.
    if (count == capacity) {
        unsigned j = i;
        while (j < end && text[j] && !EntryWordChar(static_cast<unsigned char>(text[j]))) ++j;
        if (j < end && text[j]) *positionOut = i;
    }
    return count;
}

CVError shuffle_words(int mode, char* list, unsigned* length, const char* base, const uint16_t* table,
                      unsigned count, unsigned inUse, unsigned room, NBWordSpill& spill) {
    unsigned combined = mode == 2 ? *length : 0;
    // Words found in both the list and the batch are counted twice here, so this is an upper bound
    // that the staging area cannot exceed.
    for (unsigned k = 0; k < count; ++k) combined += unsigned(std::strlen(base + table[k])) + 1;
    // inUse must not exceed room, or the unsigned difference wraps. With 40,000 of 61,960 bytes in
    // use, up to 21,960 bytes are staged behind the text, clear of the words still to be cut.
    if (combined <= room - inUse) {
        Staging s(list + inUse, room - inUse, nullptr);
        CVError rc = merge(mode, list, *length, base, table, count, s);
        return rc ? rc : s.finish(list, length);
    }
    NBWordBlock own(combined);
    if (char* area = own.as<char>()) {
        Staging s(area, combined, nullptr);
        CVError rc = merge(mode, list, *length, base, table, count, s);
        return rc ? rc : s.finish(list, length);
    }
    char area[kStagingBytes];
    Staging s(area, sizeof area, &spill);
    CVError rc = merge(mode, list, *length, base, table, count, s);
    return rc ? rc : s.finish(list, length);
}

CVError sortWords(char* buffer, unsigned d, unsigned* lengthOut, NBRecordMgr* store, CVErrorMgr* errors) {
    *lengthOut = 0;
    if (d > kRoom) d = kRoom;
    char* text = buffer + entryform::kHeaderBytes;
    // Enough for every distinct word, so the full table needs one batch only. A word and its end
    // take at least two bytes, and just 164 one-character words exist (10 digits, 26 letters, 128
    // high bytes); others take three or more. A d of 512 gives 257 places, 61,960 gives 61,448 / 3
    // + 257 = 20,739.
    unsigned capacity = d <= 512 ? d / 2 + 1 : (d - 512) / 3 + 257;
    auto table = std::make_unique<NBWordBlock>(capacity * sizeof(uint16_t));
    if (!table->as<uint16_t>()) {
        if (capacity <= kSmallTable) return cverr::kNoMemory;
        capacity = kSmallTable;
        table = std::make_unique<NBWordBlock>(capacity * sizeof(uint16_t));
        if (!table->as<uint16_t>()) return cverr::kNoMemory;
    }
    uint16_t* offsets = table->as<uint16_t>();
    // Declared outside the loop so that the batches share one record, which the destructor frees
    // on every return.
    NBWordSpill spill(store);
    // The list grows at the start of the text; it is never longer than the
    // text consumed so far, so the text still to be cut stays where it is.
    unsigned listLength = 0;
    unsigned start = 0;
    for (int mode = 1;; mode = 2) {
        unsigned next = 0;
        const unsigned n = make_words(text + start, d - start, offsets, &next, capacity);
        CVError rc = shuffle_words(mode, text, &listLength, text + start, offsets, n, d, kRoom, spill);
        if (rc == -1) CVDBReport(errors, cverr::kDamaged208, "entry", __LINE__, "Indexing the entry's words");
        if (rc) return rc;
        if (!next) break;
        // next counts from the start of this batch, not from the start of the text.
        start += next;
    }
    // Nothing of the text may follow the list.
    std::memset(text + listLength, 0, kRoom - listLength);
    *lengthOut = listLength;
    return 0;
}
