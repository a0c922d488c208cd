/*
 * Maps a drive letter to a directory through the environment, then scans the mount table for that
 * directory to find the network source behind it. Both lookups are made afresh on each call, so
 * changed settings or mounts are seen at once.
 */
#include "platform/kernel/kdrive.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kernel {
namespace {

std::string g_mountTable;

// The mount table escapes blanks and backslashes in octal (\040).
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash without three digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The root "/" keeps its only slash, so it can still match its own mount entry.
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool isNetworkType(const std::string& type) {
    return type == "cifs" || type == "smb3" || type == "smbfs" || type == "nfs" || type == "nfs4";
}

} // namespace

std::string DriveDirectory(char letter) {
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    // Anything but a letter yields an empty directory, and DriveConnection then stops before it
    // opens the mount table.
    if (upper < 'A' || upper > 'Z') return {};
    std::string name = std::string("CV_DRIVE_") + upper;
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

std::string DriveConnection(char letter) {
    std::string dir = DriveDirectory(letter);
    if (dir.empty()) return {};
    dir = withoutTrailingSlash(dir);
    std::ifstream in(g_mountTable.empty() ? std::string("/proc/self/mounts") : g_mountTable);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, target, type;
        if (!(fields >> source >> target >> type)) continue;
        // Compared as text after unescaping: a directory below a mount point, or a link to one,
        // does not match.
        if (withoutTrailingSlash(unescape(target)) != dir) continue;
        // A later mount on the same directory hides an earlier one.
        found = isNetworkType(type) ? unescape(source) : std::string();
    }
    // Holds the last match, so a local mount over a network one leaves it empty.
    return found;
}

void SetMountTablePath(const std::string& path) { g_mountTable = path; }

} // namespace kernel
