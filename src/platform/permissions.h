#pragma once
// The two permissions the program needs: reading the focused element (Accessibility) and
// recording (Microphone). A check answers whether the program has it now; a request makes sure
// the user learns what to do to grant it.
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quelvo::platform {

enum class Permission { Accessibility, Microphone };

std::string_view permission_name(Permission permission);  // "Accessibility", "Microphone"
// What the user must do to grant a permission that the desktop cannot prompt for.
std::string_view permission_guidance(Permission permission);

class Permissions {
 public:
  virtual ~Permissions() = default;
  bool check(Permission permission) { return check_impl(permission); }
  // Asks for the permission. Where the system has no prompt, the backend shows the user what to
  // do instead; the answer is that guidance, empty when the permission is already there.
  Result<std::string> request(Permission permission) { return request_impl(permission); }

 protected:
  virtual bool check_impl(Permission permission) = 0;
  virtual Result<std::string> request_impl(Permission permission) = 0;
};

}  // namespace quelvo::platform
