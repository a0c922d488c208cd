/*
 * Keeps a current file and a current section and turns reads, writes and deletes of keys into
 * profile calls on that pair. A file is chosen first, then a section, then keys; needSection()
 * refuses calls that come too early. Public calls check stuck() on entry and pass failures through
 * note(), directly or by way of another public call, while the private and protected helpers
 * return plain codes, so their callers can treat "not found" as an ordinary answer. The system
 * file variant takes its path from the listener and looks for free numbered sections.
 */
#include "db/database/inifile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "db/database/listener.h"
#include "os/cvstring.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/kprofile.h"

namespace {

// The default that tells a missing key from an empty one.
constexpr char kMissing[] = "\xFF";
// The buffer numbers and booleans are read through.
constexpr short kNumberText = 40;

// Case is ignored because the profile functions match key names that way: "OWNER" would reach the
// same key.
bool isOwnerKey(const char* key) { return Ansiicmp(key, NBInitFile::kOwnerKey) == 0; }

// Reads a profile text of unknown length: the buffer grows by 100 bytes until
// the whole text fits. 111 when it would pass 16 bits.
CVError readWhole(const char* section, const char* key, const char* file, uint16_t start,
                             std::string* out) {
    // A cut text is recognised by its length alone, so a value that exactly fills the buffer is
    // read again: 511 characters in 512 bytes are not below 511, and the next round uses 612. From
    // 512 the last size tried is 65512.
    for (unsigned cap = start < 2 ? 2 : start;; cap += 100) {
        if (cap > 0xFFFF) return cverr::kNoMemory;
        std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
        if (!buf) return cverr::kNoMemory;
        int n = kernel::GetPrivateProfileString(section, key, "", buf.get(), int(cap), file);
        // A value fits when it left room; a list of names when it was not cut.
        const int cut = section && key ? int(cap) - 1 : int(cap) - 2;
        if (n < cut) {
            out->assign(buf.get(), size_t(n));
            return 0;
        }
    }
}

// Splits a list of names, each ended by a zero.
std::vector<std::string> splitNames(const std::string& all) {
    std::vector<std::string> names;
    size_t at = 0;
    // An empty name ends the list. "A", a zero and "BC" give two names, the second ended by the
    // end of the text instead of a zero.
    while (at < all.size() && all[at]) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        names.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

} // namespace

NBInitFile::NBInitFile() = default;

// The usual decimal conversion: leading blanks, a sign, the digits that
// follow; 0 when there are none.
int32_t NBInitFile::decimal(const char* text) { return kernel::ProfileDecimal(text); }

NBInitFile::~NBInitFile() = default;

CVError NBInitFile::needSection() const {
    // Both flags are needed: DeleteFile() clears haveFile_ but leaves haveSection_ as it was.
    return haveFile_ && haveSection_ ? 0 : cverr::kWrongState;
}

CVError NBInitFile::needList() const {
    if (CVError rc = needSection()) return rc;
    // The list remembers its key but not its section, so a list write goes to the section that is
    // current at that moment.
    return haveList_ ? 0 : cverr::kWrongState;
}

CVError NBInitFile::sectionNames(std::vector<std::string>* names) const {
    if (!haveFile_) return cverr::kWrongState;
    std::string all;
    // A null section asks the profile function for the names of the sections, a null key for the
    // names of the keys in one section.
    if (CVError rc = readWhole(nullptr, nullptr, path_.c_str(), kListCapacity, &all)) return rc;
    *names = splitNames(all);
    return 0;
}

// ---------------------------------------------------------------------------
// Files and sections

CVError NBInitFile::gotoFile(const char* path) {
    if (!path) return cverr::kIllegalArgument;
    // Nothing is stored until the checks have passed, so a failed call leaves the former file
    // current. path_ keeps the caller's text; ProfileFilePath() is applied just where the file
    // itself is tested or deleted.
    if (!*path || !kernel::FileExists(kernel::ProfileFilePath(path))) return cverr::kNotFound;
    path_ = path;
    haveFile_ = true;
    return 0;
}

CVError NBInitFile::createFile(const char* path) {
    if (!path) return cverr::kIllegalArgument;
    path_ = path;
    haveFile_ = true;
    return 0;
}

CVError NBInitFile::GotoFile(const char* path) {
    if (CVError e = stuck()) return e;
    return note(gotoFile(path));
}

CVError NBInitFile::CreateFile(const char* path) {
    if (CVError e = stuck()) return e;
    return note(createFile(path));
}

CVError NBInitFile::DeleteFile() {
    if (CVError e = stuck()) return e;
    if (!haveFile_) return note(cverr::kWrongState);
    // createFile() accepts an empty path, so that case is turned into a write error here before
    // any delete is tried.
    if (path_.empty() || kernel::FileDelete(kernel::ProfileFilePath(path_)) != 0) return note(cverr::kWriteError);
    path_.clear();
    haveFile_ = false;
    return 0;
}

// A section counts as there when it holds a key: a header left by itself is
// no section to these settings.
bool NBInitFile::holdsKey(const char* section) const {
    // Three bytes are the least that work: a list of names that is cut returns the size less 2, so
    // one character still comes back for a long key name, where two bytes would give 0.
    char probe[3];
    return kernel::GetPrivateProfileString(section, nullptr, "", probe, sizeof probe, path_.c_str()) != 0;
}

CVError NBInitFile::gotoSection(const char* name) {
    if (!haveFile_) return cverr::kWrongState;
    if (!name) return cverr::kIllegalArgument;
    if (!holdsKey(name)) return cverr::kNotFound;
    section_ = name;
    haveSection_ = true;
    return 0;
}

CVError NBInitFile::GotoSection(const char* name) {
    if (CVError e = stuck()) return e;
    return note(gotoSection(name));
}

CVError NBInitFile::CreateSection(const char* name) {
    if (CVError e = stuck()) return e;
    if (!haveFile_) return note(cverr::kWrongState);
    if (!name) return note(cverr::kIllegalArgument);
    // No look at the file is taken, so a section without keys can become current here although
    // gotoSection() would refuse it.
    section_ = name;
    haveSection_ = true;
    return 0;
}

CVError NBInitFile::DeleteSection() {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    std::string keys;
    // The key names are searched, not the value of the owner key, so an owner key with an empty
    // value still blocks the delete.
    if (CVError rc = readWhole(section_.c_str(), nullptr, path_.c_str(), kListCapacity, &keys))
        return note(rc);
    for (const std::string& k : splitNames(keys))
        if (isOwnerKey(k.c_str())) return note(cverr::kNoRights);
    // A null key makes the profile function drop the section as a whole.
    if (!kernel::WritePrivateProfileString(section_.c_str(), nullptr, nullptr, path_.c_str()))
        return note(cverr::kWriteError);
    // haveList_ may stay set, but needList() asks for a section first, so the list is out of reach
    // until another section is current.
    section_.clear();
    haveSection_ = false;
    return 0;
}

// Holds what ownership() and WriteList() overwrite while they borrow the current list. The file
// path is not in it, as neither of them changes the path.
NBInitFile::Saved NBInitFile::save() const {
    return Saved{haveSection_, section_, haveList_, list_, listKey_, capacity_, cursor_};
}

void NBInitFile::restore(const Saved& s) {
    haveSection_ = s.haveSection;
    section_ = s.section;
    haveList_ = s.haveList;
    list_ = s.list;
    listKey_ = s.listKey;
    capacity_ = s.capacity;
    cursor_ = s.cursor;
}

// Borrows the current section and list to edit the owner list of another section with the ordinary
// list helpers, then puts them back. From the moment ownerProtect_ is cleared there must be no
// early return, or the owner key would stay writable and the wrong section current.
CVError NBInitFile::ownership(const char* name, bool own) {
    if (CVError rc = needSection()) return rc;
    if (!name) return cverr::kIllegalArgument;
    const Saved saved = save();
    // The name to add or remove is copied first, because section_ is about to be replaced by the
    // target section.
    const std::string owner = section_;
    ownerProtect_ = 0;
    section_ = name;
    CVError rc = gotoList(kOwnerKey);
    if (own) {
        if (rc == cverr::kNotFound) {
            // Nothing is written here; addToList() below makes the first write. Other failures of
            // gotoList() skip the edit and are returned.
            createList(kOwnerKey);
            rc = 0;
        }
        if (rc == 0) rc = addToList(owner.c_str(), 1, false);
    } else if (rc == 0) {
        rc = removeFromList(owner.c_str());
        // Removing the last member has just written an empty value, so the key itself must go too,
        // or DeleteSection() would still find it and refuse. With owners "A,B", disowning from A
        // leaves "B", and disowning from B deletes the key.
        if (rc == 0 && list_.empty()) rc = writeValue(kOwnerKey, nullptr);
    }
    ownerProtect_ = 1;
    restore(saved);
    return rc;
}

CVError NBInitFile::OwnSection(const char* name) {
    if (CVError e = stuck()) return e;
    return note(ownership(name, true));
}

CVError NBInitFile::DisownSection(const char* name) {
    if (CVError e = stuck()) return e;
    return note(ownership(name, false));
}

// ---------------------------------------------------------------------------
// Keys

CVError NBInitFile::readValue(const char* key, std::string* value) const {
    if (CVError rc = needSection()) return rc;
    if (!key) return cverr::kIllegalArgument;
    // capacity_ is no more than the first buffer size to try; readWhole() grows past it when
    // needed.
    if (CVError rc = readWhole(section_.c_str(), key, path_.c_str(), capacity_, value)) return rc;
    return value->empty() ? cverr::kNotFound : 0;
}

CVError NBInitFile::writeValue(const char* key, const char* value) {
    if (CVError rc = needSection()) return rc;
    if (!key) return cverr::kIllegalArgument;
    // List writes come through here as well, so a list made for the owner key is refused when it
    // is first written, not when it is created. A null value deletes the key.
    if (ownerProtect_ && isOwnerKey(key)) return cverr::kIllegalArgument;
    if (!kernel::WritePrivateProfileString(section_.c_str(), key, value, path_.c_str())) return cverr::kWriteError;
    return 0;
}

CVError NBInitFile::ReadString(const char* key, char* buffer, short size) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key || !buffer || size <= 0) return note(cverr::kIllegalArgument);
    // The result is the number of characters copied, which is 0 for a missing key and for an empty
    // value alike; ReadOptionalString() tells the two apart.
    if (kernel::GetPrivateProfileString(section_.c_str(), key, "", buffer, size, path_.c_str()) == 0)
        return note(cverr::kNotFound);
    return 0;
}

