// qt_route INPUT OUTPUT WIDTH: Qt's own route for the job, the peer we measure against.
// Decodes with QImageReader, scales with Qt's smooth transformation to WIDTH (the height
// keeps the aspect ratio) and writes a BMP.

#include <QImage>
#include <QImageReader>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: qt_route INPUT OUTPUT WIDTH\n", stderr);
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setAllocationLimit(0);  // a 5120 x 2880 photo is over Qt's default limit
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "qt_route: %s\n", qPrintable(reader.errorString()));
        return 1;
    }
    const int width = std::atoi(argv[3]);
    const QImage scaled = image.scaledToWidth(width, Qt::SmoothTransformation);
    if (!scaled.save(QString::fromLocal8Bit(argv[2]), "BMP")) {
        std::fputs("qt_route: could not write the BMP\n", stderr);
        return 1;
    }
    return 0;
}
