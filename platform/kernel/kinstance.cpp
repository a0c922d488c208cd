#include "platform/kernel/kinstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/kprofile.h"

namespace kernel {
namespace {

// The programs whose mark this process holds; their lock files stay open
// (and so locked) until the process ends.
std::set<std::string>& held() {
    static std::set<std::string> programs;
    return programs;
}

// The directory of the lock files, made when it is the configuration
// directory and missing (the runtime directory exists while the user is in).
std::string lockDirectory() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') return run;
    const std::string dir = ConfigDirectory();
    for (size_t at = 1; at <= dir.size(); ++at)
        if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
    return dir;
}

} // namespace

bool PreviousInstanceRuns(const std::string& program) {
    if (held().count(program)) return false;
    const std::string path = lockDirectory() + "/" + program + ".lock";
    // Close-on-exec: a program this one starts does not carry the mark on.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return taken;
    }
    held().insert(program);
    return false;
}

} // namespace kernel
