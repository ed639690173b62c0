#include "images/tiff_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "images/image_adapters.h"
#include "images/tiff_directory.h"
#include "os.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "text/path_names.h"

#if defined(VELMORA_HAVE_LIBTIFF)
#include <opencv2/imgproc.hpp>
#include <tiffio.h>
#endif

namespace {

// TIFF's numbers for what OpenCV's writer sets.
constexpr int kCompressionNone = 1;
constexpr int kCompressionLzw = 5;
constexpr int kSampleUint = 1;
constexpr int kSampleFloat = 3;

// The directory and strip layout OpenCV's writer gives an image.
struct TiffLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int bitsPerSample = 0;
    int sampleFormat = 0;
    int compression = kCompressionNone;
    std::uint32_t rowsPerStrip = 1;
    std::size_t rowBytes = 0;

    std::uint64_t strips() const { return velmora::runtime::ceilDiv(height, rowsPerStrip); }
};

bool namesTiff(const std::string& path) {
    std::string lower;
    for (const char ch : VL_fileExtensionOf(path)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower == ".tif" || lower == ".tiff";
}

// False for what only OpenCV's own writer lays out.
bool layoutFor(const cv::Mat& image, const std::vector<int>& params, TiffLayout& layout) {
    int compression = kCompressionLzw;
    bool compressionGiven = false;
    if (params.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < params.size(); i += 2) {
        if (params[i] != cv::IMWRITE_TIFF_COMPRESSION) return false;
        compression = params[i + 1];
        compressionGiven = true;
    }
    if (compression != kCompressionNone && compression != kCompressionLzw) return false;
    const int depth = image.depth();
    const int channels = image.channels();
    if (image.dims != 2 || image.empty() || (channels != 1 && channels != 3)) return false;
    switch (depth) {
        case CV_8U:
            layout.bitsPerSample = 8;
            layout.sampleFormat = kSampleUint;
            break;
        case CV_16U:
            layout.bitsPerSample = 16;
            layout.sampleFormat = kSampleUint;
            break;
        case CV_32F:
            if (channels == 3 && !compressionGiven) return false;
            layout.bitsPerSample = 32;
            layout.sampleFormat = kSampleFloat;
            compression = kCompressionNone;
            break;
        default:
            return false;
    }
    layout.width = static_cast<std::uint32_t>(image.cols);
    layout.height = static_cast<std::uint32_t>(image.rows);
    layout.channels = channels;
    layout.compression = compression;
    layout.rowBytes = static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(channels) *
                      static_cast<std::size_t>(layout.bitsPerSample / 8);
    // OpenCV's row count per strip: as many rows as fit in 8 KiB, at least one.
    // Its int arithmetic: a row of 2^31 bytes or more is left to it.
    if (layout.rowBytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const std::size_t fitting = (std::size_t{1} << 13) / layout.rowBytes;
    layout.rowsPerStrip = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(layout.height, fitting)));
    return true;
}

// A band of whole strips, encoded: each strip's place (offset, size) in `bytes`.
// A band that starts on a strip boundary, encoded as an image of its own,
// holds each strip exactly as the whole image's file would (a strip's
// encoding starts afresh). No strips when the band could not be encoded.
struct EncodedBand {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::size_t>> strips;
};

// About this many rows' bytes go to one band (a whole number of strips), and
// at most so many raw bytes are encoded before their strips go to the file.
// Bands are small beside a round, so that its last ones do not leave most
// threads idle (a 2 MP 16-bit stack in 512 KiB bands is nine of them).
constexpr std::size_t kBandBytes = std::size_t{1} << 17;
constexpr std::size_t kRoundBytes = std::size_t{8} << 20;

enum class Written { kWritten, kStopped, kFailed, kBandFailed };

