// The words of an entry for the full-text word index: the searchable text
// (the entry text, the custom fields and the per-type name fields) gathered
// into one buffer, cut into words and turned in place into the sorted list of
// distinct words that a word-list part holds (entryparts.h).
//
// A word is a run of characters that are neither blanks, control characters
// nor punctuation (bytes 128..255 count as word characters), lower-cased in
// ASCII (A..Z only), at most 70 characters: a longer run keeps its first 70
// and the rest of the run is no word. The list holds each word once, ended by
// a NUL, in ascending order of unsigned bytes (a prefix before the longer
// word).
//
// Memory: every buffer is one block of 61,974 bytes at most. When the table
// of word offsets or a staging area for the merge cannot be had, the words
// are cut in batches of 256 and merged, staging in a spill record of the
// general store (type 2998, enciphered: type word 7,094) that is freed before
// the operation ends.
#pragma once
#include <cstdint>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"
#include "os/cverror.h"
#include "os/nbmemory.h"

class NBRecordMgr;

namespace entrywords {
constexpr unsigned kBufferBytes = entryform::kWordListBytes; // 61,974
// The room after the part header.
constexpr unsigned kRoom = kBufferBytes - entryform::kHeaderBytes; // 61,960
constexpr unsigned kMaxWord = 70;
// The batch of words cut when the full offset table cannot be had.
constexpr unsigned kSmallTable = 256;
// The staging area that spills into a record.
constexpr unsigned kStagingBytes = 1400;
// The spill record's type word: type 2998, enciphered.
constexpr uint16_t kSpillType = 2998 | 0x1000;
static_assert(kSpillType == 7094);
} // namespace entrywords

// Whether a character belongs to a word.
bool EntryWordChar(unsigned char c);

// A block of memory of the word lists, locked for its lifetime; no block
// (null) when memory is short.
class NBWordBlock {
public:
    explicit NBWordBlock(unsigned size) : memory_(size ? size : 1, 0) { memory_.LockMemory(); }
    template <typename T>
    T* as() const {
        return static_cast<T*>(memory_.GetAddress());
    }

private:
    NBDiscardableMemory memory_;
};

// Data parked in one general record (a spill record) while memory is short.
// The record is allocated on the first write, under the update lock, and
// freed with the object or by Free.
class NBWordSpill {
public:
    // store may be null: nothing can then be parked (111).
    explicit NBWordSpill(NBRecordMgr* store) : store_(store) {}
    ~NBWordSpill() { Free(); }
    NBWordSpill(const NBWordSpill&) = delete;
    NBWordSpill& operator=(const NBWordSpill&) = delete;

    // Writes length bytes at offset of the record's body.
    CVError Write(const void* data, unsigned offset, unsigned length);
    // Reads length bytes from offset: -1 when the record does not give them
    // all back.
    CVError Read(void* out, unsigned offset, unsigned length);
    // Frees the record (when one was made).
    void Free();
    bool Held() const { return rec_ > 0; }

private:
    NBRecordMgr* store_;
    int32_t rec_ = 0;
};

// What the word lists read of one version of an entry.
struct stEntryWordSource {
    const stEntryFixedInfo* fixed = nullptr;
    const stEntryDisplayInfo* display = nullptr; // null: no custom or name fields
    const char* text = nullptr;                  // the entry text, null: none
};

// Zeroes buffer (61,974 bytes) and puts the searchable text at offset 14:
// the text, then each non-empty custom field, then per type the name fields
// (a person's names when not the empty-name marker, nickname, salutation,
// title, company, and of both addresses lines 1..3, city, state and country;
// a message's subject; a phone call's caller; the three texts of an expense
// of expense type 0), each preceded by one blank. A field that no longer fits
// in the 61,960 bytes after the header ends the gathering. The text may lie
// at buffer offset 14 already (the buffer is its full-text part). Returns
// the text's length plus 1.
unsigned GatherWords(char* buffer, const stEntryWordSource& source);

// Cuts words from text (length bytes, its NUL counted: a length of 1 is an
// empty text), lower-cases and NUL-ends each in place, and inserts its offset
// (from text) into table in word order, dropping a word already there. When
// the table reaches `capacity` words the batch ends: *positionOut is the
// offset after the current word, or 0 when the whole text was consumed.
// Returns the number of words in the table.
unsigned make_words(char* text, unsigned length, uint16_t* table, unsigned* positionOut, unsigned capacity);

// Compacts the words of one batch (table offsets from base, in order) to the
// start of the list at `list`, merging in mode 2 with the *length bytes of
// words already there (taking the smaller first, one copy of equal words).
// The merge stages in the list's buffer behind `inUse` bytes when the result
// fits in `room`, else in a block of its own, else in a spill record through
// a 1,400-byte area; the spilled result is read back whole at the end.
// *length becomes the list's new length.
CVError shuffle_words(int mode, char* list, unsigned* length, const char* base, const uint16_t* table,
                      unsigned count, unsigned inUse, unsigned room, NBWordSpill& spill);

// Turns the searchable text at buffer offset 14 (length d, its NUL counted)
// into the sorted list of its distinct words in place; *lengthOut is the
// list's length (0: no word). 111 when no offset table can be had; -1 when a
// spilled list did not come back whole (reported to the user through errors,
// which may be null).
CVError sortWords(char* buffer, unsigned d, unsigned* lengthOut, NBRecordMgr* store, CVErrorMgr* errors);
