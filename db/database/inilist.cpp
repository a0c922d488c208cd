// The current list of an INI file, bit strings and whole lists by format.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/database/inifile.h"
#include "db/entries/format.h"
#include "os/cvstring.h"

namespace {

// The text numbers are read and written through.
constexpr short kNumberText = 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The raw extent [begin, end) of member `index` of a list and its text (the
// leading blanks skipped); false when the list ends before it, at its end or
// at an empty member.
bool findMember(const std::string& list, unsigned index, size_t* begin, size_t* end, std::string* text) {
    // The list is walked from its start on each call, and an empty member stops the walk even
    // before the wanted index. In "a, b ,,c" member 1 has the extent 2 to 5 and the text "b ";
    // member 2 is empty, so "c" cannot be reached as member 3.
    size_t at = 0;
    for (unsigned i = 0;; ++i) {
        size_t stop = list.find(',', at);
        if (stop == std::string::npos) stop = list.size();
        size_t first = at;
        while (first < stop && blank(list[first])) ++first;
        if (first == stop) return false;
        if (i == index) {
            // The extent includes the leading blanks that the text leaves out, so removeFromList()
            // takes them away with the member.
            if (begin) *begin = at;
            if (end) *end = stop;
            if (text) text->assign(list, first, stop - first);
            return true;
        }
        // Leaving here keeps at within the list: after a trailing comma it equals the size, and
        // the next round finds an empty member.
        if (stop == list.size()) return false;
        at = stop + 1;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length must be at least 1, which member() checks; 0 would turn length - 1 into a huge size.
// With length 4, "abcdef" becomes "abc".
void copyCut(const std::string& text, char* buffer, short length) {
    size_t n = text.size() < size_t(length - 1) ? text.size() : size_t(length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Making, finding and forgetting the list

void NBInitFile::createList(const char* key) {
    // A fresh list drops the old text, capacity and cursor together, so nothing of the former list
    // affects the new one.
    list_.clear();
    capacity_ = kListCapacity;
    listKey_ = key;
    haveList_ = true;
    cursor_ = 0;
}

CVError NBInitFile::gotoList(const char* key) {
    if (!key) return cverr::kIllegalArgument;
    std::string value;
    // The value is read into a local text, so the former list is still whole if the read fails.
    CVError rc = readValue(key, &value);
    if (rc) {
        // A wrong state means that no section was there to read, and the former list is kept;
        // after other read failures it is no longer current.
        if (rc != cverr::kWrongState) haveList_ = false;
        return rc;
    }
    createList(key);
    // The buffer holds the value whole, as reading grew it.
    while (capacity_ <= value.size()) capacity_ = static_cast<uint16_t>(capacity_ + 100);
    list_ = value;
    return 0;
}

CVError NBInitFile::CreateList(const char* key) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key) return note(cverr::kIllegalArgument);
    // A value the key already has in the file stays there until the first append or prepend, which
    // replaces it with the new list.
    createList(key);
    return 0;
}

CVError NBInitFile::GotoList(const char* key) {
    if (CVError e = stuck()) return e;
    return note(gotoList(key));
}

CVError NBInitFile::ResetList() {
    if (CVError e = stuck()) return e;
    if (CVError rc = needList()) return note(rc);
    cursor_ = 0;
    return 0;
}

CVError NBInitFile::DeleteList() {
    if (CVError e = stuck()) return e;
    if (CVError rc = needList()) return note(rc);
    // The key is deleted first, so a failed write leaves the list current and unchanged.
    if (CVError rc = writeValue(listKey_.c_str(), nullptr)) return note(rc);
    haveList_ = false;
    list_.clear();
    listKey_.clear();
    return 0;
}

// ---------------------------------------------------------------------------
// Reading members

CVError NBInitFile::member(unsigned index, char* buffer, short length) const {
    if (CVError rc = needList()) return rc;
    if (!buffer || length <= 0) return cverr::kIllegalArgument;
    std::string text;
    if (!findMember(list_, index, nullptr, nullptr, &text)) {
        // A missing member clears the buffer, but a missing list or a bad argument returns earlier
        // and leaves it untouched.
        buffer[0] = 0;
        return cverr::kNotFound;
    }
    copyCut(text, buffer, length);
    return 0;
}

CVError NBInitFile::numberMember(unsigned index, int32_t* value) const {
    char text[kNumberText];
    // The member is read before the pointer is checked, so a missing member is reported ahead of a
    // null pointer. A member that does not start with a number still succeeds, with the value 0.
    if (CVError rc = member(index, text, sizeof text)) return rc;
    if (!value) return cverr::kIllegalArgument;
    *value = decimal(text);
    return 0;
}

CVError NBInitFile::realMember(unsigned index, uint16_t* value, short decimals) const {
    char text[kNumberText];
    if (CVError rc = member(index, text, sizeof text)) return rc;
    if (!value) return cverr::kIllegalArgument;
    *value = static_cast<uint16_t>(UnFormatReal(text, decimals));
    return 0;
}

CVError NBInitFile::NextMember(char* buffer, short length) {
    if (CVError e = stuck()) return e;
    // Checked here although member() checks it too, because the cursor must not move when there is
    // no list.
    if (CVError rc = needList()) return note(rc);
    // The cursor counts members, not bytes, and moves even when the read fails. Changing the list
    // does not adjust it: after reading "a" from "a,b" and prepending "x", the next read gives "a"
    // again.
    return note(member(cursor_++, buffer, length));
}

CVError NBInitFile::NextMember(int32_t* value) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needList()) return note(rc);
    return note(numberMember(cursor_++, value));
}

CVError NBInitFile::NextMember(uint16_t* value, short decimals) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needList()) return note(rc);
    return note(realMember(cursor_++, value, decimals));
}

