#pragma once
// A small console table: left-aligned cells with a terminal colour each, and
// equal adjacent cells of a column merged into one (the lower ones blank).
#include <string>
#include <vector>

namespace remote::table {

// Terminal foreground colours; every cell is drawn bold.
enum Colour : int { BrightBlue = 94, White = 37, Green = 32, Yellow = 33, Red = 31 };

struct Cell {
  std::string text;
  Colour colour = White;
};

using Row = std::vector<Cell>;

// Renders header, rows and frame lines; `colours` false leaves the escape
// sequences out.
std::string Render(const std::vector<std::string>& header, const std::vector<Row>& rows,
                   bool colours = true);

// The colour of a queue cell: green; yellow while more than half full and
// below nine tenths; red once full.
Colour QueueColour(long long length, long long capacity);

}  // namespace remote::table
