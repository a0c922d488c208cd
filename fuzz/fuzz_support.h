// What the fuzz targets of stored files share: an alert sink that answers
// every question the cautious way without showing it, and scratch files that
// hold the fuzzer's bytes.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/kernel/kalert.h"

namespace fuzzsupport {

class SilentSink : public kernel::AlertSink {
public:
    int Show(const std::string&, const std::string*, unsigned style) override {
        return kernel::CautiousAnswer(style);
    }
};

// Installs one silent sink for the whole run.
inline void Silence() {
    static SilentSink sink;
    kernel::SetAlertSink(&sink);
}

// A scratch base name of this process in /tmp (no extension).
inline std::string ScratchBase(const char* name) {
    return "/tmp/" + std::string(name) + "_" + std::to_string(::getpid());
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

} // namespace fuzzsupport