CVError NBInitFile::NextMember(short* value) {
    int32_t n = 0;
    // Null is passed on so that the 32-bit overload refuses and notes it; a result of 0 therefore
    // means that value can be written. The conversion keeps 16 bits, so "40000" arrives as -25536.
    CVError rc = NextMember(value ? &n : nullptr);
    if (rc == 0) *value = static_cast<short>(n);
    return rc;
}

CVError NBInitFile::GetMember(short index, char* buffer, short length) {
    if (CVError e = stuck()) return e;
    // Must come before the conversion to unsigned, which would make -1 the index 4294967295.
    if (index < 0) return note(cverr::kIllegalArgument);
    return note(member(unsigned(index), buffer, length));
}

CVError NBInitFile::GetMember(short index, int32_t* value) {
    if (CVError e = stuck()) return e;
    if (index < 0) return note(cverr::kIllegalArgument);
    return note(numberMember(unsigned(index), value));
}

CVError NBInitFile::GetMember(short index, uint16_t* value, short decimals) {
    if (CVError e = stuck()) return e;
    if (index < 0) return note(cverr::kIllegalArgument);
    return note(realMember(unsigned(index), value, decimals));
}

CVError NBInitFile::GetMember(short index, short* value) {
    int32_t n = 0;
    // Null is handed on for the same reason as in NextMember(short*), and the result is narrowed
    // in the same way.
    CVError rc = GetMember(index, value ? &n : nullptr);
    if (rc == 0) *value = static_cast<short>(n);
    return rc;
}

// ---------------------------------------------------------------------------
// Changing the list

bool NBInitFile::contains(const char* value) const {
    // Compares with case and with trailing blanks, but against texts whose leading blanks are
    // gone: in "a, b" the value "b" is found and " b" is not. Members behind an empty one are not
    // seen.
    std::string text;
    for (unsigned i = 0; findMember(list_, i, nullptr, nullptr, &text); ++i)
        if (text == value) return true;
    return false;
}

CVError NBInitFile::join(const char* value, bool front) {
    const size_t len = std::strlen(value);
    // The buffer grows whenever the list, the value and 3 more bytes would
    // not fit below its capacity.
    if (list_.size() + len + 3 >= capacity_) {
        // Tested in wide arithmetic before the cast, which would otherwise wrap. Nothing has been
        // changed yet when this fails.
        if (capacity_ + len + 3 > 0xFFFF) return cverr::kNoMemory;
        capacity_ = static_cast<uint16_t>(capacity_ + len + 3);
    }
    // The first member goes in without a comma, since a leading comma would read as an empty
    // member and hide the rest. The value is not escaped: "x,y" reads back as two members.
    if (list_.empty())
        list_ = value;
    else if (front)
        list_ = std::string(value) + "," + list_;
    else
        list_ += std::string(",") + value;
    return 0;
}

