// The record phase: the old general records become the new ".gfl"/".gvl",
// slot by slot, with their bodies widened, padded or rebuilt from the
// version 1 settings files.
#include <cstdio>
#include <cstring>

#include "db/storage/lebytes.h"
#include "platform/kernel/kdrive.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/kprofile.h"
#include "translator/xlengine.h"

namespace xlate {

using nble::Put16;
using nble::Put32;
using nble::U16;
using nble::U32;

namespace {
// Slot fields.
constexpr unsigned kSlotStatus = 0, kSlotPos = 2, kSlotLen = 6, kSlotFlags = 8, kSlotFlags2 = 9, kSlotType = 10;
// The user table holds 8-byte names from 0, 2-byte user numbers from 2560 and 4-byte values from
// 3072. Entry i of the three arrays belongs together.
constexpr unsigned kUserTableSize = 4608;
constexpr unsigned kUserNames = 2560 / 8; // 256 names of 8 bytes
// The shared names body ends with one 4-byte value per user number: 14762 + 4 * 720 = 17642,
// exactly its size. A user number of 720 or more would therefore write past the end.
constexpr unsigned kSharedWhoNamesSize = 17642, kUserValues = 14762, kMaxUsers = 720;
static_assert(kUserValues + 4 * kMaxUsers <= kSharedWhoNamesSize, "user values lie in the body");
constexpr unsigned kHolidayBody = 65486;
static_assert(kBlockHeaderSize + kHolidayBody <= kWorkBufferSize, "the holiday body fits the buffer");

// Defaults for keys Status1 to Status8, in key order. An entry longer than 24 characters would be
// cut, as a text field is 25 bytes with its NUL.
const char* const kCallStatus[8] = {"Talked",   "Left Message", "Left Voice-mail", "Busy Signal",
                                    "No Answer", "Sent Fax",     "Unused",          "Unused"};
// Defaults for keys Type3 to Type16. Types 1 and 2 are not read from the settings file;
// convertGeneralSlot writes them itself.
const char* const kExpenseTypes[14] = {"Lodging", "Travel", "Breakfast",    "Lunch",     "Dinner",
                                       "Car Rental", "Taxi", "Parking",     "Tolls",     "Tips & Misc.",
                                       "Telephone", "Office Supplies", "Equipment", "Other"};

void Copy(unsigned char* to, unsigned toAt, const unsigned char* from, unsigned fromAt, unsigned n) {
    std::memcpy(to + toAt, from + fromAt, n);
}
// n bytes from old become n 16-bit words.
void Widen(unsigned char* to, unsigned toAt, const unsigned char* from, unsigned fromAt, unsigned n) {
    // Bytes are taken as unsigned, so 0xFF becomes 0x00FF and not 0xFFFF. The target takes 2 * n
    // bytes and must not overlap the source.
    for (unsigned k = 0; k < n; ++k) Put16(to + toAt + 2 * k, from[fromAt + k]);
}

// A path as the system writes it ("C:\CVORG\cvorg.ini") on this machine: a
// drive letter stands for the directory its setting names.
std::string LocalPath(const std::string& path) {
    // A drive letter without a directory gives an empty path, which callers must test. They then
    // act as if the file were absent.
    if (path.size() >= 2 && path[1] == ':') {
        const std::string dir = kernel::DriveDirectory(path[0]);
        if (dir.empty()) return std::string();
        return kernel::NativePath(dir + "/" + path.substr(2));
    }
    return kernel::NativePath(path);
}

// False covers both an unmapped drive and a file that does not open; callers cannot tell the two
// apart.
bool OpenForRead(const std::string& path, CVFile& f) {
    const std::string local = LocalPath(path);
    return !local.empty() &&
           f.OpenFile(local.c_str(), CVFile::kReadOnly | CVFile::kBinary, CVFile::kShareDenyWrite) == 0;
}
} // namespace

// Runs at the end of makeUserInfoRecord, so the default address and phone labels stay and just the
// four bytes at 750 are set.
void CVTranslateV10::finishUserInfo(const unsigned char*, unsigned char* n) const { Put32(n + 750, 8); }

// Replaces the default labels with those of the old record: four of 26 bytes (104) from 580, six
// of 11 bytes (66) from 684, then the four bytes at 750.
void CVTranslateCVAB::finishUserInfo(const unsigned char* o, unsigned char* n) const {
    Copy(n, 580, o, 462, 104);
    Copy(n, 684, o, 566, 66);
    Copy(n, 750, o, 632, 4);
}

// Overwrites the whole slot, type included, so the caller has to set the new type again
// afterwards. A short read counts as a read error.
CVError CVTranslateCVAB::fetchRecord23(CVFile& oldGeneral, unsigned char* slot) const {
    uint32_t got = 0;
    const CVError rc = oldGeneral.ReadAt(368, slot, kGeneralSlotSize, &got);
    if (rc || got != kGeneralSlotSize) return cverr::kReadError;
    return 0;
}

// Counts the deleted slot that translateMiscRecords adds in place of the skipped record. That slot
// is written right after old record 49, when 48 slots are out, so it becomes slot 49 and heads the
// deleted chain.
void CVTranslateCVAB::fixGeneralHeader(FixedHeader& h) const {
    h.delRecs += 1;
    h.delHead = 49;
}

// Adds a backslash only when the directory lacks a separator. An empty directory gives the bare
// file name.
std::string CVTranslateEngine::systemFile(const char* name) const {
    std::string dir(systemDir_);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + name;
}

// If the stored directory has no definitions file, the same path is tried on the other mapped
// drives. A hit leaves the new letter in systemDir_, so later lookups of the settings and holiday
// files use that drive too.
void CVTranslateEngine::findSystemDefinitions() {
    CVFile f;
    if (OpenForRead(systemFile("cvosys.def"), f) || systemDir_[0] == 0) return;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // A drive is there (fixed or remote) when its letter is set.
        if (kernel::DriveDirectory(letter).empty()) continue;
        const char first = systemDir_[0];
        systemDir_[0] = letter;
        CVFile g;
        if (OpenForRead(systemFile("cvosys.def"), g)) return;
        // Without a hit the stored letter comes back, so a failed search leaves systemDir_ as the
        // master record gave it.
        systemDir_[0] = first;
    }
}

