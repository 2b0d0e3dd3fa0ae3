// AFL++'s persistent-mode loop around a fuzz target: the fuzzer hands each input through shared
// memory, and the process reads thousands of them before it is restarted. Outside afl-fuzz the
// program reads one input from its standard input, which is how a finding is replayed.

#include <unistd.h>  // AFL++'s macros read standard input outside afl-fuzz

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

__AFL_FUZZ_INIT();

int main() {
  __AFL_INIT();
  const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    // A copy of exactly the input's size, so that AddressSanitizer sees a read past its end.
    const std::vector<std::uint8_t> input(buffer, buffer + __AFL_FUZZ_TESTCASE_LEN);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
