// The two label lists that phone-call and expense entries refer to by number:
// the eight call statuses (general record 25, type 2024, 200 bytes) and the
// sixteen expense types (record 26, type 2025, 400 bytes). Label n is a text
// of up to 24 characters and its NUL in the 25 bytes from 25 * n; the record
// is stored exactly as it is held in memory.
//
// Every operation but the constructor reads the record first while it has
// not been read.
#pragma once
#include <cstdint>

#include "db/storage/miscrecs.h"
#include "os/cverror.h"

class NBLabelList : public CVMiscRecordNoSwap {
public:
    static constexpr unsigned kLabelBytes = 25; // 24 characters and a NUL
    static constexpr short kMaxLabels = 16;

    // Reads the record without a lock. An error is returned as it is (the
    // labels stay as they were). A record shorter than the list (never
    // written, or of an older size) takes the list's defaults.
    CVError Read();
    // Takes the record's update lock and writes it; the lock's error or the
    // write's result (a failed write gives the lock back).
    CVError Write();

    // Copies label index into buf, at most length - 1 characters (nothing
    // when length < 1). An index outside the list reads as an empty label.
    virtual void Format(char* buf, short length, short index);
    // The label that text names: 0 and *index when the first length
    // characters of text equal those of a label, letter case aside, and
    // either the text ends within them, or length is above 25, or length is
    // the label's length (so "Talked" and "Talked to Jo" with length 6 name
    // "Talked", "Left" names nothing). 104 when no label matches; *index is
    // then left as it is.
    CVError Parse(const char* text, short length, short* index);
    // Copies at most min(length, 25) characters of text into label index and
    // ends it after 24 at most. The record is not written. 215 for an index
    // outside the list.
    CVError SetLabel(const char* text, short length, short index);

    short Count() const { return count_; }
    // Label index as it is held (an empty text outside the list).
    const char* Label(short index) const;
    bool NeedsRead() const { return needsRead_ != 0; }

protected:
    NBLabelList(NBDatabase& db, short type, int32_t recNo, short count);
    // What a record shorter than the list turns into; the result of Read.
    virtual CVError takeDefaults() = 0;
    // Run after every successful read of the record.
    virtual void afterRead() {}
    void readIfNeeded();
    void setLabel(short index, const char* text);

    unsigned char labels_[kMaxLabels * kLabelBytes] = {};
    int16_t needsRead_ = 1;
    int16_t count_;
};

// The eight statuses of a phone call.
class NBCallStatus : public NBLabelList {
public:
    static constexpr short kRecType = 2024;
    static constexpr int32_t kRecNo = 25;
    static constexpr short kLabels = 8;

    explicit NBCallStatus(NBDatabase& db);
    // Fills the eight labels from the engine's string 24 (labels each ended
    // by a comma) and marks the list read; the record is not written.
    void SetToDefaults();

protected:
    // The defaults, kept in memory only.
    CVError takeDefaults() override;
};

// The sixteen kinds of expense; types 0 and 1 always read "Entertainment"
// and "Mileage".
class NBExpenseType : public NBLabelList {
public:
    static constexpr short kRecType = 2025;
    static constexpr int32_t kRecNo = 26;
    static constexpr short kLabels = 16;
    // What an empty label (or an index outside the list) formats as.
    static constexpr const char* kUnspecified = "Unspecified.";

    explicit NBExpenseType(NBDatabase& db);
    // As NBLabelList::Format; an empty label gives "Unspecified." (cut to
    // the buffer).
    void Format(char* buf, short length, short index) override;

protected:
    // Labels 2 to 15 take their defaults and the record is written back; a
    // failed write is noted in the engine's error record (the list in
    // memory is whole all the same) and the read reports 0.
    CVError takeDefaults() override;
    void afterRead() override;
};
