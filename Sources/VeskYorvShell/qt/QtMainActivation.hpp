// The application's activation, told to the core: each time this becomes the
// active application, "ApplicationDidBecomeActive" is posted to the local
// notification centre on the main thread (the connection scans look again).
#pragma once

class QGuiApplication;

namespace shell::qt {

void forwardActivation(QGuiApplication& app);

}  // namespace shell::qt
