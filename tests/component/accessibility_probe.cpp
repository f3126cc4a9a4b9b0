// Exits 0 when the Linux Accessibility check finds the bus and its registry, 1 otherwise; run by
// the add-on tests inside a session bus of their own.
#include "platform/linux/linux_addons.h"

int main() {
  return quelvo::platform::accessibility_readable() ? 0 : 1;
}
