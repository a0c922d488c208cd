// Settings in INI files, through the platform's profile functions: plain keys
// of a current section of a current file, one current list (a key whose
// value is a comma-separated list of members, read member by member and
// extended, shrunk or rewritten), bit strings kept as lists of two-digit
// hexadecimal bytes, sections owned by other sections through a protected
// key "Owner", and errors that can be made to stick.
//
// NBSystemInitFile is the system INI file, whose path the host's listener
// names, with numbered "Report", "Search" and "View" sections.
//
// List grammar: members are separated by ","; a member read skips leading
// blanks and tabs and keeps trailing ones; an empty member ends the list.
// Numbers are decimal; reals are FormatReal text; booleans "TRUE"/"FALSE".
//
// Every operation returns a result code: 0 success; 102 the section is owned;
// 104 a missing file, section, key or member, a bad boolean or hexadecimal
// digit; 108 the file could not be written or deleted; 111 memory; 206 no
// current file, section or list; 215 a null argument, the protected key
// "Owner", an unknown format letter, a prefix too long; -1 a member that
// RemoveFromList does not find. Texts read are cut to the caller's buffer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/cverror.h"

class CVDBListener;

class NBInitFile {
public:
    // The list buffer's first capacity.
    static constexpr uint16_t kListCapacity = 512;
    // The key that names a section's owners.
    static constexpr const char* kOwnerKey = "Owner";

    NBInitFile();
    virtual ~NBInitFile();
    NBInitFile(const NBInitFile&) = delete;
    NBInitFile& operator=(const NBInitFile&) = delete;

    // ---- files and sections ----
    // Makes an existing file current (104 when it does not exist).
    CVError GotoFile(const char* path);
    // Makes the path current without touching the disk: the file comes into
    // being with its first write.
    CVError CreateFile(const char* path);
    // Deletes the current file (108 when it cannot be) and forgets its path.
    CVError DeleteFile();
    // Makes a section that holds at least one key current (else 104).
    CVError GotoSection(const char* name);
    // Makes the section current without writing anything.
    CVError CreateSection(const char* name);
    // Removes the current section with all its keys, unless it has an
    // "Owner" key (102); the section is then no longer current.
    CVError DeleteSection();
    // Adds the current section's name to the "Owner" list of section `name`
    // (once; the list is made when missing), or removes it from that list
    // (the key goes with its last member). The current section and list stay
    // as they were, also on failure.
    CVError OwnSection(const char* name);
    CVError DisownSection(const char* name);

    // ---- keys of the current section ----
    // 104 when the key is missing or empty; the value is cut to size - 1.
    CVError ReadString(const char* key, char* buffer, short size);
    // A missing key gives an empty text and 104; a key with an empty value an
    // empty text and 0.
    CVError ReadOptionalString(const char* key, char* buffer, short size);
    // Decimal numbers (leading digits; 0 when there are none) and booleans
    // ("T", "TRUE", "ON" 1; "F", "FALSE", "OFF" 0, in any case; else 104).
    CVError ReadInt(const char* key, unsigned short* value);
    CVError ReadLong(const char* key, uint32_t* value);
    CVError ReadBool(const char* key, int* value);
    // 215 for a null key or value and for "Owner" (any case) outside
    // OwnSection and DisownSection; 108 when the write fails.
    CVError WriteString(const char* key, const char* value);
    CVError WriteInt(const char* key, unsigned short value);
    CVError WriteLong(const char* key, uint32_t value);
    CVError WriteBool(const char* key, int value);
    // Removes the key from the current section.
    CVError DeleteEntry(const char* key);
    // Replaces the current section by exactly these keys and values, in one
    // write of the file (a reader sees the old section or the new one): 215
    // for "Owner" (any case) among them, or a name or value that would not
    // read back as written; 108 when the write fails. A section that has
    // owners keeps its "Owner" key.
    CVError WriteSection(const std::vector<std::pair<std::string, std::string>>& keys);
    // The current section's keys and values, in file order, from one read of
    // the file (104 when it has none).
    CVError ReadSection(std::vector<std::pair<std::string, std::string>>* keys);

    // ---- the current list ----
    // A new, empty list for the key; nothing is written.
    CVError CreateList(const char* key);
    // The key's value as the current list (104 when missing or empty; the
    // list is then forgotten); the cursor goes to the first member.
    CVError GotoList(const char* key);
    CVError ResetList();
    // Deletes the list's key and forgets the list.
    CVError DeleteList();
    // The member at the cursor, which moves on (also past an empty member).
    // Numbers go through a 20-character text.
    CVError NextMember(char* buffer, short length);
    CVError NextMember(short* value);
    CVError NextMember(int32_t* value);
    // A real, as UnFormatReal reads it with the scale `decimals`.
    CVError NextMember(uint16_t* value, short decimals);
    // Member `index` counted from 0; the cursor stays.
    CVError GetMember(short index, char* buffer, short length);
    CVError GetMember(short index, short* value);
    CVError GetMember(short index, int32_t* value);
    CVError GetMember(short index, uint16_t* value, short decimals);
    // Joins the value at the end (or the front) of the list and writes the
    // whole list back. With `unique` a value already in the list (compared
    // exactly) is not added again, and nothing is written.
    CVError AppendToList(const char* value, int unique);
    CVError AppendToList(short value, int unique);
    CVError AppendToList(int32_t value, int unique);
    // A real, as FormatReal writes it with the scale `decimals`.
    CVError AppendToList(uint16_t value, short decimals, int unique);
    CVError PrependToList(const char* value, int unique);
    // Removes the first member equal to the value and one comma beside it,
    // and writes the list back; -1 when no member equals it.
    CVError RemoveFromList(const char* value);

