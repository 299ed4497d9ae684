/*
 * Keeps a settings file in memory as a list of lines and writes single-key changes back without
 * disturbing the rest. load fills the list through parse; set and remove go through store, which
 * re-reads the file under a SettingsLock, applies the change to that fresh copy, writes it with
 * writeFileAtomically and then adopts it. Changes that must not reach the file go to a held list
 * instead, which reload and store lay over whatever they read. Write errors come back as an errno
 * value offset by kErrorBase.
 */
#include "inifile.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "paths.h"

namespace qirhost {

namespace {

std::string trimmed(const std::string& s)
{
    const char* ws = " \t";
    const size_t b = s.find_first_not_of(ws);
    // All blanks, or empty: substr with npos as its start would throw.
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool oneLine(const std::string& s)
{
    // The length 3 is needed to include the NUL; without it the set would end after "\r\n".
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// mkdir -p for the folder holding a file.
int makeFolders(const std::string& folder)
{
    if (folder.empty() || folder == "." || folder == "/")
        return 0;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Works upwards until a folder exists, then creates the missing ones on the way back down. The
    // result is a plain errno; callers add kErrorBase.
    const int parent = makeFolders(folderOf(folder));
    if (parent)
        return parent;
    // EEXIST is fine: another program may have made the folder since the stat above.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

}  // namespace

bool IniFile::load(const std::string& path, std::string& error)
{
    m_path = path;
    // The old lines go before anything is read, so a failed load leaves an empty store; reload
    // avoids that by loading into a second object.
    m_lines.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = "cannot read settings file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Stops at 16 MiB, so a wrong path cannot fill the memory.
        if (text.size() > (16u << 20)) {
            error = "settings file " + path + " is too large to be a settings file";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    std::string why;
    if (!parse(text, why)) {
        error = "settings file " + path + " is not a valid INI file (" + why +
                "); it was left unchanged";
        return false;
    }
    return true;
}

// Builds the new list aside and moves it into m_lines only when every line was valid, so a failure
// keeps the previous lines.
bool IniFile::parse(const std::string& text, std::string& error)
{
    std::vector<Line> lines;
    std::string section;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        // Files with CRLF line ends are accepted; text() writes them back with LF only.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        const std::string where = "line " + std::to_string(number);
        // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fall below 0x20.
        for (unsigned char c : raw) {
            if (c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) {
                error = where + ": control character";
                return false;
            }
        }
        Line line;
        line.raw = raw;
        const std::string t = trimmed(raw);
        // Blank and comment lines keep an empty key, which is how findKey and entries pass over
        // them.
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            line.section = section;
        } else if (t[0] == '[') {
            // "[]" fails on its size here; "[ ]" has three characters and is caught below, once
            // the name is trimmed to nothing.
            if (t.back() != ']' || t.size() < 3) {
                error = where + ": a section header must look like [Name]";
                return false;
            }
            const std::string name = trimmed(t.substr(1, t.size() - 2));
            if (name.empty() || name.find_first_of("[]") != std::string::npos) {
                error = where + ": a section header must look like [Name]";
                return false;
            }
            section = name;
            line.section = name;
            line.header = true;
        } else {
            // The first '=' divides the line: "a=b=c" is key "a" with value "b=c". This is why
            // change refuses a key containing '='.
            const size_t eq = t.find('=');
            if (eq == std::string::npos) {
                error = where + ": expected [Section] or key=value";
                return false;
            }
            const std::string key = trimmed(t.substr(0, eq));
            if (key.empty()) {
                error = where + ": a key is missing before '='";
                return false;
            }
            line.section = section;
            line.key = key;
        }
        lines.push_back(std::move(line));
    }
    m_lines = std::move(lines);
    return true;
}

int IniFile::findKey(const std::string& section, const std::string& key) const
{
    // Names are compared with case, and the first match wins when a key appears twice.
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (!m_lines[i].key.empty() && m_lines[i].section == section && m_lines[i].key == key)
            return static_cast<int>(i);
    return -1;
}

bool IniFile::get(const std::string& section, const std::string& key, std::string& value) const
{
    const int i = findKey(section, key);
    if (i < 0)
        return false;
    const std::string& raw = m_lines[static_cast<size_t>(i)].raw;
    // Everything after the first '=' is the value, with outer blanks trimmed; "k=1 ; x" gives "1 ;
    // x", as a comment needs a line of its own.
    value = trimmed(raw.substr(raw.find('=') + 1));
    return true;
}

bool IniFile::reload(std::string& error)
{
    IniFile fresh;
    if (!fresh.load(m_path, error))
        return false;
    // Only the lines are taken over; the read-only reason, the held changes and the memory keys
    // stay as they are. A file that has vanished loads as empty, leaving just the held values.
    m_lines = std::move(fresh.m_lines);
    for (const Held& h : m_held) {
        bool changed = false;
        // The result can be ignored: store holds a change only after change() accepted the same
        // names and value.
        change(h.section, h.key, h.removed ? nullptr : &h.value, changed);
    }
    return true;
}

void IniFile::setReadOnly(const std::string& why)
{
    // An empty reason would make readOnly() answer false, so a default text stands in.
    m_readOnlyWhy = why.empty() ? std::string("read-only") : why;
}

void IniFile::keepInMemory(const std::string& section, const std::string& key)
{
    m_memoryKeys.emplace_back(section, key);
}

int IniFile::releaseFromMemory(const std::string& section, const std::string& key, bool store)
{
    // Read before the held entry goes. Both lists must drop the key first, or store would hold it
    // again and reload would put the held value back.
    std::string value;
    const bool has = get(section, key, value);
    m_memoryKeys.erase(std::remove_if(m_memoryKeys.begin(), m_memoryKeys.end(),
                                      [&](const std::pair<std::string, std::string>& k) {
                                          return k.first == section && k.second == key;
                                      }),
                       m_memoryKeys.end());
    m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
                                [&](const Held& h) { return h.section == section && h.key == key; }),
                 m_held.end());
    if (store)
        return has ? this->store(section, key, &value) : 0;
    // The reload restores the file's own value for this key while other held changes are laid over
    // it again. Without a file there is nothing to restore, and the key is simply dropped from
    // memory.
    if (!m_path.empty() && fileExists(m_path)) {
        std::string error;
        return reload(error) ? 0 : kErrorBase + EIO;
    }
    bool changed = false;
    return change(section, key, nullptr, changed);
}

std::vector<IniFile::Entry> IniFile::entries() const
{
    std::vector<Entry> out;
    for (const Line& l : m_lines) {
        if (l.key.empty())
            continue;
        std::string value;
        get(l.section, l.key, value);
        out.push_back(Entry{l.section, l.key, value});
    }
    return out;
}

// A null value means removal, which succeeds with changed false when the key is absent. Names are
// checked only when setting, so that the written line parses back to the same section and key.
int IniFile::change(const std::string& section, const std::string& key, const std::string* value,
                    bool& changed)
{
    changed = false;
    if (!value) {
        const int found = findKey(section, key);
        if (found < 0)
            return 0;
        m_lines.erase(m_lines.begin() + found);
        changed = true;
        return 0;
    }
    if (section.empty() || key.empty() || !oneLine(section) || !oneLine(key) || !oneLine(*value) ||
        section.find_first_of("[]") != std::string::npos || key.find('=') != std::string::npos ||
        trimmed(key) != key || trimmed(section) != section)
        return kErrorBase + EINVAL;

    std::string current;
    // An equal value counts as no change, which lets store skip the write.
    if (get(section, key, current) && current == *value)
        return 0;
    changed = true;

    Line line;
    line.raw = key + "=" + *value;
    line.section = section;
    line.key = key;

    const int found = findKey(section, key);
    if (found >= 0) {
        // The whole line is replaced, so "key = old" becomes "key=new" in the same place.
        m_lines[static_cast<size_t>(found)] = line;
        return 0;
    }
    // After the last key or header of the section, ahead of trailing blanks.
    int last = -1;
    // With the lines "[A]", "x=1", "" and "[B]", a new key for A finds last = 1 and goes in at
    // index 2, ahead of the blank line.
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].section == section && (m_lines[i].header || !m_lines[i].key.empty()))
            last = static_cast<int>(i);
    bool hasHeader = false;
    for (const Line& l : m_lines)
        if (l.header && l.section == section)
            hasHeader = true;
    if (last >= 0 && hasHeader) {
        m_lines.insert(m_lines.begin() + last + 1, line);
    } else {
        // A new section goes at the end, set off by one blank line unless the file already ends
        // with one or is empty.
        if (!m_lines.empty() && !trimmed(m_lines.back().raw).empty()) {
            Line blank;
            blank.section = m_lines.back().section;
            m_lines.push_back(blank);
        }
        Line header;
        header.raw = "[" + section + "]";
        header.section = section;
        header.header = true;
        m_lines.push_back(header);
        m_lines.push_back(line);
    }
    return 0;
}

