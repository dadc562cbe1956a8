#include "support/text/case.h"

#include <gtest/gtest.h>

#include <string>

namespace text_case_test {

using vostrek::text::lowercase_full;
using vostrek::text::uppercase_full;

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

TEST(UppercaseFull, MapsEveryScriptWithTheRootLocale) {
  struct Case {
    std::string text;
    std::string upper;
  };
  const Case cases[] = {
      {"", ""},
      {"codex basic 5", "CODEX BASIC 5"},
      {"ß", "SS"},                   // one character grows into two
      {"ǆ", "Ǆ"},                    // the digraph's upper case, not its title case
      {"istanbul ı", "ISTANBUL I"},  // no Turkish rule for i
      {"ŉ", "ʼN"},
      {"äöü", "ÄÖÜ"},
  };
  for (const auto& c : cases) EXPECT_EQ(uppercase_full(c.text), c.upper) << c.text;
}

}  // namespace text_case_test