CVError NBInitFile::ReadOptionalString(const char* key, char* buffer, short size) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key || !buffer || size <= 0) return note(cverr::kIllegalArgument);
    kernel::GetPrivateProfileString(section_.c_str(), key, kMissing, buffer, size, path_.c_str());
    if (size > 1 && std::strcmp(buffer, kMissing) == 0) {
        // The marker has been copied into the caller's buffer and must not be left there as if it
        // were a value.
        buffer[0] = 0;
        return note(cverr::kNotFound);
    }
    return 0;
}

CVError NBInitFile::ReadInt(const char* key, unsigned short* value) {
    char text[kNumberText];
    // ReadString() has already noted its failure. A missing key is reported before a null value
    // pointer, and the conversion keeps the low 16 bits: "65537" gives 1 and "-1" gives 65535.
    if (CVError rc = ReadString(key, text, sizeof text)) return rc;
    if (!value) return note(cverr::kIllegalArgument);
    *value = static_cast<unsigned short>(decimal(text));
    return 0;
}

CVError NBInitFile::ReadLong(const char* key, uint32_t* value) {
    char text[kNumberText];
    if (CVError rc = ReadString(key, text, sizeof text)) return rc;
    if (!value) return note(cverr::kIllegalArgument);
    *value = static_cast<uint32_t>(decimal(text));
    return 0;
}

