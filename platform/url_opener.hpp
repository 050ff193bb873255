#pragma once
// Opening an address with the user's default handler (the browser for https addresses).

#include <string>

#include "runtime/error.hpp"

namespace zq::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the handler and returns without waiting for it.
  virtual Status open(const std::string& url) = 0;
};

// Linux: runs xdg-open with the address as its only argument, never through a shell.
class XdgUrlOpener final : public UrlOpener {
 public:
  Status open(const std::string& url) override;
};

}  // namespace zq::platform