// Encodes the image band by band on several threads, a round of bands at a
// time, and hands the bands to `write` in order while the next round is
// encoded (the copy into the file is a serial stretch as long as a round's
// encoding). `stop` is asked before each round goes to the file.
template <typename Encode, typename Write>
Written writeInRounds(const TiffLayout& layout, const std::function<bool()>& stop, const Encode& encode,
                      const Write& write) {
    const std::uint32_t stripsPerBand = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, kBandBytes / (layout.rowBytes * layout.rowsPerStrip)));
    const std::uint32_t bandRows = stripsPerBand * layout.rowsPerStrip;
    const auto bands = static_cast<std::uint32_t>(velmora::runtime::ceilDiv(layout.height, bandRows));
    const std::uint32_t bandsPerRound =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kRoundBytes / (layout.rowBytes * bandRows)));
    const auto encodeRound = [&](std::uint32_t first, std::vector<EncodedBand>& encoded) {
        const std::uint32_t count = std::min(bandsPerRound, bands - first);
        encoded.assign(count, EncodedBand{});
        velmora::runtime::parallelFor(count, velmora::runtime::hardwareThreads(), [&](std::uint64_t i) {
            const std::uint32_t firstRow = (first + static_cast<std::uint32_t>(i)) * bandRows;
            encoded[i] = encode(firstRow, std::min(bandRows, layout.height - firstRow));
        });
    };
    Written result = Written::kWritten;
    const auto writeRound = [&](std::vector<EncodedBand>& encoded) {
        for (EncodedBand& band : encoded) {
            if (result != Written::kWritten) return;
            if (band.strips.empty()) {
                result = Written::kBandFailed;
            } else if (!write(band)) {
                result = Written::kFailed;
            }
            band = {};
        }
    };
    std::vector<EncodedBand> current;
    std::vector<EncodedBand> next;
    if (bands > 0) encodeRound(0, current);
    for (std::uint32_t first = 0; result == Written::kWritten && first < bands; first += bandsPerRound) {
        if (stop && stop()) return Written::kStopped;
        const std::uint32_t following = first + bandsPerRound;
        const bool more = following < bands;
        velmora::runtime::runBeside(more, [&] { writeRound(current); }, [&] {
            if (more) encodeRound(following, next);
        });
        std::swap(current, next);
    }
    return result;
}

std::string stoppedWrite(const std::string& path) {
    (void)velmora::os::removeFile(path);
    return "Writing " + path + " was stopped; the partial file was removed.";
}

// OpenCV's writer for the whole image: it cannot be interrupted, so a stop
// that came while it wrote is heard once it is done, and the file goes as a
// stopped one would.
bool writeWithOpenCv(const std::string& path, const cv::Mat& image, std::string& error, const std::vector<int>& params,
                     const std::function<bool()>& stop) {
    const bool written = VL_writeImageFile(path, image, error, params);
    if (!written || !stop || !stop()) return written;
    (void)velmora::os::removeFile(path);
    error = "Writing " + path + " was stopped; the file was removed.";
    return false;
}

// ---- Bands encoded by OpenCV's own TIFF encoder, the file laid out here ----

constexpr std::uint64_t kClassicTiffEnd = 0xffffffffu;  // offsets are 32-bit

// The strips of a band OpenCV's encoder wrote into memory. False unless its
// directory is the layout's for that band (same compression and strip
// policy): only then are its strips the whole image's.
bool takeStrips(const TiffLayout& layout, std::uint32_t rows, EncodedBand& band) {
    const std::optional<VL_TiffDirectory> d = VL_readTiffDirectory(band.bytes.data(), band.bytes.size());
    if (!d || d->big) return false;
    const std::uint32_t rowsPerStrip = std::min(layout.rowsPerStrip, rows);
    const auto is = [&d](std::uint16_t tag, std::uint64_t value) { return d->first(tag) == value; };
    if (!is(256, layout.width) || !is(257, rows) || !is(258, static_cast<std::uint64_t>(layout.bitsPerSample)) ||
        !is(259, static_cast<std::uint64_t>(layout.compression)) ||
        !is(277, static_cast<std::uint64_t>(layout.channels)) || !is(278, rowsPerStrip)) {
        return false;
    }
    const VL_TiffEntry* offsetsEntry = d->find(273);
    const VL_TiffEntry* countsEntry = d->find(279);
    if (offsetsEntry == nullptr || countsEntry == nullptr) return false;
    const std::vector<std::uint64_t> offsets = d->values(*offsetsEntry);
    const std::vector<std::uint64_t> counts = d->values(*countsEntry);
    if (offsets.size() != velmora::runtime::ceilDiv(rows, rowsPerStrip) || counts.size() != offsets.size()) return false;
    band.strips.reserve(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (counts[i] == 0 || !d->file.has(offsets[i], counts[i])) return false;
        band.strips.emplace_back(static_cast<std::size_t>(offsets[i]), static_cast<std::size_t>(counts[i]));
    }
    return true;
}

