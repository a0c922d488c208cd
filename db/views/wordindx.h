// The word-index manager: the words of the database's entries, kept sorted in
// 2,048-byte buckets of the ".BKT" file, with a bucket table in general record
// 27 that lists the buckets in word order.
#pragma once
#include <cstdint>
#include <memory>

#include "os/cverror.h"
#include "os/cvfile.h"

class NBDatabase;

class NBWordIndexMgr {
public:
    static constexpr int32_t kTableRecNo = 27;
    static constexpr short kTableRecType = 3001;
    // An empty table: first free bucket 0xFFFF, no buckets.
    static constexpr uint16_t kNoFreeBucket = 0xFFFF;
    static constexpr unsigned kEmptyTableBytes = 4;

    explicit NBWordIndexMgr(NBDatabase& db);
    ~NBWordIndexMgr();
    NBWordIndexMgr(const NBWordIndexMgr&) = delete;
    NBWordIndexMgr& operator=(const NBWordIndexMgr&) = delete;

    // For a new database: writes an empty bucket table into record 27 under
    // the record's update lock, then lets go of the record's locks.
    CVError InitForNewDb();

    // The ".BKT" file object (opened by the first indexer or searcher).
    CVFile& BucketFile() { return *bucketFile_; }
    int16_t CurrentBucket() const { return currentBucket_; }
    bool BucketChanged() const { return bucketChanged_ != 0; }
    int16_t TableCount() const { return tableCount_; }

private:
    NBDatabase& db_;
    std::unique_ptr<CVFile> bucketFile_;
    int16_t currentBucket_ = -1;
    int16_t bucketChanged_ = 0;
    std::unique_ptr<unsigned char[]> bucket_;
    std::unique_ptr<unsigned char[]> table_;
    int16_t tableCount_ = 0;
};
