#include <unistd.h>

#include <cstdio>

#include "lib/run.h"

int main() {
  int code = quelvo::run();
  // Background threads may still run when the loop ends; the process ends here without running
  // static destructors under them.
  std::fflush(nullptr);
  ::_exit(code);
}
