/*
 * Keeps words and the record numbers of their entry sets in a file of fixed-size sorted buckets,
 * reached through a table record whose entries give each bucket's block, fill bits and first three
 * characters. A lookup bisects the table by those characters, then the candidate buckets by whole
 * words, and reads or creates the set it finds. One bucket at a time is current in memory; changes
 * to it reach the file when another is read, or on Flush, Stop or a split. Start takes the table
 * locks and buffers that lookups rely on, and Stop gives them back.
 */
#include "db/views/wordindx.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/listener.h"
#include "db/database/netmsg.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "wordindx";
constexpr const char* kIndexingOperation = "Speedup Text Search";
constexpr const char* kWaitText = "Cannot search now because another user is indexing this database.";
constexpr const char* kWaitCaption = "nimbalostring";

// The stored numbers are put together byte by byte, low byte first, so neither the machine's byte
// order nor the alignment of p matters.
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
int32_t get32(const unsigned char* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
void put32(unsigned char* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// ---- one bucket image ----

unsigned lastOffset(const unsigned char* b) { return get16(b); }
// The four header bytes are the last item's offset (two bytes), its length and the item count.
// Items follow from offset 4, each a 4-byte record number and a NUL-terminated word, so "cat"
// takes 3 + 5 = 8 bytes.
unsigned lastLength(const unsigned char* b) { return b[2]; }
unsigned itemCount(const unsigned char* b) { return b[3]; }
// An empty bucket ends right after its header, at 4; otherwise the header alone gives the end,
// without a walk over the items.
unsigned usedEnd(const unsigned char* b) { return itemCount(b) ? lastOffset(b) + lastLength(b) : 4; }
const char* wordAt(const unsigned char* b, unsigned off) { return reinterpret_cast<const char*>(b + off + 4); }
unsigned itemLength(const unsigned char* b, unsigned off) { return unsigned(std::strlen(wordAt(b, off))) + 5; }

// An empty bucket still names offset 4 as its last item, with length 0; soundBucket refuses an
// empty image with other values.
void emptyBucket(unsigned char* b) {
    std::memset(b, 0, NBWordIndexMgr::kBucketBytes);
    put16(b, 4);
}

// Whether the image is a bucket: its items lie inside it, each with a word
// of at most 70 characters, and the header names its last item.
bool soundBucket(const unsigned char* b) {
    const unsigned n = itemCount(b), last = lastOffset(b), lastLen = lastLength(b);
    if (n == 0) return last == 4 && lastLen == 0;
    unsigned off = 4;
    for (unsigned k = 0; k < n; ++k) {
        // The smallest item is 5 bytes, a record number and a lone NUL. Testing this first also
        // keeps the length given to memchr from wrapping below zero.
        if (off + 5 > NBWordIndexMgr::kBucketBytes) return false;
        const unsigned char* w = b + off + 4;
        const void* nul = std::memchr(w, 0, NBWordIndexMgr::kBucketBytes - off - 4);
        if (!nul) return false;
        const unsigned wl = unsigned(static_cast<const unsigned char*>(nul) - w);
        if (wl > NBWordIndexMgr::kMaxWord) return false;
        // The walk must end where the header says: a single item "cat" needs last offset 4 and
        // last length 8. Adding and splitting use these header fields without a walk of their own.
        if (k == n - 1 && (off != last || wl + 5 != lastLen)) return false;
        off += wl + 5;
    }
    return true;
}

// Compares the first p characters of word with a table prefix (NUL-padded).
int comparePrefix(const char* word, const unsigned char* prefix, unsigned p) {
    // Bytes compare unsigned, the order strcmp uses within the buckets. With p = 1, "c" equals the
    // prefix "cow"; with p = 3 it comes before it, because its NUL is less than 'o'.
    for (unsigned i = 0; i < p; ++i) {
        const unsigned char a = static_cast<unsigned char>(word[i]);
        if (a != prefix[i]) return a < prefix[i] ? -1 : 1;
        // Both ended together. Going on would read past the word's NUL.
        if (a == 0) return 0;
    }
    return 0;
}

// Words shorter than three characters are padded with NULs, which lets comparePrefix tell "ab"
// from "abc" when it compares all three.
void setPrefix(unsigned char* prefix, const char* word) {
    std::memset(prefix, 0, 3);
    for (unsigned i = 0; i < 3 && word[i]; ++i) prefix[i] = static_cast<unsigned char>(word[i]);
}

} // namespace

NBWordIndexMgr::NBWordIndexMgr(NBDatabase& db) : db_(db), bucketFile_(std::make_unique<CVFile>()) {}

// The database stops a started manager before its stores go; here only the
// memory and the bucket file are let go.
NBWordIndexMgr::~NBWordIndexMgr() {
    freeBuffers();
    if (bucketFile_->IsOpen()) bucketFile_->CloseFile();
}

// Hands the code back, so that a failure can be recorded and returned in one statement; line is
// the caller's.
CVError NBWordIndexMgr::note(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    return code;
}

unsigned NBWordIndexMgr::count() const { return get16(table_.get() + 2); }
void NBWordIndexMgr::setCount(unsigned n) { put16(table_.get() + 2, n); }
// The low 14 bits of an entry's first two bytes are the block number; the upper two hold the fill
// bits that setUsedBits keeps.
unsigned NBWordIndexMgr::blockOf(int i) const { return get16(entry(i)) & 0x3FFFu; }
int16_t NBWordIndexMgr::TableCount() const { return table_ ? static_cast<int16_t>(count()) : 0; }

CVError NBWordIndexMgr::InitForNewDb() {
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[9]());
    if (!work) return cverr::kNoMemory;
    NBRecordMgr& store = db_.GetRecordMgr();
    CVError rc = store.LockRec(kTableRecNo, eLockUpdate, 1);
    if (rc) return rc;
    work[0] = static_cast<unsigned char>(kNoFreeBucket);
    work[1] = static_cast<unsigned char>(kNoFreeBucket >> 8);
    work[2] = 0; // no buckets yet
    work[3] = 0;
    unsigned short written = 0;
    // The write keeps both locks; they are let go of here, exclusive first.
    rc = store.WriteRec(kTableRecNo, work.get(), 0, kEmptyTableBytes, 1, eLockExclusive, &written);
    // The lock level is asked first because a failed write may have left fewer locks than a
    // successful one.
    if (store.HowLockedRec(kTableRecNo) >= eLockExclusive) store.LockRec(kTableRecNo, eLockExclusive, 0);
    if (store.HowLockedRec(kTableRecNo) >= eLockUpdate) store.LockRec(kTableRecNo, eLockUpdate, 0);
    if (rc) CVDBErrorInfo().Set(rc, kSource, __LINE__);
    return rc;
}

