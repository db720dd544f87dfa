/*
 * Checks the table renderer and the functions that turn monitor records into console rows. Item,
 * Conn and Group build protobuf records shaped like a snapshot, and the tests pass them to
 * BuildConnectionRows, BuildGroupRows or RenderSnapshot and compare cell texts and colours. Each
 * connection or group in the input gives two table rows, so the second record starts at index 2.
 * The `conns` map carries the known connections from one BuildConnectionRows call to the next, so
 * each test starts with its own empty map.
 */
#include <gtest/gtest.h>

#include "vyrclient/pkg/remote/console.hpp"

namespace {

ipc::MonitorItem Item(std::string name, long long i, std::string s, std::string desc) {
  ipc::MonitorItem it;
  it.set_name(std::move(name));
  it.set_intdata(i);
  it.set_stringdata(std::move(s));
  it.set_description(std::move(desc));
  return it;
}

// The defaults describe a healthy connection with 3 of 500 messages queued. Tests override only
// the state, the queue length or the command time, and the other cells stay predictable.
ipc::MonitorResponse Conn(std::string name, std::string state, long long queued = 3,
                          std::string commandTime = "2026-12-01T10:00:00Z") {
  ipc::MonitorResponse r;
  r.set_name(std::move(name));
  r.set_type("connection");
  *r.add_items() = Item("connection state", 0, state, "2026-12-01T09:00:00Z");
  *r.add_items() = Item("last desired time", 0, "d1", "2026-12-01T09:01:00Z");
  *r.add_items() = Item("last reported state", 0, "success", "2026-12-01T09:02:00Z");
  *r.add_items() = Item("last command state", 200, "", commandTime);
  *r.add_items() = Item("D2C message queue", queued, "", "500");
  *r.add_items() = Item("last D2C message state", 0, "success", "2026-12-01T09:03:00Z");
  return r;
}

// The tags queue holds 60 of 100, which is above half and below nine tenths, so its cell is
// expected in yellow.
ipc::MonitorResponse Group(int id, std::string conn) {
  ipc::MonitorResponse r;
  r.set_name("message uploader");
  r.set_type("plugin");
  *r.add_items() = Item("group id", id, "", "");
  *r.add_items() = Item("connection id", 0, conn, "");
  *r.add_items() = Item("connection state", 0, "connected", "");
  *r.add_items() = Item("tags input queue", 60, "", "100");
  *r.add_items() = Item("buffer message size", 12, "", "4096");
  *r.add_items() = Item("last upload size", 77, "", "T1");
  return r;
}

// The cases sit on both sides of each limit for capacity 100: 50 and 51, 89 and 90, 99 and 100.
TEST(QueueColour, Rule) {
  struct Case {
    long long len;
    remote::table::Colour want;
  } cases[] = {{0, remote::table::Green},   {50, remote::table::Green},  {51, remote::table::Yellow},
               {89, remote::table::Yellow}, {90, remote::table::Green},  {99, remote::table::Green},
               {100, remote::table::Red},   {150, remote::table::Red}};
  for (auto c : cases) EXPECT_EQ(remote::table::QueueColour(c.len, 100), c.want) << c.len;
  // The full check comes first and 0 >= 0 holds, so an empty queue of capacity 0 is red.
  EXPECT_EQ(remote::table::QueueColour(0, 0), remote::table::Red);
}

TEST(Table, MergesEqualAdjacentCellsAndPads) {
  using remote::table::Cell;
  // The second "x" repeats the cell above it and is drawn blank, while "y" differs from "long
  // text" and stays. Column widths come from the longest text, 1 and 9, plus a space on each side.
  std::string out = remote::table::Render({"A", "Bee"}, {{Cell{"x"}, Cell{"long text"}}, {Cell{"x"}, Cell{"y"}}},
                                          false);
  EXPECT_EQ(out,
            "+---+-----------+\n"
            "| A | Bee       |\n"
            "+---+-----------+\n"
            "| x | long text |\n"
            "|   | y         |\n"
            "+---+-----------+\n");
  // The colour argument is left at its default, so the escape sequences must be in the output.
  std::string coloured = remote::table::Render({"A"}, {{Cell{"ok", remote::table::Green}}});
  EXPECT_NE(coloured.find("\x1b[1;32mok\x1b[0m"), std::string::npos);
}

TEST(Console, EmptySnapshotDrawsHeadersOnly) {
  std::map<std::string, ipc::MonitorResponse> conns;
  auto out = remote::RenderSnapshot({}, conns, false);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("| Type | Name | State |"), std::string::npos);
  EXPECT_NE(out->find("Latest Upload"), std::string::npos);
  // The search is case-sensitive: the upper-case word belongs to connection rows, and there are
  // none here.
  EXPECT_EQ(out->find("CONNECTION"), std::string::npos);
}

