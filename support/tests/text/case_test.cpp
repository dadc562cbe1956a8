#include "support/text/case.h"

#include <gtest/gtest.h>

#include <string>

namespace text_case_test {

using vostrek::text::lowercase_full;

TEST(LowercaseFull, MapsEveryScriptWithTheRootLocale) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"File Pen", "file pen"},
      {"ÄRGER", "ärger"},
      {"ΟΔΟΣ", "οδος"},          // final sigma by context
      {"İstanbul", "i̇stanbul"},  // one character grows into two
      {"Iı", "iı"},              // no Turkish rule for dotless i
      {"ÅNGSTRÖM 2", "ångström 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_full(c.text), c.lower) << c.text;
}

}  // namespace text_case_test
