// The discovery progress line: its text and how it is redrawn and erased.
#include <gtest/gtest.h>

#include "cli/progress.hpp"

namespace kc {
namespace {

// When no time is left to report (the nullopt case), the text says finishing instead of a count.
TEST(ProgressText, TimeLeftThenFinishing) {
  EXPECT_EQ(progress_text(6, 0), "Looking for screens... 6s left, 0 answered so far");
  EXPECT_EQ(progress_text(1, 12), "Looking for screens... 1s left, 12 answered so far");
  EXPECT_EQ(progress_text(std::nullopt, 3), "Looking for screens... finishing, 3 answered so far");
}

// show returns the bytes to write: a carriage return, the text, then spaces up to the previous
// text's length so older characters are covered. erase blanks the whole shown length and returns
// the cursor.
TEST(StatusLine, RedrawsInPlaceAndCoversLongerText) {
  StatusLine line;
  EXPECT_EQ(line.show("abcdef"), "\rabcdef");
  EXPECT_EQ(line.show("abcdef"), "") << "an unchanged text writes nothing";
  EXPECT_EQ(line.show("xyz"), "\rxyz   ") << "the rest of the longer text is blanked";
  EXPECT_EQ(line.show("12345678"), "\r12345678");
  EXPECT_EQ(line.erase(), "\r        \r");
  EXPECT_EQ(line.erase(), "") << "nothing shown, nothing to erase";
  EXPECT_EQ(line.show("again"), "\ragain");
}

// With width 5 only 4 characters are kept. With width 1 none fit, so the ten-character text is
// blanked and nothing counts as shown.
TEST(StatusLine, NarrowTerminalCutsTheTextBeforeTheLastColumn) {
  StatusLine line;
  EXPECT_EQ(line.show("abcdefghij", 5), "\rabcd");
  EXPECT_EQ(line.show("abcdefghij", 5), "");
  EXPECT_EQ(line.show("abcdefghij", 0), "\rabcdefghij") << "0 columns: size unknown, nothing cut";
  EXPECT_EQ(line.show("abc", 1), "\r          \r") << "nothing fits: the line is blanked";
  EXPECT_EQ(line.erase(), "");
}

}  // namespace
}  // namespace kc
