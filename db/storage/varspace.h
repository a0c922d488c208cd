// Inside the heap file: what its reading and writing (varlen.cpp) and its
// free-space management (varspace.cpp) share. Not for the file's owners.
#pragma once
#include <cstdint>
#include <vector>

#include "db/storage/varlen.h"

namespace varlen {

constexpr const char* kSource = "varlen";
constexpr int64_t kFirstBlock = NBVarLenFileMgr::kHeaderSize;
constexpr int64_t kMaxPosition = 0xFFFFFFFFll; // positions are kept in 32 bits
constexpr unsigned kLastClass = 157;            // 2048 * 31: the largest 16-bit class size
constexpr unsigned kHdr = stVLenBlockHeader::kSize;

inline uint32_t RoundUp(uint32_t x, uint32_t m) { return x < m ? m : (x + m - 1) / m * m; }

// A block may start at p: past the file header, on a 16-byte step.
inline bool OnStep(int64_t p) { return p >= kFirstBlock && (p - kFirstBlock) % 16 == 0; }

// Notes the failure in the engine's error record and returns it.
CVError Note(CVError code, int line);

// The header fields a block gets from the storage parameters.
stVLenBlockHeader HeaderFor(uint32_t length, const allocRecFlags& s);

// True when the ten bytes are all zero: a header wiped by a merge.
bool Wiped(const unsigned char raw[kHdr]);

} // namespace varlen

// One change of the file's structure, written step by step. Every write
// keeps the bytes it replaces, so that a change that fails part way is put
// back, newest first, and the header copy is as it was before the change.
// A process that dies between two writes puts nothing back: the order of the
// steps is what keeps the file sound then.
// What a change keeps to put back: its steps and their bytes.
struct NBVarLenFileMgr::JournalStore {
    struct Kept {
        int64_t at;
        uint32_t from = 0, n = 0; // the bytes kept: bytes[from, from + n)
        int64_t length = -1;      // >= 0: the file's length before it grew
    };
    std::vector<Kept> kept;
    std::vector<unsigned char> bytes;
    bool busy = false;
};

class NBVarLenFileMgr::Journal {
public:
    explicit Journal(NBVarLenFileMgr* f);
    // Puts everything back unless Done was called.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Writes n bytes at `at`, keeping the first `keep` bytes they replace.
    CVError Write(int64_t at, const void* buf, uint32_t n, uint32_t keep);
    // Write for n bytes at `at` whose present contents the caller has just
    // read (`before`, kept to be put back without another read).
    CVError Replace(int64_t at, const void* buf, const void* before, uint32_t n);
    // Writes the bytes of the header copy that differ from the file's.
    CVError Header();
    // The header write that ends a free: owed while FreePending's frees
    // hold the header lock (the next write of the file or the end of the
    // frees makes it), made now otherwise.
    CVError Owe();
    // Adds size bytes at the end of the file; *start is where they begin.
    CVError Grow(uint32_t size, int64_t* start, bool zeros = false);
    // Cuts the file to length: what lay past it is gone for good, so a
    // change that cuts has nothing to put back from here on (as after Done).
    // A cut that fails changed nothing and is put back as any other step.
    CVError Cut(int64_t length);
    // The change is complete: nothing is put back.
    void Done() { done_ = true; }

private:
    // Keeps n bytes replaced at `at`: their place in the store.
    unsigned char* keep(int64_t at, uint32_t n);
    NBVarLenFileMgr* f_;
    stVLenHeader header_; // the header copy at the start
    stVLenHeader disk_;
    unsigned char diskRaw_[stVLenHeader::kSize];
    bool diskKnown_;
    bool owed_; // a header write was owed at the start
    // The rests carried in at the start, put on their lists in the header
    // copy (carried again when the change is put back).
    std::vector<std::pair<int64_t, stVLenBlockHeader>> rests_;
    // Makes an owed header write before another write of the file.
    CVError pay() { return f_->headerOwed_ ? Header() : 0; }
    // The file's length before this change first grew it (-1: it has not):
    // every byte from there on is cut off again when the change is put back.
    int64_t grownFrom_ = -1;
    // The kept steps and their bytes: the file's own store, reused from
    // one change to the next (its capacity stays), unless another change
    // holds it.
    JournalStore own_;
    JournalStore* store_;
    bool done_ = false;
};

// What giving a range back does: the merged range and its pieces (a first
// piece of the range's size modulo 2048, then the multiple of 2048 after it).
struct NBVarLenFileMgr::FreePlan {
    struct Piece {
        int64_t at;
        uint32_t size;
    };
    int64_t start = 0, end = 0;
    bool popped = false; // free neighbours were taken off their lists
    int n = 0;
    Piece pieces[2] = {};
    // A free neighbour taken from the middle of its class's list: the block
    // before it on the list (prev) is linked past it (to next). unlinked is
    // the class, -1 when there is none.
    int unlinked = -1;
    int64_t prev = 0;
    uint32_t next = 0;
};
