// The fake account server as a program, for trying the application by hand against loopback:
//
//   fake-account-server --ca-out /tmp/ca.pem [--config document.json]
//
// prints one JSON line with the base URL, the verifying key and the sign-in endpoint, then serves
// until SIGINT or SIGTERM. Its authority and keys are made at start and die with it.

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/fake_account/fake_account.hpp"

int main(int argc, char** argv) {
  std::string ca_out;
  std::string config_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ca-out") {
      ca_out = argv[i + 1];
    } else if (option == "--config") {
      config_file = argv[i + 1];
    } else {
      std::cerr << "usage: fake-account-server --ca-out FILE [--config FILE]\n";
      return 2;
    }
  }
  if (ca_out.empty()) {
    std::cerr << "usage: fake-account-server --ca-out FILE [--config FILE]\n";
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one on this thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zq::fake::FakeAccountServer server;
  if (!config_file.empty()) {
    std::ifstream in(config_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    server.set_config_payload(text.str());
  }
  std::ofstream(ca_out) << server.certificates().ca_pem;
  std::cout << nlohmann::json{{"base_url", server.base_url()},
                              {"server_key", server.signing_key().public_key_hex()},
                              {"google_auth_endpoint", server.google_auth_endpoint()}}
                   .dump()
            << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
