// cvhost: a small command-line host in the organizer application's place. It
// owns the error manager and the database listener, answers the libraries'
// questions on the terminal, carries network notices between its
// workstations, and shows what the user would see.
#include <cstdio>
#include <cstring>

#include "db/cvdb.h"
#include "host/demo.h"
#include "host/hostui.h"
#include "platform/kernel/kalert.h"

namespace {

void usage() {
    std::printf("usage: cvhost demo DIR    two workstations on a new database in DIR\n");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    host::PrintingSink sink;
    kernel::SetAlertSink(&sink);
    if (!CVDBStarted()) {
        std::printf("the engine library could not start\n");
        return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "demo") == 0) return host::Demo(argv[2]);
    usage();
    return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
