# Writes a C++ source that holds one file's bytes:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DSYMBOL=<function name> -P embed_file.cmake
# The source defines `std::span<const std::uint8_t> quelvo::embedded::<SYMBOL>()`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  "
       bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} at build time; do not edit.
#include <cstdint>
#include <span>

namespace quelvo::embedded {
namespace {
const std::uint8_t kBytes[] = {
  ${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${SYMBOL}() { return kBytes; }

}  // namespace quelvo::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
