/*
 * Sets the file's flush flag for one operation, then restores the caller's saved value and commits
 * only if that value was 0.
 */
#include "db/storage/commitscope.h"

NBCommitScope::NBCommitScope(CVFile& file) : file_(file) { file_.SetFlushFlag(1, &callerDeferred_); }

NBCommitScope::~NBCommitScope() {
    if (!ended_) file_.SetFlushFlag(callerDeferred_, nullptr);
}

CVError NBCommitScope::Barrier() {
    if (ended_ || !Durable()) return 0;
    file_.SetFlushFlag(0, nullptr);
    CVError rc = file_.Commit();
    file_.SetFlushFlag(1, nullptr);
    return rc;
}

CVError NBCommitScope::Commit() {
    if (ended_) return 0;
    // Keeps the destructor from restoring the flag again.
    ended_ = true;
    file_.SetFlushFlag(callerDeferred_, nullptr);
    return Durable() ? file_.Commit() : 0;
}
