// One file path, held whole, whose directory, file name and extension can be
// read and replaced. Both '\' and '/' separate the parts of a path.
#pragma once
#include <string>

class CVFileSpec {
public:
    // Buffer sizes of the copying accessors (terminator included).
    static constexpr unsigned kPathBuffer = 516;
    static constexpr unsigned kNameBuffer = 32;

    CVFileSpec() = default;
    explicit CVFileSpec(const char* path) { SetFullPath(path); }
    CVFileSpec(const char* dir, const char* name) { SetPath(dir, name); }
    CVFileSpec(const CVFileSpec&) = default;
    CVFileSpec& operator=(const CVFileSpec&) = default;
    ~CVFileSpec() { Clear(); }

    // Copying accessors: the path cut to 515 characters, the file name to 31.
    // Each returns buf.
    char* GetFullPath(char* buf) const;
    char* GetDirectory(char* buf) const;
    char* GetFileName(char* buf) const;

    // The same parts whole, never cut.
    const std::string& FullPath() const { return path_; }
    std::string Directory() const;
    std::string FileName() const;

    void SetFullPath(const char* path);
    void SetPath(const char* dir, const char* name);
    void SetDirectory(const char* dir);
    void SetFileName(const char* name);
    void SetExtension(const char* ext);
    // -1 when the spec is empty, else 0.
    short ResolveFullPath() const { return path_.empty() ? -1 : 0; }
    void Clear() { path_.clear(); }
    bool IsEmpty() const { return path_.empty(); }

private:
    size_t nameStart() const;
    std::string path_;
};
