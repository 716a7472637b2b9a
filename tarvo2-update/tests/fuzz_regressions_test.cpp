// Archives found by the install fuzz target (fuzz/targets/install_archive.cpp)
// that once mixed up or lost files.
#include <gtest/gtest.h>

#include "install.hpp"
#include "test_support.hpp"

namespace tarvo2::update::install {
namespace {

using namespace tarvo2::update::testing;

class InstallRegression : public ::testing::Test {
 protected:
  std::expected<void, std::string> install_zip(const std::vector<ZipEntry>& entries) {
    write_zip(archive(), entries);
    return install(folder(), archive(), "tarvo2-server");
  }
  const fs::path& folder() const { return server_.path(); }
  fs::path archive() const { return scratch_.path() / "update.zip"; }

  TempDir server_;
  TempDir scratch_;
};

// An entry named like another entry's work file ("{name}.new", "{name}.old")
// was unpacked over that work file: the program got the other entry's data,
// or an installed file was deleted afterwards as an old copy.
TEST_F(InstallRegression, AnEntryNamedLikeAnotherEntrysWorkFileIsRefused) {
  write_file(folder() / "tarvo2-server", "old program");
  const auto before = snapshot(folder());
  for (const char* companion : {"tarvo2-server.new", "tarvo2-server.old"}) {
    const auto result =
        install_zip({file_entry(companion, "not the program"), file_entry("tarvo2-server", "new program")});
    ASSERT_FALSE(result.has_value()) << companion;
    EXPECT_EQ(result.error(), std::string("the update's zip holds an unsafe name: ") + companion);
    EXPECT_EQ(snapshot(folder()), before) << companion;
  }
}

}  // namespace
}  // namespace tarvo2::update::install
