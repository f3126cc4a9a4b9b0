#pragma once
// How gtest prints the project's values in a failure: a Status or Result as its error text or its
// value, a rectangle as its numbers, instead of the bytes of the object. Every test includes it
// (the build puts it first in each of their files), so a printer is in place wherever a value is
// compared.
#include <gtest/gtest-printers.h>

#include <expected>
#include <ostream>
#include <string>

#include "platform/shell.h"
#include "platform/workspace.h"

// Result and Status are std::expected, whose printer gtest looks up in namespace std only; that
// namespace takes no additions, so the printer for them is a specialization of gtest's own, as
// gtest prints std::optional and std::variant.
namespace testing::internal {

template <typename T>
class UniversalPrinter<std::expected<T, std::string>> {
 public:
  static void Print(const std::expected<T, std::string>& value, std::ostream* os) {
    if (!value) {
      *os << "error ";
      UniversalPrint(value.error(), os);
      return;
    }
    if constexpr (std::is_void_v<T>) {
      *os << "ok";
    } else {
      *os << "value ";
      UniversalPrint(*value, os);
    }
  }
};

}  // namespace testing::internal

namespace quelvo::platform {

inline void PrintTo(const Position& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}
inline void PrintTo(const Size& s, std::ostream* os) {
  *os << s.width << " x " << s.height;
}
inline void PrintTo(const WindowRect& r, std::ostream* os) {
  *os << "{x " << r.x << ", y " << r.y << ", " << r.width << " x " << r.height << "}";
}
inline void PrintTo(const RoundedRect& r, std::ostream* os) {
  PrintTo(r.rect, os);
  *os << " radius " << r.radius;
}
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{x " << r.x << ", y " << r.y << ", " << r.width << " x " << r.height << "}";
}
inline void PrintTo(const Screen& s, std::ostream* os) {
  *os << "frame ";
  PrintTo(s.frame, os);
  *os << ", visible ";
  PrintTo(s.visible_frame, os);
}
inline void PrintTo(const Monitor& m, std::ostream* os) {
  *os << "monitor at ";
  PrintTo(m.position, os);
  *os << ", ";
  PrintTo(m.size, os);
  *os << " at scale " << m.scale_factor;
}

}  // namespace quelvo::platform
