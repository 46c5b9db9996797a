// A module for the loader's tests: its answer comes from a function of the
// program that loads it, as the desktop module's calls reach the executable.

extern "C" int loader_probe_host_value();

extern "C" __attribute__((visibility("default"))) int loader_probe_answer() {
  return loader_probe_host_value() + 1;
}
