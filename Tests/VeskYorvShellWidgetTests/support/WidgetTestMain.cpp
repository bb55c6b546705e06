// The widget and engine tests' main: one QApplication for the whole program,
// on the offscreen platform, with the engine's sandbox off (the tests may run
// as root) and GL contexts shared as the engine requires.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// The engine (Chromium, built without the sanitizer) frees some of its own
// objects through a type of another size; that is its code, not ours.
// Its allocations that live to the end of the process, and those of the font
// library under it, are not leaks of this program either.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
