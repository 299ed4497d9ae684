/*
 * Works out file locations for a host program from its own folder, the environment and the
 * password database. defaultPluginPath tries candidates in order with fileExists, starting from
 * executableFolder; defaultSettingsFile only builds a path and does not check or create anything.
 * Failure shows as an empty string or a fallback value, not as an error code.
 */
#include "paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#ifndef QIRHOST_BUILD_PLUGIN
#define QIRHOST_BUILD_PLUGIN ""
#endif
#ifndef QIRHOST_PLUGIN_FILE_NAME
#define QIRHOST_PLUGIN_FILE_NAME "libQIRDome.so"
#endif
#ifndef QIRHOST_PLUGIN_FROM_BINDIR
#define QIRHOST_PLUGIN_FROM_BINDIR "../lib"
#endif

namespace qirhost {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a" gives "/", because an empty prefix would no longer name the root; "x/y" gives "x".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a library counts, while a folder does not.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executableFolder(const char* argv0)
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n > 0) {
        // readlink adds no terminator; reading at most PATH_MAX bytes leaves room for it.
        buf[n] = '\0';
        return folderOf(buf);
    }
    // A bare name was found through PATH, and realpath would look for it in the current folder, so
    // only a name with a slash is used.
    if (argv0 && std::strchr(argv0, '/') && ::realpath(argv0, buf))
        return folderOf(buf);
    return std::string();
}

std::string defaultPluginPath(const char* argv0)
{
    // Beside the program, else installed (relative to the program), else the
    // one this tree built: an installed program never loads a library from
    // the build folder it was made in, and in a build folder neither of the
    // first two exists.
    const std::string exe = executableFolder(argv0);
    if (!exe.empty()) {
        const std::string beside = exe + "/" + QIRHOST_PLUGIN_FILE_NAME;
        if (fileExists(beside))
            return beside;
        const std::string installed =
            exe + "/" + QIRHOST_PLUGIN_FROM_BINDIR + "/" + QIRHOST_PLUGIN_FILE_NAME;
        if (fileExists(installed))
            return installed;
    }
    if (fileExists(QIRHOST_BUILD_PLUGIN))
        return QIRHOST_BUILD_PLUGIN;
    return QIRHOST_BUILD_PLUGIN[0] ? QIRHOST_BUILD_PLUGIN : QIRHOST_PLUGIN_FILE_NAME;
}

std::string defaultSettingsFile(const std::string& program)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, as the result would depend on the current folder.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/" + program + "/QIRDome.ini";
}

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

}  // namespace qirhost
