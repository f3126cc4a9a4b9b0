#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/run.h"
#if QUELVO_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#endif

int main(int argc, char** argv) {
#if QUELVO_HAVE_LINUX_BACKEND
  quelvo::platform::register_linux_backend();
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = quelvo::parse_run_options(args);
  if (!options) {
    std::fprintf(stderr,
                 "quelvo: %s\nusage: quelvo [--backend virtual|linux|auto] [--automation]\n",
                 options.error().c_str());
    return 2;
  }
  int code = quelvo::run(*options);
  // Background threads may still run when the loop ends; the process ends here without running
  // static destructors under them.
  std::fflush(nullptr);
  ::_exit(code);
}
