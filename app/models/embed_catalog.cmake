# Turns the catalogue JSON into a C++ source holding its bytes (run at build time by the catalogue
# library, so an edited catalogue is compiled in by the next build).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from the catalogue resource; do not edit.\n#include \"app/models/catalog.h\"\nnamespace pravik::models {\nnamespace { const unsigned char kBytes[] = {\n${bytes}0x00};\n}\nstd::string_view embedded_catalog_text() { return std::string_view(reinterpret_cast<const char*>(kBytes), ${size}); }\n}\n")
