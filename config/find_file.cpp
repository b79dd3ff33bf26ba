/*
 * Probes the configuration folders in order, without opening the file it finds.
 */
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "platform/places.h"

namespace config {

std::string FindFile(const std::string& explicitPath) {
    // Not checked for existence, so a wrong path never falls back to another file.
    if (!explicitPath.empty()) return explicitPath;
    for (const std::string& folder : platform::ConfigFolders()) {
        const std::string path = folder + platform::kPathSeparator + "quorvel" +
                                 platform::kPathSeparator + "quorvel.toml";
        // With it, exists() returns false instead of throwing, so a folder that cannot be searched
        // is skipped.
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored)) return path;
    }
    return "";
}

}  // namespace config
