/*
 * Checks how Error::render lays out a message and its causes: one cause goes under "Caused by:"
 * after a blank line, indented by four, and several are numbered from 0 and right-aligned in a
 * five-wide field. A cause's later lines stay lined up under its text.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

using kc::Error;

TEST(ErrorRender, CauseChainLayout) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {"no causes", Error("plain"), "plain"},
      {"one cause is indented by four", Error("request failed", {"connection refused"}),
       "request failed\n\nCaused by:\n    connection refused"},
      {"several are numbered in a five-wide field",
       Error("error sending request",
             {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"}),
       "error sending request\n\nCaused by:\n    0: client error (Connect)\n    1: tcp connect error\n    2: Connection refused (os error 111)"},
      {"a multi-line single cause continues at four", Error("top", {"line one\nline two"}),
       "top\n\nCaused by:\n    line one\n    line two"},
      {"a multi-line numbered cause continues at seven", Error("top", {"a\nb", "c"}),
       "top\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.render(), c.expected) << c.name;
}

TEST(ErrorRender, TwoDigitCauseNumbersStayRightAligned) {
  std::vector<std::string> causes(11, "x");
  const std::string out = Error("m", causes).render();
  // Eleven causes are numbered 0 to 10: "9" gets four spaces and "10" three, so both fill five
  // columns and their colons line up.
  EXPECT_NE(out.find("\n    9: x\n   10: x"), std::string::npos) << out;
}