// ---------------------------------------------------------------------------
// Start and stop

CVError NBWordIndexMgr::Start(short mode) {
    // A second Start without a Stop is refused: it would replace the buffers, with any unwritten
    // bucket, and lose track of the locks held.
    if (currentBucket_ != -1 || bucketChanged_ || bucket_ || table_ || sharedHeld_ || updateHeld_)
        return note(cverr::kIllegalArgument, __LINE__);
    if (mode != kIndexer && mode != kSearcher) return note(cverr::kIllegalArgument, __LINE__);
    table_.reset(new (std::nothrow) unsigned char[kTableBytes]());
    bucket_.reset(new (std::nothrow) unsigned char[kBucketBytes]());
    spare_.reset(new (std::nothrow) unsigned char[kBucketBytes]());
    if (!table_ || !bucket_ || !spare_) {
        freeBuffers();
        return note(cverr::kNoMemory, __LINE__);
    }
    // Set before the steps below, since opening the bucket file depends on the mode.
    mode_ = mode;
    // The lock comes before the bucket file is opened, and the table is read with it, so the
    // entries stay valid for as long as the manager is started.
    CVError rc = mode == kSearcher ? searcherLock() : indexerLock();
    if (!rc) rc = openBucketFile();
    if (!rc && mode == kIndexer) rc = dropRepeatedEntries();
    // A failed Start undoes all its steps, leaving the manager in a state from which Start can be
    // called again.
    if (rc) {
        if (bucketFile_->IsOpen()) bucketFile_->CloseFile();
        releaseTableLocks();
        freeBuffers();
        return rc;
    }
    currentBucket_ = -1;
    bucketChanged_ = 0;
    return 0;
}

CVError NBWordIndexMgr::searcherLock() {
    NBRecordMgr& store = db_.GetRecordMgr();
    CVFile& file = store.SlotFile();
    // The first try does not wait, so a busy table is noticed at once and the notice can go out
    // before the user is asked.
    file.SetLockMode(CVFile::kLockNoWait);
    CVError rc = store.LockRec(kTableRecNo, eLockShared, 1);
    if (rc == cverr::kInUse) {
        // The indexer holds the table: every workstation hears that a search
        // waits, and the user chooses whether to go on waiting.
        CVNetMessage notice(db_, eNetWordIndexWanted);
        notice.SetAllUsers();
        if (CVDBListener* listener = db_.GetListener()) listener->SendNetMessage(&notice);
        file.SetLockMode(CVFile::kLockNoWait | CVFile::kLockRetry);
        for (;;) {
            rc = store.LockRec(kTableRecNo, eLockShared, 1);
            if (rc != cverr::kInUse) break;
            const short answer = CVDBAlertText(db_.GetErrorMgr(), kWaitText, kWaitCaption,
                                               kernel::kMbRetryCancel | kernel::kMbIconStop);
            // 2 is the Cancel button. The lock mode of the shared slot file is put back on this
            // way out too.
            if (answer == 2) {
                file.ClearLockMode();
                return cverr::kInUse;
            }
        }
    }
    file.ClearLockMode();
    if (rc) return note(rc, __LINE__);
    // Noted before the read, because readBucketTable gives the shared lock back on failure only
    // when this flag is set.
    sharedHeld_ = 1;
    rc = readBucketTable(eLockNone);
    return rc;
}

