// Draws one of the benchmark pictures and writes it as a binary PNM file
// (PBM for 1 bit, PPM otherwise, palette pictures through their palette), so
// that other tools can make their own PCX files from the same pixels.
//   pcxbench_draw scan|screen|photo|poster WIDTH HEIGHT SEED OUT.pnm
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchPictures.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s scan|screen|photo|poster WIDTH HEIGHT SEED OUT.pnm\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const int32_t width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const uint32_t seed = uint32_t(std::strtoul(argv[4], nullptr, 10));
    bench::Picture p;
    if (kind == "scan")
        p = bench::scannedPage(width, height, seed);
    else if (kind == "screen")
        p = bench::screenshotPage(width, height, seed);
    else if (kind == "photo")
        p = bench::photoPage(width, height, seed);
    else if (kind == "poster")
        p = bench::posterPage(width, height, seed);
    else
        return 2;

    FILE* out = std::fopen(argv[5], "wb");
    if (out == nullptr) return 1;
    std::vector<uint8_t> line(size_t(width) * 3 + 8);
    if (p.depth == 1) {
        // PBM: 1 is black. Our picture's bit 1 is palette entry 1.
        std::fprintf(out, "P4\n%d %d\n", width, height);
        const bool oneIsWhite = p.palette[1].red > p.palette[0].red;
        const size_t bytes = size_t((width + 7) / 8);
        for (int32_t y = 0; y < height; ++y) {
            for (size_t i = 0; i < bytes; ++i) line[i] = oneIsWhite ? uint8_t(~p.row(y)[i]) : p.row(y)[i];
            if (width % 8) line[bytes - 1] &= uint8_t(0xFF << (8 - width % 8));
            std::fwrite(line.data(), 1, bytes, out);
        }
    } else {
        std::fprintf(out, "P6\n%d %d\n255\n", width, height);
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = p.row(y);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* rgb = line.data() + 3 * size_t(x);
                if (p.depth == 24) {
                    // Our 24-bit pixels hold blue, green, red, as a host bitmap does.
                    rgb[0] = row[3 * x + 2], rgb[1] = row[3 * x + 1], rgb[2] = row[3 * x];
                    continue;
                }
                uint8_t index = p.depth == 8 ? row[x] : (x & 1) ? row[x >> 1] & 15 : row[x >> 1] >> 4;
                rgb[0] = p.palette[index].red, rgb[1] = p.palette[index].green,
                rgb[2] = p.palette[index].blue;
            }
            std::fwrite(line.data(), 1, size_t(width) * 3, out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
