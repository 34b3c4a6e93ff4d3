// Whole-file reading and UTF-8 validation.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "text_file.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using vorn::testing::TempDir;

// Feeds temporary files to read_utf8_file and byte strings to is_valid_utf8, and checks the text,
// the exact error wording or the verdict. Each file test owns a TempDir, so its files vanish when
// the test ends. A read yields either the unchanged bytes or an error: the system's message for
// file failures, or the offset of the first bad byte.
TEST(ReadUtf8File, ReadsWholeFileIncludingNulAndMultibyte) {
  TempDir dir;
  // The length 11 counts bytes, not characters: 3 for "caf", 2 for the accented letter, a space, 4
  // for the emoji and the newline. The NUL is appended separately, so "end" proves that reading
  // goes on past it.
  const std::string content = std::string("caf\xC3\xA9 \xF0\x9F\x96\x90\n", 11) + std::string(1, '\0') + "end";
  const std::string path = dir.write("a.txt", content);
  const auto text = read_utf8_file(path);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, content);
}

TEST(ReadUtf8File, ReadsLargeFileAcrossBuffers) {
  TempDir dir;
  std::string content(200000, 'x');
  content[150000] = '\n';
  const auto text = read_utf8_file(dir.write("big.txt", content));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, content);
}

TEST(ReadUtf8File, EmptyFileIsEmptyText) {
  TempDir dir;
  const auto text = read_utf8_file(dir.write("empty.txt", ""));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

TEST(ReadUtf8File, FileSystemErrors) {
  TempDir dir;
  const auto missing = read_utf8_file((dir.path() / "nope.txt").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // On Linux a directory can be opened for reading and fails only when read, so this covers an
  // error after a successful open.
  const auto directory = read_utf8_file(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Is a directory");

  // The text before a NUL names a real file, which must not be read in its place.
  const std::string real = dir.write("real.txt", "content");
  const auto with_nul = read_utf8_file(real + std::string(1, '\0') + "x");
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error(), "Invalid argument");
}

TEST(ReadUtf8File, InvalidUtf8NamesTheByte) {
  TempDir dir;
  // Offsets count bytes from 0: a, b, the two-byte letter at 2 and 3, z at 4, so 0xFF is byte 5.
  const auto text = read_utf8_file(dir.write("bad.txt", std::string("ab\xC3\xA9z\xFF", 6)));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "invalid UTF-8 at byte 5");

  // A sequence cut off by the end of the file is reported at its lead byte, 3, not at the end, 5.
  const auto truncated = read_utf8_file(dir.write("cut.txt", std::string("abc\xE2\x82", 5)));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), "invalid UTF-8 at byte 3");
}

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};

TEST(IsValidUtf8, Table) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC2\x80", true},                  // U+0080, smallest two-byte
      {"\xDF\xBF", true},                  // U+07FF
      {"\xE0\xA0\x80", true},              // U+0800
      {"\xED\x9F\xBF", true},              // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true},              // U+E000, above them
      {"\xF0\x90\x80\x80", true},          // U+10000
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xC0\x80", false},                 // overlong NUL
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x9F\xBF", false},             // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},         // overlong four-byte
      {"\xED\xA0\x80", false},             // U+D800 surrogate
      {"\xED\xBF\xBF", false},             // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xF5\x80\x80\x80", false},         // lead byte past range
      {"\x80", false},                     // lone continuation
      {"\xC3", false},                     // truncated
      {"\xE2\x82", false},                 // truncated
      {"\xE2\x28\xA1", false},             // bad continuation
      {"\xF0\x9F\x96", false},             // truncated four-byte
      {"\xFE", false},
      {"\xFF", false},
  };
  for (const Utf8Case& c : cases) {
    // PrintToString escapes unprintable bytes, which keeps a failure message readable.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
}  // namespace vorn
