#pragma once
// The application handle: the managed Core and everything the connection control reaches outside
// itself. The shell builds one at start-up; tests build one over fakes. Every member outlives
// every task.

#include <boost/asio/any_io_executor.hpp>

#include "app/core.hpp"
#include "app/paths.hpp"
#include "app/service_client.hpp"
#include "app/shell.hpp"
#include "platform/url_opener.hpp"

namespace zq::app {

struct App {
  Core& core;
  Shell& shell;
  Autostart& autostart;
  ServiceClient& service;
  platform::UrlOpener& opener;
  Clipboard& clipboard;
  Updater& updater;
  GoogleSignIn& google;
  AppPaths paths;
  // The multi-thread run time on which commands, the background loop and tray tasks run.
  boost::asio::any_io_executor executor;
};

}  // namespace zq::app
