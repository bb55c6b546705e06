#pragma once

// Where this test program's build keeps the programs, the bundle and the source
// tree its tests use. The values are written into one small generated file per
// test program (yorv_test_paths in cmake/YorvModules.cmake), never into the test
// files' compile lines, so a test file compiles to the same object in every
// checkout and the compiler cache serves a clone in another folder.
//
// Every test program includes this header first (-include); the names below are
// reached through macros of the same spelling (YORV_TEST_HELPER, ...), which a
// program defines only for the paths it was given. Each is a `const char*`, not a
// string literal: build longer paths with std::string.
namespace yorv_test_paths {
extern const char* const p_YORV_SOURCE_DIR;
extern const char* const p_YORV_TEST_BUILD_DIR;
extern const char* const p_YORV_TEST_BUNDLE_DIR;
extern const char* const p_YORV_TEST_CHILD;
extern const char* const p_YORV_TEST_CLIENT;
extern const char* const p_YORV_TEST_CLIENT_STANDINS;
extern const char* const p_YORV_TEST_FAKE_HELPER;
extern const char* const p_YORV_TEST_FAKE_HELPER_PROGRAM;
extern const char* const p_YORV_TEST_HELPER;
extern const char* const p_YORV_TEST_LAUNCHER;
extern const char* const p_YORV_TEST_SHELL_CLIENT;
extern const char* const p_YORV_TEST_X_SHOT;
extern const char* const p_YORV_NOTIFICATION_SERVER;
extern const char* const p_YORV_POWER_SERVICES;
extern const char* const p_YORV_SERVICE_MANAGER;
extern const char* const p_YORV_BACKGROUND_ITEM_READER;
extern const char* const p_YORV_WIDGET_GRAB_DIR;
extern const char* const p_YORV_DEVTOOLS_DRIVER;
extern const char* const p_TEST_PEER_CLIENT_PATH;
extern const char* const p_TEST_PEER_EXEC_TARGET_PATH;
extern const char* const p_TEST_PEER_SERVER_PATH;
}  // namespace yorv_test_paths