// The body must lie outside buffer_, since it is copied in behind a fresh header. The slot is
// changed only after the write succeeds, and its length is the stored size the write reports.
CVError CVTranslateEngine::writeBuiltBody(unsigned char* slot, const unsigned char* body, uint16_t n) {
    unsigned char* const h = buffer_.get();
    // A header of a plain block: 16-byte steps, no coding.
    std::memset(h, 0, kBlockHeaderSize);
    std::memcpy(h + kBlockHeaderSize, body, n);
    uint32_t pos = 0;
    uint16_t stored = 0;
    const CVError rc = writeVarRecord(newGvl_, n, &pos, &stored);
    if (rc) return rc;
    Put32(slot + kSlotPos, pos);
    Put16(slot + kSlotLen, stored);
    return 0;
}

// Writes the body in the buffer (read from the old record) with the new
// length; the block keeps the old block's header.
CVError CVTranslateEngine::copyBody(unsigned char* slot, uint16_t newLength, bool) {
    // The body has to be in the buffer already, behind its header. A newLength above the length
    // read relies on the bytes after the old body being zero, as they are written along with it.
    uint32_t pos = 0;
    uint16_t stored = 0;
    const CVError rc = writeVarRecord(newGvl_, newLength, &pos, &stored);
    if (rc) return rc;
    Put32(slot + kSlotPos, pos);
    Put16(slot + kSlotLen, newLength);
    (void)stored;
    return 0;
}

// Builds consecutive 25-byte text fields, field i at 25 * (i - first). With first = 3, key "Type4"
// lands at 25 and falls back to defaults[1], "Travel". Without a usable settings path the defaults
// alone are used.
void CVTranslateEngine::makeTextsRecord(unsigned char* out, const char* section, const char* keyFormat,
                                        int first, int last, const char* const* defaults) const {
    const std::string ini = LocalPath(systemFile("cvorg.ini"));
    for (int i = first; i <= last; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, keyFormat, i);
        // The zero fill makes the bytes after a short text zero, since the whole field is copied
        // out and not just the string.
        char value[25] = {};
        const char* def = defaults[i - first];
        if (ini.empty())
            std::snprintf(value, sizeof value, "%s", def);
        else
            kernel::GetPrivateProfileString(section, key, def, value, sizeof value, ini.c_str());
        std::memcpy(out + 25 * (i - first), value, 25);
    }
}