bool IniFile::heldInMemory(const std::string& section, const std::string& key) const
{
    for (const auto& k : m_memoryKeys)
        if (k.first == section && k.second == key)
            return true;
    return false;
}

// Keeps one entry per key, the latest. A removal is recorded too, so that a key still in the file
// is taken out again after each read.
void IniFile::hold(const std::string& section, const std::string& key, const std::string* value)
{
    for (Held& h : m_held) {
        if (h.section == section && h.key == key) {
            h.value = value ? *value : std::string();
            h.removed = !value;
            return;
        }
    }
    m_held.push_back(Held{section, key, value ? *value : std::string(), !value});
}

// Takes one of two ways: a memory-only key or a read-only file changes just the lines in memory
// and the held list; otherwise the change is merged into the file under the lock. Until the write
// has succeeded, m_lines is not touched.
int IniFile::store(const std::string& section, const std::string& key, const std::string* value)
{
    const bool memoryOnly = heldInMemory(section, key);
    if (memoryOnly || readOnly()) {
        bool changed = false;
        const int rc = change(section, key, value, changed);
        if (rc)
            return rc;
        hold(section, key, value);
        const std::string name = "[" + section + "] " + key;
        // Keys from keepInMemory stay out of the log, since holding them is intended.
        if (!memoryOnly && changed) {
            bool warned = false;
            for (const std::string& w : m_warned)
                warned = warned || w == name;
            if (!warned) {
                m_warned.push_back(name);
                logWarning("settings file " + m_path + " is used read-only (" + m_readOnlyWhy +
                           "): " + name + (value ? "=" + *value : " removed") +
                           " holds for this run only and is not stored");
            }
        }
        return 0;
    }
    if (m_path.empty())
        return kErrorBase + ENOENT;
    if (value) {
        // A name or value the file cannot hold is refused before any lock.
        IniFile probe;
        bool changed = false;
        const int rc = probe.change(section, key, value, changed);
        if (rc)
            return rc;
    }
    // The lock makes the folder when it is missing.
    SettingsLock lock(m_path);
    if (!lock.ok())
        return lock.error();
    // What another program stored meanwhile is kept: the change goes onto
    // the file as it is now (a file not there yet starts from memory).
    IniFile fresh;
    if (fileExists(m_path)) {
        std::string error;
        if (!fresh.load(m_path, error)) {
            logWarning(error + "; " + "[" + section + "] " + key + " was not stored");
            return kErrorBase + EIO;
        }
    } else {
        // What holds in memory only is not written.
        fresh.m_lines = m_lines;
        for (const Held& h : m_held) {
            bool gone = false;
            fresh.change(h.section, h.key, nullptr, gone);
        }
    }
    bool changed = false;
    int rc = fresh.change(section, key, value, changed);
    if (rc)
        return rc;
    // An unchanged value costs no write, but a missing file is still created.
    if (changed || !fileExists(m_path)) {
        rc = writeFileAtomically(m_path, fresh.text());
        if (rc)
            return rc;
    }
    // Memory now equals the file, including other programs' changes, so the held ones must be
    // applied again on top.
    m_lines = std::move(fresh.m_lines);
    for (const Held& h : m_held)
        change(h.section, h.key, h.removed ? nullptr : &h.value, changed);
    return 0;
}

