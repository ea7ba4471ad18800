// One fault per sanitizer, chosen by the argument; an instrumented build must report it and end
// with a non-zero status. Uninstrumented, each fault passes unnoticed and the program exits 0.
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int shared_counter = 0;

int data_race() {
  // Neither write happens before the other: no lock, no atomic, no join between them.
  std::thread a([] { ++shared_counter; });
  std::thread b([] { ++shared_counter; });
  a.join();
  b.join();
  return shared_counter > 2;
}

int heap_overflow() {
  char* bytes = new char[8]();
  volatile int past_end = 8;
  bytes[past_end] = 1;
  int seen = bytes[0];
  delete[] bytes;
  return seen == 2;
}

int signed_overflow() {
  volatile int largest = INT_MAX;
  int sum = largest + 1;
  std::printf("%d\n", sum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s data_race|heap_overflow|signed_overflow\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "data_race") == 0) return data_race();
  if (std::strcmp(argv[1], "heap_overflow") == 0) return heap_overflow();
  if (std::strcmp(argv[1], "signed_overflow") == 0) return signed_overflow();
  std::fprintf(stderr, "unknown fault %s\n", argv[1]);
  return 2;
}
