// The desktop application `orlune`.
#include "app/shell/desktop_app.hpp"

int main(int argc, char** argv) { return zq::app::run_desktop(argc, argv); }
