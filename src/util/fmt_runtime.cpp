// The out-of-line part of {fmt} (formatting, floating-point conversion, the error type), compiled
// into the program rather than taken from libfmt.so. The program carries its own C++ runtime
// (see src/CMakeLists.txt), and libfmt.so would bring the shared one back at every start. The
// rest of {fmt} is the header templates that every file instantiates for itself.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
// The templates that the headers declare and leave to the library to instantiate.
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