EncodedBand encodeWithOpenCv(const cv::Mat& image, const TiffLayout& layout, const std::vector<int>& params,
                             std::uint32_t firstRow, std::uint32_t rows) {
    EncodedBand band;
    try {
        const cv::Mat rowsOf = image.rowRange(static_cast<int>(firstRow), static_cast<int>(firstRow + rows));
        if (!cv::imencode(".tif", rowsOf, band.bytes, params) || !takeStrips(layout, rows, band)) band = {};
    } catch (const std::exception&) {
        band = {};
    }
    return band;
}

void putNumber(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xff));
}

// The order in which libtiff writes the fields whose values can be too long
// for their entries: bits per sample, strip byte counts, strip offsets,
// sample format.
constexpr std::uint16_t kValuesOrder[] = {258, 279, 273, 339};

struct Field {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::vector<std::uint64_t> values;
};

// The directory libtiff writes for OpenCV's tags when it starts at `at`:
// entries in tag order, then the values too long for their entries in the
// order libtiff emits the fields. Nothing where libtiff would refuse the
// values (a count too large for the SHORT it chose).
std::optional<std::vector<std::uint8_t>> directoryBytes(const TiffLayout& layout, std::uint64_t at,
                                                        std::vector<std::uint64_t> offsets,
                                                        std::vector<std::uint64_t> counts) {
    const auto shortOrLong = [](std::uint64_t value) -> std::uint16_t { return value <= 0xffff ? 3 : 4; };
    // libtiff's choice for the byte counts: SHORT when there are several and
    // a strip's raw size rules out a count past 16 bits (for LZW it assumes
    // at most a tenth of the 16-bit range raw).
    const std::uint64_t stripBytes = std::uint64_t{layout.rowBytes} * std::min(layout.rowsPerStrip, layout.height);
    const bool longCounts = counts.size() <= 1 ||
                            (layout.compression == kCompressionNone ? stripBytes > 0xffff : stripBytes >= 0xffff / 10);
    if (!longCounts && std::any_of(counts.begin(), counts.end(), [](std::uint64_t c) { return c > 0xffff; })) {
        return std::nullopt;
    }
    const auto perSample = [&layout](int value) {
        return std::vector<std::uint64_t>(static_cast<std::size_t>(layout.channels), static_cast<std::uint64_t>(value));
    };
    std::vector<Field> fields = {
        {256, shortOrLong(layout.width), {layout.width}},
        {257, shortOrLong(layout.height), {layout.height}},
        {258, 3, perSample(layout.bitsPerSample)},
        {259, 3, {static_cast<std::uint64_t>(layout.compression)}},
        {262, 3, {layout.channels > 1 ? 2u : 1u}},  // RGB, or black is zero
        {273, 4, std::move(offsets)},
        {277, 3, {static_cast<std::uint64_t>(layout.channels)}},
        {278, shortOrLong(layout.rowsPerStrip), {layout.rowsPerStrip}},
        {279, static_cast<std::uint16_t>(longCounts ? 4 : 3), std::move(counts)},
        {284, 3, {1}},  // samples interleaved
    };
    if (layout.compression == kCompressionLzw) fields.push_back({317, 3, {2}});  // horizontal differencing
    fields.push_back({339, 3, perSample(layout.sampleFormat)});
    const auto bytesOf = [](const Field& f) { return f.values.size() * (f.type == 3 ? 2u : 4u); };

    // Every value is 2 or 4 bytes wide: each stays on the word boundary libtiff keeps.
    std::uint64_t data = at + 2 + 12 * fields.size() + 4;
    std::vector<std::uint64_t> dataAt(fields.size(), 0);
    for (const std::uint16_t tag : kValuesOrder) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].tag != tag || bytesOf(fields[i]) <= 4) continue;
            dataAt[i] = data;
            data += bytesOf(fields[i]);
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(data - at));
    putNumber(out, fields.size(), 2);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        putNumber(out, f.tag, 2);
        putNumber(out, f.type, 2);
        putNumber(out, f.values.size(), 4);
        if (bytesOf(f) > 4) {
            putNumber(out, dataAt[i], 4);
            continue;
        }
        for (const std::uint64_t v : f.values) putNumber(out, v, f.type == 3 ? 2 : 4);
        for (std::size_t pad = bytesOf(f); pad < 4; ++pad) out.push_back(0);
    }
    putNumber(out, 0, 4);  // no further directory
    for (const std::uint16_t tag : kValuesOrder) {
        for (const Field& f : fields) {
            if (f.tag != tag || bytesOf(f) <= 4) continue;
            for (const std::uint64_t v : f.values) putNumber(out, v, f.type == 3 ? 2 : 4);
        }
    }
    return out;
}