CVError NBWordIndexMgr::indexerLock() {
    NBRecordMgr& store = db_.GetRecordMgr();
    CVError rc = readBucketTable(eLockUpdate);
    // The store is asked even when the read failed, since the update lock may have been obtained
    // all the same; the flag lets Start release it.
    if (store.HowLockedRec(kTableRecNo) >= eLockUpdate) updateHeld_ = 1;
    if (rc) return rc;
    // The exclusive lock is kept until Stop, so searchers, which need the shared lock, are kept
    // out for the whole run and never see a table halfway through a split.
    rc = store.LockRec(kTableRecNo, eLockExclusive, 1);
    if (rc) return note(rc, __LINE__);
    exclusiveHeld_ = 1;
    return 0;
}

// Exclusive goes before update, the reverse of the order they were taken in. Clearing the flags
// makes a second call do nothing.
void NBWordIndexMgr::releaseTableLocks() {
    NBRecordMgr& store = db_.GetRecordMgr();
    if (sharedHeld_) store.LockRec(kTableRecNo, eLockShared, 0);
    if (exclusiveHeld_) store.LockRec(kTableRecNo, eLockExclusive, 0);
    if (updateHeld_) store.LockRec(kTableRecNo, eLockUpdate, 0);
    sharedHeld_ = updateHeld_ = exclusiveHeld_ = 0;
}

// A changed bucket is dropped here without being written; Stop writes it before calling this.
void NBWordIndexMgr::freeBuffers() {
    table_.reset();
    bucket_.reset();
    spare_.reset();
    currentBucket_ = -1;
    bucketChanged_ = 0;
}

CVError NBWordIndexMgr::readBucketTable(eLockModes keep) {
    unsigned short got = 0;
    CVError rc = db_.GetRecordMgr().ReadRec(kTableRecNo, table_.get(), 0, NBRecordMgr::kWholeBody, keep, &got,
                                            static_cast<unsigned short>(kTableBytes));
    // A body longer than the table buffer is no table.
    if (rc == cverr::kBufferTooSmall) rc = cverr::kReadError;
    if (!rc) rc = readDiskToNative(got);
    if (rc) {
        note(rc, __LINE__);
        // Clearing the flag along with the lock keeps the later releaseTableLocks in Start from
        // releasing it twice.
        if (keep == eLockNone && sharedHeld_) {
            db_.GetRecordMgr().LockRec(kTableRecNo, eLockShared, 0);
            sharedHeld_ = 0;
        }
    }
    return rc;
}

CVError NBWordIndexMgr::readDiskToNative(unsigned short got) {
    // The count lies in bytes 2 and 3, so it means something only once four bytes were read. The
    // length must then fit it exactly: a count of 3 needs 4 + 3 * kEntryBytes bytes.
    if (got < 4) return cverr::kReadError;
    const unsigned n = count();
    if (n > kMaxBuckets || got != 4 + kEntryBytes * n) return cverr::kReadError;
    return 0;
}

CVError NBWordIndexMgr::writeNativeToDisk(const unsigned char* src, unsigned offset, unsigned length,
                                          unsigned short replace) {
    unsigned short written = 0;
    // The write is told to keep the lock this manager already holds; an indexer that lost its
    // exclusive lock here would let searchers in during its run.
    const eLockModes keep = sharedHeld_ ? eLockShared : eLockExclusive;
    return db_.GetRecordMgr().WriteRec(kTableRecNo, src, static_cast<unsigned short>(offset),
                                       static_cast<unsigned short>(length), replace, keep, &written);
}

CVError NBWordIndexMgr::writeBucketTable(int i) {
    // A negative i writes the header and all entries and replaces the body, so its length follows
    // the count. A single entry is written in place, which is enough only while the count and the
    // order of entries are unchanged.
    if (i < 0) return writeNativeToDisk(table_.get(), 0, 4 + kEntryBytes * count(), 1);
    return writeNativeToDisk(entry(i), 4 + kEntryBytes * unsigned(i), kEntryBytes, 0);
}

CVError NBWordIndexMgr::openBucketFile() {
    CVFileSpec spec = dbfiles::Named(db_.GetFileSpec(), dbfiles::kBucketExt);
    const unsigned share = CVFile::kShareDenyNone;
    CVError rc = bucketFile_->OpenFile(spec, CVFile::kReadWrite | CVFile::kBinary, share);
    if (rc == cverr::kFileNotFound || rc == cverr::kNotFound) {
        if (mode_ == kSearcher) return cverr::kNotFound; // nothing indexed yet
        rc = bucketFile_->CreateFile(spec, share);
        // A file that came into being between the failed open and the create is opened after all.
        if (rc == cverr::kFileExists) rc = bucketFile_->OpenFile(spec, CVFile::kReadWrite | CVFile::kBinary, share);
    }
    if (rc) return note(rc, __LINE__);
    return 0;
}