CVError NBInitFile::ReadBool(const char* key, int* value) {
    char text[kNumberText];
    if (CVError rc = ReadString(key, text, sizeof text)) return rc;
    if (!value) return note(cverr::kIllegalArgument);
    for (const char* yes : {"T", "TRUE", "ON"})
        if (Ansiicmp(text, yes) == 0) {
            *value = 1;
            return 0;
        }
    for (const char* no : {"F", "FALSE", "OFF"})
        if (Ansiicmp(text, no) == 0) {
            *value = 0;
            return 0;
        }
    // Other words, "1" and "0" among them, end here and leave *value untouched.
    return note(cverr::kNotFound);
}

CVError NBInitFile::WriteString(const char* key, const char* value) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    // Null must be stopped here, since writeValue() takes it as an order to delete the key.
    if (!value) return note(cverr::kIllegalArgument);
    return note(writeValue(key, value));
}

CVError NBInitFile::WriteSection(const std::vector<std::pair<std::string, std::string>>& keys) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    // The caller's keys are checked before the section's own owner key is merged in, as the merged
    // list may rightly contain one.
    for (const auto& kv : keys)
        if (isOwnerKey(kv.first.c_str())) return note(cverr::kIllegalArgument);
    std::vector<std::pair<std::string, std::string>> all = keys;
    // The write below replaces the whole section, so an existing owner key is carried over or the
    // section would lose its owners.
    for (const auto& kv : kernel::GetPrivateProfileSection(section_.c_str(), path_.c_str()))
        if (isOwnerKey(kv.first.c_str())) all.push_back(kv);
    // An "=" in a key would move the split between name and value, and a line break would start
    // another line in the file. The check runs before the write, so a refusal changes nothing.
    for (const auto& [key, value] : all)
        if (key.empty() || key.find_first_of("=\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return note(cverr::kIllegalArgument);
    if (!kernel::WritePrivateProfileSection(section_.c_str(), all, path_.c_str())) return note(cverr::kWriteError);
    return 0;
}

CVError NBInitFile::ReadSection(std::vector<std::pair<std::string, std::string>>* keys) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!keys) return note(cverr::kIllegalArgument);
    *keys = kernel::GetPrivateProfileSection(section_.c_str(), path_.c_str());
    // The owner key is part of the result, so handing it back to WriteSection() unchanged is
    // refused for a section that has owners.
    return keys->empty() ? note(cverr::kNotFound) : 0;
}

