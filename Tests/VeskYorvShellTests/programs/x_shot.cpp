// A picture of part of the X screen that DISPLAY names, as a person would see
// it at that moment:
//   yorv-test-x-shot <file.png> <x> <y> <width> <height> [<jx> <jy> <jw> <jh>]
// saves it and prints "white <share> black <share>": the shares of its
// pixels that are white or nearly so (each channel at least 240) and that are
// black (each channel at most 8, what X shows of a window nothing has drawn
// in), each from 0 to 1; of the part given by the last four (in screen
// coordinates) when they are there. The picture is the screen's own pixels
// (the root window's image, one request), as a person sees them: not a
// picture put together window by window, as xwd puts one together when
// windows of more than one visual are on screen (the page's window has a
// visual of its own), which can show a window as a black box that the screen
// shows drawn.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6 && argc != 10) {
    std::fprintf(stderr, "usage: yorv-test-x-shot <file.png> <x> <y> <width> <height> [<jx> <jy> <jw> <jh>]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 1;
  const QImage image = screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                          std::atoi(argv[5]))
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[1]))) return 1;
  // The part judged, within the picture.
  QRect judged(0, 0, image.width(), image.height());
  if (argc == 10)
    judged = QRect(std::atoi(argv[6]) - std::atoi(argv[2]), std::atoi(argv[7]) - std::atoi(argv[3]), std::atoi(argv[8]),
                   std::atoi(argv[9]))
                 .intersected(judged);
  long long white = 0, black = 0;
  for (int y = judged.top(); y <= judged.bottom(); ++y)
    for (int x = judged.left(); x <= judged.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qRed(p) >= 240 && qGreen(p) >= 240 && qBlue(p) >= 240) ++white;
      if (qRed(p) <= 8 && qGreen(p) <= 8 && qBlue(p) <= 8) ++black;
    }
  const double pixels = static_cast<double>(judged.width()) * judged.height();
  auto share = [pixels](long long n) { return pixels > 0 ? static_cast<double>(n) / pixels : 0.0; };
  std::printf("white %.3f black %.3f\n", share(white), share(black));
  return 0;
}