    // ---- bit strings ----
    // Reads n bytes from the key's list of two-digit hexadecimal members;
    // missing members leave the remaining bytes 0 and give 104, and so does
    // a member that is not hexadecimal (its bad digits count as 0). The
    // current list stays as it was.
    CVError ReadBitString(const char* key, unsigned char* bytes, short n);
    // Makes the key's value exactly the n bytes as "%02x" members.
    CVError WriteBitString(const char* key, const unsigned char* bytes, short n);

    // ---- whole lists by format ----
    // One letter per member: "s" short (read: short*), "l" 32-bit
    // (int32_t*), "r" a real and its scale (read: uint16_t* and int; written:
    // unsigned and int), "t" text (char* and int length); "T" and "F" take nothing
    // and make the appends that follow unique or not (writing starts with
    // "T"; reading ignores them); any other letter gives 215. ReadList makes
    // the key's list current and stops at the first failure; WriteList
    // replaces the key's value with the members given and leaves them as the
    // current list.
    CVError ReadList(const char* key, const char* format, ...);
    CVError WriteList(const char* key, const char* format, ...);

    // ---- errors ----
    // With the flag set, every other operation first returns the last error
    // when there is one, and every failure becomes the last error. Sets the
    // flag, clears the last error and returns the flag.
    int StopOnError(int on);
    CVError GetLastError() const { return lastError_; }

    // The current file's path and section ("" when none).
    const std::string& FilePath() const { return path_; }
    const std::string& SectionName() const { return section_; }
    bool HasFile() const { return haveFile_; }
    bool HasSection() const { return haveSection_; }

protected:
    // The names of the sections of the current file, with keys or without.
    CVError sectionNames(std::vector<std::string>* names) const;
    // Whether the current file's section holds a key.
    bool holdsKey(const char* section) const;
    // The stop-on-error gate: the sticky error, or 0 to go on.
    CVError stuck() const { return stopOnError_ && lastError_ ? lastError_ : 0; }
    // Notes a failure as the last error when errors stick; returns it.
    CVError note(CVError rc) {
        if (stopOnError_ && rc) lastError_ = rc;
        return rc;
    }
    CVError gotoFile(const char* path);
    CVError createFile(const char* path);

private:
    // The state OwnSection and DisownSection save and put back.
    struct Saved {
        bool haveSection;
        std::string section;
        bool haveList;
        std::string list, listKey;
        uint16_t capacity, cursor;
    };
    Saved save() const;
    void restore(const Saved& s);

    // The usual decimal conversion: leading blanks, a sign, the digits that
    // follow; 0 when there are none.
    static int32_t decimal(const char* text);
    CVError needSection() const;
    CVError needList() const;
    // The key's whole value in the current section (104 missing or empty).
    CVError readValue(const char* key, std::string* value) const;
    CVError writeValue(const char* key, const char* value);
    CVError gotoSection(const char* name);
    CVError gotoList(const char* key);
    void createList(const char* key);
    // Member `index` of the current list as a text of at most length - 1
    // characters.
    CVError member(unsigned index, char* buffer, short length) const;
    CVError numberMember(unsigned index, int32_t* value) const;
    CVError realMember(unsigned index, uint16_t* value, short decimals) const;
    bool contains(const char* value) const;
    // Joins value into the list in memory (front or back); 111 when the list
    // would outgrow its 16-bit capacity.
    CVError join(const char* value, bool front);
    CVError addToList(const char* value, int unique, bool front);
    CVError removeFromList(const char* value);
    CVError ownership(const char* name, bool own);

    std::string path_;
    bool haveFile_ = false;
    int16_t ownerProtect_ = 1;
    std::string list_;
    uint16_t capacity_ = kListCapacity;
    std::string listKey_;
    bool haveList_ = false;
    uint16_t cursor_ = 0;
    std::string section_;
    bool haveSection_ = false;
    int16_t stopOnError_ = 0;
    CVError lastError_ = 0;
};

// The system INI file of the installation.
class NBSystemInitFile : public NBInitFile {
public:
    // The length of the path buffer handed to the listener.
    static constexpr short kPathBuffer = 515;

    // No file.
    NBSystemInitFile();
    // The file the listener names (GetSystemIniFileName), made current
    // whether it exists yet or not.
    explicit NBSystemInitFile(CVDBListener& listener);

    // GotoFile, or CreateFile when the file does not exist.
    CVError setIniFileName(const char* path);
    // The first name made of prefix and a number n = 0, 1, 2, ... whose
    // section holds no key, in buffer (size bytes); 215 when the prefix's
    // length plus 5 is not below size. The current section stays.
    CVError getNextSection(const char* prefix, char* buffer, short size);
    CVError GetNextReportSection(char* buffer, short size) { return getNextSection("Report", buffer, size); }
    CVError GetNextSearchSection(char* buffer, short size) { return getNextSection("Search", buffer, size); }
    CVError GetNextViewSection(char* buffer, short size) { return getNextSection("View", buffer, size); }
};
