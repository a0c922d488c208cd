// One durable commit of a file for one logical operation of a store. From
// construction the file's writes and lock releases only mark it dirty; the
// operation commits it once, at its end, before it lets go of the locks that
// guard what it wrote, and where new data must be on the disk before what
// names it is written, it commits the data first (a barrier). Both happen
// only when the operation's caller asked for durable writes: under the
// caller's own commit deferral (the save of an entry) nothing is committed
// here and the caller's flush commits everything once.
#pragma once
#include "os/cverror.h"
#include "os/cvfile.h"

class NBCommitScope {
public:
    explicit NBCommitScope(CVFile& file);
    // Ends the deferral. A file still dirty is committed at the next release
    // of a lock on it, or by the next commit.
    ~NBCommitScope();
    NBCommitScope(const NBCommitScope&) = delete;
    NBCommitScope& operator=(const NBCommitScope&) = delete;

    // True when the caller had not deferred the file's commits.
    bool Durable() const { return callerDeferred_ == 0; }
    // Commits what was written so far, when durable; 108 when that fails.
    CVError Barrier();
    // Ends the deferral and commits what was written, when durable; 108
    // when that fails. Nothing more is deferred after it.
    CVError Commit();

private:
    CVFile& file_;
    int callerDeferred_ = 0;
    bool ended_ = false;
};