CVError NBWordIndexMgr::dropRepeatedEntries() {
    unsigned n = count();
    bool dropped = false;
    for (unsigned i = 1; i < n;) {
        // A repeated block is the placeholder getFreeBucket stores before a split has filled its
        // new bucket. Blocks 0, 1, 1 become 0, 1; i stays put after a drop so that a further
        // repeat is caught as well.
        if (blockOf(int(i)) == blockOf(int(i) - 1)) {
            std::memmove(entry(int(i)), entry(int(i) + 1), kEntryBytes * (n - i - 1));
            --n;
            dropped = true;
        } else {
            ++i;
        }
    }
    if (!dropped) return 0;
    setCount(n);
    CVError rc = writeBucketTable(-1);
    return rc ? note(rc, __LINE__) : 0;
}

CVError NBWordIndexMgr::Stop() {
    CVError rc = 0;
    // Written while the file is open and the table still locked. A failure here is returned, but
    // the buffers, file and locks are let go all the same.
    if (bucketChanged_ && currentBucket_ >= 0 && bucket_) rc = writeBucket(currentBucket_, bucket_.get());
    currentBucket_ = -1;
    bucketChanged_ = 0;
    freeBuffers();
    if (bucketFile_->IsOpen()) bucketFile_->CloseFile();
    releaseTableLocks();
    mode_ = kSearcher;
    return rc;
}

CVError NBWordIndexMgr::Flush() {
    if (!bucketChanged_ || currentBucket_ < 0 || !bucket_) return 0;
    return writeBucket(currentBucket_, bucket_.get());
}

// ---------------------------------------------------------------------------
// Buckets

CVError NBWordIndexMgr::readBlock(unsigned block, unsigned char* image) {
    const int64_t at = int64_t(block) * kBucketBytes;
    // A block that lies even partly past the end of the file is a read error, not a short or empty
    // bucket.
    if (at + kBucketBytes > bucketFile_->FileLength()) return note(cverr::kReadError, __LINE__);
    uint32_t got = 0;
    CVError rc = bucketFile_->ReadAt(at, image, kBucketBytes, &got);
    if (!rc && got != kBucketBytes) rc = cverr::kReadError;
    // Later walks over the items trust their lengths and NULs, so an unsound image is refused
    // here, before any of them runs.
    if (!rc && !soundBucket(image)) rc = cverr::kReadError;
    return rc ? note(rc, __LINE__) : 0;
}

CVError NBWordIndexMgr::readBucket(int i) {
    if (i == currentBucket_) return 0;
    if (i < 0 || unsigned(i) >= count()) return note(cverr::kIllegalArgument, __LINE__);
    // The buffer is about to be overwritten, so unwritten changes go to the file first. If that
    // fails, the old bucket stays current and still marked as changed.
    if (bucketChanged_ && currentBucket_ >= 0) {
        CVError rc = writeBucket(currentBucket_, bucket_.get());
        if (rc) return rc;
    }
    // From here the buffer may hold a partial image; with no current bucket set, a failed read
    // cannot be taken for a cached one.
    currentBucket_ = -1;
    bucketChanged_ = 0;
    CVError rc = readBlock(blockOf(i), bucket_.get());
    if (rc) return rc;
    currentBucket_ = static_cast<int16_t>(i);
    return dropItemsOfNextBucket(i);
}

// A split stopped after its table was committed but before the old bucket was rewritten leaves the
// moved half in both buckets. The copy in bucket i is cut off here: with "ant bee cat dog" and a
// next bucket starting at "cat", "ant bee" stays. The check may overwrite spare_.
CVError NBWordIndexMgr::dropItemsOfNextBucket(int i) {
    unsigned char* b = bucket_.get();
    const unsigned n = itemCount(b);
    if (n == 0 || unsigned(i) + 1 >= count() || blockOf(i + 1) == blockOf(i)) return 0;
    // Only a last word at or past the next bucket's prefix can be one of its.
    if (comparePrefix(wordAt(b, lastOffset(b)), entry(i + 1) + 2, 3) < 0) return 0;
    CVError rc = readBlock(blockOf(i + 1), spare_.get());
    if (rc) return rc;
    if (itemCount(spare_.get()) == 0) return 0;
    const char* next = wordAt(spare_.get(), 4);
    unsigned off = 4, prev = 4, k = 0;
    for (; k < n; ++k) {
        if (std::strcmp(wordAt(b, off), next) >= 0) break;
        prev = off;
        off += itemLength(b, off);
    }
    if (k == n) return 0;
    // k items stay, and the header is made to name the last of them; the bytes behind it are
    // simply no longer counted.
    b[3] = static_cast<unsigned char>(k);
    if (k == 0) {
        put16(b, 4);
        b[2] = 0;
    } else {
        put16(b, prev);
        b[2] = static_cast<unsigned char>(itemLength(b, prev));
    }
    // A searcher holds only a shared lock, so it trims its copy in memory and leaves the file
    // alone.
    if (mode_ == kIndexer) {
        bucketChanged_ = 1;
        bool changed = false;
        setUsedBits(i, b, &changed);
        if (changed) return writeBucketTable(i);
    }
    return 0;
}

