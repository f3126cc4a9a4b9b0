#pragma once
// The GTK 3 + WebKitGTK 4.1 backend: registers the factory of the "linux" backend.
namespace quelvo::platform {

void register_linux_backend();

}  // namespace quelvo::platform
