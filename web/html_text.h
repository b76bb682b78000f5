// Small HTML text helpers shared by every status table.
#pragma once

#include <cstddef>

// Writes "<TR>", a "<TH WIDTH=%d>" per entry of the zero-terminated list and
// "</TR>"; returns the length written (0 with no list).  Never writes more
// than size - 1 characters.
int html_width_row(char* out, size_t size, const int* widths);
