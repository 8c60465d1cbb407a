// Process entry: parses the command line and hands it to start-up.
#include <cstdio>
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("Pravik - dictation, screenshots, recording and clipboard");
  return 0;
}