// Header, strips, directory: the file OpenCV's writer leaves, from bands it
// encoded. kBandFailed also when the file would pass classic TIFF's 4 GiB.
Written assembleFromBands(const std::string& path, const cv::Mat& image, const TiffLayout& layout,
                          const std::vector<int>& params, const std::function<bool()>& stop) {
    // OpenCV fills its table of codecs on first use: asked here, on the
    // calling thread, the table is whole before any worker starts and reads it.
    if (!cv::haveImageWriter(".tif")) return Written::kBandFailed;
    velmora::os::OutputFile file(path);
    if (file.status() != velmora::os::FileWrite::kWritten) return Written::kFailed;
    const std::uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};  // the directory's offset comes last
    if (!file.append(header, sizeof(header))) return Written::kFailed;
    std::uint64_t end = sizeof(header);
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> counts;
    offsets.reserve(static_cast<std::size_t>(layout.strips()));
    counts.reserve(static_cast<std::size_t>(layout.strips()));
    bool tooLarge = false;
    const auto encode = [&](std::uint32_t firstRow, std::uint32_t rows) {
        return encodeWithOpenCv(image, layout, params, firstRow, rows);
    };
    const auto write = [&](const EncodedBand& band) {
        for (std::size_t i = 0; i < band.strips.size();) {
            // Strips that follow one another in the band's file go out in one write.
            const std::size_t from = band.strips[i].first;
            std::size_t to = from;
            do {
                offsets.push_back(end + (to - from));
                counts.push_back(band.strips[i].second);
                to += band.strips[i].second;
                ++i;
            } while (i < band.strips.size() && band.strips[i].first == to);
            if (end + (to - from) > kClassicTiffEnd) {
                tooLarge = true;
                return false;
            }
            if (!file.append(band.bytes.data() + from, to - from)) return false;
            end += to - from;
        }
        return true;
    };
    const Written result = writeInRounds(layout, stop, encode, write);
    if (tooLarge) return Written::kBandFailed;
    if (result != Written::kWritten) return result;
    if (offsets.size() != layout.strips()) return Written::kBandFailed;
    if (end % 2 != 0) {
        const std::uint8_t pad = 0;
        if (!file.append(&pad, 1)) return Written::kFailed;
        ++end;
    }
    const std::optional<std::vector<std::uint8_t>> directory =
        directoryBytes(layout, end, std::move(offsets), std::move(counts));
    if (!directory) return Written::kBandFailed;
    if (end + directory->size() > kClassicTiffEnd) return Written::kBandFailed;
    std::vector<std::uint8_t> directoryOffset;
    putNumber(directoryOffset, end, 4);
    const bool ok = file.append(directory->data(), directory->size()) &&
                    file.writeAt(4, directoryOffset.data(), directoryOffset.size()) && file.close();
    return ok ? Written::kWritten : Written::kFailed;
}

#if defined(VELMORA_HAVE_LIBTIFF)

// ---- libtiff's own codec, the file written through libtiff ----

