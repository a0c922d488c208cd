// What the rebuild's tests share: the files of a directory with their bytes,
// to tell that a database was left exactly as it was.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace rebuildtest {

using Contents = std::map<std::string, std::string>;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file of the directory with its bytes.
inline Contents snapshot(const std::string& dir) {
    Contents c;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) c[e.path().filename()] = readAll(e.path());
    return c;
}

} // namespace rebuildtest