// The caller has already cleared position and length, so a missing file is no error: the record
// simply stays without a body.
CVError CVTranslateEngine::makeSystemDefRecord(unsigned char* slot) {
    CVFile f;
    if (!OpenForRead(systemFile("cvosys.def"), f)) return 0;
    unsigned char raw[248];
    uint32_t got = 0;
    const CVError rc = f.ReadAt(4, raw, sizeof raw, &got);
    if (rc || got != sizeof raw) return cverr::kReadError;
    unsigned char body[248];
    // The file keeps four 21-byte fields and then four 41-byte ones; the record pairs them in
    // groups of 62. For i = 1, bytes 21 to 41 go to 62 and bytes 125 to 165 go to 83.
    for (unsigned i = 0; i < 4; ++i) {
        std::memcpy(body + 62 * i, raw + 21 * i, 21);
        std::memcpy(body + 62 * i + 21, raw + 84 + 41 * i, 41);
    }
    return writeBuiltBody(slot, body, sizeof body);
}

CVError CVTranslateEngine::makeHolidayRecord(unsigned char* slot) {
    CVFile f;
    // Without the file the record keeps no body (never a position into the
    // old heap file).
    if (!OpenForRead(systemFile("cvorg.hol"), f)) return 0;
    unsigned char* const h = buffer_.get();
    unsigned char* const body = h + kBlockHeaderSize;
    // Clearing the buffer first gives a plain header and makes the last two bytes zero when the
    // file is two bytes short, which the check below accepts.
    std::memset(h, 0, kBlockHeaderSize + kHolidayBody);
    uint32_t got = 0;
    const CVError rc = f.ReadAt(20, body, kHolidayBody, &got);
    if (rc || got < kHolidayBody - 2) return cverr::kReadError;
    // A zero third word means a word has to be inserted. The words a, b, 0, d become a, 1, 1, 0,
    // d: the tail moves up two bytes and the last word drops off. The ranges overlap, hence
    // memmove.
    if (U16(body + 4) == 0) {
        std::memmove(body + 2, body, kHolidayBody - 2);
        Put16(body + 2, 1);
        Put16(body + 4, 1);
    }
    uint32_t pos = 0;
    uint16_t stored = 0;
    const CVError wr = writeVarRecord(newGvl_, uint16_t(kHolidayBody), &pos, &stored);
    if (wr) return wr;
    Put32(slot + kSlotPos, pos);
    Put16(slot + kSlotLen, uint16_t(kHolidayBody));
    return 0;
}

// Besides filling the new body, this sets memberCheck_, userBits_ and systemDir_ for the records
// that follow. Records built from settings files depend on the master record having been converted
// before them.
CVError CVTranslateEngine::makeMasterRecord(const unsigned char* o, unsigned char* n) {
    Copy(n, 0, o, 525, 1);
    Copy(n, 1, o, 526, 9);
    Copy(n, 10, o, 535, 1);
    Copy(n, 11, o, 536, 2);
    Copy(n, 13, o, 538, 4);
    Copy(n, 17, o, 1323, 1);
    Copy(n, 18, o, 1324, 2);
    // One old byte is split: bits 0 to 2 stay in the record, bit 2 also sets memberCheck_, and
    // bits 3 and 4 go to userBits_. For 0x1D the record gets 5, memberCheck_ is true and userBits_
    // is 3.
    n[20] = uint8_t(o[1328] & 0x07);
    memberCheck_ = (n[20] & 0x04) != 0;
    userBits_ = uint16_t((o[1328] >> 3) & 3);
    std::memcpy(systemDir_, o + 546, 516);
    systemDir_[516] = 0;
    findSystemDefinitions();
    return 0;
}

