#pragma once
// The application's identity, fixed at build time: one constant each for the configuration, the
// start-up log line, the telemetry context and the checks that recognise the program itself.
#include <string_view>

namespace quelvo {

inline constexpr std::string_view kAppVersion = "0.5.9";
inline constexpr std::string_view kProductName = "Quelvo";
inline constexpr std::string_view kAppIdentifier = "dev.quelvo.app";
// The packages' name and their one-line description.
inline constexpr std::string_view kPackageName = "quelvo-app";
inline constexpr std::string_view kPackageDescription = "Quelvo - Dictation Tool";

}  // namespace quelvo
