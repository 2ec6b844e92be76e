// Reference: https://www.w3.org/Graphics/JPEG/itu-t81.pdf (decoding by libjpeg-turbo's libjpeg API)
//
// Damaged files: what libjpeg calls a warning (stray bytes before a marker, corrupt entropy
// data it recovers from, data that ends before the picture does) decodes to what libjpeg
// gives, the missing part filled as libjpeg fills it. What it calls an error refuses the file
// when it comes before the first row is out (a header that cannot start a decode); after
// that, the rows decoded so far are shown, the rest transparent, as other viewers show them.
// Cost: a frame whose scan data could fill less than 1/64 of it is refused as damaged before
// anything is allocated (see limits.h); libjpeg's own memory (the whole-picture coefficient
// buffer of a progressive or multi-scan file) and our picture together stay inside the
// decoded-size limit; and before any scan is decoded, the scans are counted from the markers:
// a file may hold at most kMaxScans, and the blocks they visit beyond two passes over the
// frame must be paid for by their data (see CheckFrame); the markers of its later scans are
// read before any scan is decoded, so a fault there refuses it at once (CheckLaterScans).
// The EXIF Orientation of the first APP1 "Exif" segment turns the picture upright.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace imaging {

static constexpr uint8_t kSOI = 0xD8;
// As libjpeg-turbo's own tools limit scans: a real progressive file has about ten.
static constexpr int kMaxScans = 500;
static constexpr JDIMENSION kRowsPerCall = 16;
// See ProducibleJpegPixels.
static constexpr uint64_t kArithmeticBlocksPerBit = 64;
// The scan work that needs no data to pay for it: two visits of every block (a complete
// first scan and one cut short, which libjpeg fills), or 2^23 visits, what ten scans of a
// 16-megapixel colour picture take (a few dozen milliseconds).
static constexpr uint64_t kFreePasses = 2, kFreeVisits = uint64_t{1} << 23;
// Beyond that, each bit of scan data pays for this many visits. A flat progressive picture,
// the cheapest real one, spends at least a bit a block on its DC scans and visits each block
// about six times in libjpeg's ten-scan script.
static constexpr uint64_t kVisitsPerBit = 8;

bool SniffJPEG(ByteView bytes) {
    ByteReader reader(bytes);
    uint8_t b0, b1, b2;
    return reader.U8(0, b0) && reader.U8(1, b1) && reader.U8(2, b2) && b0 == 0xFF && b1 == kSOI && b2 == 0xFF;
}

namespace {
// Everything libjpeg touches during one decode. Plain data only: libjpeg's error exit
// jumps from inside the library back to Guarded, and nothing on that path may own a
// resource or need a destructor.
struct JpegJob {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    std::jmp_buf exit;
    char message[JMSG_LENGTH_MAX];
    bool created;
    bool tooManyScans;
    bool stalled;    // libjpeg gave no row where one was due
    bool abandoned;  // the caller gave the decode up (Abandoned)
    const unsigned char* data;
    unsigned long size;
    unsigned char* out;  // where row `first` goes
    size_t stride;
    JDIMENSION first, until;  // ReadRows reads up to row `until`
};
}  // namespace

static JpegJob& JobOf(j_common_ptr cinfo) { return *static_cast<JpegJob*>(cinfo->client_data); }

static void ExitWithError(j_common_ptr cinfo) {
    JpegJob& job = JobOf(cinfo);
    (*cinfo->err->format_message)(cinfo, job.message);
    std::longjmp(job.exit, 1);
}

// Warnings are counted by libjpeg and shown to no one.
static void IgnoreMessage(j_common_ptr) {}

// Called by libjpeg as its passes go on, a few rows at a time: stops a decode with too
// many scans, or one its caller has abandoned.
static void Monitor(j_common_ptr cinfo) {
    auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (Abandoned()) {
        JobOf(cinfo).abandoned = true;
        ExitWithError(cinfo);
    }
    if (info->input_scan_number <= kMaxScans) return;
    JobOf(cinfo).tooManyScans = true;
    ExitWithError(cinfo);
}

// Runs one step of the decode; false when libjpeg reported an error in it. The setjmp
// stays here, in a function with no objects of its own.
static bool Guarded(JpegJob* job, void (*step)(JpegJob*)) {
    if (setjmp(job->exit) != 0) return false;
    step(job);
    return true;
}

