// Any local program can send bytes to the sign-in listener on 127.0.0.1.
#include <cstddef>
#include <cstdint>

#include "account/google_sign_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zq::win::examine_redirect(zq::ByteView(data, size), "state~1");
  return 0;
}
