/*
 * Keeps a path as one string and derives its parts from the last separator each time they are
 * asked for, so there are no separate pieces to keep in step. The setters take out the part to
 * keep, then rebuild the whole string.
 */
#include "os/cvfilespec.h"

#include <cstring>

namespace {

// The buffer must have room for size bytes, since up to size - 1 characters and a terminator are
// written.
char* copyOut(const std::string& s, char* buf, unsigned size) {
    if (!buf) return buf;
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return buf;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

} // namespace

size_t CVFileSpec::nameStart() const {
    size_t p = path_.find_last_of("\\/");
    return p == std::string::npos ? 0 : p + 1;
}

std::string CVFileSpec::Directory() const { return path_.substr(0, nameStart()); }

std::string CVFileSpec::FileName() const { return path_.substr(nameStart()); }

char* CVFileSpec::GetFullPath(char* buf) const { return copyOut(path_, buf, kPathBuffer); }

char* CVFileSpec::GetDirectory(char* buf) const { return copyOut(Directory(), buf, kPathBuffer); }

char* CVFileSpec::GetFileName(char* buf) const { return copyOut(FileName(), buf, kNameBuffer); }

void CVFileSpec::SetFullPath(const char* path) { path_ = path ? path : ""; }

void CVFileSpec::SetPath(const char* dir, const char* name) {
    path_ = std::string(dir ? dir : "") + (name ? name : "");
}

void CVFileSpec::SetDirectory(const char* dir) {
    std::string name = FileName();
    if (!dir || !*dir) {
        path_ = name;
        return;
    }
    path_ = dir;
    if (!isSeparator(path_.back())) path_ += '/';
    path_ += name;
}

void CVFileSpec::SetFileName(const char* name) {
    if (!name || !*name) return;
    path_ = Directory() + name;
}

// Only the last dot counts and ext brings its own: "a.b.txt" with ".bak" becomes "a.b.bak".
void CVFileSpec::SetExtension(const char* ext) {
    std::string name = FileName();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    if (ext) name += ext;
    // Handled here because SetFileName ignores an empty name and would leave the old one.
    if (name.empty()) {
        path_ = Directory();
        return;
    }
    SetFileName(name.c_str());
}