static void Create(JpegJob* job) {
    job->info.err = jpeg_std_error(&job->errors);
    job->errors.error_exit = ExitWithError;
    job->errors.output_message = IgnoreMessage;
    jpeg_create_decompress(&job->info);
    job->info.client_data = job;
    job->created = true;
    job->progress.progress_monitor = Monitor;
    job->info.progress = &job->progress;
}

static void ReadHeader(JpegJob* job) {
    jpeg_mem_src(&job->info, job->data, job->size);
    jpeg_save_markers(&job->info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&job->info, TRUE);
}

static void Start(JpegJob* job) { jpeg_start_decompress(&job->info); }

static void ReadRows(JpegJob* job) {
    j_decompress_ptr info = &job->info;
    JSAMPROW rows[kRowsPerCall];
    while (info->output_scanline < job->until) {
        const JDIMENSION next = info->output_scanline;
        const JDIMENSION count = std::min(kRowsPerCall, job->until - next);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = job->out + static_cast<size_t>(next - job->first + i) * job->stride;
        if (jpeg_read_scanlines(info, rows, count) == 0) {
            job->stalled = true;
            return;
        }
    }
}

static void Finish(JpegJob* job) { jpeg_finish_decompress(&job->info); }

namespace {
// Releases libjpeg's memory however the decode ends.
struct JobCloser {
    JpegJob& job;
    ~JobCloser() {
        if (job.created) jpeg_destroy_decompress(&job.info);
    }
};
}  // namespace

// The most pixels the scan data after the first scan header could give. Every block of the
// frame costs at least one bit with Huffman coding (its DC code). Arithmetic coding has no
// such floor: its encoder drops the zero bytes that end a scan and the decoder supplies them,
// so libjpeg-turbo writes 3 bytes of scan for a flat grey picture and 8 for a flat colour one
// at any size from 2048 x 2048 to 16384 x 16384. Its bytes are credited 64 blocks a bit: a
// flat picture within the small allowance (8 bytes) still opens, and a few bytes never count
// as able to fill 2^30 pixels. A block of a subsampled component covers more pixels, so the
// component whose blocks cover the fewest decides.
static uint64_t ProducibleJpegPixels(const jpeg_decompress_struct& info, uint64_t dataBytes) {
    uint64_t pixelsPerBlock = uint64_t{DCTSIZE2} * 16;
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& c = info.comp_info[i];
        if (c.h_samp_factor <= 0 || c.v_samp_factor <= 0) continue;
        const uint64_t cover = uint64_t{DCTSIZE2} * static_cast<uint64_t>(info.max_h_samp_factor / c.h_samp_factor) *
            static_cast<uint64_t>(info.max_v_samp_factor / c.v_samp_factor);
        pixelsPerBlock = std::min(pixelsPerBlock, cover);
    }
    const uint64_t bits = std::min<uint64_t>(dataBytes, uint64_t{1} << 40) * 8;
    return bits * (info.arith_code ? kArithmeticBlocksPerBit : 1) * pixelsPerBlock;
}

// The blocks of one component, the unit of libjpeg's work in a scan.
static uint64_t ComponentBlocks(const jpeg_decompress_struct& info, const jpeg_component_info& c) {
    if (c.h_samp_factor <= 0 || c.v_samp_factor <= 0 || info.max_h_samp_factor <= 0 || info.max_v_samp_factor <= 0)
        return 0;
    const uint64_t w = (uint64_t{info.image_width} * c.h_samp_factor + info.max_h_samp_factor - 1) /
        static_cast<uint64_t>(info.max_h_samp_factor);
    const uint64_t h = (uint64_t{info.image_height} * c.v_samp_factor + info.max_v_samp_factor - 1) /
        static_cast<uint64_t>(info.max_v_samp_factor);
    return (w + DCTSIZE - 1) / DCTSIZE * ((h + DCTSIZE - 1) / DCTSIZE);
}

namespace {
// The scans of a file, counted from its markers before any is decoded: how many, and how
// many blocks they visit together (a scan visits every block of each of its components).
struct ScanTally {
    int scans = 0;
    uint64_t visits = 0;
};
}  // namespace

// The blocks a scan over the components with these ids visits; an id the frame does not
// have makes libjpeg stop there, so it costs nothing.
static uint64_t ScanVisits(const jpeg_decompress_struct& info, const uint8_t* ids, size_t count) {
    uint64_t visits = 0;
    for (size_t k = 0; k < count; ++k)
        for (int i = 0; i < info.num_components; ++i)
            if (info.comp_info[i].component_id == ids[k * 2]) visits += ComponentBlocks(info, info.comp_info[i]);
    return visits;
}

