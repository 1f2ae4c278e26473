// Text in aligned columns, as the device table is shown.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mw {

// Aligned columns: tab-terminated cells; every cell but a line's last is padded with blanks to
// its column's widest cell plus `gap`. Widths count code points. Everything is held until
// flush(), since a column's width depends on every line.
class ColumnWriter {
 public:
  explicit ColumnWriter(std::size_t gap) : gap_(gap) {}
  void write(std::string_view text);
  // The same; the first text written is taken over rather than copied.
  void write(std::string&& text);
  // The aligned text of everything written; the writer is empty afterwards.
  std::string flush();
  // The same, handed to `out` in pieces of about 64 KiB as it is made, so that a large table is
  // never held twice; stops at the first error `out` returns, and returns it.
  Error flush(const std::function<Error(std::string_view)>& out);

 private:
  std::size_t gap_;
  std::string pending_;
};

}  // namespace mw
