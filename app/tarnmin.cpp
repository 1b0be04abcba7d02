// Placeholder until the publisher lands.
#include <cstdio>

int main() {
  std::printf("tarnmin - the TARN dummy producer\n\nversion v2_3\n\n");
  return 0;
}