// Walks the markers after the first scan header (which libjpeg has read): entropy-coded
// bytes never hold 0xFF followed by anything but 0x00, a restart marker or fill, so every
// other marker found is a real one, and a marker segment is skipped by its length.
static ScanTally TallyScans(const jpeg_decompress_struct& info) {
    ScanTally tally;
    tally.scans = 1;
    for (int i = 0; i < info.comps_in_scan; ++i) tally.visits += ComponentBlocks(info, *info.cur_comp_info[i]);
    const uint8_t* data = info.src->next_input_byte;
    const size_t size = info.src->bytes_in_buffer;
    size_t at = 0;
    while (at < size) {
        const void* next = std::memchr(data + at, 0xFF, size - at);
        if (!next) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(next) - data);
        if (at + 1 >= size) break;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            at += 1;
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || at + 4 > size) break;  // EOI ends the file
        const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2) break;
        if (marker == 0xDA && at + 5 <= size) {
            ++tally.scans;
            const size_t count = std::min<size_t>(data[at + 4], (size - at - 5) / 2);
            tally.visits += ScanVisits(info, data + at + 5, count);
        }
        at += 2 + length;
    }
    return tally;
}

// EXIF Orientation from the first saved APP1 segment that carries "Exif\0\0".
static int OrientationOf(const jpeg_decompress_struct& info) {
    static constexpr char kExif[6] = {'E', 'x', 'i', 'f', '\0', '\0'};
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < sizeof kExif) continue;
        if (std::memcmp(m->data, kExif, sizeof kExif) != 0) continue;
        return ExifOrientation(ByteView(m->data + sizeof kExif, m->data_length - sizeof kExif));
    }
    return 1;
}

// Turns the C, M, Y, K bytes libjpeg wrote for `count` pixels into our pixels, in place.
// Adobe files hold 255 - ink, the common case; others hold the ink amount itself.
static void CmykToPixels(uint32_t* p, size_t count, bool inverted) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(p + i);
        uint32_t c = s[0], m = s[1], y = s[2], k = s[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        p[i] = Argb(255, (c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
    }
}

static Status FailLibjpeg(Image& image, const JpegJob& job) {
    if (job.abandoned) return AbandonedDecode(image);
    if (job.tooManyScans)
        return Fail(image, Status::CorruptData, "JPEG", "has more scans than %2", {std::to_string(kMaxScans)});
    const int code = job.errors.msg_code;
    if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY)
        return Fail(image, Status::OutOfMemory, "JPEG", "needs more decoder memory than this program allows");
    return Fail(image, Status::CorruptData, "JPEG", "is damaged: %2", {job.message});
}

// The reduction libjpeg applies in its IDCT: the largest of its halvings (8, 4, 2) that keeps
// the upright picture at least minWidth x minHeight, else 1. Only the halvings have SIMD code;
// libjpeg's other reductions cost more than the full decode.
static unsigned ScaleDenominator(const jpeg_decompress_struct& info, uint32_t minWidth, uint32_t minHeight,
                                 int orientation) {
    if (orientation >= 5) std::swap(minWidth, minHeight);  // the box is upright, the samples are not
    for (unsigned denom : {8u, 4u, 2u}) {
        const uint64_t w = (uint64_t{info.image_width} + denom - 1) / denom;
        const uint64_t h = (uint64_t{info.image_height} + denom - 1) / denom;
        if (w >= minWidth && h >= minHeight) return denom;
    }
    return 1;
}

