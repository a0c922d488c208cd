// cvsetup: the installer launcher. It does no work of its own: it hands its
// arguments to the setup toolkit, in the toolkit's mode chosen by the name it
// was started under, and ends with the toolkit's result. The one program file
// is installed under several names, one per mode.
#include <cstdint>
#include <string>

#include "platform/kernel/kcodepage.h"
#include "platform/kernel/kinstance.h"
#include "platform/setup/setupkit.h"

namespace {

// Base names of the program file are compared up to this many characters.
constexpr size_t kBaseNameLength = 8;

struct NamedMode {
    const char* baseName;
    int16_t mode;
};
// Any other name gives mode 0.
constexpr NamedMode kModes[] = {{"wssetup", 15}, {"cvdeinst", 18}};

// The name the program was started under, as the shell gave it (argv[0]),
// never the file it runs: every name is a link to the same file, which would
// not tell the names apart. Its directory and extension are split off ('\'
// separates directories too, as everywhere in the system) and the rest is cut
// to its first eight characters: "cvdeinstall" is "cvdeinst".
std::string baseName(const std::string& started) {
    std::string name = started.substr(started.find_last_of("/\\") + 1);
    name = name.substr(0, name.rfind('.'));
    if (name.size() > kBaseNameLength) name.resize(kBaseNameLength);
    return name;
}

bool sameWithoutCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (kernel::AnsiLowerChar(static_cast<unsigned char>(a[i])) !=
            kernel::AnsiLowerChar(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// Without a name (none given, or an empty one) the mode is 0.
int16_t modeFor(const char* started) {
    if (!started || !*started) return 0;
    const std::string base = baseName(started);
    for (const NamedMode& named : kModes)
        if (sameWithoutCase(base, named.baseName)) return named.mode;
    return 0;
}

// The toolkit takes its arguments as one command line, split at blanks and
// tabs. They are joined by one blank; an argument that is empty or holds a
// blank, a tab or a double quote goes in double quotes, with \" for each of
// its quotes and the backslashes before a quote or the closing quote doubled,
// so that every argument reads back as it was. An argument of neither kind
// is passed as it is.
void appendArgument(std::string& line, const std::string& argument) {
    if (!line.empty()) line += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

} // namespace

int main(int argc, char** argv) {
    // Every name is the same program: a copy running under any of them, for
    // this user, makes this start step aside.
    if (kernel::PreviousInstanceRuns("cvsetup")) return 0;
    const int16_t mode = modeFor(argc > 0 ? argv[0] : nullptr);
    std::string commandLine;
    for (int i = 1; i < argc; ++i) appendArgument(commandLine, argv[i]);
    return MAININSTALL(commandLine.c_str(), mode);
}
