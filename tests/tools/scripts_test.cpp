// The project's scripts install Debian packages without their recommended
// packages: a recommendation can act on the whole machine (binfmt-support
// registers interpreters in the kernel as it is installed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Scripts, EveryPackageInstallLeavesOutRecommends) {
    const fs::path root = QZ_SOURCE_DIR;
    const std::regex install(R"((^|[^\w-])(apt-get|apt)(\s+-\S+)*\s+install\b)");
    std::vector<fs::path> files;
    for (const char* dir : {"scripts", ".ci"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    int installs = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            const size_t code = line.find_first_not_of(" \t");
            if (code == std::string::npos || line[code] == '#' || !std::regex_search(line, install)) continue;
            ++installs;
            EXPECT_NE(line.find("--no-install-recommends"), std::string::npos)
                << file.lexically_relative(root).string() << ":" << n << ": " << line;
        }
    }
    EXPECT_GT(installs, 0) << "the scripts install packages";
}

}  // namespace
