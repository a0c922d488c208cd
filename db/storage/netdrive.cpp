/*
 * Looks up drive connections in either direction, chosen by whether drive holds a letter on entry.
 * A given letter is asked for directly and its name returned as the system reports it; a given
 * share is normalised and compared with each letter's normalised name, so spelling differences in
 * slashes, case and a final colon do not matter.
 */
#include "db/storage/netdrive.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/kernel/kdrive.h"

namespace {

constexpr size_t kMaxConnection = 260;

// Leading separators dropped, backslashes made slashes, trailing colons
// dropped while more than one character remains.
std::string normalise(const std::string& name) {
    size_t i = 0;
    while (i < name.size() && (name[i] == '\\' || name[i] == '/')) ++i;
    std::string out = name.substr(i);
    // Example: "\\SRV\VOL:" becomes "SRV/VOL".
    for (char& c : out)
        if (c == '\\') c = '/';
    while (out.size() > 1 && out.back() == ':') out.pop_back();
    return out;
}

// Share names are compared without regard to case, as the servers treat them.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

int FindNetwork(char* drive, size_t driveSize, char* share, size_t shareSize) {
    if (!drive || !share || driveSize == 0) return 0;
    if (drive[0] != '\0') {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
        if (letter < 'A' || letter > 'Z') return 0;
        std::string name = kernel::DriveConnection(letter);
        // A name that does not fit with its zero fails instead of being cut: 20 characters need a
        // shareSize of 21.
        if (name.empty() || name.size() > kMaxConnection || name.size() + 1 > shareSize) return 0;
        std::memcpy(share, name.c_str(), name.size() + 1);
        return 1;
    }
    // Room for "X:" and its zero, checked before the search.
    if (driveSize < 3) return 0;
    std::string wanted = normalise(std::string(share, strnlen(share, shareSize)));
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = kernel::DriveConnection(letter);
        if (name.empty() || name.size() > kMaxConnection) continue;
        if (!sameName(normalise(name), wanted)) continue;
        drive[0] = letter;
        drive[1] = ':';
        drive[2] = '\0';
        return 1;
    }
    return 0;
}
