# Writes INPUT, a script of the desktop's resources, as the body of the function FUNCTION in
# namespace NAMESPACE of the C++ source OUTPUT, unchanged, so the program injects exactly the
# file's text.
file(READ ${INPUT} _text)
string(FIND "${_text}" ")VEXO_SCRIPT\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's closing delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
     "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
     "std::string_view ${FUNCTION}() {\n  return R\"VEXO_SCRIPT(${_text})VEXO_SCRIPT\";\n}\n\n}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
