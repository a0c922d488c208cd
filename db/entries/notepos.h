// Note positions: the place of a note in the notes list, 8 bytes at fixed
// offsets 54..61 of the note and the key of the notes-position index (5),
// compared as one unsigned big-endian number. Bit 0 of the last byte is a
// flag (the note has a start date or recurs), not part of the position: it
// is left out whenever positions are compared or computed, so positions
// step by 2. ZERO is all bytes 0, MAX is FF FF FF FF FF FF FF FE.
//
// A note's wanted position is moved to a free place before its key is
// filed: a free wanted place moves towards the next note (2^43 below it when
// far, less when near), so new notes keep wide gaps; a taken one goes
// halfway between that note and the next. When no position is free there,
// the crowded run of notes after it is spread into the room above, or, when
// that run reaches MAX, the note and the run below it are spread into the
// room below, each moved note's key and fixed part rewritten under the
// note's own update lock.
#pragma once
#include <cstdint>

#include "os/cverror.h"

class NBDatabase;
class NBIndexMgrBase;

namespace notepos {
constexpr uint64_t kZero = 0;
constexpr uint64_t kMax = 0xFFFFFFFFFFFFFFFEull;
constexpr unsigned kBytes = 8;
// The flag bit of the last byte.
constexpr uint64_t kFlag = 1;
} // namespace notepos

// ---- arithmetic on 8-byte big-endian values (byte 0 most significant) ----

// value = 2^n for 1 <= n <= 63; any other n gives 0.
void TbSet(unsigned char* value, short n);
// out = a + b; the carry out of byte 0.
short Tb_add(const unsigned char* a, const unsigned char* b, unsigned char* out);
// out = a - b; -1 when a borrow leaves byte 0, else 0.
short Tb_subtr(const unsigned char* a, const unsigned char* b, unsigned char* out);
// Shifts the value right by one bit; the bit shifted out.
short Tb_shr(unsigned char* value);
// -1, 0 or 1, the 8 bytes compared in order as unsigned bytes.
short Tb_cmp(const unsigned char* a, const unsigned char* b);
// Adds (subtracts) 2; 1 on overflow (underflow) out of byte 0.
short Tb_inc(unsigned char* value);
short Tb_dec(unsigned char* value);

// The 8 bytes as a number, and back.
uint64_t NBNotePosition(const unsigned char* bytes);
void NBSetNotePosition(unsigned char* bytes, uint64_t position);

// Places notes among the keys of the notes-position index, which the caller
// holds loaded under its write lock.
class NBNotePlacer {
public:
    NBNotePlacer(NBDatabase& db, NBIndexMgrBase& index) : db_(db), index_(index) {}

    // Moves the wanted position (8 bytes, in place; its flag bit cleared) to
    // a free place. -1 when the index cannot be searched; a failing
    // renumbering ends it with that code.
    CVError getActualTB8(unsigned char* position);
    // Spreads the notes around the taken position so that room opens right
    // after the note there (which may itself move down when the notes above
    // it reach MAX).
    CVError redistrib1TB8(unsigned char* position);

private:
    // Spreads around the note at `at`; its position afterwards, and the
    // position of the note after it (none: *hasNext false).
    CVError spread(uint64_t at, uint64_t* atAfter, uint64_t* next, bool* hasNext);
    CVError moveNote(int32_t record, const unsigned char* stored, uint64_t to);

    NBDatabase& db_;
    NBIndexMgrBase& index_;
};
