// Where the configuration file is found on Windows: --config, else %APPDATA%\quorvel\quorvel.toml
// and nothing else; a leading ~/ is %USERPROFILE%.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's life and puts the old value back.
class Variable {
  public:
    Variable(const char* name, const std::string& value) : variable(name) {
        if (const char* old = getenv(name)) saved = old;
        _putenv_s(name, value.c_str());
    }
    ~Variable() { _putenv_s(variable, saved.c_str()); }

  private:
    const char* variable;
    std::string saved;
};

TEST(ConfigFindTest, AppDataOnly) {
    const fs::path root = fs::temp_directory_path() / "quorvel-config-find";
    fs::remove_all(root);
    fs::create_directories(root / "quorvel");
    const Variable appData("APPDATA", root.string());
    EXPECT_EQ(config::FindFile(""), "");
    std::ofstream(root / "quorvel" / "quorvel.toml") << "[port.gps]\ndevice = \"COM7\"\n";
    const std::string found = config::FindFile("");
    EXPECT_EQ(found, root.string() + "\\quorvel\\quorvel.toml");
    const config::LoadResult result = config::Load(found);
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.config->ports.at(0).device, "COM7");
    EXPECT_EQ(config::FindFile("C:\\elsewhere\\q.toml"), "C:\\elsewhere\\q.toml");
    fs::remove_all(root);
}

TEST(ConfigFindTest, HomeIsTheUserProfile) {
    const Variable profile("USERPROFILE", "C:\\Users\\someone");
    const config::LoadResult result =
        config::Parse("[[pty]]\nport = \"COM7\"\nlink = \"~/gps\"\n", "f.toml");
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.config->pty.at(0).link, "C:\\Users\\someone/gps");
}

}  // namespace
