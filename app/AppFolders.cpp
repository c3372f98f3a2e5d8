/*
 * Resolves the per-user configuration and state folders from the XDG variables, or else from fixed
 * folders under the home directory, and always ends them with the application subfolder and a
 * slash.
 */
#include "AppFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string HomeFolder() {
    // An empty HOME counts as unset, so the password database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/tmp";
}

std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // Relative values are invalid by the XDG rules and are ignored.
    std::string base = (value && value[0] == '/') ? value : HomeFolder() + fallback;
    if (!base.empty() && base.back() != '/') base += '/';
    return base + "Sonivert/";
}

}  // namespace

std::string ConfigFolder() {
    return XdgFolder("XDG_CONFIG_HOME", "/.config");
}

std::string StateFolder() {
    return XdgFolder("XDG_STATE_HOME", "/.local/state");
}
