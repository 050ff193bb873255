// orlune-service: the service host's program (install, uninstall, console, service).
#include <string>
#include <vector>

#include "runtime/allocator.hpp"
#include "service/service_program.hpp"

int main(int argc, char** argv) {
  zq::rt::configure_allocator();  // the service moves every tunnelled byte
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zq::win::ProgramHooks hooks = zq::win::system_hooks();
  return zq::win::program_main(args, hooks);
}