// Expects n to be zero-filled, since the gaps between the moved fields and the ends of the texts
// are not written here.
void CVTranslateEngine::makeUserInfoRecord(const unsigned char* o, unsigned char* n) {
    uint16_t user = U16(o + 378);
    // Number 2046 becomes 1, matching widenSharedWhoNames, which forces entry 1 of the user table
    // to number 1. Without both changes the name lookup below would miss this user.
    if (user == 2046) user = 1;
    // Fields that keep their size are just shifted. The 32-byte fields at 36 and 270 get 90 bytes
    // of room, so the next fields start at 126 and 360.
    static constexpr struct {
        unsigned to, from, n;
    } kMoves[] = {{0, 0, 13},     {13, 13, 13},   {26, 26, 8},    {34, 34, 2},   {36, 36, 32},
                  {126, 68, 6},   {132, 74, 128}, {260, 202, 8},  {268, 210, 2}, {270, 212, 32},
                  {360, 244, 6},  {366, 250, 128}, {494, 380, 4}, {502, 388, 60}, {574, 456, 4},
                  {578, 460, 2}};
    for (const auto& m : kMoves) Copy(n, m.to, o, m.from, m.n);
    Put16(n + 498, user);
    // Bits 0 and 1 come from the old record, 0x04 and 0x30 are set for everyone, and userBits_
    // fills the top two bits. Old value 2 with userBits_ 1 gives 0x76.
    n[500] = uint8_t((o[386] & 0x03) | 0x04 | 0x30 | (userBits_ << 6));
    static const char* const kAddress[4] = {"Address 1", "Address 2", "Address 3", "Address 4"};
    static const char* const kPhones[6] = {"Office", "FAX", "Home", "Mobile", "Other", "Other"};
    // The labels are copied without their NUL; the zero-filled record ends them.
    for (int i = 0; i < 4; ++i) std::memcpy(n + 580 + 26 * i, kAddress[i], std::strlen(kAddress[i]));
    for (int i = 0; i < 6; ++i) std::memcpy(n + 684 + 11 * i, kPhones[i], std::strlen(kPhones[i]));
    // The user's mail setting, by the name the user table gives the number.
    if (!userTable_) {
        // The table is loaded when the type 2035 record is converted. If this record comes first,
        // the mail setting stays empty and the translation goes on.
        errors_->Tracef(cverr::kWrongState, 1, "mail setting read before the user table");
    } else {
        const unsigned char* t = userTable_.get();
        for (unsigned i = 0; i < kUserNames; ++i) {
            // Entries with an empty name are unused and skipped. The first entry with the number
            // wins.
            if (t[8 * i] == 0 || U16(t + 2560 + 2 * i) != user) continue;
            // A name may fill its eight bytes without a NUL, so the ninth byte ends the string
            // used as the key.
            char name[9] = {};
            std::memcpy(name, t + 8 * i, 8);
            const std::string ini = LocalPath(systemFile("cvorg.ini"));
            if (!ini.empty())
                kernel::GetPrivateProfileString("XMAIL", name, "", reinterpret_cast<char*>(n + 844), 100,
                                                ini.c_str());
            break;
        }
    }
    // Must come last, because it may overwrite the default labels written above.
    finishUserInfo(o, n);
}