CVError NBInitFile::WriteInt(const char* key, unsigned short value) {
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%u", unsigned(value));
    return WriteString(key, text);
}

CVError NBInitFile::WriteLong(const char* key, uint32_t value) {
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    return WriteString(key, text);
}

CVError NBInitFile::WriteBool(const char* key, int value) { return WriteString(key, value ? "TRUE" : "FALSE"); }

CVError NBInitFile::DeleteEntry(const char* key) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key) return note(cverr::kIllegalArgument);
    if (!kernel::WritePrivateProfileString(section_.c_str(), key, nullptr, path_.c_str()))
        return note(cverr::kWriteError);
    return 0;
}

// Does not ask stuck(), which makes it the way out once an error sticks. With the flag off, note()
// records nothing and GetLastError() stays 0.
int NBInitFile::StopOnError(int on) {
    stopOnError_ = static_cast<int16_t>(on);
    lastError_ = 0;
    return on;
}

// ---------------------------------------------------------------------------
// NBSystemInitFile

NBSystemInitFile::NBSystemInitFile() = default;

NBSystemInitFile::NBSystemInitFile(CVDBListener& listener) {
    // Zeroed so that a listener that writes nothing leaves an empty path; the last byte is set
    // again afterwards in case the whole buffer was filled. The result of setIniFileName() can be
    // dropped: the path is not null and no error can be stuck yet.
    char path[kPathBuffer] = {0};
    listener.GetSystemIniFileName(path, kPathBuffer);
    path[kPathBuffer - 1] = 0;
    setIniFileName(path);
}

CVError NBSystemInitFile::setIniFileName(const char* path) {
    if (CVError e = stuck()) return e;
    // The unnoted helper is used because a missing file is expected here; GotoFile() would make
    // the error stick although createFile() then succeeds.
    CVError rc = gotoFile(path);
    if (rc == cverr::kNotFound) rc = createFile(path);
    return note(rc);
}

CVError NBSystemInitFile::getNextSection(const char* prefix, char* buffer, short size) {
    if (CVError e = stuck()) return e;
    if (!prefix || !buffer) return note(cverr::kIllegalArgument);
    const size_t len = std::strlen(prefix);
    // Room is kept for five digits and the final zero: "Report" needs at least 12 bytes, as
    // "Report99999" has 11 characters.
    if (size <= 0 || len + 5 >= size_t(size)) return note(cverr::kIllegalArgument);
    std::vector<std::string> names;
    if (CVError rc = sectionNames(&names)) return note(rc);
    // The numbers taken: names of the prefix and a plain decimal number.
    std::vector<bool> taken(100000, false);
    for (const std::string& n : names) {
        // At most five digits may follow the prefix, which keeps the number below the 100000
        // entries of taken.
        if (n.size() <= len || n.size() > len + 5 || Ansinicmp(n.c_str(), prefix, uint16_t(len)) != 0) continue;
        const std::string digits = n.substr(len);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        // "Report07" is a different section from "Report7" and must not block the number 7.
        if (digits.size() > 1 && digits[0] == '0') continue;
        // A section with a bare header leaves its number free, in line with gotoSection().
        if (holdsKey(n.c_str())) taken[size_t(std::stoul(digits))] = true;
    }
    // With 0, 1 and 3 taken the answer is 2. Nothing is reserved in the file, so a second call
    // before a key is written there gives the same name.
    for (size_t i = 0; i < taken.size(); ++i)
        if (!taken[i]) {
            std::snprintf(buffer, size_t(size), "%s%zu", prefix, i);
            return 0;
        }
    return note(cverr::kDatabaseFull);
}
