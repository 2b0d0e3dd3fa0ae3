#include <cstdio>
#include <unistd.h>

#include "base/process.h"
#include "worker/entry.h"

int main() {
  harmalux::prepare_process();
  const int status = harmalux_ml::main();
  std::fflush(stdout);
  // The control thread may be blocked reading standard input; leave without tearing down stdio.
  ::_exit(status);
}
