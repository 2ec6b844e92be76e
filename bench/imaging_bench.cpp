// Times the steps of the job on real 5120 x 2880 photos: decode, a panel-sized draw at
// several widths, the full 1280-wide render, the BMP encode; and, for scale, the codec
// libraries decoding alone and one plain read of the decoded picture.
//
// The photos are looked for in $IMAGERESIZE_PHOTOS (default /tmp/imageresize-photos);
// bench/get_photos.sh puts them there. A missing photo skips its measurements.

#include <benchmark/benchmark.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/row_reader.h"
#include "imaging/encoders.h"
#include "imaging/graphics.h"
#include "imaging/height_rule.h"
#include "imaging/image.h"
#include "pixels.h"

using namespace imaging;

namespace {

// RegisterAll pairs each measurement function with a name and its arguments, and main then lets
// the benchmark library run those the command line selects. The functions get their picture from
// GetPhoto, which reads and decodes a photo on first use and shares it afterwards, outside the
// timed loops. Those that draw also share the library's draw-thread setting: they set it before
// their loop and put it back to 0 after it. Most report their speed through SetPixelCounters once
// the loop has ended, when the iteration count is final.
const char* const kPhotos[] = {"photo-baseline.jpg", "photo-progressive.jpg", "photo.png", "photo-alpha.png"};

// A variable that is set but empty counts as unset, so IMAGERESIZE_PHOTOS="" still gives
// /tmp/imageresize-photos/photo.png.
std::string PhotoPath(const std::string& name) {
    const char* dir = std::getenv("IMAGERESIZE_PHOTOS");
    return std::string(dir && *dir ? dir : "/tmp/imageresize-photos") + "/" + name;
}

// A file that cannot be opened gives an empty vector, just as an empty file does; GetPhoto takes
// either as a missing photo.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[1 << 16];
        // Only the n bytes just read are appended, so a short last chunk brings in nothing left
        // over in the buffer from the chunk before.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// Each photo's bytes and its decoded picture, loaded once for the whole run.
struct Photo {
    // The order matters: members are destroyed last to first, so the bitmap goes before the stream
    // it was made from, and the stream before the bytes it was given.
    std::vector<uint8_t> bytes;
    std::unique_ptr<MemorySource> stream;
    std::unique_ptr<TGPBitmap> bitmap;
};

// Returns null after marking the run as skipped, so a caller only has to return. The pointer stays
// good for the whole run, since adding entries to a std::map does not move those already there.
Photo* GetPhoto(const std::string& name, benchmark::State& state) {
    static std::map<std::string, Photo> cache;
    Photo& photo = cache[name];
    // A failed read leaves the entry empty, so the next benchmark that asks for this photo tries
    // the file again.
    if (photo.bytes.empty()) photo.bytes = ReadFile(PhotoPath(name));
    if (photo.bytes.empty()) {
        state.SkipWithError(("no photo at " + PhotoPath(name) + "; run bench/get_photos.sh").c_str());
        return nullptr;
    }
    // Made once even when the decode fails: the failed bitmap stays in the cache, and later
    // callers are turned away by the check below without another decode.
    if (!photo.bitmap) {
        photo.stream = std::make_unique<MemorySource>(photo.bytes.data(), photo.bytes.size());
        photo.bitmap = std::make_unique<TGPBitmap>(*photo.stream);
    }
    if (!photo.bitmap->HoldsImage()) {
        state.SkipWithError((name + " did not decode").c_str());
        return nullptr;
    }
    return &photo;
}

// The library divides a kIsRate counter by the measured time, so the value passed is the total
// over all iterations: 14,745,600 pixels over 10 iterations is 147.456, and in 0.5 s that shows as
// about 295 Mpx/s.
void SetPixelCounters(benchmark::State& state, uint64_t pixels) {
    state.counters["Mpx/s"] =
        benchmark::Counter(static_cast<double>(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    for (auto _ : state) {
        // A new stream for each iteration starts the decode at the first byte again. The bitmap's
        // release falls inside the loop too, so it is part of the time.
        MemorySource stream(photo->bytes.data(), photo->bytes.size());
        TGPBitmap bitmap(stream);
        if (!bitmap.HoldsImage()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bitmap.Native());
    }
    // The size comes from the cached picture, because the bitmaps decoded in the loop are already
    // gone.
    SetPixelCounters(state, uint64_t{photo->bitmap->GetWidth()} * photo->bitmap->GetHeight());
}

// libjpeg-turbo alone, into the same 32-bit layout our decoder delivers.
void BM_ReferenceTurboJpeg(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    // The handle and the header's sizes are obtained once, before the loop, so only the buffer and
    // the decode itself are timed.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, photo->bytes.data(), photo->bytes.size(), &w, &h, &sub, &cs);
    for (auto _ : state) {
        // new without an initialiser leaves the bytes unset, so no time goes into clearing a
        // buffer that the decode fills.
        std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(w) * h * 4]);
        if (tjDecompress2(tj, photo->bytes.data(), photo->bytes.size(), out.get(), w, w * 4, h, TJPF_BGRA, 0) != 0)
            state.SkipWithError(tjGetErrorStr2(tj));
        benchmark::DoNotOptimize(out.get());
    }
    tjDestroy(tj);
    SetPixelCounters(state, uint64_t(w) * h);
}

// libspng alone, to 8-bit RGBA.
void BM_ReferenceSpng(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    size_t pixels = 0;
    for (auto _ : state) {
        // The context is made and freed within the iteration, so its cost counts as part of the
        // decode.
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, photo->bytes.data(), photo->bytes.size());
        size_t size = 0;
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
        std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
        if (spng_decode_image(ctx, out.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
            state.SkipWithError("spng failed");
        benchmark::DoNotOptimize(out.get());
        spng_ctx_free(ctx);
        // Four bytes make one RGBA8 pixel: 58,982,400 bytes are the 14,745,600 pixels of a 5120 x
        // 2880 photo.
        pixels = size / 4;
    }
    SetPixelCounters(state, pixels);
}

// The row reader over the whole picture, 16 rows at a time into one small buffer: what a
// caller that never holds the picture pays for its rows.
void BM_RowRead(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    uint64_t pixels = 0;
    for (auto _ : state) {
        // Opened anew each time, so every iteration starts at row 0 and pays for the opening as
        // well.
        std::unique_ptr<RowReader> reader = OpenRowReader(ByteView(photo->bytes.data(), photo->bytes.size()));
        if (!reader) return state.SkipWithError("no row reader");
        const size_t rowBytes = RowBytes(reader->Form(), reader->Width());
        std::vector<uint8_t> rows(rowBytes * 16);
        while (reader->RowsRead() < reader->Height()) {
            // The last batch may be shorter: a height of 2890 takes 180 batches of 16 and one of
            // 10, which keeps the read within the picture.
            const uint32_t count = std::min(16u, reader->Height() - reader->RowsRead());
            if (reader->Read(count, rows.data(), rowBytes) != Status::Ok) return state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(rows.data());
        pixels = uint64_t{reader->Width()} * reader->Height();
    }
    SetPixelCounters(state, pixels);
}

// libspng's own row-by-row decode, in the file's sample layout: the other way to stream rows.
void BM_ReferenceSpngRows(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    uint64_t pixels = 0;
    for (auto _ : state) {
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, photo->bytes.data(), photo->bytes.size());
        spng_ihdr ihdr{};
        size_t size = 0;
        spng_get_ihdr(ctx, &ihdr);
        spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
        // The size covers the whole picture in the file's own layout, so dividing by the height
        // gives one row: 15,360 bytes for 5120 pixels of 8-bit RGB.
        std::vector<uint8_t> row(size / ihdr.height);
        // With the progressive flag this call only prepares the decode, hence the null buffer; the
        // rows come from spng_decode_row.
        int err = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
        while (err == 0) err = spng_decode_row(ctx, row.data(), row.size());
        // The loop ends on any nonzero code. SPNG_EOI is the one that means the last row was
        // delivered, so it is success here and everything else a failure.
        if (err != SPNG_EOI) state.SkipWithError("spng failed");
        benchmark::DoNotOptimize(row.data());
        spng_ctx_free(ctx);
        pixels = uint64_t{ihdr.width} * ihdr.height;
    }
    SetPixelCounters(state, pixels);
}

// One pass over the decoded picture: the floor for anything that reads every pixel.
void BM_ReadDecodedOnce(benchmark::State& state) {
    Photo* photo = GetPhoto("photo-baseline.jpg", state);
    if (!photo) return;
    const Image& image = *photo->bitmap->Native();
    const size_t n = size_t{image.pixels.Width()} * image.pixels.Height();
    for (auto _ : state) {
        // 64 bits cannot overflow here: 14,745,600 values below 2^32 add up to less than 2^56.
        // Handing the sum to DoNotOptimize keeps the compiler from dropping the loop.
        uint64_t sum = 0;
        const uint32_t* p = image.pixels.Data();
        for (size_t i = 0; i < n; ++i) sum += p[i];
        benchmark::DoNotOptimize(sum);
    }
    SetPixelCounters(state, n);
}

// The preview: the photo at a draw width into a 324 x 302 panel, on one core.
void BM_PanelDraw(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    const int32_t width = static_cast<int32_t>(state.range(0));
    const int32_t height = ScaledHeight(photo->bitmap->GetWidth(), photo->bitmap->GetHeight(), width);
    std::vector<uint32_t> panel(324 * 302, 0xFFF0F0F0u);
    // The rows lie without gaps, 324 * 4 = 1296 bytes apart. The surface points into the vector,
    // which must therefore keep its size while it is drawn on.
    const RasterDC dc{reinterpret_cast<uint8_t*>(panel.data()), 324, 302, 324 * 4, {0, 0, 324, 302}};
    SetDrawThreads(1);
    for (auto _ : state) {
        TGPGraphics g(dc);
        if (g.DrawImage(photo->bitmap.get(), 0, 0, width, height) != Status::Ok) state.SkipWithError("draw failed");
        benchmark::ClobberMemory();
    }
    // The setting outlasts this function, so without the reset later draws would stay on one
    // thread.
    SetDrawThreads(0);
}

// The saved picture: a whole 1280-wide bitmap, with threads (0 = as many as the library
// chooses) or with one.
void BM_FullRender(benchmark::State& state, const char* name) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    const int32_t width = 1280;
    const int32_t height = ScaledHeight(photo->bitmap->GetWidth(), photo->bitmap->GetHeight(), width);
    SetDrawThreads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        // Making the target is left out of the time here, while BM_FullRenderTo counts it; the two
        // results do not measure quite the same work.
        state.PauseTiming();
        TGPBitmap target(width, height, kPixelFormat32bppARGB);
        state.ResumeTiming();
        // Declared after the target it draws on, so it is destroyed first.
        TGPGraphics g(&target);
        if (g.DrawImage(photo->bitmap.get(), 0, 0, width, height) != Status::Ok) state.SkipWithError("draw failed");
        benchmark::ClobberMemory();
    }
    SetDrawThreads(0);
    SetPixelCounters(state, uint64_t{width} * height);
}

