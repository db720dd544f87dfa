/*
 * Turns rows of coloured cells into one framed string for a console. Render goes over the rows
 * twice: the first pass finds the widest text of each column, the second pads the cells to that
 * width, so the frame lines and the cells line up. QueueColour is separate and only picks a colour
 * for a fill level.
 */
#include "vyrclient/pkg/remote/table.hpp"

#include <algorithm>

namespace remote::table {

namespace {

// Visible width of a cell (UTF-8 code points).
std::size_t width(const std::string& s) {
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts as 1.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string frame(const std::vector<std::size_t>& widths) {
  std::string line = "+";
  for (auto w : widths) line += std::string(w + 2, '-') + "+";
  return line + "\n";
}

std::string cellText(const std::string& text, std::size_t w, int colour, bool colours) {
  // `w` must be at least width(text), because the unsigned subtraction would wrap; Render's first
  // pass ensures it.
  std::string pad(w - width(text), ' ');
  if (!colours || text.empty()) return " " + text + pad + " ";
  return " \x1b[1;" + std::to_string(colour) + "m" + text + "\x1b[0m" + pad + " ";
}

}  // namespace

std::string Render(const std::vector<std::string>& header, const std::vector<Row>& rows,
                   bool colours) {
  std::size_t cols = header.size();
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::vector<std::size_t> widths(cols, 0);
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = width(header[c]);
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], width(r[c].text));

  std::string out = frame(widths);
  out += "|";
  for (std::size_t c = 0; c < cols; ++c)
    out += cellText(c < header.size() ? header[c] : std::string(), widths[c], White, false) + "|";
  out += "\n" + frame(widths);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += "|";
    for (std::size_t c = 0; c < cols; ++c) {
      Cell cell = c < rows[i].size() ? rows[i][c] : Cell{};
      // A cell equal to the one above it in the same column is merged into it.
      bool merged = i > 0 && !cell.text.empty() && c < rows[i - 1].size() &&
                    rows[i - 1][c].text == cell.text;
      // The comparison uses the stored text, not the blanked output, so a run of three equal cells
      // shows only the first.
      out += cellText(merged ? std::string() : cell.text, widths[c], cell.colour, colours) + "|";
    }
    out += "\n";
  }
  out += frame(widths);
  return out;
}

Colour QueueColour(long long length, long long capacity) {
  if (length >= capacity) return Red;
  // With capacity 500, lengths 251 to 449 are yellow.
  if (capacity / 2 < length && length < (capacity / 10) * 9) return Yellow;
  return Green;
}

}  // namespace remote::table
