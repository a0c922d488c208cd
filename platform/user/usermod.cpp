// Libraries loaded by name, their exports and resources. An instance handle
// is the kernel's module handle moved up by 31, so that a loaded instance
// is 32 or more and the numbers below 32 stay error codes.
#include "platform/user/userimpl.h"

#include "platform/kernel/kcodepage.h"
#include "platform/kernel/kresource.h"

#include <dlfcn.h>

#include <cstring>
#include <map>

namespace user {
namespace {

// Loads shared objects under their library names, counts their uses, and answers export and
// resource lookups by instance handle. LoadLibrary finds the object, gets its module definition,
// registers it with the kernel, files its resources and then runs its start routine; FreeLibrary
// takes this down at the last use. Resources sit in a table of their own, so an instance made by
// RegisterInstance alone can have them too. Names are compared without regard to case, through the
// kernel's character conversion.
constexpr int kInstanceBase = 31;

struct Loaded {
    void* dl = nullptr;
    // Handed over by the library's own code, so it is not used after dlclose.
    const ModuleDef* def = nullptr;
    int uses = 0;
};

std::map<HINSTANCE, Loaded>& Libraries() {
    static std::map<HINSTANCE, Loaded> m;
    return m;
}

struct Resource {
    ResId type, name;
    std::vector<uint8_t> bytes;
};
std::map<HINSTANCE, std::vector<Resource>>& Resources() {
    static std::map<HINSTANCE, std::vector<Resource>> m;
    return m;
}

std::string& Dir() {
    static std::string d;
    return d;
}

std::string Upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(kernel::AnsiUpperChar(static_cast<unsigned char>(c)));
    return u;
}

bool Same(const ResId& a, const ResId& b) {
    // A name on either side makes this a comparison of names, so a numbered resource does not
    // match a named one. Numbers count only when both names are empty.
    if (!a.name.empty() || !b.name.empty()) return Upper(a.name) == Upper(b.name);
    return a.id == b.id;
}

// "C:\WINDOWS\CVOCW.DLL" -> "cvocw"
std::string BaseName(const char* file) {
    std::string f = file;
    // The colon is included so that a path with a drive but no slash, such as "C:CVOCW.DLL", is
    // cut as well.
    size_t slash = f.find_last_of("/\\:");
    if (slash != std::string::npos) f = f.substr(slash + 1);
    for (char& c : f) c = static_cast<char>(kernel::AnsiLowerChar(static_cast<unsigned char>(c)));
    // Other extensions stay part of the name. The comparison relies on the lowering above.
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dll") == 0) f.resize(f.size() - 4);
    return f;
}

} // namespace

void SetLibraryDirectory(const std::string& dir) { Dir() = dir; }

std::string LibraryDirectory() {
    if (!Dir().empty()) return Dir();
    Dl_info info{};
    // Asks which loaded object contains this very function, so by default libraries are looked for
    // beside it.
    if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        size_t slash = p.find_last_of('/');
        return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
    }
    return ".";
}

// The inverse of RegisterInstance: 32 gives module 1, while 31 and below give 0, no module.
uint16_t KernelModule(HINSTANCE inst) { return inst > kInstanceBase ? static_cast<uint16_t>(inst - kInstanceBase) : 0; }

HINSTANCE RegisterInstance(const char* name) {
    kernel::ModuleHandle k = kernel::RegisterModule(name, nullptr, 0, nullptr);
    // The sum has to fit in 16 bits: the largest module accepted is 65504, which becomes 65535.
    if (k == 0 || k > 0xFFFF - kInstanceBase) return 0;
    return static_cast<HINSTANCE>(k + kInstanceBase);
}