CVError NBInitFile::addToList(const char* value, int unique, bool front) {
    if (CVError rc = needList()) return rc;
    if (!value) return cverr::kIllegalArgument;
    // A value already present counts as success, which makes owning a section twice harmless.
    if (unique && contains(value)) return 0;
    // join() changes the list before the write is known to work, so the old text and capacity are
    // kept to undo it; after a failure the list in memory is as it was.
    const std::string before = list_;
    const uint16_t capacity = capacity_;
    CVError rc = join(value, front);
    if (rc == 0) rc = writeValue(listKey_.c_str(), list_.c_str());
    if (rc) {
        list_ = before;
        capacity_ = capacity;
    }
    return rc;
}

CVError NBInitFile::AppendToList(const char* value, int unique) {
    if (CVError e = stuck()) return e;
    return note(addToList(value, unique, false));
}

// The number overloads end in the text overload, which asks stuck() and notes the result, so they
// do neither themselves.
CVError NBInitFile::AppendToList(short value, int unique) { return AppendToList(int32_t(value), unique); }

CVError NBInitFile::AppendToList(int32_t value, int unique) {
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    return AppendToList(text, unique);
}

CVError NBInitFile::AppendToList(uint16_t value, short decimals, int unique) {
    char text[cvfmt::kRealBuffer];
    FormatReal(text, value, decimals);
    return AppendToList(text, unique);
}

CVError NBInitFile::PrependToList(const char* value, int unique) {
    if (CVError e = stuck()) return e;
    return note(addToList(value, unique, true));
}

CVError NBInitFile::removeFromList(const char* value) {
    if (CVError rc = needList()) return rc;
    if (!value) return cverr::kIllegalArgument;
    std::string text;
    size_t begin = 0, end = 0;
    for (unsigned i = 0; findMember(list_, i, &begin, &end, &text); ++i) {
        // The first match is removed and the loop left; later duplicates stay in the list.
        if (text != value) continue;
        // The member and the comma after it; the last member takes the comma
        // before it instead.
        std::string after = list_;
        // In "a,b,c" removing "b" erases 2 characters from 2 and leaves "a,c"; removing "c" erases
        // 2 from 3 and leaves "a,b". A sole member has no comma and leaves an empty list.
        if (end < after.size())
            after.erase(begin, end + 1 - begin);
        else
            after.erase(begin > 0 ? begin - 1 : 0, end - (begin > 0 ? begin - 1 : 0));
        // Written from the copy, so list_ changes only after the file has.
        CVError rc = writeValue(listKey_.c_str(), after.c_str());
        if (rc == 0) list_ = after;
        return rc;
    }
    // This too is a failure to note(), so it sticks when errors do.
    return -1;
}

CVError NBInitFile::RemoveFromList(const char* value) {
    if (CVError e = stuck()) return e;
    return note(removeFromList(value));
}

// ---------------------------------------------------------------------------
// Bit strings

CVError NBInitFile::ReadBitString(const char* key, unsigned char* bytes, short n) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key || !bytes || n < 0) return note(cverr::kIllegalArgument);
    std::memset(bytes, 0, size_t(n));
    std::string value;
    CVError rc = readValue(key, &value);
    // A missing or empty value goes on as an empty list: the first round of the loop then reports
    // it, while n = 0 asks for nothing and succeeds.
    if (rc && rc != cverr::kNotFound) return note(rc);
    rc = 0;
    std::string text;
    for (short i = 0; i < n; ++i) {
        if (!findMember(value, unsigned(i), nullptr, nullptr, &text)) {
            rc = cverr::kNotFound;
            break;
        }
        // Two digits at most, as "%02x" wrote them.
        unsigned byte = 0;
        // "3f" gives 3 * 16 + 15 = 63 and a single "7" gives 7; characters after the second are
        // ignored. In "g5" the bad digit counts as 0 and the byte is 5.
        for (size_t d = 0; d < text.size() && d < 2; ++d) {
            int v = hexDigit(text[d]);
            if (v < 0) {
                // The loop goes on, so the later bytes are still filled in, and the error is kept
                // to the end.
                rc = cverr::kNotFound;
                v = 0;
            }
            byte = byte * 16 + unsigned(v);
        }
        bytes[i] = static_cast<unsigned char>(byte);
    }
    return note(rc);
}

CVError NBInitFile::WriteBitString(const char* key, const unsigned char* bytes, short n) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    // A null pointer is accepted with n = 0, which writes an empty value; readValue() treats that
    // like a missing key.
    if (!key || (!bytes && n > 0) || n < 0) return note(cverr::kIllegalArgument);
    std::string value;
    char hex[4];
    for (short i = 0; i < n; ++i) {
        // Two digits are written even for small bytes, so 0, 255 and 16 become "00,ff,10".
        std::snprintf(hex, sizeof hex, "%02x", unsigned(bytes[i]));
        if (i) value += ',';
        value += hex;
    }
    return note(writeValue(key, value.c_str()));
}