// Arrays for 256 entries move to places with room for 720: 362 + 2 * 720 = 1802, + 12 * 720 =
// 10442, + 6 * 720 = 14762, where the user values begin. The body o lies in buffer_, so it has to
// be fully copied before the user table is read there.
CVError CVTranslateEngine::widenSharedWhoNames(const unsigned char* o, unsigned char* n) {
    Copy(n, 0, o, 0, 2);
    Copy(n, 2, o, 2, 32);
    Copy(n, 92, o, 34, 32);
    // Keeps the bit set of present entries for widenSharedWhoGroups, which needs this record
    // converted first.
    std::memcpy(presentItems_, n + 92, 90);
    Copy(n, 182, o, 322, 64);
    Widen(n, 362, o, 386, 256);
    Copy(n, 1802, o, 642, 3072);
    Copy(n, 10442, o, 3714, 1536);
    // Gathers in u the bits that the present entries have in their 6-byte masks. Entries not
    // present then lose those bits: with u[0] = 0x01, an absent entry's 0x05 becomes 0x04.
    unsigned char u[6] = {};
    for (unsigned i = 0; i < 256; ++i)
        if (n[92 + i / 8] & (1u << (i % 8)))
            for (int b = 0; b < 6; ++b) u[b] |= n[10442 + 6 * i + b];
    for (unsigned i = 0; i < 256; ++i)
        if (!(n[92 + i / 8] & (1u << (i % 8))))
            for (int b = 0; b < 6; ++b) n[10442 + 6 * i + b] &= uint8_t(~u[b]);

    // The user table: the body of old record 15.
    unsigned char slot[kGeneralSlotSize];
    // The table is read from the old file, since convertGeneralSlot empties slot 15 in the new
    // one.
    uint32_t got = 0;
    CVError rc = oldGfl_.ReadAt(188, slot, kGeneralSlotSize, &got);
    if (rc || got != kGeneralSlotSize) return cverr::kReadError;
    unsigned char header[kBlockHeaderSize];
    // Reading the table overwrites buffer_, but copyBody later writes this record with the header
    // found there. The header is therefore saved here and put back after the table is copied out.
    std::memcpy(header, buffer_.get(), kBlockHeaderSize);
    uint16_t len = 0;
    if (U16(slot + kSlotLen) != 0) {
        rc = readVarRecord(oldGvl_, U32(slot + kSlotPos), U16(slot + kSlotLen), &len);
        if (rc) return rc;
    } else {
        std::memset(buffer_.get() + kBlockHeaderSize, 0, kUserTableSize);
    }
    userTable_.reset(new (std::nothrow) unsigned char[kUserTableSize]);
    if (!userTable_) return cverr::kNoMemory;
    // The table is the record's body (bytes past it read as zero).
    std::memcpy(userTable_.get(), buffer_.get() + kBlockHeaderSize, kUserTableSize);
    std::memcpy(buffer_.get(), header, kBlockHeaderSize);
    unsigned char* t = userTable_.get();
    // Entry 1 gets user number 1 whatever the old table says, the same number makeUserInfoRecord
    // uses in place of 2046.
    Put16(t + 2560 + 2 * 1, 1);
    for (unsigned i = 0; i < kUserNames; ++i) {
        if (t[8 * i] == 0) continue;
        // Values move from table order to user number order: an entry with number 5 puts its value
        // at 14762 + 20 = 14782. Numbers of 720 and up are left out, as they would fall outside
        // the body. If two entries share a number, the later one stays.
        const uint16_t user = U16(t + 2560 + 2 * i);
        if (user < kMaxUsers) std::memcpy(n + kUserValues + 4 * user, t + 3072 + 4 * i, 4);
    }
    return 0;
}

// The 48 groups keep their count, but their 32-byte sets now stand 90 bytes apart: group 1 moves
// from 682 to 788. The last one ends at 698 + 48 * 90 = 5018, the size of the new body.
void CVTranslateEngine::widenSharedWhoGroups(const unsigned char* o, unsigned char* n) const {
    Copy(n, 0, o, 0, 26);
    Widen(n, 26, o, 26, 48);
    Copy(n, 122, o, 74, 576);
    for (unsigned i = 0; i < 48; ++i) Copy(n, 698 + 90 * i, o, 650 + 32 * i, 32);
    for (unsigned i = 0; i < 48; ++i)
        if (n[8 + i / 8] & (1u << (i % 8)))
            for (int b = 0; b < 6; ++b) n[698 + 90 * i + b] &= presentItems_[b];
}

