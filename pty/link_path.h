#pragma once
// The symbolic link a program opens, pointing to a pseudo-terminal's device. It is put in place
// atomically (a link under a temporary name, renamed over the path), so that a program never
// finds the path missing while the link moves to a new pseudo-terminal, and it never replaces
// anything but a link this program made or a link that points nowhere.

#include <string>

namespace pty {

// Makes `path` a link to `target`. `previous` is the target of the link made there before
// (empty: none), which may be replaced. Says why not in the returned text, empty on success.
std::string PlaceLink(const std::string& path, const std::string& target,
                      const std::string& previous);

// Removes `path` when it is still the link to `target` that PlaceLink made.
void RemoveLink(const std::string& path, const std::string& target);

}  // namespace pty
