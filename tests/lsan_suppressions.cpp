// ONNX Runtime keeps a few small allocations of its own (per-thread state of its thread pool, a
// name made while a session loads) until the process ends. The library is not built with the
// sanitizers, so they cannot be told apart from its real state; only its own leaks are ignored,
// never one whose allocation came from our code.

extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
