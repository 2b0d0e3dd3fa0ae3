/* A library that looks like ONNX Runtime only as far as its entry and version text. */
#include <stddef.h>

#ifdef FAKE_VERSION
struct ApiBase {
  const void* (*get_api)(unsigned version);
  const char* (*get_version_string)(void);
};

static const void* get_api(unsigned version) {
  (void)version;
  return NULL;
}

static const char* get_version_string(void) { return FAKE_VERSION; }

static const struct ApiBase base = {get_api, get_version_string};

const struct ApiBase* OrtGetApiBase(void) { return &base; }
#else
int not_the_runtime(void) { return 0; }
#endif