// Picks the conversion from the slot's type alone, reads the old body into buffer_ and writes the
// new one. Types 2998 and 3003 are handled before any read, as their old bodies are not used.
CVError CVTranslateEngine::convertByType(unsigned char* slot) {
    const uint16_t type = U16(slot + kSlotType);
    const uint16_t oldLen = U16(slot + kSlotLen);
    // Clears position and length together, so an empty slot does not carry a position from the old
    // heap file into the new one.
    auto dropBody = [&] {
        Put32(slot + kSlotPos, 0);
        Put16(slot + kSlotLen, 0);
    };
    if (type == 2998) {
        dropBody();
        return 0;
    }
    if (type == 3003) {
        dropBody();
        return makeHolidayRecord(slot);
    }
    struct Rule {
        uint16_t lo, hi;
        int kind;
    };
    // The order matters: kSizes below is indexed by these values. The first four return before
    // that table is used and have size 0 there.
    enum { eCopy, ePad90, eRenumber, ePad2880, eMaster, eUser, eAssign, ePWho, ePGroups, eSWho, eSGroups, eSerial };
    static constexpr Rule kRules[] = {
        {2001, 2003, eCopy},     {2006, 2006, eCopy},     {2008, 2008, eCopy},       {2010, 2016, eCopy},
        {2018, 2018, eCopy},     {2029, 2032, eCopy},     {2037, 2037, eCopy},       {3001, 3002, eCopy},
        {2004, 2004, ePad90},    {2039, 2039, ePad90},    {2005, 2005, eRenumber},   {2007, 2007, ePad2880},
        {2009, 2009, ePad2880},  {2017, 2017, ePad2880},  {2019, 2021, ePad2880},    {2022, 2022, eMaster},
        {2023, 2023, eUser},     {2028, 2028, eAssign},   {2033, 2033, ePWho},       {2034, 2034, ePGroups},
        {2035, 2035, eSWho},     {2036, 2036, eSGroups},  {2038, 2038, eSerial}};
    // Ranges include both ends and do not overlap, so a type matches at most one rule.
    int kind = -1;
    for (const Rule& r : kRules)
        if (type >= r.lo && type <= r.hi) kind = r.kind;
    if (kind < 0) {
        // A type this translator does not know: its body is dropped, so the
        // slot never points into the old heap file.
        errors_->Tracef(cverr::kWrongState, 1, "general record of unknown type %u dropped", unsigned(type));
        dropBody();
        return 0;
    }
    if (oldLen == 0) {
        dropBody();
        return 0;
    }
    uint16_t len = 0;
    CVError rc = readVarRecord(oldGvl_, U32(slot + kSlotPos), oldLen, &len);
    if (rc) return rc;
    unsigned char* const body = buffer_.get() + kBlockHeaderSize;
    switch (kind) {
    case eCopy: return copyBody(slot, len, true);
    case ePad90: return copyBody(slot, 90, true); // longer bodies are cut
    case ePad2880: return copyBody(slot, 2880, true);
    case eRenumber:
        // The word at 4 goes up by two, but only if the body is long enough to hold it.
        if (len >= 6) Put16(body + 4, uint16_t(U16(body + 4) + 2));
        return copyBody(slot, len, true);
    default: break;
    }
    // The rebuilt bodies are made beside the buffer, from the old body whose
    // bytes past its length read as zero.
    static constexpr uint16_t kSizes[] = {0, 0, 0, 0, 22, 952, 3072, 1050, 360, 17642, 5018, 1538};
    // Each size is where the last field written for its kind ends, for example 154 + 896 = 1050
    // for ePWho. The copies are not checked against it, so a changed layout needs a changed size.
    const uint16_t size = kSizes[kind];
    // The trailing parentheses zero the array. The makers rely on this for gaps and padding.
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[size]());
    if (!out) return cverr::kNoMemory;
    unsigned char* n = out.get();
    switch (kind) {
    case eMaster: rc = makeMasterRecord(body, n); break;
    case eUser: makeUserInfoRecord(body, n); break;
    case eAssign:
        // The 1024 widened bytes fill 0 to 2047, and the 48 words start at 2976 and end at 3072.
        // The gap between stays zero.
        Widen(n, 0, body, 0, 1024);
        Widen(n, 2 * 1488, body, 1024, 48);
        break;
    case ePWho:
        Copy(n, 0, body, 0, 26);
        Widen(n, 26, body, 26, 64);
        Copy(n, 154, body, 90, 896);
        break;
    case ePGroups:
        Copy(n, 0, body, 0, 8);
        Widen(n, 8, body, 8, 16);
        Copy(n, 40, body, 24, 320);
        break;
    case eSWho: rc = widenSharedWhoNames(body, n); break;
    case eSGroups: widenSharedWhoGroups(body, n); break;
    case eSerial:
        Copy(n, 0, body, 0, 258);
        Copy(n, 722, body, 258, 48);
        Copy(n, 770, body, 306, 720);
        Copy(n, 1490, body, 1026, 48);
        break;
    default: break;
    }
    if (rc) return rc;
    // The new body goes back behind the header still in the buffer, because copyBody writes from
    // there.
    std::memcpy(body, n, size);
    return copyBody(slot, size, true);
}

