#pragma once

// Diagnostic lines on standard error. Each line is written with one write call, so lines from
// concurrent threads never interleave.

#include <fmt/format.h>

#include <string_view>

namespace hub::support {

// Writes `line` followed by a line feed, in one piece.
void log_line(std::string_view line);

// Writes "[hub] " + text as one line.
void log_hub(std::string_view text);

}  // namespace hub::support