int IniFile::set(const std::string& section, const std::string& key, const std::string& value)
{
    return store(section, key, &value);
}

int IniFile::remove(const std::string& section, const std::string& key)
{
    return store(section, key, nullptr);
}

// Every line gets a line end, so a last line without one gains it on a rewrite.
std::string IniFile::text() const
{
    std::string out;
    for (const Line& l : m_lines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

// Unlike store, this does not read the file first: it replaces whatever is there with the lines in
// memory, held values included.
int IniFile::save() const
{
    if (m_path.empty())
        return kErrorBase + ENOENT;
    SettingsLock lock(m_path);
    if (!lock.ok())
        return lock.error();
    return writeFileAtomically(m_path, text());
}

// The folder is locked rather than the file because each rename puts a new file in place, and a
// lock on the old one would no longer keep others out. flock also conflicts between two opens in
// one process, so a second SettingsLock for the same folder, taken while one is held, waits until
// it times out.
SettingsLock::SettingsLock(const std::string& settingsPath, int waitMs)
{
    const std::string folder = folderOf(settingsPath);
    const int made = makeFolders(folder);
    if (made) {
        m_error = IniFile::kErrorBase + made;
        return;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        m_error = IniFile::kErrorBase + errno;
        return;
    }
    // Writers hold it for a few milliseconds; one that hangs is not waited
    // for without end.
    const timespec pause{0, 2 * 1000 * 1000};
    // Counts the pauses, not the clock: 5000 ms means about 2500 tries. A waitMs of 0 tries once.
    for (int waited = 0;; waited += 2) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return;
        }
        // A lock still held at the end is reported as ETIMEDOUT; an error other than a busy lock
        // or a signal ends the wait at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs) {
            m_error = IniFile::kErrorBase + (errno == EWOULDBLOCK ? ETIMEDOUT : errno);
            ::close(fd);
            return;
        }
        ::nanosleep(&pause, nullptr);
    }
}

