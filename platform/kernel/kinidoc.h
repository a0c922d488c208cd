// An INI settings file held in memory, line by line, the way the profile
// functions read and change it: sections in square brackets, lines of a key,
// an equals sign and a value. Section and key names match without regard to
// case (CP1252); names and values are trimmed of blanks and tabs; comments
// (lines beginning with ';') and every line the functions do not understand
// are kept as they are when the file is written back. A zero byte ends what a
// line says.
//
// Lines end with LF, CR-LF or CR alone. A value written in matching double or
// single quotes reads without them. A section's header stands by itself: a
// section without keys is listed, and deleting its last key keeps the
// header. Where a hand-edited file names a section twice, its keys are the
// keys of all its parts, the first of a name winning.
#pragma once
#include <string>
#include <vector>

namespace kernel {

class IniDocument {
public:
    // What an edit did.
    enum class Edit {
        Refused,   // a name or value the file could not hold as given
        Unchanged, // the file already read that way
        Changed,
    };

    // Reads a file's text; lines may end with LF, CR-LF or CR.
    static IniDocument Parse(const std::string& text);
    // The text to write: every line kept with the end it had; new lines end
    // the way the file ended its first line (LF for a new file).
    std::string Serialise() const;

    // The value of key in section (trimmed, and without the quotes when it
    // is enclosed in a matching pair of '"' or '\''); false when there is
    // none.
    bool Find(const std::string& section, const std::string& key, std::string* value) const;
    // The sections, with keys or without, in file order, each named as first
    // written (a nameless one is left out: its name would read as the list's
    // end).
    std::vector<std::string> Sections() const;
    // The keys of a section, in file order (none when the section is missing;
    // nameless ones left out).
    std::vector<std::string> Keys(const std::string& section) const;

    // Sets key of section to value: an existing key keeps its place and its
    // spelling; a new key follows the section's last key; a new section goes
    // at the end. Refused for an empty section or key name, a line break in
    // any of the three, ']' in the section name, and '=' (or a leading '['
    // or ';') in the key, since none of them would read back as written.
    Edit Set(const std::string& section, const std::string& key, const std::string& value);
    // Removes the key from the section (every line of it); the section's
    // header stays.
    Edit DeleteKey(const std::string& section, const std::string& key);
    // Removes every part of the section with all its lines.
    Edit DeleteSection(const std::string& section);
    // Replaces every part of the section by the section holding exactly
    // these keys and values, in this order, where its first part stood (a
    // new section goes at the end). Refused, the document unchanged, for a
    // name or value Set refuses or a key named twice.
    Edit ReplaceSection(const std::string& section, const std::vector<std::pair<std::string, std::string>>& keys);

private:
    enum class Kind { Header, Key, Other };
    struct Line {
        Kind kind = Kind::Other;
        std::string text;  // the line as written (without its end)
        std::string name;  // section name (Header) or key (Key), trimmed
        std::string value; // the key's value, trimmed
        std::string end;   // the line end it had: "\n", "\r\n" or "\r"
    };
    Line newLine() const;
    // Whether Set could write the three as given.
    static bool writable(const std::string& section, const std::string& key, const std::string& value);

    // [begin, end) of each part of the section, in file order.
    std::vector<std::pair<size_t, size_t>> parts(const std::string& section) const;
    size_t partEnd(size_t header) const;

    std::vector<Line> lines_;
    std::string newline_ = "\n"; // the end of the file's first line
};

// Whether two names are the same without regard to case.
bool SameProfileName(const std::string& a, const std::string& b);

} // namespace kernel
