// A scratch folder for the demo's settings file, so the user's own stays
// untouched; removed with what the demo put in it.
#pragma once

#include <string>

namespace domehost {

class ScratchFolder {
public:
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();
    // Makes a fresh folder under $TMPDIR (else /tmp); false with errno set.
    bool make();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};


}  // namespace domehost
