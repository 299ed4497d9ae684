/*
 * Picks the INI file a host works with, then loads it. chooseSettings settles the path and marks
 * whether it is one of the shared defaults; openSettings takes that choice, first fills a missing
 * shared store from the host's earlier file, then loads the store and turns it read-only when
 * whyNotWritable gave a reason. Trouble with the earlier file ends in a warning at most; a failed
 * load of the chosen store is what makes openSettings return false.
 */
#include "settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "paths.h"

namespace qirhost {

namespace {

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void warn(const std::string& text, std::vector<std::string>* warnings)
{
    logWarning(text);
    if (warnings)
        warnings->push_back(text);
}

// The earlier file's values, all but the Alpaca server's identities, as the
// text of a new store.
std::string takenOver(const IniFile& earlier)
{
    std::string text, section;
    for (const IniFile::Entry& e : earlier.entries()) {
        // Skipped before section is updated, so entries of one section on both sides of an
        // [Alpaca] block still share one header.
        if (e.section == "Alpaca")
            continue;
        // A header goes out when the section changes: A/x=1, A/y=2, B/z=3 become [A], x=1, y=2, a
        // blank line, [B], z=3.
        if (e.section != section || text.empty()) {
            text += (text.empty() ? "[" : "\n[") + e.section + "]\n";
            section = e.section;
        }
        text += e.key + "=" + e.value + "\n";
    }
    return text;
}

}  // namespace

std::string systemSettingsFolder()
{
    return envOr("QIRDOME_SYSTEM_DIR", kSystemSettingsFolder);
}

SettingsChoice chooseSettings(const std::string& given)
{
    SettingsChoice c;
    if (!given.empty()) {
        c.path = given;
        c.origin = "--settings";
        return c;
    }
    const std::string env = envOr("QIRDOME_SETTINGS", "");
    if (!env.empty()) {
        c.path = env;
        c.origin = "$QIRDOME_SETTINGS";
        return c;
    }
    c.shared = true;
    const std::string system = systemSettingsFolder();
    // The folder decides, not the file: while the folder exists without a QIRDome.ini in it, the
    // system-wide path is still chosen.
    if (isFolder(system)) {
        c.path = system + "/QIRDome.ini";
        c.origin = "the system-wide store";
    } else {
        c.path = defaultSettingsFile("qirdome");
        c.origin = "the per-user store";
    }
    return c;
}

std::string whyNotWritable(const std::string& path)
{
    // The file itself, when it is there; then the folder that takes the
    // new file (or the nearest folder above it that exists, where the
    // missing ones would be made).
    if (fileExists(path) && ::access(path.c_str(), W_OK) != 0)
        return std::string("the file: ") + std::strerror(errno);
    // Climbs to the nearest path that exists: for /a/b/c/x.ini with only /a present it tries
    // /a/b/c, then /a/b, and stops at /a.
    std::string folder = folderOf(path);
    struct stat st;
    while (::stat(folder.c_str(), &st) != 0 && folder != "/" && folder != ".")
        folder = folderOf(folder);
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    // Asked even when the file itself is writable, since creating or renaming an entry needs write
    // and search permission on the folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "its folder " + folder + ": " + std::strerror(errno);
    return std::string();
}

bool openSettings(IniFile& ini, const SettingsChoice& choice, const std::string& earlierFile,
                  std::string& error, std::vector<std::string>* warnings)
{
    // Worked out once, before the store may be created below: the same reason rules out the
    // takeover here and makes the store read-only after loading.
    const std::string why = whyNotWritable(choice.path);
    if (choice.shared && !earlierFile.empty() && earlierFile != choice.path &&
        fileExists(earlierFile) && !fileExists(choice.path) && why.empty()) {
        IniFile earlier;
        std::string problem;
        if (!earlier.load(earlierFile, problem)) {
            warn(problem + "; its values were not taken into " + choice.path, warnings);
        } else {
            IniFile fresh;
            fresh.setPath(choice.path);
            std::string unused;
            fresh.parse(takenOver(earlier), unused);
            // Taken before the second look for the file and kept through the write, so the check
            // and the creation belong together.
            SettingsLock lock(choice.path);
            // Another host may have made it meanwhile: that one stays.
            if (lock.ok() && !fileExists(choice.path)) {
                const int rc = writeFileAtomically(choice.path, fresh.text());
                if (rc == 0)
                    logInfo("settings: took the values of " + earlierFile + " into " +
                            choice.path + ", the one settings store of every host here (" +
                            earlierFile + " is no longer read)");
                else
                    warn("settings: could not take the values of " + earlierFile + " into " +
                             choice.path + ": " + std::strerror(rc - IniFile::kErrorBase),
                         warnings);
            }
        }
    }
    if (!ini.load(choice.path, error))
        return false;
    if (!why.empty()) {
        ini.setReadOnly(why);
        warn("settings file " + choice.path + " cannot be written (" + why +
                 "): it is used read-only; a change made here reaches the controller but is "
                 "not kept, and each link sends the values stored in the file",
             warnings);
    }
    logDebug("settings: " + choice.path + " (" + choice.origin + ")" +
            (ini.readOnly() ? ", read-only" : ""));
    return true;
}

}  // namespace qirhost
