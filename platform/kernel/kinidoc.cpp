/*
 * Splits INI text into lines, works out what each one says, and edits that list so that untouched
 * lines are written back as they came. Parse gives each line its raw text beside a kind, a name
 * and a value; lookups go by these three, while Serialise joins raw texts and line ends alone. An
 * edit must therefore set both sides of a line together. Sections are not stored: parts() finds
 * their index ranges afresh for each call, and those ranges hold only until lines_ grows or
 * shrinks.
 */
#include "platform/kernel/kinidoc.h"

#include "platform/kernel/kcodepage.h"

namespace kernel {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A value enclosed in a matching pair of double or single quotes reads
// without them.
std::string unquoted(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

} // namespace

// Names are compared byte by byte, one byte to a character, so names of different length never
// match. The cast keeps bytes above 0x7F from turning negative where char is signed.
bool SameProfileName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AnsiUpperChar(static_cast<unsigned char>(a[i])) != AnsiUpperChar(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

IniDocument IniDocument::Parse(const std::string& text) {
    IniDocument doc;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        // CR-LF, LF and CR alone each end a line.
        size_t stop = text.find_first_of("\r\n", pos);
        size_t end = stop == std::string::npos ? text.size() : stop;
        Line line;
        line.text = text.substr(pos, end - pos);
        size_t next = end;
        if (stop != std::string::npos) {
            // CR-LF has to be taken as one end: in "a\r\nb" stop is 1 and next becomes 3, where
            // stopping after the CR would leave an empty line in between.
            next = text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? stop + 2 : stop + 1;
            line.end = text.substr(stop, next - stop);
            if (first) doc.newline_ = line.end;
        } else {
            // A last line without its end gets the file's.
            line.end = doc.newline_;
        }
        first = false;
        // Names and values are texts: a zero byte ends what a line says.
        const std::string t = trim(line.text.substr(0, line.text.find('\0')));
        // A line opening with '[' but lacking ']' stays Other and is not tried as a key, so "[x=1"
        // is kept but never found.
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            if (close != std::string::npos) {
                line.kind = Kind::Header;
                line.name = trim(t.substr(1, close - 1));
            }
        } else if (!t.empty() && t[0] != ';') {
            // Only the first '=' splits: "a=b=c" is key a with value "b=c". A line without one
            // stays Other.
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.kind = Kind::Key;
                line.name = trim(t.substr(0, eq));
                line.value = trim(t.substr(eq + 1));
            }
        }
        doc.lines_.push_back(std::move(line));
        pos = next;
    }
    return doc;
}

std::string IniDocument::Serialise() const {
    std::string out;
    for (const Line& l : lines_) {
        out += l.text;
        out += l.end;
    }
    return out;
}

IniDocument::Line IniDocument::newLine() const {
    Line l;
    l.end = newline_;
    return l;
}

// A header of whatever name ends the part, even a nameless one, and so does the end of the
// document.
size_t IniDocument::partEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines_.size() && lines_[i].kind != Kind::Header) ++i;
    return i;
}

// Each range starts at the header itself, so it is never empty and callers walking it must skip
// that line by its kind. Lines ahead of the first header lie in no range, so their keys are out of
// reach.
std::vector<std::pair<size_t, size_t>> IniDocument::parts(const std::string& section) const {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Kind::Header && SameProfileName(lines_[i].name, section))
            out.emplace_back(i, partEnd(i));
    return out;
}

bool IniDocument::Find(const std::string& section, const std::string& key, std::string* value) const {
    const std::string k = trim(key);
    for (auto [b, e] : parts(trim(section)))
        for (size_t i = b; i < e; ++i)
            if (lines_[i].kind == Kind::Key && SameProfileName(lines_[i].name, k)) {
                if (value) *value = unquoted(lines_[i].value);
                return true;
            }
    return false;
}

std::vector<std::string> IniDocument::Sections() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // A nameless section could not be told from the end of the list.
        if (lines_[i].kind != Kind::Header || lines_[i].name.empty()) continue;
        bool seen = false;
        for (const std::string& s : out) seen = seen || SameProfileName(s, lines_[i].name);
        if (!seen) out.push_back(lines_[i].name);
    }
    return out;
}

std::vector<std::string> IniDocument::Keys(const std::string& section) const {
    std::vector<std::string> out;
    for (auto [b, e] : parts(trim(section)))
        for (size_t i = b; i < e; ++i) {
            if (lines_[i].kind != Kind::Key || lines_[i].name.empty()) continue;
            bool seen = false;
            for (const std::string& k : out) seen = seen || SameProfileName(k, lines_[i].name);
            if (!seen) out.push_back(lines_[i].name);
        }
    return out;
}

