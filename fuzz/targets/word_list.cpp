// The word-list reader: the input is written as badwords.txt and read by
// WordFile::refresh, and also read directly by words(). Checks: the list is
// the sorted distinct canonical words of the file, canonical forms are
// stable under a second normalisation, every listed word is found in itself
// and in a text that embeds it, and a file that does not read empties the
// list.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "server_files.hpp"
#include "word_file.hpp"
#include "words.hpp"

using namespace tarvo2;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  static const fs::path folder = fuzz::scratch_folder("words");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto content = fuzz::text(data, size);
  const fs::path path = scratch() / "badwords.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good());
  }

  host::words::WordFile file(path);
  file.refresh();
  const core::words::WordList& list = file.list();
  const auto read = host::moderation::read_text(path);
  if (!read || !*read) {
    FUZZ_CHECK(list.empty());
    return 0;
  }

  auto expected = core::words::words(content);
  for (const auto& w : expected) {
    FUZZ_CHECK(w.size() >= 2);
    FUZZ_CHECK(core::words::normalize(w) == w);
  }
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  FUZZ_CHECK(list.entries() == expected);

  const std::string canonical = core::words::normalize(content);
  FUZZ_CHECK(core::words::normalize(canonical) == canonical);
  for (const auto& w : list.entries()) {
    FUZZ_CHECK(list.holds_word(w));
    FUZZ_CHECK(list.holds_word("xx " + w + " yy"));
  }
  // A text holds a word exactly when its canonical form contains one.
  const bool naive = std::any_of(list.entries().begin(), list.entries().end(),
                                 [&](const std::string& w) { return canonical.find(w) != std::string::npos; });
  FUZZ_CHECK(list.holds_word(content) == naive);
  (void)file.startup_line();
  return 0;
}