// Checks the frame against the limits and the data rule, and its scans against the scan cap
// and the work rule, before anything is allocated or decoded.
static Status CheckFrame(jpeg_decompress_struct& info, Image& image) {
    const uint64_t width = info.image_width, height = info.image_height;
    if (width == 0 || height == 0) return Fail(image, Status::CorruptData, "JPEG", "has an empty frame");
    if (!WithinLimit(width, height)) return FailOverLimit(image, "JPEG", width, height);
    const uint64_t dataBytes = info.src->bytes_in_buffer;
    if (!DataCouldFill(ProducibleJpegPixels(info, dataBytes), width * height))
        return Fail(image, Status::CorruptData, "JPEG", "is damaged: its scan data cannot fill its frame");
    uint64_t frameBlocks = 0;
    for (int i = 0; i < info.num_components; ++i) frameBlocks += ComponentBlocks(info, info.comp_info[i]);
    // A file of several scans keeps every block's coefficients until the last one, beside
    // our picture; libjpeg would refuse that too, but only once it is asked to start.
    const uint64_t coefficientBytes = jpeg_has_multiple_scans(&info) ? frameBlocks * DCTSIZE2 * sizeof(JCOEF) : 0;
    if (coefficientBytes > kMaxBytes - width * height * 4)
        return Fail(image, Status::OutOfMemory, "JPEG", "needs more decoder memory than this program allows");
    const ScanTally tally = TallyScans(info);
    if (tally.scans > kMaxScans)
        return Fail(image, Status::CorruptData, "JPEG", "has more scans than %2", {std::to_string(kMaxScans)});
    const uint64_t perBit = kVisitsPerBit * (info.arith_code ? kArithmeticBlocksPerBit : 1);
    const uint64_t paid = std::min<uint64_t>(dataBytes, uint64_t{1} << 40) * 8 * perBit;
    if (tally.visits > std::max(kFreeVisits, kFreePasses * frameBlocks + paid))
        return Fail(image, Status::CorruptData, "JPEG", "is damaged: its scans hold too little data for their number");
    return Status::Ok;
}

// The file's marker segments without the entropy-coded data of its scans, its first frame
// header made 1 x 1 pixel; empty when there is no frame header or a restart interval is set.
// Entropy-coded data ends at the first marker other than a restart marker (0xFF 0x00 is a
// stuffed byte, 0xFF 0xFF fill), where libjpeg's reading of it ends too.
static std::vector<uint8_t> MarkersOnly(ByteView bytes) {
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 2));
    bool framed = false;
    size_t at = 2;
    while (at + 1 < bytes.size()) {
        const uint8_t marker = bytes[at + 1];
        if (bytes[at] != 0xFF || marker == 0xFF || marker == 0x00) {
            at += bytes[at] == 0xFF && marker == 0x00 ? 2 : 1;  // fill, or stray bytes libjpeg skips too
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0xD9) {
            out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + 2);
            if (marker == 0xD9) break;
            at += 2;
            continue;
        }
        const size_t length = at + 3 < bytes.size() ? size_t{bytes[at + 2]} << 8 | bytes[at + 3] : 0;
        // libjpeg goes on after the length field even when it is under 2.
        const size_t end = std::min(bytes.size(), at + 2 + std::max<size_t>(length, 2));
        // With restart markers, libjpeg passes over a stray marker met at a restart point,
        // which only the whole decode can tell: such files are left to it.
        if (marker == 0xDD && end - at == 6 && (bytes[at + 4] | bytes[at + 5]) != 0) return {};
        const size_t segment = out.size();
        out.insert(out.end(), bytes.begin() + at, bytes.begin() + end);
        if (!framed && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC &&
            end - at >= 9) {
            framed = true;
            out[segment + 5] = 0, out[segment + 6] = 1, out[segment + 7] = 0, out[segment + 8] = 1;
        }
        at = end;
        if (marker != 0xDA) continue;
        while (at + 1 < bytes.size()) {
            const void* next = std::memchr(bytes.data() + at, 0xFF, bytes.size() - at);
            if (!next) {
                at = bytes.size();
                break;
            }
            at = static_cast<size_t>(static_cast<const uint8_t*>(next) - bytes.data());
            const uint8_t after = at + 1 < bytes.size() ? bytes[at + 1] : 0;
            if (after != 0x00 && after != 0xFF && (after < 0xD0 || after > 0xD7)) break;
            at += after == 0xFF ? 1 : 2;
        }
    }
    if (!framed) out.clear();
    return out;
}

// libjpeg reads every scan of a multi-scan file into its whole-frame coefficient buffer
// before the first row, so a fault in a later scan's markers (an SOS, DHT or DQT it refuses,
// a progression it does not allow) would refuse the file only once the scans before it were
// decoded at full size. Those faults do not depend on the frame's size or on the scans' data:
// the same markers are read first from a copy that holds only them, with a 1 x 1 frame.
// Ok when that copy starts, or cannot be made.
static Status CheckLaterScans(ByteView bytes, Image& image) {
    std::vector<uint8_t> markers;
    try {
        markers = MarkersOnly(bytes);
    } catch (const std::bad_alloc&) {
        return Status::Ok;
    }
    if (markers.empty()) return Status::Ok;
    JpegJob job{};
    JobCloser closer{job};
    job.data = markers.data();
    job.size = static_cast<unsigned long>(markers.size());
    if (!Guarded(&job, Create) || !Guarded(&job, ReadHeader)) return Status::Ok;
    if (!Guarded(&job, Start)) return FailLibjpeg(image, job);
    return Status::Ok;
}

