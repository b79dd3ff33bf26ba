// Where the configuration file is found on Linux: --config, then $XDG_CONFIG_HOME (else
// ~/.config), then /etc; and the commented example of docs/ loads as it is.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's life and puts the old value back.
class Variable {
  public:
    Variable(const char* name, const char* value) : variable(name) {
        if (const char* old = getenv(name)) saved = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Variable() {
        if (saved) {
            setenv(variable, saved->c_str(), 1);
        } else {
            unsetenv(variable);
        }
    }

  private:
    const char* variable;
    std::optional<std::string> saved;
};

std::string Touch(const fs::path& folder) {
    fs::create_directories(folder / "quorvel");
    const fs::path file = folder / "quorvel" / "quorvel.toml";
    std::ofstream(file) << "# empty\n";
    return file.string();
}

TEST(ConfigFindTest, SearchOrder) {
    char pattern[] = "/tmp/quorvel-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path home = root / "home", xdg = root / "xdg";
    fs::create_directories(home);
    fs::create_directories(xdg);
    const Variable homeVariable("HOME", home.c_str());

    // The file given is taken as it is, also one that does not exist (loading then says so).
    EXPECT_EQ(config::FindFile("/nowhere/q.toml"), "/nowhere/q.toml");

    const bool etcHasOne = fs::exists("/etc/quorvel/quorvel.toml");
    const std::string none = etcHasOne ? "/etc/quorvel/quorvel.toml" : "";
    {
        const Variable xdgVariable("XDG_CONFIG_HOME", xdg.c_str());
        EXPECT_EQ(config::FindFile(""), none);  // neither folder holds one yet
        Touch(home / ".config");
        // $XDG_CONFIG_HOME replaces ~/.config: the file there is not looked at.
        EXPECT_EQ(config::FindFile(""), none);
        const std::string inXdg = Touch(xdg);
        EXPECT_EQ(config::FindFile(""), inXdg);
    }
    {
        const Variable xdgVariable("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(config::FindFile(""), (home / ".config/quorvel/quorvel.toml").string());
    }
    {
        // A relative $XDG_CONFIG_HOME counts as not set.
        const Variable xdgVariable("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(config::FindFile(""), (home / ".config/quorvel/quorvel.toml").string());
    }
    fs::remove_all(root);
}

TEST(ConfigFindTest, TheExampleLoads) {
    const config::LoadResult result = config::Load(QUORVEL_EXAMPLE_CONFIG);
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_FALSE(result.config->ports.empty());
    EXPECT_FALSE(result.config->net.empty());
    EXPECT_FALSE(result.config->pty.empty());
}

TEST(ConfigFindTest, AFolderOrAnUnreadableFile) {
    EXPECT_EQ(config::Load("/tmp").error,
              "/tmp: is a folder, not a file: give the path of quorvel.toml");
    EXPECT_EQ(config::Load("/nowhere/q.toml").error,
              "/nowhere/q.toml: cannot be read (No such file or directory): check the path");
}

}  // namespace