CVError NBWordIndexMgr::writeBucket(int i, const unsigned char* image) {
    uint32_t put = 0;
    // The place comes from table entry i, which must therefore name the right block before this is
    // called, as split takes care of.
    CVError rc = bucketFile_->WriteAt(int64_t(blockOf(i)) * kBucketBytes, image, kBucketBytes, &put);
    if (!rc && put != kBucketBytes) rc = cverr::kWriteError;
    if (rc) return note(rc, __LINE__);
    // Split also writes the bucket after the current one; that must not clear the mark of a
    // current bucket that is still unwritten.
    if (i == currentBucket_) bucketChanged_ = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Searches

CVError NBWordIndexMgr::binarySearchTable(const char* w, int* lo, int* hi, int* found) {
    *found = 0;
    // Narrows the search to the buckets lo to hi that can hold w, judging by the prefixes in the
    // table alone. Only an empty table leaves found at 0.
    const int n = int(count());
    *lo = 0;
    *hi = n - 1;
    if (n == 0) return 0;
    const unsigned len = unsigned(std::strlen(w));
    // At most three characters are compared. A shorter w compares only its own length, so that "c"
    // matches "cat" and "cow" alike; an empty w matches all buckets.
    const unsigned p = len < 3 ? len : 3;
    int l = 0, h = n - 1, mid = 0, c = 0;
    while (l <= h) {
        mid = (l + h) / 2;
        c = comparePrefix(w, entry(mid) + 2, p);
        if (c < 0)
            h = mid - 1;
        else if (c > 0)
            l = mid + 1;
        else
            break;
    }
    if (c != 0) {
        // No prefix matches, so w belongs in the last bucket that starts before it, or in the
        // first one. With prefixes "ant", "cow", "pig" and w "dog", the search ends at "pig" with
        // c below 0 and gives the bucket of "cow".
        const int b = c < 0 ? (mid > 0 ? mid - 1 : 0) : mid;
        *lo = *hi = b;
    } else {
        int j = mid - 1;
        while (j >= 0 && comparePrefix(w, entry(j) + 2, p) == 0) --j;
        // The bucket before the first match is taken in too, since its tail may share the prefix:
        // one bucket can end with "cowbell" and the next begin with "coworker".
        int start = j < 0 ? 0 : j;
        // A shorter word that is the next bucket's first word begins there.
        if (p < 3 && j >= 0 && comparePrefix(w, entry(j + 1) + 2, 3) == 0) start = j + 1;
        // Matches can run over several buckets in a row, for a short w above all, so the upper end
        // is widened as well.
        int k = mid + 1;
        while (k < n && comparePrefix(w, entry(k) + 2, p) == 0) ++k;
        *lo = start;
        *hi = k - 1;
    }
    *found = 1;
    return 0;
}

// Bisects on the first and last words of the buckets, reading each one it tries. For an absent
// word, bucket is the last one read, which is where addWord puts it; record 0 means not found.
CVError NBWordIndexMgr::binarySearchBuckets(const char* w, int lo, int hi, int* bucket, int32_t* record) {
    *record = 0;
    *bucket = lo;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        CVError rc = readBucket(mid);
        if (rc) return rc;
        *bucket = mid;
        const unsigned char* b = bucket_.get();
        const unsigned n = itemCount(b);
        if (n == 0) return 0;
        if (std::strcmp(w, wordAt(b, 4)) < 0) {
            hi = mid - 1;
        } else if (std::strcmp(w, wordAt(b, lastOffset(b))) > 0) {
            // A word that falls between two buckets ends the loop with either of them as the
            // result; both keep the order, because insertItem corrects the table prefix when the
            // word becomes the first.
            lo = mid + 1;
        } else {
            unsigned off = 4;
            for (unsigned k = 0; k < n; ++k) {
                const int c = std::strcmp(wordAt(b, off), w);
                if (c == 0) {
                    *record = get32(b + off);
                    return 0;
                }
                // Items are sorted, so the first greater word proves that w is absent.
                if (c > 0) return 0;
                off += itemLength(b, off);
            }
            return 0;
        }
    }
    return 0;
}

CVError NBWordIndexMgr::prefixUnion(const char* w, int lo, int hi, NBEntrySet* set) {
    CVError rc = set->Clear();
    if (rc) return rc;
    const size_t len = std::strlen(w);
    // A second set is needed because ReadAll fills a set from one record, while the union is
    // gathered in set.
    NBEntrySet one(&db_.GetBitStrRecMgr());
    if (!one.Constructed()) return note(cverr::kNoMemory, __LINE__);
    for (int i = lo; i <= hi; ++i) {
        rc = readBucket(i);
        if (rc) return rc;
        const unsigned char* b = bucket_.get();
        unsigned off = 4;
        for (unsigned k = 0, n = itemCount(b); k < n; ++k, off += itemLength(b, off)) {
            const char* word = wordAt(b, off);
            if (std::strncmp(word, w, len) == 0) {
                rc = one.ReadAll(get32(b + off), 0);
                if (!rc) rc = set->Combine(one, eCombineOr);
                if (rc) return rc;
            } else if (std::strcmp(word, w) > 0) {
                // Words before w are skipped, those starting with w lie together, and the first
                // greater word without that start ends the bucket.
                break;
            }
        }
    }
    return 0;
}