namespace {
// What the header decided: the turn that makes the picture upright, and the form its rows
// are kept in.
struct JpegPlan {
    int orientation = 1;
    bool cmyk = false, adobe = false;
    PixelForm form = PixelForm::Rgb24;
};
}  // namespace

// Everything before libjpeg starts, shared by the whole decode and the row reader: libjpeg
// set up, the header read, the frame and its scans checked, the output form and scale chosen
// and libjpeg's memory bounded. `job` must have its data set.
static Status PlanJpeg(JpegJob& job, uint32_t minWidth, uint32_t minHeight, Image& image, JpegPlan& plan) {
    if (!Guarded(&job, Create)) return Fail(image, Status::OutOfMemory, "JPEG", "has no memory for its decoder");
    if (!Guarded(&job, ReadHeader)) return FailLibjpeg(image, job);

    jpeg_decompress_struct& info = job.info;
    if (Status checked = CheckFrame(info, image); checked != Status::Ok) return checked;
    if (jpeg_has_multiple_scans(&info))
        if (Status checked = CheckLaterScans(ByteView(job.data, job.size), image); checked != Status::Ok)
            return checked;
    const uint64_t width = info.image_width, height = info.image_height;

    // Saved markers live in libjpeg's per-picture memory, which finishing the decode frees.
    plan.orientation = OrientationOf(info);
    plan.cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // As far as the header goes: enough for a file of one scan, whose markers all come before it.
    plan.adobe = info.saw_Adobe_marker;
    // A grey picture keeps one byte a pixel (libjpeg's BGRA of it repeats that byte three
    // times), a colour one three: libjpeg's B, G, R are the bytes its BGRA holds before A.
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1;
    plan.form = plan.cmyk ? PixelForm::Bgra32 : grey ? PixelForm::Grey8 : PixelForm::Rgb24;
    info.out_color_space = plan.cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    info.scale_num = 1;
    info.scale_denom = ScaleDenominator(info, minWidth, minHeight, plan.orientation);
    // libjpeg may use what is left of the limit once our picture is counted; a coefficient
    // buffer that needs more ends the decode before it is allocated.
    // (0 would mean no limit at all to libjpeg.)
    info.mem->max_memory_to_use =
        static_cast<long>(std::max<uint64_t>(kMaxBytes - RowBytes(plan.form, width) * height, 1));
    return Status::Ok;
}

// The decode of DecodeJPEG and DecodeJPEGScaled: at full size, or reduced by libjpeg while
// it stays at least minWidth x minHeight.
static Status DecodeJpegAtLeast(ByteView bytes, uint32_t minWidth, uint32_t minHeight, Image& image) {
    JpegJob job{};
    JobCloser closer{job};
    job.data = bytes.data();
    job.size = static_cast<unsigned long>(bytes.size());
    JpegPlan plan;
    if (Status planned = PlanJpeg(job, minWidth, minHeight, image, plan); planned != Status::Ok) return planned;
    if (!Guarded(&job, Start)) return FailLibjpeg(image, job);
    jpeg_decompress_struct& info = job.info;
    const PixelForm form = plan.form;

    Status status = image.pixels.Allocate(info.output_width, info.output_height, false, form);
    if (status != Status::Ok) return Fail(image, status, "JPEG", "is too large for the memory available");
    job.out = image.pixels.Bytes(0);
    job.stride = image.pixels.Stride();
    job.first = 0, job.until = info.output_height;
    // Once a row is out, an error shows the rows decoded so far, the rest transparent.
    // (libjpeg-turbo 2.1 decodes a single-scan file as its rows are asked for and only warns
    // about damage there, and reads every scan of any other file before the first row: the
    // errors that reach this point come from Monitor.)
    const bool read = Guarded(&job, ReadRows);
    // A caller who gave the decode up gets no picture, however many rows were out.
    if (job.abandoned) {
        image.pixels.Reset();
        return AbandonedDecode(image);
    }
    const uint32_t rows = info.output_scanline;
    if ((!read || job.stalled) && rows == 0) {
        image.pixels.Reset();
        return read ? Fail(image, Status::CorruptData, "JPEG", "is cut short") : FailLibjpeg(image, job);
    }
    // By now libjpeg has read the markers between scans too.
    const bool adobe = info.saw_Adobe_marker;
    if (read && !job.stalled) Guarded(&job, Finish);  // an error past the last row loses nothing

    if (plan.cmyk) CmykToPixels(image.pixels.Data(), size_t{image.pixels.Width()} * rows, adobe);
    if (rows < image.pixels.Height()) {
        // Transparent rows need BGRA: a picture kept compact is widened first.
        if (image.pixels.Widen() != Status::Ok) {
            image.pixels.Reset();
            return Fail(image, Status::OutOfMemory, "JPEG", "is too large for the memory available");
        }
        std::memset(image.pixels.Row(rows), 0, size_t{image.pixels.Height() - rows} * image.pixels.Width() * 4);
    }
    image.opaque = rows == image.pixels.Height();
    return ApplyOrientation(image, plan.orientation);
}

