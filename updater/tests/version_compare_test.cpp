// Version strings: reading one component, and the order of whole strings.
#include "archive/version_compare.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ComponentCase {
  const char *part;
  int32_t first;
  const char *text;  // null when the component has none
  int32_t second;
  const char *tail;  // null when the component has none
  const char *rest;  // what follows the ".", null when nothing does
};

TEST(VersionCompareTest, ReadsOneComponent) {
  const ComponentCase cases[] = {
      {"7", 7, nullptr, 0, nullptr, nullptr},
      {"12.3", 12, nullptr, 0, nullptr, "3"},
      {"*", INT32_MAX, nullptr, 0, nullptr, nullptr},
      {"*x", 0, "*x", 0, nullptr, nullptr},  // only a lone asterisk is special
      {"3+junk.4", 4, "pre", 0, nullptr, "4"},
      {"+", 1, "pre", 0, nullptr, nullptr},
      {"5b12rc", 5, "b", 12, "rc", nullptr},
      {"0pre", 0, "pre", 0, nullptr, nullptr},
      {"x", 0, "x", 0, nullptr, nullptr},
      {"1-3", 1, "", -3, nullptr, nullptr},  // an empty text is still a text
      {"1a+", 1, "a", 0, "+", nullptr},      // a sign without digits is tail
      {"  9", 9, nullptr, 0, nullptr, nullptr},
      {"", 0, nullptr, 0, nullptr, nullptr},
      {"99999999999", INT32_MAX, nullptr, 0, nullptr, nullptr},
      {"-99999999999", INT32_MIN, nullptr, 0, nullptr, nullptr},
  };
  for (const ComponentCase &c : cases) {
    SCOPED_TRACE(c.part);
    std::vector<char> part(c.part, c.part + strlen(c.part) + 1);
    VersionComponent component;
    char *rest = ParseVersionComponent(part.data(), &component);
    EXPECT_EQ(component.first, c.first);
    if (c.text) {
      ASSERT_NE(component.text, nullptr);
      EXPECT_EQ(std::string(component.text, (size_t)component.textLength), c.text);
    } else {
      EXPECT_EQ(component.text, nullptr);
    }
    EXPECT_EQ(component.second, c.second);
    if (c.tail) {
      ASSERT_NE(component.tail, nullptr);
      EXPECT_STREQ(component.tail, c.tail);
    } else {
      EXPECT_EQ(component.tail, nullptr);
    }
    if (c.rest) {
      EXPECT_STREQ(rest, c.rest);
    } else {
      EXPECT_EQ(rest, nullptr);
    }
  }

  VersionComponent missing;
  EXPECT_EQ(ParseVersionComponent(nullptr, &missing), nullptr);
  EXPECT_EQ(missing.first, 0);
  EXPECT_EQ(missing.text, nullptr);
  EXPECT_EQ(missing.second, 0);
  EXPECT_EQ(missing.tail, nullptr);
}

struct OrderCase {
  const char *a;
  const char *b;
  int expected;  // CompareVersionStrings(a, b)
};

TEST(VersionCompareTest, OrdersVersionStrings) {
  const OrderCase cases[] = {
      // The documented examples.
      {"1.0", "1", 0},
      {"1.0b1", "1.0", -1},
      {"1.0a2", "1.0b1", -1},
      {"1.0pre1", "1.0", -1},
      {"2.*", "2.99", 1},
      {"2.*", "2.2147483646", 1},
      // Numbers, component by component; missing components are 0.
      {"1.10", "1.9", 1},
      {"2", "10", -1},
      {"1.0.0.0", "1", 0},
      {"1.0.1", "1", 1},
      {"", "0", 0},
      {"-1", "0", -1},
      {"  7", "7", 0},
      {"1.*", "2", -1},
      // "+" raises the number and reads as "pre".
      {"1+", "2pre", 0},
      {"1.5+", "1.6pre", 0},
      {"1.5+", "1.5", 1},
      {"1.5+", "1.6", -1},
      {"+", "1pre", 0},
      // Texts: none is newer, then bytes as unsigned values, then length.
      {"1a", "1", -1},
      {"1a", "1b", -1},
      {"1ab", "1a", 1},
      {"1\xff", "1a", 1},
      {"1.0b", "1.0b0", 0},
      {"1-1", "1", -1},
      // Second numbers, then tails: none is newer, then byte order.
      {"1b2", "1b10", -1},
      {"1a-1", "1a0", -1},
      {"1b2x", "1b2", -1},
      {"1b2x", "1b2y", -1},
      {"1b2x.9", "1b2x.10", -1},
      // Numbers beyond 32 bits are held to the largest, never wrapped.
      {"4294967296", "5", 1},
      {"2147483647+", "2147483646", 1},
  };
  for (const OrderCase &c : cases) {
    EXPECT_EQ(CompareVersionStrings(c.a, c.b), c.expected)
        << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(CompareVersionStrings(c.b, c.a), -c.expected)
        << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
