#include "platform/kernel/kfault.h"

#include <cstddef>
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

} // namespace

void ObserveCalls(CallObserver observer, void* context) {
    g_observer = observer;
    g_context = context;
}

void NoteCall(FaultOp op, int handle) {
    if (g_observer) g_observer(op, handle, g_context);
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
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        int err = f.err;
        if (f.count > 0 && --f.count == 0) list.erase(list.begin() + static_cast<long>(i));
        return err;
    }
    return 0;
}

} // namespace kernel
