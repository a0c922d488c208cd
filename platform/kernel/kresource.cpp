/*
 * Keeps one list of modules for the life of the process and answers string and version lookups
 * from it. A handle is the module's position in the list plus one, so 0 can stand for none.
 * RegisterModule and FindModule give handles out, and the lookups turn them back into entries
 * through find. Only pointers to the tables and version records are stored.
 */
#include "platform/kernel/kresource.h"

#include <cstring>
#include <string>
#include <vector>

namespace kernel {
namespace {

struct Module {
    std::string name;
    const StringEntry* table;
    size_t count;
    const VersionInfo* version;
};

std::vector<Module>& modules() {
    static std::vector<Module> list;
    return list;
}

const Module* find(ModuleHandle h) {
    auto& list = modules();
    if (h == 0 || h > list.size()) return nullptr;
    return &list[h - 1];
}

} // namespace

ModuleHandle RegisterModule(const char* name, const StringEntry* table, size_t count,
                            const VersionInfo* version) {
    auto& list = modules();
    for (size_t i = 0; i < list.size(); ++i) {
        // Registering a name again replaces its entry in place, so a handle given out earlier
        // keeps its number and answers from the new table.
        if (list[i].name == name) {
            list[i] = Module{name, table, count, version};
            return static_cast<ModuleHandle>(i + 1);
        }
    }
    list.push_back(Module{name, table, count, version});
    return static_cast<ModuleHandle>(list.size());
}

ModuleHandle FindModule(const char* name) {
    auto& list = modules();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return static_cast<ModuleHandle>(i + 1);
    return 0;
}

int LoadString(ModuleHandle module, int id, char* buf, unsigned size) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    const Module* m = find(module);
    if (!m) return 0;
    for (size_t i = 0; i < m->count; ++i) {
        if (m->table[i].id != id) continue;
        size_t n = std::strlen(m->table[i].text);
        // With size 4 and the text "Hello", n drops from 5 to 3 and the terminator lands in
        // buf[3].
        if (n > size - 1) n = size - 1;
        std::memcpy(buf, m->table[i].text, n);
        buf[n] = '\0';
        return static_cast<int>(n);
    }
    return 0;
}

bool GetVersionInfo(ModuleHandle module, VersionInfo* out) {
    const Module* m = find(module);
    if (!m || !m->version) return false;
    if (out) *out = *m->version;
    return true;
}

} // namespace kernel
