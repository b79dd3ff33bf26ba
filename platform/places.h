#pragma once
// Where this user's files live: the folders that the configuration file is looked for in, the
// home folder that a leading ~/ stands for, and the machine's name.
//
// Linux: $XDG_CONFIG_HOME (when set to an absolute path, else ~/.config), then /etc. Windows:
// %APPDATA% only; there is no machine-wide folder.

#include <string>
#include <vector>

namespace platform {

// The folders to look in for a program's configuration folder, the user's own first. A folder
// whose variable is unset is left out.
std::vector<std::string> ConfigFolders();

// The user's home folder ($HOME; on Windows %USERPROFILE%), empty when it is not known.
std::string HomeFolder();

// This machine's name, without its domain; empty when it cannot be read.
std::string HostName();

// The character between a folder and a name in a path.
extern const char kPathSeparator;

}  // namespace platform
