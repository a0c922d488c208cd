// The word-index manager: the words of the database's entries, kept sorted in
// 2,048-byte buckets of the ".BKT" file, with a bucket table in general record
// 27 that lists the buckets in word order. Each word owns an entry set (a
// bit-string record of type 1090) of the entries that hold it.
//
// Bucket table, the body of record 27 (little-endian), 4 + 5n bytes:
//   0 u16 first free bucket, always 0xFFFF (buckets are never freed)
//   2 u16 bucket count n, 0 .. 6,548
//   4 n entries of 5 bytes, in word order:
//       u16 bits 0-13 the bucket's block in the ".BKT" file, bits 14-15 its
//           used bytes / 512, modulo 4
//       3 bytes the first three characters of the bucket's first word,
//           NUL-padded
// Bucket, 2,048 bytes at block x 2,048 of the ".BKT" file:
//   0 u16 offset of the last item   2 u8 length of the last item
//   3 u8  item count                4 items sorted by word (byte order):
//       u32 record of the word's entry set, the word and its NUL
//
// Searchers hold the shared lock of record 27 from Start to Stop and only
// read; the indexer holds its update and exclusive locks and adds words.
//
// A split writes the new bucket first, then the table that names it, and
// the old bucket, cut to its first half, last; a workstation that dies in
// between leaves the old bucket with items that the next bucket holds too.
// Reading a bucket drops the items that belong to the next bucket, so that
// no lookup meets them.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;
class NBEntrySet;

class NBWordIndexMgr {
public:
    static constexpr int32_t kTableRecNo = 27;
    static constexpr short kTableRecType = 3001;
    // An empty table: first free bucket 0xFFFF, no buckets.
    static constexpr uint16_t kNoFreeBucket = 0xFFFF;
    static constexpr unsigned kEmptyTableBytes = 4;
    static constexpr unsigned kEntryBytes = 5;
    static constexpr unsigned kMaxBuckets = 6548;
    static constexpr unsigned kTableBytes = 4 + kEntryBytes * kMaxBuckets; // 32,744
    static constexpr unsigned kBucketBytes = 2048;
    static constexpr unsigned kBucketHeader = 4;
    static constexpr unsigned kMaxWord = 70;
    static_assert(kTableBytes == 32744);

    // Start modes.
    static constexpr short kIndexer = 0;
    static constexpr short kSearcher = 1;

    // Lookup kinds of GetWordBitStr.
    enum eLookup : short {
        kLookupExact = 0,      // the word's set
        kLookupPrefix = 1,     // the union of the sets of the words it begins
        kLookupExactToo = 2,   // as 0
        kLookupRecordOnly = 3, // only the record number of the word's set
        kLookupAdd = 4,        // as 0; a missing word is added with an empty set
    };

    explicit NBWordIndexMgr(NBDatabase& db);
    ~NBWordIndexMgr();
    NBWordIndexMgr(const NBWordIndexMgr&) = delete;
    NBWordIndexMgr& operator=(const NBWordIndexMgr&) = delete;

    // For a new database: writes an empty bucket table into record 27 under
    // the record's update lock, then lets go of the record's locks.
    CVError InitForNewDb();

    // Locks and loads the table and opens the bucket file (mode 1 searcher,
    // 0 indexer; the indexer makes the file when there is none). 215 when not
    // idle, 111 without memory, 104 for a searcher when nothing was indexed
    // yet, 203 when a searcher gave up waiting for the indexer, 107 for a
    // damaged table. A failure leaves the manager idle.
    CVError Start(short mode);
    // Writes the changed bucket, frees the buffers, closes the file and lets
    // go of the table's locks; the result is that of the bucket write.
    CVError Stop();
    // Looks word up (NUL-ended, lower case, at most 70 characters: 215) per
    // kind, into set; *record is the word's set record (0 when the word is
    // not indexed, -1 after a failure). With a lock mode the record found or
    // made is locked in it. 215 when not started or for kind 4 in a searcher;
    // 206 for kind 1 with a lock.
    CVError GetWordBitStr(short kind, const char* word, NBEntrySet* set, int32_t* record, eLockModes lock);
    // Writes the current bucket when it changed.
    CVError Flush();

    // The ".BKT" file object.
    CVFile& BucketFile() { return *bucketFile_; }
    int16_t CurrentBucket() const { return currentBucket_; }
    bool BucketChanged() const { return bucketChanged_ != 0; }
    // Buckets of the table in memory (0 while idle).
    int16_t TableCount() const;
    bool IsStarted() const { return table_ != nullptr; }
    short Mode() const { return mode_; }

private:
    // Locking and loading the table.
    CVError searcherLock();
    CVError indexerLock();
    void releaseTableLocks();
    // Reads record 27 into the table buffer (keep: the lock kept by the read).
    CVError readBucketTable(eLockModes keep);
    // 107 unless the body read (got bytes) is a table.
    CVError readDiskToNative(unsigned short got);
    // Whole table (i = -1) or entry i.
    CVError writeBucketTable(int i);
    CVError writeNativeToDisk(const unsigned char* src, unsigned offset, unsigned length, unsigned short replace);
    CVError openBucketFile();
    void freeBuffers();
    // The indexer drops an entry that names the same block as the one before
    // (left by a workstation that died while the table had grown for a new
    // bucket).
    CVError dropRepeatedEntries();

    // Table search: the range of buckets [*lo, *hi] where word may be;
    // *found 0 when the table is empty.
    CVError binarySearchTable(const char* word, int* lo, int* hi, int* found);
    // Bucket search within [lo, hi]: the bucket probed last out, and the
    // word's set record (0 when it is not there).
    CVError binarySearchBuckets(const char* word, int lo, int hi, int* bucket, int32_t* record);
    CVError readBucket(int i);
    CVError writeBucket(int i, const unsigned char* image);
    CVError readBlock(unsigned block, unsigned char* image);
    // Drops the items of the current bucket that the next bucket begins with
    // or passes.
    CVError dropItemsOfNextBucket(int i);
    CVError addWord(const char* word, int bucket, int32_t* record, bool* tableChanged, bool* countChanged);
    CVError split(const char* word, int32_t record, bool* tableChanged);
    CVError getFreeBucket(unsigned* block);
    // Inserts the item into image, bucket index i of the table.
    void insertItem(unsigned char* image, int i, const char* word, int32_t record, bool* tableChanged);
    void setUsedBits(int i, const unsigned char* image, bool* tableChanged);
    CVError prefixUnion(const char* word, int lo, int hi, NBEntrySet* set);

    // Table entries.
    unsigned char* entry(int i) const { return table_.get() + 4 + kEntryBytes * unsigned(i); }
    unsigned count() const;
    void setCount(unsigned n);
    unsigned blockOf(int i) const;

    CVError note(CVError code, int line);

    NBDatabase& db_;
    std::unique_ptr<CVFile> bucketFile_;
    int16_t currentBucket_ = -1;
    int16_t bucketChanged_ = 0;
    std::unique_ptr<unsigned char[]> bucket_;
    std::unique_ptr<unsigned char[]> table_;
    int16_t sharedHeld_ = 0;
    short mode_ = kSearcher;
    // The indexer's update and exclusive locks of record 27.
    int16_t updateHeld_ = 0;
    int16_t exclusiveHeld_ = 0;
    // A second bucket image: the other half of a split, the next bucket's
    // first word.
    std::unique_ptr<unsigned char[]> spare_;
};