SettingsLock::~SettingsLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

// Takes no lock itself; store and save hold one around the call.
int writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string folder = folderOf(path);
    int err = makeFolders(folder);
    if (err)
        return IniFile::kErrorBase + err;

    // An existing file keeps its mode and group, whoever writes it; a new
    // one in a folder shared by a group (set-group-ID) is group-writable.
    mode_t mode = 0644;
    bool keep = false;
    gid_t group = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // Only the permission bits are kept, without set-ID or sticky bits.
        mode = st.st_mode & 0777;
        group = st.st_gid;
        keep = true;
    } else if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID)) {
        mode = 0664;
        keep = true;
        group = st.st_gid;
    }

    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the same folder because rename cannot cross file systems. For
    // "/srv/q/a.ini" and process 1234 it is "/srv/q/.a.ini.tmp.1234".
    const std::string temp =
        (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + "." + base +
        ".tmp." + std::to_string(static_cast<long>(::getpid()));

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return IniFile::kErrorBase + errno;
    // open applies the umask: 0664 under umask 022 becomes 0644, and fchmod sets it back to 0664.
    // Failing to set group or mode does not stop the write.
    if (keep) {
        // Past the umask; the group only where this user may give it.
        struct stat made;
        if (::fstat(fd, &made) == 0 && made.st_gid != group &&
            ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        }
        if (::fchmod(fd, mode) != 0) {
        }
    }
    size_t done = 0;
    // write may take only part of the text, so it goes on from what was done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    // Closes in every case, but keeps the first error.
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    // The old file is still in place here; only the temporary one is removed.
    if (err) {
        ::unlink(temp.c_str());
        return IniFile::kErrorBase + err;
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    // The new file is already in place, so a failure to sync the folder is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace qirhost
