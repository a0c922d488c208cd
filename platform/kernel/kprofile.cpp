#include "platform/kernel/kprofile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/kernel/kfault.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/kinidoc.h"
#include "platform/kernel/kretry.h"

namespace kernel {
namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

// Reads the whole of an open file from its start; false on a read error.
bool readAll(int fd, std::string* text) {
    text->clear();
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// Writers take turns on one byte of the file of its own, past the share
// marks of the engine's file open, so that taking a turn never meets a
// handle's marks; readers take it shared, so that they never see half of a
// write made in place.
constexpr int64_t kWriterTurn = kShareMarkBase + 16;

// Takes the turn byte (shared or exclusive), waiting for the holder. False
// when the file system has locks and the lock failed; a file system without
// them lets everyone through.
bool takeTurn(int fd, short type, bool* locked, int fault = 0) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kWriterTurn;
    fl.l_len = 1;
    int rc = fault ? -1 : 0;
    if (fault) errno = fault;
    while (rc == 0 && ::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        rc = -1;
    }
    *locked = rc == 0;
    return rc == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

// The file's text as the read functions see it: empty when it is missing,
// cannot be read, or a handle open on it denies reading.
std::string readText(const std::string& path) {
    std::string text;
    if (TakeFault(FaultOp::Read)) return text;
    int fd = Restarted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return text;
    bool locked = false;
    if (!takeTurn(fd, F_RDLCK, &locked) || ShareDenies(fd, Access::Read) || !readAll(fd, &text)) text.clear();
    ::close(fd);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        NoteWrite();
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The writer's hold on a file: an open descriptor of the file the path names,
// exclusively locked, checked after the lock to be still the file the path
// names (a writer before us may have renamed a new file over it).
class WriterLock {
public:
    // False when the file can be neither opened for writing nor made.
    bool Take(const std::string& path) {
        for (;;) {
            if (TakeFault(FaultOp::Open)) return false;
            const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
            fd_ = Restarted([&] { return ::open(path.c_str(), flags, 0666); });
            created_ = fd_ >= 0;
            if (fd_ < 0 && errno == EEXIST)
                fd_ = Restarted([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
            if (fd_ < 0) return false;
            // Blocks in the kernel until the writer before us is done.
            if (!takeTurn(fd_, F_WRLCK, &locked_, TakeFault(FaultOp::Lock))) {
                Release(false);
                return false;
            }
            struct stat mine, named;
            if (::fstat(fd_, &mine) != 0) {
                Release(false);
                return false;
            }
            if (::stat(path.c_str(), &named) == 0 && sameFile(mine, named)) {
                stat_ = mine;
                return true;
            }
            // Replaced (or removed) while we waited: take the new one.
            Release(false);
        }
    }
    // Gives the lock back; dropMade removes the file when this writer made it
    // (and it is still the one the path names).
    void Release(bool dropMade, const std::string& path = std::string()) {
        if (fd_ < 0) return;
        if (dropMade && created_) {
            struct stat named;
            if (::stat(path.c_str(), &named) == 0 && sameFile(stat_, named)) ::unlink(path.c_str());
        }
        ::close(fd_);
        fd_ = -1;
    }
    ~WriterLock() { Release(false); }

    int fd() const { return fd_; }
    bool locked() const { return locked_; }
    bool created() const { return created_; }
    mode_t mode() const { return stat_.st_mode & 07777; }

private:
    int fd_ = -1;
    bool created_ = false;
    bool locked_ = false;
    struct stat stat_ {};
};

// Writes text as the new file at path under the writer's lock: a file beside
// it first (synced), renamed over the old one, then the directory synced.
bool replaceFile(const std::string& path, const WriterLock& lock, const std::string& text) {
    // Only a lock holder uses the fixed name; without locks each writer has
    // its own, so that two never write into one file.
    std::string temp = path + ".new";
    if (!lock.locked()) {
        temp += '.';
        temp += std::to_string(::getpid());
    }
    ::unlink(temp.c_str()); // left by a writer that died
    if (TakeFault(FaultOp::Open)) return false;
    int fd = Restarted([&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0) return false;
    bool ok = lock.created() || ::fchmod(fd, lock.mode()) == 0;
    if (ok && TakeFault(FaultOp::Write)) ok = false;
    if (ok) ok = writeAll(fd, text);
    NoteCall(FaultOp::Commit, fd);
    if (ok && TakeFault(FaultOp::Commit)) ok = false;
    if (ok) ok = Restarted([&] { return ::fsync(fd); }) == 0;
    if (::close(fd) != 0) ok = false;
    NoteCall(FaultOp::Rename, lock.fd());
    if (ok && TakeFault(FaultOp::Rename)) ok = false;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is the write that puts the new contents under the name.
    NoteWrite();
    // The rename itself must last.
    const std::string parent = directoryOf(path);
    int dir = Restarted([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir < 0) return false;
    NoteCall(FaultOp::Commit, dir);
    bool synced =
        !TakeFault(FaultOp::Commit) && (Restarted([&] { return ::fsync(dir); }) == 0 || errno == EINVAL);
    ::close(dir);
    return synced;
}

// Writes text over the file in place, through a handle of the engine's file
// open: for a file another handle has open, which must go on seeing the file
// the path names.
bool rewriteInPlace(int handle, const std::string& text) {
    uint32_t done = 0;
    return FileWriteAt(handle, 0, text.data(), uint32_t(text.size()), &done) == rt::kOk &&
           FileTruncate(handle, int64_t(text.size())) == rt::kOk && FileCommit(handle) == rt::kOk;
}

// A handle of the engine's file open, for the writer: opening it is what
// follows the share modes of the handles open on the file (one that denies
// writing or reading refuses it at once), and while it is open, it keeps
// others from opening the file in a mode that would deny this writer.
class ShareHandle {
public:
    bool Open(const std::string& path) {
        return FileOpen(path, Access::ReadWrite, kShareDenyNone, false, false, false, &handle_) == ext::kOk;
    }
    ~ShareHandle() {
        if (handle_ >= 0) FileClose(handle_);
    }
    int handle() const { return handle_; }

private:
    int handle_ = -1;
};

// Reads, edits and replaces the file under the writer's lock. A delete from
// a missing file touches nothing.
bool editFile(const char* file, bool deletes, const std::function<IniDocument::Edit(IniDocument&)>& edit) {
    if (!file || !*file) return false;
    const std::string path = ProfileFilePath(file);
    struct stat st;
    if (deletes && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    WriterLock lock;
    if (!lock.Take(path)) return false;
    ShareHandle share;
    std::string text;
    if (!share.Open(path) || TakeFault(FaultOp::Read) || !readAll(lock.fd(), &text)) {
        lock.Release(true, path);
        return false;
    }
    IniDocument doc = IniDocument::Parse(text);
    IniDocument::Edit result = edit(doc);
    if (result != IniDocument::Edit::Changed) {
        lock.Release(true, path);
        return result == IniDocument::Edit::Unchanged;
    }
    // A file nobody else has open is replaced whole; one that another handle
    // has open is written where it lies, so that the handle sees the change.
    bool ok = OpenElsewhere(share.handle()) ? rewriteInPlace(share.handle(), doc.Serialise())
                                            : replaceFile(path, lock, doc.Serialise());
    lock.Release(!ok, path);
    return ok;
}

// Copies a list of names, each ended by a zero and the list by another.
int copyList(const std::vector<std::string>& names, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    std::string all;
    for (const std::string& n : names) {
        all += n;
        all += '\0';
    }
    if (all.size() + 1 <= static_cast<size_t>(size)) {
        std::memcpy(buf, all.data(), all.size());
        buf[all.size()] = 0;
        if (all.empty() && size > 1) buf[1] = 0;
        return static_cast<int>(all.size());
    }
    if (size < 2) {
        buf[0] = 0;
        return 0;
    }
    std::memcpy(buf, all.data(), static_cast<size_t>(size - 2));
    buf[size - 2] = 0;
    buf[size - 1] = 0;
    return size - 2;
}

int copyText(const std::string& text, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
    return static_cast<int>(n);
}

std::string winIni() { return ConfigDirectory() + "/" + kWinIniName; }

// Makes the configuration directory (and its parents) when missing.
void makeConfigDirectory() {
    const std::string dir = ConfigDirectory();
    for (size_t at = 1; at <= dir.size(); ++at)
        if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
}

} // namespace

std::string ConfigDirectory() {
    if (const char* dir = std::getenv("CV_CONFIG_DIR"); dir && *dir) {
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    return homeDirectory() + "/.config/corvane";
}

std::string ProfileFilePath(const std::string& file) {
    if (file.find_first_of("/\\") == std::string::npos) return NativePath(ConfigDirectory() + "/" + file);
    return NativePath(file);
}

int32_t ProfileDecimal(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + uint32_t(*text - '0');
    return static_cast<int32_t>(negative ? 0u - n : n);
}

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                            int size, const char* file) {
    if (!buf || size <= 0) return 0;
    if (!file || !*file) return copyList({}, buf, size);
    IniDocument doc = IniDocument::Parse(readText(ProfileFilePath(file)));
    if (!section) return copyList(doc.Sections(), buf, size);
    if (!key) return copyList(doc.Keys(section), buf, size);
    std::string value;
    if (!doc.Find(section, key, &value)) {
        value = def ? def : "";
        while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    return copyText(value, buf, size);
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
    if (!file || !*file) return 0;
    if (!section || !key) return def;
    std::string value;
    if (!IniDocument::Parse(readText(ProfileFilePath(file))).Find(section, key, &value)) return def;
    return ProfileDecimal(value.c_str());
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
    if (!section) return false;
    if (!key)
        return editFile(file, true, [&](IniDocument& d) { return d.DeleteSection(section); });
    if (!value)
        return editFile(file, true, [&](IniDocument& d) { return d.DeleteKey(section, key); });
    return editFile(file, false, [&](IniDocument& d) { return d.Set(section, key, value); });
}

bool WritePrivateProfileSection(const char* section, const std::vector<std::pair<std::string, std::string>>& keys,
                                const char* file) {
    if (!section) return false;
    return editFile(file, false, [&](IniDocument& d) { return d.ReplaceSection(section, keys); });
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(const char* section, const char* file) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!section || !file || !*file) return out;
    const IniDocument doc = IniDocument::Parse(readText(ProfileFilePath(file)));
    for (const std::string& key : doc.Keys(section)) {
        std::string value;
        if (doc.Find(section, key, &value)) out.emplace_back(key, value);
    }
    return out;
}

int GetProfileString(const char* section, const char* key, const char* def, char* buf, int size) {
    return GetPrivateProfileString(section, key, def, buf, size, winIni().c_str());
}

int GetProfileInt(const char* section, const char* key, int def) {
    return GetPrivateProfileInt(section, key, def, winIni().c_str());
}

bool WriteProfileString(const char* section, const char* key, const char* value) {
    makeConfigDirectory();
    return WritePrivateProfileString(section, key, value, winIni().c_str());
}

} // namespace kernel
