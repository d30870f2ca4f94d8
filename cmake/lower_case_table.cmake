# Writes the Unicode simple lower-case mapping (field 13 of UnicodeData.txt)
# as a C++ table of ranges (kLowerRanges). A range covers the code points
# first, first + stride, ... up to last, all moved by the same delta; stride 2
# catches the alternating capital/small pairs of the Latin, Greek and Cyrillic
# extensions. Runs as a script (cmake -P) so that every build, cross builds
# included, folds from the same data without a host compiler.
# Usage: cmake -DDATA=UnicodeData.txt -DOUT=lower_case_table.cpp -P lower_case_table.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${DATA}")
  message(FATAL_ERROR "${DATA} not found (Debian package unicode-data)")
endif()

# Only the lines that carry a lower-case mapping: code;name;10 fields;upper;lower;
file(STRINGS "${DATA}" lines
     REGEX "^[0-9A-F]+;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;[0-9A-F]+;")

set(rows "")
set(count 0)
set(first -1)
macro(flush_range)
  if(first GREATER_EQUAL 0)
    if(stride EQUAL 0)  # a single code point
      set(stride 1)
    endif()
    string(APPEND rows "    {0x${first_hex}, 0x${last_hex}, ${stride}, ${delta}},\n")
    math(EXPR count "${count} + 1")
  endif()
endmacro()

foreach(line IN LISTS lines)
  # Each line is a list of its fields; empty fields count.
  list(GET line 0 cp_hex)
  list(GET line 13 lower_hex)
  math(EXPR cp "0x${cp_hex}")
  math(EXPR d "0x${lower_hex} - ${cp}")
  if(first GREATER_EQUAL 0 AND d EQUAL delta)
    math(EXPR gap "${cp} - ${last}")
    if((stride EQUAL 0 AND gap LESS_EQUAL 2) OR gap EQUAL stride)
      set(stride ${gap})
      set(last ${cp})
      set(last_hex ${cp_hex})
      continue()
    endif()
  endif()
  flush_range()
  set(first ${cp})
  set(first_hex ${cp_hex})
  set(last ${cp})
  set(last_hex ${cp_hex})
  set(stride 0)
  set(delta ${d})
endforeach()
flush_range()

file(WRITE "${OUT}.tmp" "// Generated from UnicodeData.txt by cmake/lower_case_table.cmake: do not edit.
#include \"core/unicode.h\"
namespace mossdrop::detail {
extern const LowerRange kLowerRanges[] = {
${rows}};
extern const std::size_t kLowerRangeCount = ${count};
}  // namespace mossdrop::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
