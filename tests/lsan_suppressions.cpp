// Leaks that belong to system libraries the tests load, which are not built with the sanitizers and
// keep some allocations until the process ends; each entry names the library's own module, so a leak
// whose allocation came through our code is still reported.
//   libonnxruntime.so: per-thread state of its thread pool, a name made while a session loads.
//   libdb-5.3.so: libjack opens a Berkeley DB metadata store shared by every JACK client of the user;
//     once its mutex region is full, each client's failed open leaves its environment behind.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libdb-5.3.so\n";
}