bool IniDocument::writable(const std::string& section, const std::string& key, const std::string& value) {
    const std::string s = trim(section), k = trim(key);
    // The empty tests come first because k[0] is read at the end. A key "a=b" set to c would be
    // written "a=b=c" and read back as key a, value "b=c".
    return !(s.empty() || k.empty() || hasLineBreak(s) || hasLineBreak(k) || hasLineBreak(value) ||
             s.find(']') != std::string::npos || k.find('=') != std::string::npos || k[0] == '[' || k[0] == ';');
}

IniDocument::Edit IniDocument::Set(const std::string& section, const std::string& key,
                                   const std::string& value) {
    const std::string s = trim(section), k = trim(key), v = trim(value);
    if (!writable(section, key, value)) return Edit::Refused;
    const auto found = parts(s);
    for (auto [b, e] : found)
        for (size_t i = b; i < e; ++i) {
            Line& l = lines_[i];
            if (l.kind != Kind::Key || !SameProfileName(l.name, k)) continue;
            // The stored value still carries its quotes, so setting a bare word where the file has
            // it quoted counts as a change and drops the quotes.
            if (l.value == v) return Edit::Unchanged;
            l.text = l.name + "=" + v;
            l.value = v;
            return Edit::Changed;
        }
    Line line = newLine();
    line.kind = Kind::Key;
    line.name = k;
    line.value = v;
    line.text = k + "=" + v;
    if (!found.empty()) {
        // After the last key of the section's first part (or its header).
        auto [b, e] = found.front();
        // With the header at 3, keys at 4 and 5, a blank line at 6 and the next header at 7, this
        // ends as 6, so the new key goes above the blank line.
        size_t at = b + 1;
        for (size_t i = b + 1; i < e; ++i)
            if (lines_[i].kind == Kind::Key) at = i + 1;
        lines_.insert(lines_.begin() + static_cast<long>(at), std::move(line));
        return Edit::Changed;
    }
    if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back(newLine());
    Line header = newLine();
    header.kind = Kind::Header;
    header.name = s;
    header.text = "[" + s + "]";
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(line));
    return Edit::Changed;
}

IniDocument::Edit IniDocument::DeleteKey(const std::string& section, const std::string& key) {
    const std::string s = trim(section), k = trim(key);
    bool changed = false;
    auto found = parts(s);
    // Working from the back keeps the remaining indices right: an erase shifts only the lines
    // behind it, which have been dealt with.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        for (size_t i = it->second; i-- > it->first;)
            if (lines_[i].kind == Kind::Key && SameProfileName(lines_[i].name, k)) {
                lines_.erase(lines_.begin() + static_cast<long>(i));
                changed = true;
            }
    return changed ? Edit::Changed : Edit::Unchanged;
}

IniDocument::Edit IniDocument::DeleteSection(const std::string& section) {
    auto found = parts(trim(section));
    if (found.empty()) return Edit::Unchanged;
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        lines_.erase(lines_.begin() + static_cast<long>(it->first), lines_.begin() + static_cast<long>(it->second));
    return Edit::Changed;
}

IniDocument::Edit IniDocument::ReplaceSection(const std::string& section,
                                              const std::vector<std::pair<std::string, std::string>>& keys) {
    const std::string s = trim(section);
    // The new lines are built and checked apart from lines_, so that each refusal returns before
    // the document is touched.
    std::vector<Line> lines;
    Line header = newLine();
    header.kind = Kind::Header;
    header.name = s;
    header.text = "[" + s + "]";
    lines.push_back(std::move(header));
    for (const auto& [key, value] : keys) {
        if (!writable(section, key, value)) return Edit::Refused;
        Line line = newLine();
        line.kind = Kind::Key;
        line.name = trim(key);
        line.value = trim(value);
        line.text = line.name + "=" + line.value;
        // Starts at 1 to pass over the header, whose name a key may share.
        for (size_t i = 1; i < lines.size(); ++i)
            if (SameProfileName(lines[i].name, line.name)) return Edit::Refused;
        lines.push_back(std::move(line));
    }
    // With no keys the loop above tests nothing, so the section name is checked here beside a key
    // and value that pass.
    if (keys.empty() && !writable(section, "k", "")) return Edit::Refused;
    auto found = parts(s);
    size_t at;
    if (found.empty()) {
        if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back(newLine());
        at = lines_.size();
    } else {
        // The first part has the lowest index, so erasing from the back leaves this position
        // valid. Comments inside the old parts go with them, and the result is Changed even when
        // the keys were the same.
        at = found.front().first;
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            lines_.erase(lines_.begin() + static_cast<long>(it->first), lines_.begin() + static_cast<long>(it->second));
    }
    lines_.insert(lines_.begin() + static_cast<long>(at), lines.begin(), lines.end());
    return Edit::Changed;
}

} // namespace kernel
