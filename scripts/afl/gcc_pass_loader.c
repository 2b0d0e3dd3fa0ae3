/* Loads AFL++'s GCC instrumentation pass into a GCC whose build differs from the one the pass was
   built with only in its configure line (Debian's afl++ 4.04c was built with gcc 12.2.0-14; bookworm
   now ships 12.2.0-14+deb12u1, whose pkgversion and build path differ, and GCC refuses the pass).
   The version, date, phase and revision checks still apply; only the configure line is the pass's
   own. The real pass's path and configure line are compiled in by scripts/install-deps.sh. */
#include <dlfcn.h>
#include <stdio.h>

int plugin_is_GPL_compatible;

struct plugin_gcc_version {
  const char *basever;
  const char *datestamp;
  const char *devphase;
  const char *revision;
  const char *configuration_arguments;
};

typedef int (*plugin_init_fn)(void *info, struct plugin_gcc_version *version);

int plugin_init(void *info, struct plugin_gcc_version *version) {
  void *pass = dlopen(AFL_GCC_PASS, RTLD_NOW | RTLD_GLOBAL);
  plugin_init_fn init = pass ? (plugin_init_fn)dlsym(pass, "plugin_init") : NULL;
  if (!init) {
    fprintf(stderr, "cannot load %s: %s\n", AFL_GCC_PASS, dlerror());
    return 1;
  }
  struct plugin_gcc_version same = *version;
  same.configuration_arguments = AFL_GCC_CONFIGURATION;
  return init(info, &same);
}