// The 5120 -> 320 reduction (the box stage with a Lanczos stage of at least 3x), and a
// 2048 x 2048 zone plate to 512 (the aliasing test that bench/quality.py scores).
void BM_FullRenderTo(benchmark::State& state, const char* name, int32_t width) {
    Photo* photo = GetPhoto(name, state);
    if (!photo) return;
    const int32_t height = ScaledHeight(photo->bitmap->GetWidth(), photo->bitmap->GetHeight(), width);
    SetDrawThreads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        TGPBitmap target(width, height, kPixelFormat32bppARGB);
        TGPGraphics g(&target);
        if (g.DrawImage(photo->bitmap.get(), 0, 0, width, height) != Status::Ok) state.SkipWithError("draw failed");
        benchmark::ClobberMemory();
    }
    SetDrawThreads(0);
}

// The phase pi * r^2 / 2048 makes the rings finer outwards, at r / 2048 cycles per pixel: 0.5 at
// the middle of an edge, the finest a pixel grid can hold. At 512 wide, only rings within about r
// = 256 (0.125 cycles per source pixel) can still be shown; those beyond must fade to grey or they
// turn into false patterns.
void BM_ZonePlate(benchmark::State& state) {
    constexpr int32_t kSide = 2048;
    TGPBitmap plate(kSide, kSide, kPixelFormat32bppARGB);
    Image& image = *plate.Native();
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x) {
            // The half pixel measures from pixel centres, so the plate is symmetric: x runs from
            // -1023.5 to +1023.5.
            const double dx = x + 0.5 - kSide / 2.0, dy = y + 0.5 - kSide / 2.0;
            const double phase = 3.14159265358979323846 * (dx * dx + dy * dy) / kSide;
            // The cosine's range of -1 to 1 becomes 0 to 255, so the value fits its byte and the
            // shifts below cannot spill into the next channel.
            const auto v = static_cast<uint32_t>(std::lround(127.5 + 127.5 * std::cos(phase)));
            image.pixels.Row(static_cast<uint32_t>(y))[x] = 0xFF000000u | v << 16 | v << 8 | v;
        }
    image.UpdateOpaque();
    SetDrawThreads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        TGPBitmap target(512, 512, kPixelFormat32bppARGB);
        TGPGraphics g(&target);
        if (g.DrawImage(&plate, 0, 0, 512, 512) != Status::Ok) state.SkipWithError("draw failed");
        benchmark::ClobberMemory();
    }
    SetDrawThreads(0);
}

