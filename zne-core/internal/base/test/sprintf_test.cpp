/*
 * Formats a table of calls and compares each result with the exact text wanted, so the rows
 * together pin down how verbs, flags, missing or surplus arguments and library types are rendered.
 * All rows are formatted while the table is built, before the comparing loop starts. Two more
 * checks, for toText and errorf, follow the loop.
 */
#include "zne-core/internal/base/sprintf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

TEST(Sprintf, Table) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The switch to exponent form is pinned from both sides: 123456.0 stays plain, while 1234567.0
  // becomes 1.234567e+06.
  const Case cases[] = {
      {base::sprintf("tasks[%d/%d] name:%s, result:success", 1, 3, "enrol"), "tasks[1/3] name:enrol, result:success"},
      {base::sprintf("worker sock bind failed, err:%v", base::Error("address in use")),
       "worker sock bind failed, err:address in use"},
      {base::sprintf("%v %v %v %v", 42, -7, true, std::string("x")), "42 -7 true x"},
      {base::sprintf("%v|%v|%v|%v|%v", 1.5, 3.0, 1e8, 1234567.0, 1e-5), "1.5|3|1e+08|1.234567e+06|1e-05"},
      {base::sprintf("%v|%v", 123456.0, 0.0001), "123456|0.0001"},
      {base::sprintf("%v", 0.1f), "0.1"},
      {base::sprintf("%5d|%-5d|%05d|%x|%X|%#x|%+d", 42, 42, 42, 255, 255, 255, 3), "   42|42   |00042|ff|FF|0xff|+3"},
      {base::sprintf("%.2f|%8.3f|%e|%g", 3.14159, 2.5, 1234.5, 0.5), "3.14|   2.500|1.234500e+03|0.5"},
      {base::sprintf("%q|%q", std::string("a\"b\n"), 'x'), "\"a\\\"b\\n\"|\"x\""},
      {base::sprintf("%.3s|%-4s|%4s", "abcdef", "ab", "ab"), "abc|ab  |  ab"},
      {base::sprintf("%t %%", false), "false %"},
      {base::sprintf("%d"), "%!d(MISSING)"},
      {base::sprintf("a", 1), "a%!(EXTRA 1)"},
      {base::sprintf("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {base::sprintf("%v %v", base::Status{}, base::Status(base::fail("boom"))), "<nil> boom"},
      {base::sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {base::sprintf("%v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
      {base::sprintf("%v|%v|%v|%v", 1500ms, 90s, 2h + 3min, 250us), "1.5s|1m30s|2h3m0s|250\u00b5s"},
      {base::sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {base::sprintf("%s", std::string_view("view")), "view"},
      {base::sprintf("%x", std::string("AB")), "4142"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // -0.0 == 0.0 holds, so only the text can show that the sign is kept.
  EXPECT_EQ(base::toText(-0.0), "-0");
  EXPECT_EQ(base::errorf("code:%d, msg:%s", 404, "nope").message(), "code:404, msg:nope");
}