// The record number, counted from 1 in the old file, decides first: seven numbers get a fixed new
// type whatever they held before. Other slots go by their type.
CVError CVTranslateEngine::convertGeneralSlot(uint32_t n, unsigned char* slot) {
    if (U16(slot + kSlotStatus) == kStatusDeleted) return 0;
    uint16_t fixedType = 0;
    switch (n) {
    case 15: fixedType = 2041; break;
    case 23: fixedType = 3004; break;
    case 25: fixedType = 2024; break;
    case 26: fixedType = 2025; break;
    case 30: fixedType = 2026; break;
    case 31:
    case 32: fixedType = 2005; break;
    default: return convertByType(slot);
    }
    // The old body is given up before the new one is made, so the cases below can return early and
    // leave a valid empty record.
    Put32(slot + kSlotPos, 0);
    Put16(slot + kSlotLen, 0);
    slot[kSlotFlags] = 0;
    slot[kSlotFlags2] = uint8_t(slot[kSlotFlags2] & ~1);
    Put16(slot + kSlotType, fixedType);
    switch (n) {
    case 23: {
        CVError rc = fetchRecord23(oldGfl_, slot);
        if (rc) return rc;
        Put16(slot + kSlotType, fixedType);
        // Position 0 means the fetched slot has no body to carry over.
        if (U32(slot + kSlotPos) == 0) return 0;
        uint16_t len = 0;
        rc = readVarRecord(oldGvl_, U32(slot + kSlotPos), U16(slot + kSlotLen), &len);
        return rc ? rc : copyBody(slot, len, true);
    }
    case 25: {
        unsigned char body[200] = {};
        makeTextsRecord(body, "CallStatus", "Status%d", 1, 8, kCallStatus);
        return writeBuiltBody(slot, body, sizeof body);
    }
    case 26: {
        // Sixteen fields of 25 bytes. The first two are fixed texts, and types 3 to 16 follow from
        // 50 up to 50 + 14 * 25 = 400.
        unsigned char body[400] = {};
        std::memcpy(body, "Entertainment", 13);
        std::memcpy(body + 25, "Mileage", 7);
        makeTextsRecord(body + 50, "ExpenseType", "Type%d", 3, 16, kExpenseTypes);
        return writeBuiltBody(slot, body, sizeof body);
    }
    case 30: return makeSystemDefRecord(slot);
    default: return 0;
    }
}

