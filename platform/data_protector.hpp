#pragma once
// Protection of small secrets at rest for the current user (the device file holds a bearer token
// and a private key). Implementations must round-trip: unprotect(protect(x)) == x.

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace zq::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual Result<Bytes> protect(ByteView plain) const = 0;
  // Fails when the bytes were not made by protect() for this user.
  virtual Result<Bytes> unprotect(ByteView stored) const = 0;
};

// Linux: the file's mode (0600 in a 0700 folder) is the protection, so the bytes pass unchanged.
class FileModeProtector final : public DataProtector {
 public:
  Result<Bytes> protect(ByteView plain) const override { return Bytes(plain.begin(), plain.end()); }
  Result<Bytes> unprotect(ByteView stored) const override {
    return Bytes(stored.begin(), stored.end());
  }
};

}  // namespace zq::platform
