// cvhost: a small command-line host in the organizer application's place. It
// owns the error manager and the database listener, answers the libraries'
// questions on the terminal, carries network notices between its
// workstations, and shows what the user would see.
//
// What the main job does goes to the standard output; errors and the alerts
// a user would be shown go to the error stream. Exit status: 0 when every
// step went as it should, 1 when one failed, 2 for a command line that is
// refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/cvdb.h"
#include "host/demo.h"
#include "host/hostui.h"
#include "platform/kernel/kalert.h"

#ifndef CV_HOST_VERSION
#define CV_HOST_VERSION "unknown"
#endif

namespace {

constexpr const char kUsage[] =
    "usage: cvhost demo DIR    the main job in the directory DIR: a new database there and two\n"
    "                          workstations on it; when DIR holds the database already, it is\n"
    "                          opened (never replaced) and what it holds is shown\n"
    "       cvhost --version   the version of the host and the engine\n"
    "       cvhost --help      this text\n";

// A command line that is refused: the reason and the usage on the error
// stream, exit status 2.
int refuse(const std::string& why) {
    std::fprintf(stderr, "cvhost: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Why the directory cannot hold the main job's database; empty when it can.
std::string unusable(const char* dir) {
    if (!*dir) return "the directory argument is empty";
    struct stat st;
    if (::stat(dir, &st) != 0) return std::string(dir) + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return std::string(dir) + ": not a directory";
    if (::access(dir, R_OK | W_OK | X_OK) != 0)
        return std::string(dir) + ": the directory cannot be used: " + std::strerror(errno);
    return std::string();
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    host::PrintingSink sink;
    kernel::SetAlertSink(&sink);
    if (argc < 2) return refuse("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        if (argc > 2) return refuse(std::string("unexpected argument '") + argv[2] + "'");
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        if (argc > 2) return refuse(std::string("unexpected argument '") + argv[2] + "'");
        std::printf("cvhost %s (Corvane Organizer engine)\n", CV_HOST_VERSION);
        return 0;
    }
    if (command != "demo") return refuse("unknown command '" + command + "'");
    if (argc < 3) return refuse("demo needs a directory");
    if (argc > 3) return refuse(std::string("unexpected argument '") + argv[3] + "'");
    if (std::string why = unusable(argv[2]); !why.empty()) return refuse(why);
    if (!CVDBStarted()) {
        std::fprintf(stderr, "cvhost: the engine library could not start\n");
        return 1;
    }
    return host::Demo(argv[2]);
}
