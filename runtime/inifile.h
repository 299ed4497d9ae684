// A small INI settings file: "[Section]" headers and "key=value" lines.
//
// The whole file is kept in memory in its original order, so sections, keys
// and comments that this program does not know survive a rewrite. Every
// change is saved at once, atomically: the new text goes to a temporary file
// in the same folder, is flushed to disk and then renamed over the old file,
// so a crash leaves either the old or the new file, never a torn one.
#pragma once

#include <string>
#include <vector>

namespace qirhost {

class IniFile {
public:
    IniFile() = default;

    // Reads path. A missing file is an empty store (created on the first
    // write). Returns false with a message when the file cannot be read or
    // is not valid INI; the file is left as it is.
    bool load(const std::string& path, std::string& error);

    // Parses text as INI; false with a message naming the line when invalid.
    bool parse(const std::string& text, std::string& error);

    const std::string& path() const { return m_path; }
    void setPath(const std::string& path) { m_path = path; }

    bool get(const std::string& section, const std::string& key, std::string& value) const;
    // Sets the value in memory and saves; returns 0 or an error code
    // (kErrorBase + errno, or kErrorBase + EINVAL for a value that cannot be
    // stored on one line).
    int set(const std::string& section, const std::string& key, const std::string& value);
    // Removes the key (if present) and saves; 0 or an error code.
    int remove(const std::string& section, const std::string& key);

    std::string text() const;
    int save() const;

    // Error codes are offset so they never look like one of the driver's own
    // result codes (1, 5, 206, ...).
    static constexpr int kErrorBase = 1000;

private:
    struct Line {
        std::string raw;        // the line as read or written, without its line end
        std::string section;    // the section it belongs to
        std::string key;        // empty for headers, comments and blank lines
        bool header = false;
    };
    int findKey(const std::string& section, const std::string& key) const;

    std::string m_path;
    std::vector<Line> m_lines;
};

// Writes text to path atomically (temporary file, fsync, rename, fsync of
// the folder). Creates missing folders. Returns 0 or kErrorBase + errno.
int writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace qirhost