HINSTANCE LoadLibrary(const char* file) {
    if (!file || !*file) return kErrFileNotFound;
    std::string base = BaseName(file);
    std::string upper = Upper(base);
    for (auto& [inst, lib] : Libraries())
        if (Upper(lib.def->name) == upper) {
            // A library already loaded gains a use and keeps its handle; its start routine is not
            // run again.
            ++lib.uses;
            return inst;
        }
    std::string path = LibraryDirectory() + "/lib" + base + ".so";
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the libraries' symbols apart, as each defines CvModuleDefinition.
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) return kErrFileNotFound;
    auto fn = reinterpret_cast<ModuleDefinitionFn>(dlsym(dl, "CvModuleDefinition"));
    const ModuleDef* def = fn ? fn() : nullptr;
    if (!def || !def->name) {
        dlclose(dl);
        return kErrInvalidLibrary;
    }
    HINSTANCE inst = RegisterInstance(def->name);
    if (!inst) {
        dlclose(dl);
        return kErrInvalidLibrary;
    }
    // Drops whatever was filed under this handle before, so that lookups find the new library's
    // resources alone.
    Resources().erase(inst);
    if (def->resources)
        for (const ResourceDef& r : *def->resources) AddResource(inst, r.type, r.name, r.bytes);
    // Entered before the start routine runs, so that the routine can already find its own exports
    // and resources.
    Libraries()[inst] = Loaded{dl, def, 1};
    // A start routine returning 0 refuses the load, and the entries just made are taken out again.
    // A library without one counts as started.
    if (def->start && def->start(inst, 1, 0, "") == 0) {
        Libraries().erase(inst);
        Resources().erase(inst);
        dlclose(dl);
        return kErrStartFailed;
    }
    return inst;
}

void FreeLibrary(HINSTANCE inst) {
    auto it = Libraries().find(inst);
    // A handle that is not a loaded library, such as an error code from LoadLibrary, is ignored.
    if (it == Libraries().end()) return;
    if (--it->second.uses > 0) return;
    // Copied because the erase below destroys the entry while its dl handle is still needed.
    Loaded lib = it->second;
    // Runs while the library's entry and resources are still in place; dlclose comes last because
    // this code lives in the object.
    if (lib.def->exit) lib.def->exit(0);
    Libraries().erase(it);
    Resources().erase(inst);
    dlclose(lib.dl);
}

FARPROC GetProcAddress(HINSTANCE inst, const char* name) {
    auto it = Libraries().find(inst);
    if (it == Libraries().end() || !name) return nullptr;
    const ModuleDef* d = it->second.def;
    std::string u = Upper(name);
    for (size_t i = 0; i < d->exportCount; ++i)
        if (Upper(d->exports[i].name) == u) return d->exports[i].fn;
    return nullptr;
}

FARPROC GetProcAddress(HINSTANCE inst, uint16_t ordinal) {
    auto it = Libraries().find(inst);
    if (it == Libraries().end()) return nullptr;
    const ModuleDef* d = it->second.def;
    for (size_t i = 0; i < d->exportCount; ++i)
        if (d->exports[i].ordinal == ordinal) return d->exports[i].fn;
    return nullptr;
}

int LoadString(HINSTANCE inst, unsigned id, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    // Each id has a resource of its own. Copying stops at a zero byte, the end of the bytes or a
    // full buffer: "Hello" with size 4 gives "Hel" and returns 3.
    if (const std::vector<uint8_t>* r = FindResource(inst, RT_STRING, static_cast<int>(id))) {
        size_t n = 0;
        while (n < r->size() && (*r)[n] && n + 1 < static_cast<size_t>(size)) ++n;
        std::memcpy(buf, r->data(), n);
        buf[n] = 0;
        return static_cast<int>(n);
    }
    // Strings not filed here are looked for in the kernel module behind the instance.
    uint16_t k = KernelModule(inst);
    return k ? kernel::LoadString(k, static_cast<int>(id), buf, static_cast<unsigned>(size)) : 0;
}

bool AddResource(HINSTANCE inst, const ResId& type, const ResId& name, std::vector<uint8_t> bytes) {
    if (inst <= kInstanceBase) return false;
    auto& list = Resources()[inst];
    for (auto& r : list)
        if (Same(r.type, type) && Same(r.name, name)) {
            // Type and name together are unique within an instance, so adding a pair again
            // replaces its bytes.
            r.bytes = std::move(bytes);
            return true;
        }
    list.push_back(Resource{type, name, std::move(bytes)});
    return true;
}

// The pointer leads into the table: use it before the next AddResource for this instance, which
// may move the list, and before the library is freed.
const std::vector<uint8_t>* FindResource(HINSTANCE inst, const ResId& type, const ResId& name) {
    auto it = Resources().find(inst);
    if (it == Resources().end()) return nullptr;
    for (auto& r : it->second)
        if (Same(r.type, type) && Same(r.name, name)) return &r.bytes;
    return nullptr;
}

} // namespace user
