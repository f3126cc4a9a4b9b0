// libcurl is opened by the first request, not at program load, and requests then work as before.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "model_manager/http_client.h"

namespace quelvo::model_manager::http {
namespace {

bool libcurl_mapped() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (lib) ::dlclose(lib);
  return lib != nullptr;
}

TEST(Libcurl, OpenedByTheFirstRequest) {
  // Nothing in the program maps the library before a request needs it.
  EXPECT_FALSE(libcurl_mapped());
  // A loopback port nothing listens on: the library's own failure text comes back.
  Request request;
  request.url = "http://127.0.0.1:9/";
  auto outcome = perform(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->end, End::Failed);
  EXPECT_EQ(outcome->error, "Couldn't connect to server");
  EXPECT_TRUE(libcurl_mapped());
}

}  // namespace
}  // namespace quelvo::model_manager::http
