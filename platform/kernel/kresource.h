// String tables and version information compiled into each library, looked up
// by the module handle the library registered them under.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kernel {

using ModuleHandle = uint16_t; // 0 is no module

struct StringEntry {
    int id;
    const char* text;
};

struct VersionInfo {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t release = 0;
    uint16_t build = 0;
};

// Registers a module's resources and returns its handle. The table and the
// version record must outlive the module (they are static data of the
// library). version may be null: the module then has no version resource.
ModuleHandle RegisterModule(const char* name, const StringEntry* table, size_t count,
                            const VersionInfo* version);

// Finds a registered module by name; 0 when there is none.
ModuleHandle FindModule(const char* name);

// Copies string id of the module into buf, at most size - 1 characters and a
// terminator. Returns the number of characters copied: 0 when the string is
// missing or empty (buf then holds an empty text).
int LoadString(ModuleHandle module, int id, char* buf, unsigned size);

// The module's version resource; false when it has none.
bool GetVersionInfo(ModuleHandle module, VersionInfo* out);

} // namespace kernel
