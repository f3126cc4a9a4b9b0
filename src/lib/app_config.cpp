#include "lib/app_config.h"

namespace quelvo {

AppContext build_context() {
  AppContext context;
  platform::WindowDesc main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.size = {920, 680};
  main.visible = false;  // the setup step shows it
  context.windows.push_back(std::move(main));
  return context;
}

}  // namespace quelvo