TEST(Console, ConnectionRowsInNameOrderWithColours) {
  std::map<std::string, ipc::MonitorResponse> conns;
  // "zeta" is passed first but must come out second, which shows that the rows follow the names
  // and not the snapshot.
  auto rows = remote::BuildConnectionRows({Conn("zeta", "disconnect", 300), Conn("alpha", "connected")}, conns);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0][1].text, "alpha");
  EXPECT_EQ((*rows)[0][2].colour, remote::table::Green);
  EXPECT_EQ((*rows)[0][5].text, "200");
  EXPECT_EQ((*rows)[0][5].colour, remote::table::Green);
  EXPECT_EQ((*rows)[0][6].text, "3 / 500");
  EXPECT_EQ((*rows)[1][2].text, "2026-12-01T09:00:00Z");
  EXPECT_EQ((*rows)[2][1].text, "zeta");
  EXPECT_EQ((*rows)[2][2].colour, remote::table::Red);
  // 300 of 500 lies between 250 and 450, hence yellow.
  EXPECT_EQ((*rows)[2][6].colour, remote::table::Yellow);
}

TEST(Console, ZeroTimeCommandLeavesCellsEmptyAndRed) {
  std::map<std::string, ipc::MonitorResponse> conns;
  // A command time equal to kZeroTime blanks both command cells, even though the record still
  // carries the code 200.
  auto rows = remote::BuildConnectionRows({Conn("c1", "connected", 0, remote::kZeroTime)}, conns);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][5].text, "");
  EXPECT_EQ((*rows)[0][5].colour, remote::table::Red);
  EXPECT_EQ((*rows)[1][5].text, "");
}

TEST(Console, VanishedConnectionSkipsOneSnapshot) {
  std::map<std::string, ipc::MonitorResponse> conns;
  // This first call fills `conns` with "a" and "b", which the next call compares against.
  ASSERT_TRUE(remote::BuildConnectionRows({Conn("a", "connected"), Conn("b", "connected")}, conns));
  // "b" is missing now, so the call returns no rows and empties the map. The third call therefore
  // starts afresh and draws "a" alone.
  EXPECT_FALSE(remote::BuildConnectionRows({Conn("a", "connected")}, conns));
  EXPECT_TRUE(conns.empty());
  auto rows = remote::BuildConnectionRows({Conn("a", "connected")}, conns);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST(Console, GroupsInSnapshotOrder) {
  ipc::MonitorResponse other;
  other.set_name("store");
  other.set_type("plugin");
  // The "store" record is also of type plugin but yields no rows, so two groups give four. Group 7
  // stays ahead of group 3 because groups are not sorted.
  auto rows = remote::BuildGroupRows({Group(7, "c2"), other, Group(3, "c1")});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1].text, "7");
  EXPECT_EQ(rows[0][4].text, "60 / 100");
  EXPECT_EQ(rows[0][4].colour, remote::table::Yellow);
  EXPECT_EQ(rows[0][5].text, "12 / 4096");
  EXPECT_EQ(rows[0][6].text, "size: 77");
  EXPECT_EQ(rows[1][6].text, "time: T1");
  EXPECT_EQ(rows[2][1].text, "3");
}

}  // namespace
