/*
 * Tests names and disk space by opening the database's files one by one and asking the file
 * system. The space check builds on the size function, which adds up the file lengths, and it
 * compares that sum with the free bytes in the new name's directory. Nothing is kept between
 * calls, so an answer holds only for the moment it was given.
 */
#include "translator/xlfront.h"

#include <sys/statvfs.h>

#include "os/cvfile.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kcodepage.h"
#include "platform/kernel/kfile.h"
#include "translator/xlengine.h"

namespace xlate {

void Show(const std::string& text, unsigned icon) {
    const std::string caption = "CVO Translation Utility";
    kernel::MessageBox(text, &caption, kernel::kMbOk | icon);
}

std::string DatabaseName(const std::string& chosen) {
    std::string name = chosen;
    const size_t slash = name.find_last_of("\\/");
    const size_t dot = name.find_last_of('.');
    // A dot in a directory name does not count: "C:\My.Dir\Old" keeps its full length, while
    // "C:\Data\Old.EFL" becomes "c:\data\old".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
    for (char& c : name) c = char(kernel::AnsiLowerChar(static_cast<unsigned char>(c)));
    return name;
}

bool NewNameIsUnique(const std::string& newName) {
    for (int i = 0; i < eXlateFiles; ++i) {
        CVFile f;
        const CVError rc =
            f.OpenFile((newName + NewExtension(i)).c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareExclusive);
        // Only a file that is not found leaves the name free; one that exists but cannot be opened
        // counts as taken.
        if (rc == cverr::kFileNotFound) continue;
        Show("Please choose a unique 2.0 database name.", kernel::kMbIconExclamation);
        return false;
    }
    return true;
}

int64_t OldDatabaseSize(const std::string& oldName, const char* const* extensions) {
    int64_t total = 0;
    for (int i = 0; i < eXlateFiles; ++i) {
        CVFile f;
        const CVError rc =
            f.OpenFile((oldName + extensions[i]).c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareExclusive);
        if (rc == cverr::kFileNotFound && i == eBkt) continue;
        if (rc) return -1;
        const int64_t n = f.FileLength();
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

bool EnoughFreeDiskSpace(const std::string& oldName, const char* const* extensions, const std::string& newName) {
    const int64_t need = OldDatabaseSize(oldName, extensions);
    if (need < 0) return false;
    std::string dir = kernel::NativePath(newName);
    const size_t slash = dir.find_last_of('/');
    // A name without a slash means the current directory, and a slash at position 0 means the
    // root, where cutting before the slash would leave an empty path.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return true;
    // In 64 bits: a large disk's free bytes do not fit 32.
    const unsigned __int128 free = (unsigned __int128)fs.f_bavail * fs.f_frsize;
    // The cast keeps the value because a negative size has already returned.
    if (free >= (unsigned __int128)need) return true;
    Show("There is not enough free disk space to perform the conversion.  Free some disk space or choose a "
         "different drive for the new database.",
         kernel::kMbIconInformation);
    return false;
}

} // namespace xlate
