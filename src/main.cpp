#include <cstdio>

#include "app.hpp"

int main(int, char**) {
  std::fputs("sorvanta-player: the window layer is not built yet\n", stderr);
  app::exit_process(101);
}
