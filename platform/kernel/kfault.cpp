/*
 * Holds the armed faults, the observer and the write and commit counts that the file layer
 * consults around its system calls. TakeFault is asked before a call, NoteWrite is told after a
 * change has reached the file, and NoteCommit comes before the sync. Nothing here takes a lock;
 * FileCommitMany makes its calls to this seam on the calling thread, before any worker starts.
 */
#include "platform/kernel/kfault.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kernel {
namespace {

struct Fault {
    FaultOp op;
    int err;
    int count;
    int skip;
};

std::vector<Fault>& faults() {
    static std::vector<Fault> list;
    return list;
}

CallObserver g_observer = nullptr;
void* g_context = nullptr;

long g_writes = 0;
// The limits are absolute counts: with 10 writes made, KillAfterWrites(3) stores 13.
long g_killAt = 0; // the write count at which the process dies, 0 = never
long g_commits = 0;
long g_lossAt = 0;       // the write count at which the power goes, 0 = never
long g_lossAtCommit = 0; // the commit count at which it goes, 0 = never

} // namespace

void ObserveCalls(CallObserver observer, void* context) {
    g_observer = observer;
    g_context = context;
}

void NoteCall(FaultOp op, int handle) {
    if (g_observer) g_observer(op, handle, g_context);
}

void KillAfterWrites(long n) { g_killAt = n > 0 ? g_writes + n : 0; }

long WritesMade() { return g_writes; }

void PowerLossAfterWrites(long n) { g_lossAt = n > 0 ? g_writes + n : 0; }

void PowerLossAtCommit(long n) { g_lossAtCommit = n > 0 ? g_commits + n : 0; }

static std::vector<std::string>& spared() {
    static std::vector<std::string> list;
    return list;
}

void PowerLossSpares(std::vector<std::string> suffixes) { spared() = std::move(suffixes); }

bool PowerLossSpared(const std::string& path) {
    for (const std::string& s : spared())
        if (path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) return true;
    return false;
}

bool PowerLossArmed() { return g_lossAt != 0 || g_lossAtCommit != 0; }

long CommitsMade() { return g_commits; }

void NoteCommit() {
    ++g_commits;
    // LosePower does not return, so the commit that reaches the limit is never carried out.
    if (g_lossAtCommit != 0 && g_commits >= g_lossAtCommit) LosePower();
}

void NoteWrite() {
    ++g_writes;
    // Tested before the kill: when both fall due at the same write, the uncommitted writes are
    // dropped first.
    if (g_lossAt != 0 && g_writes >= g_lossAt) LosePower();
    if (g_killAt == 0 || g_writes < g_killAt) return;
    // Keeps control from ever going back to the caller, whatever the calls return.
    for (;;) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
}

void InjectFault(FaultOp op, int linuxErrno, int count, int skip) {
    faults().push_back(Fault{op, linuxErrno, count, skip});
}

void ClearFaults() { faults().clear(); }

int TakeFault(FaultOp op) {
    auto& list = faults();
    for (std::size_t i = 0; i < list.size(); ++i) {
        Fault& f = list[i];
        if (f.op != op) continue;
        // A skipping fault counts this call and lets a later fault for the same operation answer
        // it. With skip 2 and count 1, two calls pass, the third fails and the entry goes.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        int err = f.err;
        // The errno was copied out first because erasing invalidates f. A count of -1 is never
        // decremented, so that fault stays until ClearFaults.
        if (f.count > 0 && --f.count == 0) list.erase(list.begin() + static_cast<long>(i));
        return err;
    }
    return 0;
}

} // namespace kernel
