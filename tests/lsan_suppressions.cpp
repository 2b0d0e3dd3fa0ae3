// Leaks that belong to system libraries the tests load, which are not built with the sanitizers and
// keep some allocations until the process ends; each entry names the library's own module, so a leak
// whose allocation came through our code is still reported.
//   libonnxruntime.so: per-thread state of its thread pool, a name made while a session loads.
//   libdb-5.3.so: libjack opens a Berkeley DB metadata store shared by every JACK client of the user;
//     once its mutex region is full, each client's failed open leaves its environment behind.
//   jack_ringbuffer_create: RtMidi's JACK ports make their ring buffers before the client opens and
//     keep them when no JACK server answers; our own code makes no JACK ring buffer.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libdb-5.3.so\nleak:jack_ringbuffer_create\n";
}
