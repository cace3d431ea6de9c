// The desktop program's entry.
#include "shell/gtk/app.hpp"

int main(int argc, char** argv) {
  ardeno::shell::run_app(argc, argv);
  return 0;
}
