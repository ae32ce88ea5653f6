# Turns the PEM bundle INPUT into a C++ source OUTPUT that defines the
# compiled-in trust anchors as one string.
file(READ ${INPUT} pem HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE ${OUTPUT}
  "#include <string_view>\n"
  "namespace telvoro {\n"
  "static const char kBundle[] = {${bytes} 0};\n"
  "std::string_view compiled_in_trust_anchors() { return {kBundle, sizeof kBundle - 1}; }\n"
  "}\n")
