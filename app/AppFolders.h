// Where the user agent keeps its files on a Linux desktop.
#pragma once

#include <string>

// $XDG_CONFIG_HOME/Sonivert/ (default ~/.config/Sonivert/), ending with '/'.
std::string ConfigFolder();
// $XDG_STATE_HOME/Sonivert/ (default ~/.local/state/Sonivert/), ending with '/'; the log
// files go to its "log/" folder.
std::string StateFolder();