// OpenCV's tags, set in its order (the predictor is the codec's own tag).
bool setTags(TIFF* tif, const TiffLayout& layout, std::uint32_t height) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width) == 1 && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression) == 1 &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.channels) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat) == 1 &&
           (layout.compression != COMPRESSION_LZW || TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1);
}

// libtiff's messages are not the user's: a failure reads as the writer's own.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class OpenOptions {
public:
    OpenOptions() : options_(TIFFOpenOptionsAlloc()) {
        if (options_ == nullptr) return;
        TIFFOpenOptionsSetErrorHandlerExtR(options_, quiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, quiet, nullptr);
    }
    ~OpenOptions() { TIFFOpenOptionsFree(options_); }
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;
    TIFFOpenOptions* get() const { return options_; }

private:
    TIFFOpenOptions* options_;
};

// A TIFF written into memory: a band of the image is encoded there by
// libtiff's own codec, and its strips' bytes taken out.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
};

tmsize_t memoryRead(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t memoryWrite(thandle_t handle, void* data, tmsize_t size) {
    auto& file = *static_cast<MemoryFile*>(handle);
    if (size < 0) return -1;
    const std::uint64_t end = file.at + static_cast<std::uint64_t>(size);
    if (end > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(end));
    std::memcpy(file.bytes.data() + file.at, data, static_cast<std::size_t>(size));
    file.at = end;
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto& file = *static_cast<MemoryFile*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? file.bytes.size() : 0;
    file.at = base + offset;
    return file.at;
}

int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// The output as libtiff writes it: positioned writes into the scratch file
// of an OutputFile, put in place only once the whole file went through.
struct OutputStream {
    explicit OutputStream(const std::string& path) : file(path) {}
    velmora::os::OutputFile file;
    std::uint64_t at = 0;
    std::uint64_t end = 0;
};

tmsize_t streamWrite(thandle_t handle, void* data, tmsize_t size) {
    auto& stream = *static_cast<OutputStream*>(handle);
    if (size < 0 || !stream.file.writeAt(stream.at, data, static_cast<std::size_t>(size))) return -1;
    stream.at += static_cast<std::uint64_t>(size);
    stream.end = std::max(stream.end, stream.at);
    return size;
}

toff_t streamSeek(thandle_t handle, toff_t offset, int whence) {
    auto& stream = *static_cast<OutputStream*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? stream.at : whence == SEEK_END ? stream.end : 0;
    stream.at = base + offset;
    return stream.at;
}

toff_t streamSize(thandle_t handle) { return static_cast<OutputStream*>(handle)->end; }

// Row `y` of the image as the file holds it: RGB order, contiguous.
void fileRow(const cv::Mat& image, int y, std::uint8_t* out, std::size_t rowBytes) {
    if (image.channels() == 1) {
        std::memcpy(out, image.ptr(y), rowBytes);
        return;
    }
    cv::Mat row(1, image.cols, image.type(), out);
    cv::cvtColor(image.row(y), row, cv::COLOR_BGR2RGB);
}

// The encoded strips of rows [firstRow, firstRow + rows), which start on a
// strip boundary. Empty when libtiff failed.
EncodedBand encodeBand(const cv::Mat& image, const TiffLayout& layout, std::uint32_t firstRow, std::uint32_t rows,
                       const OpenOptions& options) {
    EncodedBand band;
    MemoryFile file;
    // Room for the band uncompressed: noisy samples barely compress, and a
    // buffer that grows is copied onto fresh pages.
    file.bytes.reserve(layout.rowBytes * rows + 4096);
    TIFF* tif = TIFFClientOpenExt("band", "w", &file, memoryRead, memoryWrite, memorySeek, memoryClose, memorySize,
                                  memoryMap, memoryUnmap, options.get());
    if (tif == nullptr) return band;
    // libtiff's predictor differences the row it is given in place.
    std::vector<std::uint8_t> row(layout.rowBytes);
    bool ok = setTags(tif, layout, rows);
    for (std::uint32_t y = 0; ok && y < rows; ++y) {
        fileRow(image, static_cast<int>(firstRow + y), row.data(), layout.rowBytes);
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFFlushData(tif) == 1;
    const std::uint32_t strips = ok ? TIFFNumberOfStrips(tif) : 0;
    std::uint64_t total = 0;
    for (std::uint32_t s = 0; s < strips; ++s) total += TIFFGetStrileByteCount(tif, s);
    if (total <= file.bytes.size()) band.bytes.reserve(static_cast<std::size_t>(total));
    for (std::uint32_t s = 0; ok && s < strips; ++s) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, s);
        const std::uint64_t size = TIFFGetStrileByteCount(tif, s);
        ok = offset + size <= file.bytes.size();
        if (!ok) break;
        band.strips.emplace_back(band.bytes.size(), static_cast<std::size_t>(size));
        band.bytes.insert(band.bytes.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          file.bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    TIFFCleanup(tif);
    if (!ok) band = {};
    return band;
}

bool writeTiffWithLibtiff(const std::string& path, const cv::Mat& image, const TiffLayout& layout,
                          const std::function<bool()>& stop, bool& stopped) {
    const OpenOptions options;
    if (options.get() == nullptr) return false;
    // Not TIFFOpen: it would follow a link put at `path` into the file it names.
    OutputStream stream(path);
    if (stream.file.status() != velmora::os::FileWrite::kWritten) return false;
    TIFF* tif = TIFFClientOpenExt(path.c_str(), "w", &stream, memoryRead, streamWrite, streamSeek, memoryClose,
                                  streamSize, memoryMap, memoryUnmap, options.get());
    if (tif == nullptr) return false;
    if (!setTags(tif, layout, layout.height)) {
        TIFFClose(tif);
        return false;
    }
    std::uint32_t strip = 0;
    const auto encode = [&](std::uint32_t firstRow, std::uint32_t rows) {
        return encodeBand(image, layout, firstRow, rows, options);
    };
    const auto write = [&](const EncodedBand& band) {
        for (const auto& [at, bytes] : band.strips) {
            const auto size = static_cast<tmsize_t>(bytes);
            if (TIFFWriteRawStrip(tif, strip++, const_cast<std::uint8_t*>(band.bytes.data()) + at, size) != size) return false;
        }
        return true;
    };
    const Written result = writeInRounds(layout, stop, encode, write);
    stopped = result == Written::kStopped;
    const bool ok = result == Written::kWritten && strip == TIFFNumberOfStrips(tif) && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok && stream.file.close();
}

#endif

}  // namespace

bool VL_writeTiffFromEncodedBands(const std::string& path, const cv::Mat& image, std::string& error,
                                  const std::vector<int>& params, const std::function<bool()>& stop) {
    TiffLayout layout;
    if (path.empty() || image.empty() || !namesTiff(path) || !layoutFor(image, params, layout) ||
        8 + std::uint64_t{layout.rowBytes} * layout.height > kClassicTiffEnd) {
        return writeWithOpenCv(path, image, error, params, stop);
    }
    switch (assembleFromBands(path, image, layout, params, stop)) {
        case Written::kWritten:
            return true;
        case Written::kStopped:
            error = stoppedWrite(path);
            return false;
        case Written::kBandFailed:
            (void)velmora::os::removeFile(path);
            return writeWithOpenCv(path, image, error, params, stop);
        case Written::kFailed:
            break;
    }
    error = VL_failedImageWrite(path, image);
    return false;
}

bool VL_writeImageFileInParallel(const std::string& path, const cv::Mat& image, std::string& error,
                                 const std::vector<int>& params, const std::function<bool()>& stop) {
#if defined(VELMORA_HAVE_LIBTIFF)
    TiffLayout layout;
    if (path.empty() || image.empty() || !namesTiff(path) || !layoutFor(image, params, layout)) {
        return VL_writeImageFile(path, image, error, params);
    }
    bool stopped = false;
    if (writeTiffWithLibtiff(path, image, layout, stop, stopped)) return true;
    error = stopped ? stoppedWrite(path) : VL_failedImageWrite(path, image);
    return false;
#else
    return VL_writeTiffFromEncodedBands(path, image, error, params, stop);
#endif
}
