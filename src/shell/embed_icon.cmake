# cmake -DINPUT=<png> -DOUTPUT=<cpp> -P embed_icon.cmake: writes window_icon_png() holding the
# bytes of INPUT.
file(READ ${INPUT} _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
file(WRITE ${OUTPUT}.tmp
     "// Generated from ${INPUT} by embed_icon.cmake.\n"
     "#include \"shell/window_icon.h\"\n\n"
     "namespace kestrel {\n\nnamespace {\nconstexpr char kIcon[] = {${_bytes}};\n}  // namespace\n\n"
     "std::string_view window_icon_png() {\n  return {kIcon, ${_size}};\n}\n\n"
     "}  // namespace kestrel\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
