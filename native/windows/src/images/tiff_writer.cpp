#include "images/tiff_writer.h"

#include "images/image_adapters.h"

#if defined(VELMORA_HAVE_LIBTIFF)

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include "os.h"
#include "text/path_names.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"

namespace {

// The directory and strip layout OpenCV's writer gives an image.
struct TiffLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int bitsPerSample = 0;
    int sampleFormat = 0;
    int compression = COMPRESSION_NONE;
    std::uint32_t rowsPerStrip = 1;
    std::size_t rowBytes = 0;
};

bool namesTiff(const std::string& path) {
    std::string lower;
    for (const char ch : VL_fileExtensionOf(path)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower == ".tif" || lower == ".tiff";
}

// False for what only OpenCV's own writer lays out.
bool layoutFor(const cv::Mat& image, const std::vector<int>& params, TiffLayout& layout) {
    int compression = COMPRESSION_LZW;
    bool compressionGiven = false;
    if (params.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < params.size(); i += 2) {
        if (params[i] != cv::IMWRITE_TIFF_COMPRESSION) return false;
        compression = params[i + 1];
        compressionGiven = true;
    }
    if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW) return false;
    const int depth = image.depth();
    const int channels = image.channels();
    if (image.dims != 2 || image.empty() || (channels != 1 && channels != 3)) return false;
    switch (depth) {
        case CV_8U:
            layout.bitsPerSample = 8;
            layout.sampleFormat = SAMPLEFORMAT_UINT;
            break;
        case CV_16U:
            layout.bitsPerSample = 16;
            layout.sampleFormat = SAMPLEFORMAT_UINT;
            break;
        case CV_32F:
            if (channels == 3 && !compressionGiven) return false;
            layout.bitsPerSample = 32;
            layout.sampleFormat = SAMPLEFORMAT_IEEEFP;
            compression = COMPRESSION_NONE;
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
// strip boundary: a band written through libtiff as an image of its own
// encodes each strip exactly as the whole image would (a strip's encoding
// starts afresh). Empty when libtiff failed.
struct EncodedBand {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> stripSizes;
};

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
        band.bytes.insert(band.bytes.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          file.bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        band.stripSizes.push_back(static_cast<std::size_t>(size));
    }
    TIFFCleanup(tif);
    if (!ok) band = {};
    return band;
}

// About this many rows' bytes go to one band (a whole number of strips), and
// at most so many raw bytes are encoded before their strips go to the file.
// Bands are small beside a round, so that its last ones do not leave most
// threads idle (a 2 MP 16-bit stack in 512 KiB bands is nine of them).
constexpr std::size_t kBandBytes = std::size_t{1} << 17;
constexpr std::size_t kRoundBytes = std::size_t{8} << 20;

bool writeTiff(const std::string& path, const cv::Mat& image, const TiffLayout& layout,
               const std::function<bool()>& stop, bool& stopped) {
    const OpenOptions options;
    if (options.get() == nullptr) return false;
    TIFF* tif = TIFFOpenExt(path.c_str(), "w", options.get());
    if (tif == nullptr) return false;
    bool ok = setTags(tif, layout, layout.height);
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
            const std::uint32_t rows = std::min(bandRows, layout.height - firstRow);
            encoded[i] = encodeBand(image, layout, firstRow, rows, options);
        });
    };
    std::uint32_t strip = 0;
    const auto writeRound = [&](std::vector<EncodedBand>& encoded) {
        for (EncodedBand& band : encoded) {
            std::size_t at = 0;
            ok = ok && !band.stripSizes.empty();
            for (std::size_t s = 0; ok && s < band.stripSizes.size(); ++s, ++strip) {
                const auto size = static_cast<tmsize_t>(band.stripSizes[s]);
                ok = TIFFWriteRawStrip(tif, strip, band.bytes.data() + at, size) == size;
                at += band.stripSizes[s];
            }
            band = {};
        }
    };
    // Each round's strips go to the file while the next round is encoded:
    // the copy into the file is a serial stretch as long as a round's encoding.
    std::vector<EncodedBand> current;
    std::vector<EncodedBand> next;
    if (ok && bands > 0) encodeRound(0, current);
    for (std::uint32_t first = 0; ok && first < bands; first += bandsPerRound) {
        if (stop && stop()) {
            stopped = true;
            ok = false;
            break;
        }
        const std::uint32_t following = first + bandsPerRound;
        const bool more = following < bands;
        velmora::runtime::runBeside(more, [&] { writeRound(current); }, [&] {
            if (more) encodeRound(following, next);
        });
        std::swap(current, next);
    }
    ok = ok && strip == TIFFNumberOfStrips(tif) && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

}  // namespace

bool VL_writeImageFileInParallel(const std::string& path, const cv::Mat& image, std::string& error,
                                 const std::vector<int>& params, const std::function<bool()>& stop) {
    TiffLayout layout;
    if (path.empty() || image.empty() || !namesTiff(path) || !layoutFor(image, params, layout)) {
        return VL_writeImageFile(path, image, error, params);
    }
    bool stopped = false;
    if (writeTiff(path, image, layout, stop, stopped)) return true;
    if (stopped) {
        (void)velmora::os::removeFile(path);
        error = "Writing " + path + " was stopped; the partial file was removed.";
        return false;
    }
    error = VL_failedImageWrite(path, image);
    return false;
}

#else

#include "os.h"

// OpenCV's writer cannot be interrupted: a stop that came while it wrote is
// heard once it is done, and the file goes as a stopped one would.
bool VL_writeImageFileInParallel(const std::string& path, const cv::Mat& image, std::string& error,
                                 const std::vector<int>& params, const std::function<bool()>& stop) {
    const bool written = VL_writeImageFile(path, image, error, params);
    if (!written || !stop || !stop()) return written;
    (void)velmora::os::removeFile(path);
    error = "Writing " + path + " was stopped; the file was removed.";
    return false;
}

#endif