// ---------------------------------------------------------------------------
// Whole lists by format

CVError NBInitFile::ReadList(const char* key, const char* format, ...) {
    if (CVError e = stuck()) return e;
    if (!format) return note(cverr::kIllegalArgument);
    // Sets the cursor to 0, and the reads below move it, so NextMember() can carry on after the
    // last member the format named.
    if (CVError rc = gotoList(key)) return note(rc);
    va_list args;
    va_start(args, format);
    CVError rc = 0;
    for (const char* f = format; *f && rc == 0; ++f) {
        switch (*f) {
        case 's': {
            short* out = va_arg(args, short*);
            int32_t n = 0;
            // A null target is passed on as null and comes back as an illegal argument, so *out is
            // written just when it exists.
            rc = numberMember(cursor_++, out ? &n : nullptr);
            if (rc == 0) *out = static_cast<short>(n);
            break;
        }
        case 'l': rc = numberMember(cursor_++, va_arg(args, int32_t*)); break;
        case 'r': {
            // The pointer and the scale are taken in separate statements because the order in
            // which call arguments are evaluated is not fixed.
            uint16_t* out = va_arg(args, uint16_t*);
            const int decimals = va_arg(args, int);
            rc = realMember(cursor_++, out, static_cast<short>(decimals));
            break;
        }
        case 't': {
            char* out = va_arg(args, char*);
            int length = va_arg(args, int);
            rc = member(cursor_++, out, static_cast<short>(length));
            break;
        }
        case 'T':
        case 'F': break;
        // The type of the argument for an unknown letter is not known, so the walk has to stop.
        // Targets filled before a failure keep their values.
        default: rc = cverr::kIllegalArgument; break;
        }
    }
    va_end(args);
    return note(rc);
}

CVError NBInitFile::WriteList(const char* key, const char* format, ...) {
    if (CVError e = stuck()) return e;
    if (CVError rc = needSection()) return note(rc);
    if (!key || !format) return note(cverr::kIllegalArgument);
    // Refused before any state changes; writeValue() would refuse the key as well, but only after
    // the list had been built.
    if (ownerProtect_ && Ansiicmp(key, kOwnerKey) == 0) return note(cverr::kIllegalArgument);
    // The members are joined in memory and the value written once.
    const Saved saved = save();
    createList(key);
    va_list args;
    va_start(args, format);
    CVError rc = 0;
    int unique = 1;
    char text[kNumberText];
    for (const char* f = format; *f && rc == 0; ++f) {
        const char* value = nullptr;
        switch (*f) {
        case 's':
            // A short passed through "..." arrives as an int and must be taken as one.
            std::snprintf(text, sizeof text, "%d", static_cast<short>(va_arg(args, int)));
            value = text;
            break;
        case 'l':
            std::snprintf(text, sizeof text, "%ld", static_cast<long>(va_arg(args, int32_t)));
            value = text;
            break;
        case 'r': {
            const unsigned real = va_arg(args, unsigned);
            FormatReal(text, static_cast<uint16_t>(real), static_cast<short>(va_arg(args, int)));
            value = text;
            break;
        }
        case 't':
            // The length that follows the text is taken and dropped, so that the next letter finds
            // its own argument.
            value = va_arg(args, const char*);
            (void)va_arg(args, int);
            if (!value) rc = cverr::kIllegalArgument;
            break;
        case 'T': unique = 1; break;
        case 'F': unique = 0; break;
        default: rc = cverr::kIllegalArgument; break;
        }
        // Duplicates are looked for in the list being built, not in the old value: the format
        // "ssFs" with 5 three times gives "5,5", the second being dropped and the third let in by
        // "F".
        if (value && rc == 0 && !(unique && contains(value))) rc = join(value, false);
    }
    va_end(args);
    // A format that names no members writes an empty value, which a later GotoList() reports as
    // not found.
    if (rc == 0) rc = writeValue(listKey_.c_str(), list_.c_str());
    // createList() has replaced the former list, so it is put back when a member or the write
    // fails; the file then still holds the old value.
    if (rc) restore(saved);
    return note(rc);
}
