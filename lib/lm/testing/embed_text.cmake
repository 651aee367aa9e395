# Writes INPUT as a NUL-terminated char array `kGraniteChatTemplate` into OUTPUT.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "#pragma once\n// Generated from ${INPUT}; do not edit.\n"
  "inline constexpr char kGraniteChatTemplate[] = {${bytes} '\\0'};\n")
