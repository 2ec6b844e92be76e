/*
 * Gives widget tests small picture and text files on disk, and a count of how often a widget was
 * asked to paint. The general BMP writer builds the whole file in memory and writes it in one go;
 * the solid-colour one hands it a function that returns the same colour everywhere.
 */
#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace guitest {

// Writes an uncompressed 24-bit bottom-up BMP; colour(x, y) gives 0xRRGGBB.
inline void WriteBmp(const std::filesystem::path& path, int width, int height,
                     const std::function<uint32_t(int, int)>& colour) {
    // Pads each row to a multiple of four bytes: width 3 gives 9 bytes of colour, and (9 + 3) & ~3
    // is 12.
    int rowBytes = (width * 3 + 3) & ~3;
    uint32_t pixelBytes = static_cast<uint32_t>(rowBytes) * static_cast<uint32_t>(height);
    // The zero fill supplies the row padding and the header fields not set below.
    std::vector<uint8_t> file(54 + pixelBytes, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<uint32_t>(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    file[26] = 1;
    file[28] = 24;
    put32(34, pixelBytes);
    for (int y = 0; y < height; ++y) {
        // Picture row 0 lands on the file's last row.
        uint8_t* row = file.data() + 54 + static_cast<size_t>(height - 1 - y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            uint32_t c = colour(x, y);
            row[x * 3] = c & 0xFF;
            row[x * 3 + 1] = (c >> 8) & 0xFF;
            row[x * 3 + 2] = (c >> 16) & 0xFF;
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

inline void WriteSolidBmp(const std::filesystem::path& path, int width, int height, uint32_t rgb) {
    WriteBmp(path, width, height, [rgb](int, int) { return rgb; });
}

inline void WriteText(const std::filesystem::path& path, const char* text) { std::ofstream(path) << text; }

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QObject* target) { target->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        // False passes the event on, so the widget still paints.
        return false;
    }
};

}  // namespace guitest