// Writing the 1280-wide result as a BMP file (through the save's temporary file).
void BM_SaveBmp(benchmark::State& state) {
    Photo* photo = GetPhoto("photo-baseline.jpg", state);
    if (!photo) return;
    const int32_t width = 1280;
    const int32_t height = ScaledHeight(photo->bitmap->GetWidth(), photo->bitmap->GetHeight(), width);
    TGPBitmap target(width, height, kPixelFormat32bppARGB);
    TGPGraphics g(&target);
    // Drawn once before the loop, so the timing covers the save alone.
    g.DrawImage(photo->bitmap.get(), 0, 0, width, height);
    Guid bmp{};
    LookupImageEncoder(u"image/bmp", bmp);
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/imaging_bench_out.bmp";
    const std::u16string path16(path.begin(), path.end());
    for (auto _ : state)
        if (target.Save(path16.c_str(), bmp) != Status::Ok) state.SkipWithError("save failed");
    // Each iteration saves to the same path, so one removal after the loop clears up, and it is
    // not timed.
    std::remove(path.c_str());
    SetPixelCounters(state, uint64_t{width} * height);
}

// The registered functions run later, from main, and keep the name pointer until then; that works
// because each name is a string literal. The joined title strings are temporaries, which the
// library copies.
void RegisterAll() {
    for (const char* name : kPhotos) {
        const bool jpeg = std::string(name).ends_with(".jpg");
        benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), BM_Decode, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("ReferenceDecode/") + name).c_str(),
                                     jpeg ? BM_ReferenceTurboJpeg : BM_ReferenceSpng, name)
            ->Unit(benchmark::kMillisecond);
        // The row benchmarks are for PNG only, since the libspng one they are compared with reads
        // nothing else.
        if (jpeg) continue;
        benchmark::RegisterBenchmark((std::string("RowRead/") + name).c_str(), BM_RowRead, name)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("ReferenceRows/") + name).c_str(), BM_ReferenceSpngRows, name)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("ReadDecodedOnce", BM_ReadDecodedOnce)->Unit(benchmark::kMillisecond);
    for (const char* name : {"photo-baseline.jpg", "photo-alpha.png"}) {
        // For a 5120-wide photo these widths are a reduction to a quarter, its own size and an
        // enlargement of about 7.8 times.
        benchmark::RegisterBenchmark((std::string("PanelDraw1Thread/") + name).c_str(), BM_PanelDraw, name)
            ->Arg(1280)
            ->Arg(5120)
            ->Arg(40000)
            ->Unit(benchmark::kMillisecond);
        // Real time is needed with threads: the default clock counts the calling thread's CPU time
        // and would miss the work done on the others.
        benchmark::RegisterBenchmark((std::string("FullRender1280/") + name).c_str(), BM_FullRender, name)
            ->ArgName("threads")
            ->Arg(0)
            ->Arg(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("FullRender320/photo-baseline.jpg", BM_FullRenderTo, "photo-baseline.jpg", 320)
        ->ArgName("threads")
        ->Arg(0)
        ->Arg(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZonePlate2048To512", BM_ZonePlate)
        ->ArgName("threads")
        ->Arg(0)
        ->Arg(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveBmp1280", BM_SaveBmp)->Unit(benchmark::kMillisecond);
}

}  // namespace

// The imaging library is started before any benchmark can make a picture. Initialize takes its own
// flags out of argv, so whatever ReportUnrecognizedArguments still finds is a mistake, and the
// program ends with 1 before anything is timed.
int main(int argc, char** argv) {
    ImagingStartup();
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