Status DecodeJPEG(ByteView bytes, Image& image) { return DecodeJpegAtLeast(bytes, UINT32_MAX, UINT32_MAX, image); }

Status DecodeJPEGScaled(ByteView bytes, uint32_t minWidth, uint32_t minHeight, Image& image) {
    return DecodeJpegAtLeast(bytes, minWidth, minHeight, image);
}

// The frame's size, turned by the EXIF orientation. TurboJPEG's header read stops at the
// first scan, so once it succeeds every marker segment before the scan was there to see.
bool ProbeJPEG(ByteView bytes, uint32_t& width, uint32_t& height) {
    if (!SniffJPEG(bytes)) return false;
    JpegJob job{};
    JobCloser closer{job};
    job.data = bytes.data();
    job.size = static_cast<unsigned long>(bytes.size());
    if (!Guarded(&job, Create) || !Guarded(&job, ReadHeader)) return false;
    const jpeg_decompress_struct& info = job.info;
    if (info.image_width == 0 || info.image_height == 0) return false;
    const bool turned = OrientationOf(info) >= 5;
    width = turned ? info.image_height : info.image_width;
    height = turned ? info.image_width : info.image_height;
    return true;
}

namespace {
// A job on the heap, for a decode that outlives one call; libjpeg's memory goes with it.
struct JobDeleter {
    void operator()(JpegJob* job) const {
        if (job->created) jpeg_destroy_decompress(&job->info);
        delete job;
    }
};
using JobHandle = std::unique_ptr<JpegJob, JobDeleter>;

// Rows straight from libjpeg as it decodes them. Only a picture of one scan that needs no
// turn gets one: a file of several scans keeps every coefficient until its last scan, and a
// turn needs the whole picture, so those take the whole decode.
class JpegRows : public RowReader {
public:
    JpegRows(uint32_t width, uint32_t height, const JpegPlan& plan, JobHandle job)
        : RowReader(width, height, plan.form, true), job_(std::move(job)), plan_(plan) {}

    uint64_t Consumed() const override {
        // Past the end of the data libjpeg's memory source reads an end marker of its own.
        const auto at = reinterpret_cast<uintptr_t>(job_->info.src->next_input_byte);
        const auto start = reinterpret_cast<uintptr_t>(job_->data);
        return at >= start && at - start <= job_->size ? at - start : job_->size;
    }

private:
    // Any error or stall, even one libjpeg only warns of by giving no row, ends the reader:
    // the whole decode then shows the rows it got and fills the rest as it does.
    Status ReadRows(uint32_t count, uint8_t* out, size_t stride) override {
        job_->out = out, job_->stride = stride;
        job_->first = RowsRead(), job_->until = RowsRead() + count;
        if (!Guarded(job_.get(), imaging::ReadRows) || job_->stalled) return Status::CorruptData;
        if (plan_.cmyk)
            for (uint32_t i = 0; i < count; ++i)
                CmykToPixels(reinterpret_cast<uint32_t*>(out + i * stride), Width(), plan_.adobe);
        return Status::Ok;
    }

    JobHandle job_;
    JpegPlan plan_;
};
}  // namespace

std::unique_ptr<RowReader> OpenJPEGRows(ByteView bytes) {
    JobHandle job(new JpegJob{});
    job->data = bytes.data();
    job->size = static_cast<unsigned long>(bytes.size());
    JpegPlan plan;
    Image refused;
    if (PlanJpeg(*job, UINT32_MAX, UINT32_MAX, refused, plan) != Status::Ok) return nullptr;
    if (plan.orientation != 1 || jpeg_has_multiple_scans(&job->info)) return nullptr;
    if (!Guarded(job.get(), Start)) return nullptr;
    const uint32_t width = job->info.output_width, height = job->info.output_height;
    return std::make_unique<JpegRows>(width, height, plan, std::move(job));
}

}  // namespace imaging
