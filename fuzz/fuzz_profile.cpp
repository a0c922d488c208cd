// INI files of any bytes through the profile functions and the settings
// class. Byte 0 picks a key to write, the rest is the file. Every section's
// keys are read as values, lists and bit strings; then one key is written,
// after which the file must read back with that key's new value and every
// other key's value as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/database/inifile.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/kcodepage.h"
#include "platform/kernel/kprofile.h"

namespace {

std::vector<std::string> names(const char* section, const std::string& file) {
    std::vector<char> buf(70000);
    int n = kernel::GetPrivateProfileString(section, nullptr, "", buf.data(), int(buf.size()), file.c_str());
    if (n < 0 || size_t(n) >= buf.size()) __builtin_trap();
    std::vector<std::string> out;
    for (int at = 0; at < n && buf[size_t(at)]; at += int(out.back().size()) + 1) out.emplace_back(buf.data() + at);
    return out;
}

std::string value(const std::string& section, const std::string& key, const std::string& file) {
    std::vector<char> buf(70000);
    kernel::GetPrivateProfileString(section.c_str(), key.c_str(), "\x01missing", buf.data(), int(buf.size()),
                                    file.c_str());
    return buf.data();
}

std::string upper(std::string s) {
    for (char& c : s) c = char(kernel::AnsiUpperChar(static_cast<unsigned char>(c)));
    return s;
}

// Every key of the file by section and key (names upper-cased: they match
// without regard to case), as the first of each name reads.
using Keys = std::map<std::pair<std::string, std::string>, std::string>;
Keys everything(const std::string& file) {
    Keys out;
    for (const std::string& s : names(nullptr, file))
        for (const std::string& k : names(s.c_str(), file)) out[{upper(s), upper(k)}] = value(s, k, file);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    static const std::string file = fuzzsupport::ScratchBase("fuzz_profile") + ".ini";
    fuzzsupport::WriteFile(file, data + 1, size - 1);

    const Keys before = everything(file);
    NBInitFile ini;
    if (ini.GotoFile(file.c_str()) != 0) __builtin_trap();
    for (const auto& [sk, v] : before) {
        if (ini.GotoSection(sk.first.c_str()) != 0) __builtin_trap();
        char member[8];
        if (ini.GotoList(sk.second.c_str()) == 0) {
            for (int i = 0; i < 64 && ini.NextMember(member, sizeof member) == 0; ++i)
                if (std::strlen(member) >= sizeof member) __builtin_trap();
        }
        unsigned char bits[6];
        ini.ReadBitString(sk.second.c_str(), bits, sizeof bits);
    }

    // One key written: it reads back, and nothing else moved.
    const std::string section = before.empty() || data[0] % 3 == 0 ? std::string("Fuzz")
                                                                    : std::next(before.begin(), data[0] % before.size())->first.first;
    const std::string key = data[0] % 2 ? std::string("Key") : (before.empty() ? "k" : before.begin()->first.second);
    const std::string written = "value " + std::to_string(data[0]);
    if (kernel::WritePrivateProfileString(section.c_str(), key.c_str(), written.c_str(), file.c_str())) {
        if (value(section, key, file) != written) __builtin_trap();
        const Keys after = everything(file);
        for (const auto& [sk, v] : before) {
            const bool same = upper(sk.first) == upper(section) && upper(sk.second) == upper(key);
            auto it = after.find(sk);
            if (!same && (it == after.end() || it->second != v)) __builtin_trap();
        }
    }
    std::remove(file.c_str());
    return 0;
}
