// orlune_unit_file <program> <output>: writes the systemd unit the package ships, which is the
// unit "orlune-service install" writes for a program at that path, without environment settings.
#include <cstdio>
#include <fstream>

#include "service/service_program.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orlune_unit_file <program> <output>\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << zq::win::unit_text(argv[1], {});
  out.close();
  if (!out) {
    std::fprintf(stderr, "orlune_unit_file: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