CVError NBWordIndexMgr::GetWordBitStr(short kind, const char* w, NBEntrySet* set, int32_t* record,
                                      eLockModes lock) {
    // On return record holds the set's record number, 0 when there is none to name, or -1 after a
    // failure past the argument checks. A new word's set comes back empty.
    int32_t found = 0;
    if (record) *record = 0;
    // A prefix lookup joins the sets of many words, so there is no single record that a lock could
    // apply to.
    if (kind == kLookupPrefix && lock != eLockNone) return note(cverr::kWrongState, __LINE__);
    if (!IsStarted() || !w || !set || kind < kLookupExact || kind > kLookupAdd)
        return note(cverr::kIllegalArgument, __LINE__);
    // Only the indexer adds words; a word past 70 characters could not be
    // placed in both halves of a split.
    if ((kind == kLookupAdd && mode_ != kIndexer) || std::strlen(w) > kMaxWord)
        return note(cverr::kIllegalArgument, __LINE__);
    int lo = 0, hi = -1, any = 0;
    CVError rc = binarySearchTable(w, &lo, &hi, &any);
    if (!rc && !any && kind != kLookupAdd) return 0;
    if (!rc && kind == kLookupPrefix) {
        rc = prefixUnion(w, lo, hi, set);
        if (rc && record) *record = -1;
        return rc;
    }
    int bucket = 0;
    if (!rc && any) rc = binarySearchBuckets(w, lo, hi, &bucket, &found);
    if (!rc && found > 0) {
        if (kind != kLookupRecordOnly) rc = set->ReadAll(found, 0);
    } else if (!rc && kind != kLookupAdd) {
        rc = set->Clear();
    } else if (!rc) {
        bool tableChanged = false, countChanged = false;
        rc = addWord(w, bucket, &found, &tableChanged, &countChanged);
        if (!rc && tableChanged) {
            // The first bucket changes the count and needs the whole table written; otherwise only
            // this bucket's entry changed. The bucket with the new word may still be only in
            // memory at this point.
            rc = writeBucketTable(countChanged ? -1 : bucket);
            if (rc) {
                CVDBReport(db_.GetErrorMgr(), rc, kSource, __LINE__, kIndexingOperation);
                if (record) *record = -1;
                return rc;
            }
        }
        if (!rc) rc = set->Clear();
    }
    if (rc) {
        if (record) *record = -1;
        return rc;
    }
    if (record) *record = found;
    // The lock is taken last, on the set's own record. If it is refused, record becomes -1
    // although the set has been read.
    if (found > 0 && lock != eLockNone) {
        rc = set->LockRec(found, lock, 1);
        if (rc && record) *record = -1;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Adding words

void NBWordIndexMgr::setUsedBits(int i, const unsigned char* image, bool* tableChanged) {
    // The fill is kept in steps of 512 bytes, modulo 4: an end at 1300 gives 2, and an end at 2048
    // gives 0, the same as an empty bucket. The table counts as changed only when the step does.
    const unsigned bits = (usedEnd(image) / 512) % 4;
    unsigned char* e = entry(i);
    const unsigned v = get16(e);
    if ((v >> 14) != bits) {
        put16(e, (v & 0x3FFFu) | (bits << 14));
        *tableChanged = true;
    }
}

// The caller makes sure that there is room and that w is not in the bucket yet. With "ant" at 4
// and "cat" at 12, adding "bee" moves "cat" to 20 and puts "bee" at 12.
void NBWordIndexMgr::insertItem(unsigned char* b, int i, const char* w, int32_t rec, bool* tableChanged) {
    const unsigned wl = unsigned(std::strlen(w));
    const unsigned len = wl + 5;
    const unsigned n = itemCount(b), end = usedEnd(b);
    unsigned off = 4, k = 0;
    for (; k < n; ++k) {
        if (std::strcmp(wordAt(b, off), w) > 0) break;
        off += itemLength(b, off);
    }
    std::memmove(b + off + len, b + off, end - off);
    put32(b + off, rec);
    std::memcpy(b + off + 4, w, wl + 1);
    if (k == n) {
        put16(b, off);
        b[2] = static_cast<unsigned char>(len);
    } else {
        // The last item is the same one as before, moved up by len, so its length in b[2] stays
        // right.
        put16(b, lastOffset(b) + len);
    }
    // The word is now the first of its bucket, and the table prefix has to follow or
    // binarySearchTable would look in the wrong place.
    if (off == 4) {
        setPrefix(entry(i) + 2, w);
        *tableChanged = true;
    }
    b[3] = static_cast<unsigned char>(n + 1);
    setUsedBits(i, b, tableChanged);
}

CVError NBWordIndexMgr::getFreeBucket(unsigned* block) {
    const unsigned n = count();
    if (n >= kMaxBuckets) return note(cverr::kNotFound, __LINE__);
    // The new block goes at the end of the file, which the table does not
    // name yet.
    const int64_t length = bucketFile_->FileLength();
    if (length < 0) return note(cverr::kReadError, __LINE__);
    // Rounds up to a whole block, so a partial block at the end of the file is passed over: a
    // length of two buckets and one byte gives block 3.
    const unsigned b = unsigned((length + kBucketBytes - 1) / kBucketBytes);
    // Block numbers have only 14 bits in a table entry; a larger one would run into the fill bits.
    if (b > 0x3FFF) return note(cverr::kNotFound, __LINE__);
    // Record 27 grows before the file does; the entry it grows by names a
    // block in the file (the last bucket again, or the new empty one), and
    // the next indexer drops it when nothing replaced it.
    if (n > 0) {
        std::memcpy(entry(int(n)), entry(int(n) - 1), kEntryBytes);
    } else {
        std::memset(entry(0), 0, kEntryBytes);
        put16(entry(0), b);
    }
    std::unique_ptr<unsigned char[]> empty(new (std::nothrow) unsigned char[kBucketBytes]);
    if (!empty) return note(cverr::kNoMemory, __LINE__);
    emptyBucket(empty.get());
    uint32_t put = 0;
    CVError rc = 0;
    // For the first bucket the entry names the new block itself, so the block has to be in the
    // file before the table is written.
    if (n == 0) {
        rc = bucketFile_->WriteAt(int64_t(b) * kBucketBytes, empty.get(), kBucketBytes, &put);
        if (!rc && put != kBucketBytes) rc = cverr::kWriteError;
    }
    if (!rc) {
        // The count is raised only for this write. In memory it goes back to n, and the caller
        // raises it once the new entry is really filled in.
        setCount(n + 1);
        rc = writeBucketTable(-1);
        setCount(n);
        if (rc) {
            writeBucketTable(-1);
            return note(cverr::kWriteError, __LINE__);
        }
    }
    if (!rc && n > 0) {
        rc = bucketFile_->WriteAt(int64_t(b) * kBucketBytes, empty.get(), kBucketBytes, &put);
        if (!rc && put != kBucketBytes) rc = cverr::kWriteError;
    }
    if (rc) {
        // Stores the table with its old count again, which takes the placeholder entry away.
        if (n > 0) writeBucketTable(-1);
        if (rc == cverr::kDiskFull) CVDBAlert(db_.GetErrorMgr(), cvdbstr::kMaxEntries, kernel::kMbIconStop);
        return note(rc, __LINE__);
    }
    *block = b;
    return 0;
}

namespace {

// Commits a store's heap, then the file of records naming its blocks, while
// the operation defers its commits.
CVError commitStore(CVFile& heap, CVFile& records) {
    CVFile* files[] = {&heap, &records};
    CVError rc = 0;
    for (CVFile* f : files) {
        int deferred = 0;
        // Commit deferral is switched off for the one commit and then put back as it was, also
        // after a failure, so the running operation goes on deferring.
        f->SetFlushFlag(0, &deferred);
        if (!rc) rc = f->Commit();
        f->SetFlushFlag(deferred, nullptr);
    }
    return rc;
}

} // namespace

CVError NBWordIndexMgr::addWord(const char* w, int bucket, int32_t* record, bool* tableChanged,
                                bool* countChanged) {
    NBBitStrRecMgr& sets = db_.GetBitStrRecMgr();
    int32_t rec = -1;
    CVError rc = sets.AllocRec(eBitStrWordSet, 0, &rec, 0);
    if (rc) return note(rc, __LINE__);
    // The set is on the disk before a bucket names it: a bucket is committed
    // as it is written, the set's allocation may wait for the operation's
    // commit. The sets' heap goes first, as in every commit.
    rc = commitStore(sets.HeapFile(), sets.FixedFile());
    if (rc) {
        sets.FreeRec(rec);
        return note(rc, __LINE__);
    }
    const unsigned len = unsigned(std::strlen(w)) + 5;
    if (count() == 0) {
        unsigned block = 0;
        rc = getFreeBucket(&block);
        if (!rc) {
            setCount(1);
            std::memset(entry(0), 0, kEntryBytes);
            put16(entry(0), block);
            // The same empty image that getFreeBucket has just written, so the bucket becomes
            // current without a read and is not marked as changed.
            emptyBucket(bucket_.get());
            currentBucket_ = 0;
            bucketChanged_ = 0;
            bucket = 0;
            *tableChanged = *countChanged = true;
        }
    } else {
        // Insertion and split both work on the current bucket, so it has to be this one; usually
        // the search has already read it and nothing happens here.
        rc = readBucket(bucket);
    }
    if (!rc && kBucketBytes - usedEnd(bucket_.get()) >= len) {
        insertItem(bucket_.get(), bucket, w, rec, tableChanged);
        bucketChanged_ = 1;
    } else if (!rc) {
        // Split writes both buckets and the table itself, so tableChanged stays false and the
        // caller has no table write to do.
        rc = split(w, rec, tableChanged);
    }
    if (rc) {
        // No bucket names the new set after a failure, so its record is given back.
        sets.FreeRec(rec);
        return rc;
    }
    *record = rec;
    return 0;
}

// The current bucket is full: its second half moves to a new bucket after it,
// and the word goes into the half where it belongs. The new bucket is written
// first, then the table that names it (committed), then the old bucket
// without the half it gave away.
CVError NBWordIndexMgr::split(const char* w, int32_t rec, bool* tableChanged) {
    const int c = currentBucket_;
    const unsigned n = count();
    std::unique_ptr<unsigned char[]> savedTable(new (std::nothrow) unsigned char[4 + kEntryBytes * (n + 1)]);
    std::unique_ptr<unsigned char[]> savedBucket(new (std::nothrow) unsigned char[kBucketBytes]);
    if (!savedTable || !savedBucket) return note(cverr::kNoMemory, __LINE__);
    unsigned block = 0;
    CVError rc = getFreeBucket(&block);
    if (rc) return rc;
    // Kept for the undo below. The table is copied with its count of n, before the new entry is
    // put in.
    std::memcpy(savedTable.get(), table_.get(), 4 + kEntryBytes * n);
    std::memcpy(savedBucket.get(), bucket_.get(), kBucketBytes);

    unsigned char* f = bucket_.get();
    unsigned char* s = spare_.get();
    // The smaller half stays when the count is odd: of 5 items, 2 stay and 3 move.
    const unsigned items = itemCount(f), h = items / 2, end = usedEnd(f);
    unsigned off = 4, prev = 4;
    for (unsigned k = 0; k < h; ++k) {
        prev = off;
        off += itemLength(f, off);
    }
    emptyBucket(s);
    std::memcpy(s + 4, f + off, end - off);
    // The moved items now start at 4 instead of off: a last item at 900 with off 500 lands at 404.
    // This and the length must be taken before f gets its new header below.
    put16(s, lastOffset(f) - (off - 4));
    s[2] = f[2];
    s[3] = static_cast<unsigned char>(items - h);
    std::memset(f + off, 0, end - off);
    put16(f, prev);
    // A bucket with a single item gives it away and stays behind empty.
    f[2] = static_cast<unsigned char>(h ? itemLength(f, prev) : 0);
    f[3] = static_cast<unsigned char>(h);

    // Opens a gap right after entry c, so the table stays in word order although the new block
    // lies at the end of the file.
    std::memmove(entry(c + 2), entry(c + 1), kEntryBytes * (n - unsigned(c) - 1));
    setCount(n + 1);
    std::memset(entry(c + 1), 0, kEntryBytes);
    put16(entry(c + 1), block);
    setPrefix(entry(c + 1) + 2, wordAt(s, 4));
    bool changed = true;
    setUsedBits(c, f, &changed);
    setUsedBits(c + 1, s, &changed);
    // A word between the halves goes to the end of the old one: with "ant bee" and "cow dog",
    // "cat" joins "ant bee". The new bucket's first word, and so its prefix, never changes here.
    const bool intoNew = std::strcmp(w, wordAt(s, 4)) > 0;
    insertItem(intoNew ? s : f, intoNew ? c + 1 : c, w, rec, &changed);

    // The table naming the new bucket is on the disk before the old bucket
    // gives its half away: the table's commit may wait for the operation's
    // end, a bucket is committed as it is written.
    NBRecordMgr& store = db_.GetRecordMgr();
    rc = writeBucket(c + 1, s);
    if (!rc) rc = writeBucketTable(-1);
    if (!rc) rc = commitStore(store.BodyFile(), store.SlotFile());
    // If the run ends before this write, the old bucket still holds the moved half, and
    // dropItemsOfNextBucket cuts it off at the next read.
    if (!rc) rc = writeBucket(c, f);
    if (rc) {
        // The table and the bucket as they were; the stored table too.
        std::memcpy(table_.get(), savedTable.get(), 4 + kEntryBytes * n);
        // Changes not yet written before the split are in this copy, and bucketChanged_ still
        // marks them, since only a successful write of bucket c clears it.
        std::memcpy(bucket_.get(), savedBucket.get(), kBucketBytes);
        writeBucketTable(-1);
        return rc;
    }
    // Both halves are on the file; the one holding the word is current.
    if (intoNew) {
        // The buffer and currentBucket_ must change together, because readBucket returns without
        // reading when the number matches.
        std::memcpy(f, s, kBucketBytes);
        currentBucket_ = static_cast<int16_t>(c + 1);
    }
    bucketChanged_ = 0;
    (void)tableChanged; // written whole above
    return 0;
}