// The heap file header is written first, because newGvl_ is then opened without kCreate or
// kTruncate and its bodies follow that header.
CVError CVTranslateEngine::translateMiscRecords() {
    CVError rc = copyVarFileHeader(eGvl, eGvl);
    if (rc) return rc;
    CVFile newGfl;
    const unsigned read = CVFile::kReadOnly | CVFile::kBinary;
    rc = newGfl.OpenFile(newPath(eGfl).c_str(), CVFile::kReadWrite | CVFile::kCreate | CVFile::kTruncate | CVFile::kBinary,
                         CVFile::kShareExclusive);
    if (!rc) rc = newGvl_.OpenFile(newPath(eGvl).c_str(), CVFile::kReadWrite | CVFile::kBinary, CVFile::kShareExclusive);
    if (!rc) rc = oldGfl_.OpenFile(oldPath(eGfl).c_str(), read, CVFile::kShareExclusive);
    if (!rc) rc = oldGvl_.OpenFile(oldPath(eGvl).c_str(), read, CVFile::kShareExclusive);
    // Declared before the check of rc, so the member files are also closed when just some of them
    // opened, and on each later return.
    struct Closer {
        CVTranslateEngine* e;
        ~Closer() {
            e->oldGfl_.CloseFile();
            e->oldGvl_.CloseFile();
            e->newGvl_.CloseFile();
        }
    } closer{this};
    if (rc) return rc;

    unsigned char header[kFixedHeaderSize];
    uint32_t got = 0;
    rc = oldGfl_.ReadAt(0, header, kFixedHeaderSize, &got);
    if (rc || got != kFixedHeaderSize) return cverr::kReadError;
    FixedHeader fh = FixedHeader::Decode(header);
    // Kept from the old header, since fixGeneralHeader may put another head in its place and the
    // added slot must still link to the old chain.
    const uint32_t firstDeleted = uint32_t(fh.delHead);
    const long total = ProgressTotal(fh);

    // A skipped record leaves the counts and the deleted chain as the slots
    // written: later records move down one, links are renumbered, and a
    // link to the skipped record takes that record's own link.
    uint32_t skipped = 0;
    uint32_t skippedLink = 0;
    for (uint32_t s = 1; s <= 64 && !skipped; ++s)
        if (skipGeneralRecord(s)) skipped = s;
    if (skipped) {
        unsigned char s[kGeneralSlotSize];
        rc = oldGfl_.ReadAt(kFixedHeaderSize + int64_t(skipped - 1) * kGeneralSlotSize, s, kGeneralSlotSize, &got);
        if (rc || got != kGeneralSlotSize) return cverr::kReadError;
        if (U16(s) == kStatusDeleted) {
            skippedLink = U32(s + kSlotPos);
            if (fh.delRecs > 0) fh.delRecs -= 1;
        } else if (fh.liveRecs > 0) {
            fh.liveRecs -= 1;
        }
    }
    // With record 10 skipped, link 9 stays 9 and 12 becomes 11. A link to 10 takes that record's
    // own link first, so 14 there gives 13. A record linked to itself gives 0.
    auto renumber = [&](uint32_t link) -> uint32_t {
        if (!skipped || link < skipped) return link;
        if (link == skipped) link = skippedLink == skipped ? 0 : skippedLink;
        return link > skipped ? link - 1 : link;
    };
    const uint32_t appendedLink = renumber(firstDeleted);
    fh.fileID = 6;
    fh.delHead = int32_t(renumber(uint32_t(fh.delHead)));
    fixGeneralHeader(fh);
    fh.Encode(header);
    uint32_t put = 0;
    rc = newGfl.WriteAt(0, header, kFixedHeaderSize, &put);
    if (!rc && put != kFixedHeaderSize) rc = cverr::kWriteError;
    if (rc) return rc;

    if (report("Record")) return cverr::kCancelled;
    uint32_t out = 0; // slots written
    // True from the start when nothing is skipped, as no slot has to be added then.
    bool appended = !skipped;
    for (uint32_t n = 1;; ++n) {
        unsigned char slot[kGeneralSlotSize];
        got = 0;
        rc = oldGfl_.ReadAt(kFixedHeaderSize + int64_t(n - 1) * kGeneralSlotSize, slot, kGeneralSlotSize, &got);
        // The end of the file ends the loop, not the counts in the header. A partly read slot is
        // an error.
        if (got == 0) break;
        if (rc || got != kGeneralSlotSize) return cverr::kReadError;
        if (cycle(long(n), total)) return cverr::kCancelled;
        if (skipGeneralRecord(n)) continue;
        // In a deleted slot the position field holds the link to the next deleted record, so it is
        // renumbered and not converted.
        if (U16(slot + kSlotStatus) == kStatusDeleted) {
            Put32(slot + kSlotPos, renumber(U32(slot + kSlotPos)));
        } else {
            rc = convertGeneralSlot(n, slot);
            if (rc) return rc;
        }
        // The place comes from out and not from n, which closes the hole a skipped record leaves.
        rc = newGfl.WriteAt(kFixedHeaderSize + int64_t(out) * kGeneralSlotSize, slot, kGeneralSlotSize, &put);
        if (!rc && put != kGeneralSlotSize) rc = cverr::kWriteError;
        if (rc) return rc;
        ++out;
        if (skipped && n == 49) {
            // The slot in place of the skipped one, on the old chain's head.
            Put16(slot + kSlotStatus, kStatusDeleted);
            Put32(slot + kSlotPos, appendedLink);
            rc = newGfl.WriteAt(kFixedHeaderSize + int64_t(out) * kGeneralSlotSize, slot, kGeneralSlotSize, &put);
            if (!rc && put != kGeneralSlotSize) rc = cverr::kWriteError;
            if (rc) return rc;
            ++out;
            appended = true;
        }
    }
    // An address book without record 49 cannot give the chain its head.
    if (!appended) return cverr::kReadError;
    rc = newGvl_.FlushFile();
    if (!rc) rc = newGfl.FlushFile();
    return rc;
}

} // namespace xlate
