#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/run.h"
#include "platform/os.h"
#if QUELVO_HAVE_LINUX_BACKEND
#include "platform/backend_module.h"
#endif

int main(int argc, char** argv) {
  // Recorded before anything else: an update may move the running file away later.
  (void)quelvo::platform::startup_executable_path();
#if QUELVO_HAVE_LINUX_BACKEND
  // The Linux backend is a module beside the executable, opened only when it is chosen: a start
  // on the virtual backend maps none of its libraries.
  quelvo::platform::register_backend(
      "linux", [] { return quelvo::platform::create_from_module(QUELVO_LINUX_MODULE); });
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = quelvo::parse_run_options(args);
  if (!options) {
    std::fprintf(stderr, "quelvo: %s\nusage: %.*s\n", options.error().c_str(),
                 static_cast<int>(quelvo::kUsageLine.size()), quelvo::kUsageLine.data());
    return 2;
  }
  if (options->help || options->version) {
    std::fputs((options->help ? quelvo::usage_text() : quelvo::version_text()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  int code = quelvo::run(*options);
  // Background threads may still run when the loop ends; the process ends here without running
  // static destructors under them.
  std::fflush(nullptr);
  ::_exit(code);
}
