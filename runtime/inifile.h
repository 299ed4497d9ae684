// A small INI settings file: "[Section]" headers and "key=value" lines.
//
// The whole file is kept in memory in its original order, so sections, keys
// and comments that this program does not know survive a rewrite. Every
// change is saved at once, atomically: the new text goes to a temporary file
// in the same folder, is flushed to disk and then renamed over the old file,
// so a crash leaves either the old or the new file, never a torn one.
//
// Several programs may share one file (every host on a computer does, see
// settings_store.h). A change is made under an exclusive lock (flock) on
// the folder that holds the file: the file is read again (a file not there
// yet starts from what is in memory), the one key changed and the result
// written, so that no writer loses what another wrote meanwhile. A rewrite keeps the file's mode and group; a new
// file in a folder with the set-group-ID bit (a folder shared by a group)
// is made group-writable, else 0644 less the umask.
//
// A file this program may not write is used read-only: a change then holds
// in memory for this run only (and is re-applied over each fresh read), and
// set() says so in the log once per key.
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

    // Reads the file again (a link does, so that what another program
    // stored meanwhile counts). On failure the values in memory stay and
    // the message says why.
    bool reload(std::string& error);

    const std::string& path() const { return m_path; }
    void setPath(const std::string& path) { m_path = path; }

    // Read-only use: changes stay in memory (why: the reason, for the log).
    void setReadOnly(const std::string& why);
    bool readOnly() const { return !m_readOnlyWhy.empty(); }
    const std::string& readOnlyWhy() const { return m_readOnlyWhy; }
    // Changes of this one key stay in memory for this run and never reach
    // the file (domehost's simulator port, which no other program must see).
    void keepInMemory(const std::string& section, const std::string& key);
    // Ends keepInMemory for the key: store true writes its value in memory
    // to the file (a port that linked), false forgets it and reads the file's
    // own value again (a port that failed). 0 or an error code.
    int releaseFromMemory(const std::string& section, const std::string& key, bool store);

    // Every key, in file order: section, key, value.
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries() const;

    bool get(const std::string& section, const std::string& key, std::string& value) const;
    // Sets the value in memory and saves; returns 0 or an error code
    // (kErrorBase + errno, or kErrorBase + EINVAL for a value that cannot be
    // stored on one line).
    int set(const std::string& section, const std::string& key, const std::string& value);
    // Removes the key (if present) and saves; 0 or an error code.
    int remove(const std::string& section, const std::string& key);

    std::string text() const;
    // Writes the text in memory as the file (under the lock), for a new file.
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
    struct Held {
        std::string section, key, value;
        bool removed = false;
    };
    int findKey(const std::string& section, const std::string& key) const;
    // The change in memory only: 0, or kErrorBase + EINVAL for a name or
    // value that cannot be stored; changed tells whether anything differs.
    int change(const std::string& section, const std::string& key, const std::string* value,
               bool& changed);
    // Under the lock: read the file again, make the change, write it.
    int store(const std::string& section, const std::string& key, const std::string* value);
    bool heldInMemory(const std::string& section, const std::string& key) const;
    void hold(const std::string& section, const std::string& key, const std::string* value);

    std::string m_path;
    std::vector<Line> m_lines;
    std::string m_readOnlyWhy;
    std::vector<Held> m_held;                 // changes kept in memory only
    std::vector<std::pair<std::string, std::string>> m_memoryKeys;   // keepInMemory
    std::vector<std::string> m_warned;        // keys already reported as not kept
};

// An exclusive lock on the folder of a settings file (made when missing),
// held while it lives. Waits up to waitMs for another holder; ok() false
// (with error) when the folder cannot be made or opened or the wait ran out.
class SettingsLock {
public:
    explicit SettingsLock(const std::string& settingsPath, int waitMs = 5000);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    bool ok() const { return m_fd >= 0; }
    int error() const { return m_error; }   // kErrorBase + errno when not ok

private:
    int m_fd = -1;
    int m_error = 0;
};


// Writes text to path atomically (temporary file, fsync, rename, fsync of
// the folder), keeping an existing file's mode and group. Creates missing
// folders. Returns 0 or kErrorBase + errno.
int writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace qirhost
