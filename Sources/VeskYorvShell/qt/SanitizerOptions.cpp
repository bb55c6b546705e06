// In sanitizer builds only: the page engine (Chromium, built without the
// sanitizer) frees some of its own objects through a type of another size,
// and keeps allocations, and those of the font library under it, to the end
// of the process. That is its code, not the shell's; the checks stay on for
// everything else.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((used)) const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif
