#include "images/tiff_bands.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/tiff_directory.h"
#include "runtime/counting.h"

namespace {

using Directory = VL_TiffDirectory;
using Entry = VL_TiffEntry;

std::optional<Directory> readDirectory(const unsigned char* bytes, std::size_t size) {
    return VL_readTiffDirectory(bytes, size);
}

constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripByteCounts = 279;

// A directory entry of the band's file: its values as the file holds them.
struct BandEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::string value;
};

using Piece = std::pair<std::uint64_t, std::uint64_t>;  // offset, size in the file
using Strip = std::vector<Piece>;

std::uint64_t bytesOf(const Strip& strip) {
    std::uint64_t total = 0;
    for (const Piece& piece : strip) total += piece.second;
    return total;
}

class BandFile {
public:
    BandFile(const Directory& d, std::vector<BandEntry> kept) : d_(d), kept_(std::move(kept)) {}

    // The band's TIFF of `rows` rows: each strip the given pieces (offset,
    // size) of the file, one after another.
    const std::vector<unsigned char>& build(std::uint64_t rows, std::uint64_t rowsPerStrip, const std::vector<Strip>& strips) {
        std::vector<BandEntry> entries = kept_;
        std::string counts;
        for (const Strip& strip : strips) counts += number(bytesOf(strip), 4);
        entries.push_back({kImageLength, 4, 1, number(rows, 4)});
        entries.push_back({kRowsPerStrip, 4, 1, number(rowsPerStrip, 4)});
        entries.push_back({kStripByteCounts, 4, strips.size(), counts});
        entries.push_back({kStripOffsets, 4, strips.size(), std::string(strips.size() * 4, '\0')});
        std::stable_sort(entries.begin(), entries.end(), [](const BandEntry& a, const BandEntry& b) { return a.tag < b.tag; });

        // Header, directory, the values that do not fit in their entries, the data.
        std::uint64_t at = 8 + 2 + entries.size() * 12 + 4;
        std::vector<std::uint64_t> valueAt(entries.size(), 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].value.size() <= 4) continue;
            valueAt[i] = at;
            at += entries[i].value.size() + (entries[i].value.size() & 1);  // values start on a word boundary
        }
        std::uint64_t data = at;
        for (BandEntry& e : entries) {
            if (e.tag != kStripOffsets) continue;
            e.value.clear();
            for (const Strip& strip : strips) {
                e.value += number(data, 4);
                data += bytesOf(strip);
            }
        }

        out_.clear();
        out_.reserve(static_cast<std::size_t>(data));
        out_.push_back(d_.file.data[0]);
        out_.push_back(d_.file.data[1]);
        append(number(42, 2));
        append(number(8, 4));
        append(number(entries.size(), 2));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const BandEntry& e = entries[i];
            append(number(e.tag, 2));
            append(number(e.type, 2));
            append(number(e.count, 4));
            if (e.value.size() <= 4) {
                std::string inline4 = e.value;
                inline4.resize(4, '\0');
                append(inline4);
            } else {
                append(number(valueAt[i], 4));
            }
        }
        append(number(0, 4));
        for (const BandEntry& e : entries) {
            if (e.value.size() <= 4) continue;
            append(e.value);
            if (e.value.size() & 1) out_.push_back(0);
        }
        for (const Strip& strip : strips) {
            for (const Piece& piece : strip) {
                const unsigned char* from = d_.file.data + piece.first;
                out_.insert(out_.end(), from, from + piece.second);
            }
        }
        return out_;
    }

private:
    std::string number(std::uint64_t value, std::size_t width) const {
        std::string out(width, '\0');
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = 8 * (d_.file.little ? i : width - 1 - i);
            out[i] = static_cast<char>((value >> shift) & 0xff);
        }
        return out;
    }
    void append(const std::string& text) { out_.insert(out_.end(), text.begin(), text.end()); }

    const Directory& d_;
    std::vector<BandEntry> kept_;
    std::vector<unsigned char> out_;
};

// Tags left out of a band's file: the four it sets itself, and those that
// point at other directories (their offsets would name nothing in the band).
bool bandSetsOrDrops(std::uint16_t tag) {
    switch (tag) {
        case kImageLength: case kStripOffsets: case kRowsPerStrip: case kStripByteCounts:
        case 330: case 34665: case 34853: case 40965:  // SubIFDs, Exif, GPS, Interoperability
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::uint64_t> VL_tiffDataEnd(const unsigned char* bytes, std::size_t size) {
    const std::optional<Directory> d = readDirectory(bytes, size);
    if (!d) return std::nullopt;
    const bool tiled = d->find(324) != nullptr;
    const Entry* offsets = d->find(tiled ? 324 : kStripOffsets);
    const Entry* counts = d->find(tiled ? 325 : kStripByteCounts);
    if (offsets == nullptr || counts == nullptr || offsets->count == 0 || offsets->count != counts->count) {
        return std::nullopt;
    }
    const std::vector<std::uint64_t> at = d->values(*offsets);
    const std::vector<std::uint64_t> length = d->values(*counts);
    if (at.size() != length.size() || at.empty()) return std::nullopt;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (length[i] > std::numeric_limits<std::uint64_t>::max() - at[i]) return std::nullopt;
        end = std::max(end, at[i] + length[i]);
    }
    return end;
}

bool VL_tiffDirectoryWithin(const unsigned char* bytes, std::size_t size) {
    const std::optional<Directory> d = readDirectory(bytes, size);
    if (!d) return false;
    const std::uint64_t directory = d->big ? d->file.at(8, 8) : d->file.at(4, 4);
    // Every entry kept: none points past the bytes or has a type not followed here.
    return d->entries.size() == d->file.at(directory, d->big ? 8 : 2);
}

VL_TiffData VL_judgeTiffData(const unsigned char* bytes, std::size_t size, std::uint64_t fileSize) {
    const std::optional<Directory> d = readDirectory(bytes, size);
    if (!d) return VL_TiffData::kMissing;
    const bool tiled = d->find(324) != nullptr;
    const Entry* offsetsEntry = d->find(tiled ? 324 : kStripOffsets);
    if (offsetsEntry == nullptr) return VL_TiffData::kMissing;
    const std::vector<std::uint64_t> offsets = d->values(*offsetsEntry);
    if (offsets.empty()) return VL_TiffData::kMissing;
    // The decoder estimates byte counts that are absent or do not match the
    // offsets, and may then read the image: only the decode can tell.
    const Entry* countsEntry = d->find(tiled ? 325 : kStripByteCounts);
    if (countsEntry == nullptr) return VL_TiffData::kUnjudged;
    const std::vector<std::uint64_t> counts = d->values(*countsEntry);
    if (offsets.size() != counts.size()) return VL_TiffData::kUnjudged;

    const std::uint64_t width = d->first(256).value_or(0);
    const std::uint64_t height = d->first(kImageLength).value_or(0);
    const std::uint64_t samples = d->first(277).value_or(1);
    const Entry* bitsEntry = d->find(258);
    const std::vector<std::uint64_t> bits =
        bitsEntry != nullptr ? d->values(*bitsEntry) : std::vector<std::uint64_t>{1};
    const std::uint64_t photometric = d->first(262).value_or(9);
    const bool raw = d->first(259).value_or(1) == 1;
    const bool plainKind = !tiled && raw && d->first(284).value_or(1) == 1 &&
                           d->first(339).value_or(1) == 1 && d->find(338) == nullptr &&
                           ((samples == 1 && photometric == 1) || (samples == 3 && photometric == 2)) &&
                           width > 0 && height > 0 && width <= (1u << 20) && height <= (1u << 20) &&
                           bits.size() == samples && (bits[0] == 8 || bits[0] == 16) &&
                           std::all_of(bits.begin(), bits.end(), [&](std::uint64_t b) { return b == bits[0]; });
    const std::uint64_t rowBytes = plainKind ? width * samples * bits[0] / 8 : 0;
    const std::uint64_t rowsPerStrip =
        plainKind ? std::clamp<std::uint64_t>(d->first(kRowsPerStrip).value_or(height), 1, height) : 0;
    const bool stripsFit = plainKind && offsets.size() == velmora::runtime::ceilDiv(height, rowsPerStrip);
    // Raw data the decoder reads by its rows, not by the byte counts, in a
    // layout not followed here: only the decode can tell.
    if (raw && !stripsFit) return VL_TiffData::kUnjudged;
    bool whole = stripsFit;
    for (std::size_t s = 0; s < offsets.size(); ++s) {
        std::uint64_t needed = counts[s];
        if (stripsFit) {
            const std::uint64_t rows = std::min(rowsPerStrip, height - s * rowsPerStrip);
            needed = std::min(needed, rows * rowBytes);
            whole = whole && counts[s] >= rows * rowBytes;
        }
        if (offsets[s] > fileSize || needed > fileSize - offsets[s]) return VL_TiffData::kMissing;
    }
    return whole ? VL_TiffData::kWhole : VL_TiffData::kUnjudged;
}

namespace {

// A strip layout decoded in bands here, as the directory gives it.
struct BandedLayout {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t rowBytes = 0;
    std::uint64_t rowsPerStrip = 0;
    std::uint64_t stripCount = 0;
    bool raw = false;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> counts;
};

// The bits of each sample when the directory's samples are of a kind each
// band decodes alone; 0 otherwise.
std::uint64_t bandableSampleBits(const Directory& d) {
    if (d.find(322) != nullptr || d.find(324) != nullptr) return 0;  // tiles
    const std::uint64_t width = d.first(256).value_or(0);
    const std::uint64_t height = d.first(kImageLength).value_or(0);
    const std::uint64_t samples = d.first(277).value_or(1);
    const std::uint64_t compression = d.first(259).value_or(1);
    const std::uint64_t photometric = d.first(262).value_or(9);
    const Entry* bitsEntry = d.find(258);
    const std::vector<std::uint64_t> bits = bitsEntry != nullptr ? d.values(*bitsEntry) : std::vector<std::uint64_t>{1};
    const bool knownCodec = compression == 1 || compression == 5 || compression == 8 || compression == 32946 ||
                            compression == 32773;
    const bool bandable = width != 0 && height != 0 && width <= (1u << 20) && height <= (1u << 20) && knownCodec &&
                          d.first(284).value_or(1) == 1 && (photometric == 1 || photometric == 2) &&
                          d.first(339).value_or(1) == 1 && (samples == 1 || samples == 3 || samples == 4) &&
                          !bits.empty() && (bits[0] == 8 || bits[0] == 16) &&
                          std::all_of(bits.begin(), bits.end(), [&](std::uint64_t b) { return b == bits[0]; });
    return bandable ? bits[0] : 0;
}

// The strips of an image of at least two bands, each within the file (raw
// ones holding all their rows); nothing for any layout the decoder should
// judge whole.
std::optional<BandedLayout> bandedLayout(const Directory& d, std::size_t bandBytes) {
    const std::uint64_t bits = bandableSampleBits(d);
    if (bits == 0) return std::nullopt;
    BandedLayout l;
    l.width = d.first(256).value_or(0);
    l.height = d.first(kImageLength).value_or(0);
    l.rowBytes = l.width * d.first(277).value_or(1) * bits / 8;
    if (l.rowBytes * l.height < 2 * static_cast<std::uint64_t>(bandBytes)) return std::nullopt;
    l.rowsPerStrip = std::clamp<std::uint64_t>(d.first(kRowsPerStrip).value_or(l.height), 1, l.height);
    const Entry* offsetsEntry = d.find(kStripOffsets);
    const Entry* countsEntry = d.find(kStripByteCounts);
    if (offsetsEntry == nullptr || countsEntry == nullptr) return std::nullopt;
    l.offsets = d.values(*offsetsEntry);
    l.counts = d.values(*countsEntry);
    l.stripCount = velmora::runtime::ceilDiv(l.height, l.rowsPerStrip);
    if (l.offsets.size() != l.stripCount || l.counts.size() != l.stripCount) return std::nullopt;
    l.raw = d.first(259).value_or(1) == 1;
    for (std::uint64_t s = 0; s < l.stripCount; ++s) {
        // Data beyond the file, or raw strips shorter than their rows, are for the decoder to judge.
        if (!d.file.has(l.offsets[s], l.counts[s])) return std::nullopt;
        const std::uint64_t rows = std::min(l.rowsPerStrip, l.height - s * l.rowsPerStrip);
        if (l.raw && l.counts[s] < rows * l.rowBytes) return std::nullopt;
    }
    if (!l.raw && l.stripCount < 2) return std::nullopt;
    return l;
}

// The directory's entries a band's file repeats, with their values.
std::vector<BandEntry> keptEntries(const Directory& d, const unsigned char* bytes) {
    std::vector<BandEntry> kept;
    for (const Entry& e : d.entries) {
        if (bandSetsOrDrops(e.tag)) continue;
        kept.push_back({e.tag, e.type, e.count,
                        std::string(reinterpret_cast<const char*>(bytes + e.valueAt), static_cast<std::size_t>(e.valueBytes))});
    }
    return kept;
}

// The pieces of the file that hold rows [first, first + rows): raw rows as
// one strip taken from the strips that hold them, compressed strips whole.
void bandPieces(const BandedLayout& l, std::uint64_t first, std::uint64_t rows, std::uint64_t stripsPerBand,
                std::vector<Strip>& strips) {
    strips.clear();
    if (l.raw) {
        strips.emplace_back();
        for (std::uint64_t y = first; y < first + rows;) {
            const std::uint64_t s = y / l.rowsPerStrip;
            const std::uint64_t run = std::min(first + rows, (s + 1) * l.rowsPerStrip) - y;
            strips.back().push_back({l.offsets[s] + (y - s * l.rowsPerStrip) * l.rowBytes, run * l.rowBytes});
            y += run;
        }
        return;
    }
    const std::uint64_t from = first / l.rowsPerStrip;
    for (std::uint64_t s = from; s < std::min(l.stripCount, from + stripsPerBand); ++s) {
        strips.push_back({{l.offsets[s], l.counts[s]}});
    }
}

// The first band, which tells the decoded type; the image is then made whole.
bool decodeFirstBand(const cv::Mat& encoded, int readFlags, std::uint64_t width, std::uint64_t height, int bottom,
                     cv::Mat& image) {
    cv::Mat decoded;
    try {
        decoded = cv::imdecode(encoded, readFlags);
    } catch (const cv::Exception&) {
        decoded.release();
    }
    if (decoded.empty() || decoded.rows != bottom || decoded.cols != static_cast<int>(width)) return false;
    image.create(static_cast<int>(height), static_cast<int>(width), decoded.type());
    decoded.copyTo(image.rowRange(0, bottom));
    return true;
}

// A later band, decoded in place into its rows of the image; false when the
// decoder would not (the band differs from the first).
bool decodeLaterBand(const cv::Mat& encoded, int readFlags, int top, int bottom, cv::Mat& image) {
    cv::Mat rowsOut = image.rowRange(top, bottom);
    const unsigned char* expected = rowsOut.data;
    try {
        cv::imdecode(encoded, readFlags, &rowsOut);
    } catch (const cv::Exception&) {
        rowsOut.release();
    }
    return rowsOut.data == expected && rowsOut.rows == bottom - top;
}

}  // namespace

VL_TiffBands VL_decodeTiffInBands(const unsigned char* bytes, std::size_t size, int readFlags, cv::Mat& image,
                                  const std::function<bool()>& stop, std::size_t bandBytes) {
    image.release();
    if (readFlags != cv::IMREAD_UNCHANGED || bandBytes == 0) return VL_TiffBands::kNotBanded;
    const std::optional<Directory> found = readDirectory(bytes, size);
    if (!found || found->big || found->layoutFault != VL_TiffLayoutFault::kNone) return VL_TiffBands::kNotBanded;
    const Directory& d = *found;
    const std::optional<BandedLayout> layout = bandedLayout(d, bandBytes);
    if (!layout) return VL_TiffBands::kNotBanded;
    const BandedLayout& l = *layout;

    BandFile band(d, keptEntries(d, bytes));
    // Raw data is cut at any row; compressed strips stay whole.
    const std::uint64_t stripsPerBand = std::max<std::uint64_t>(1, bandBytes / (l.rowsPerStrip * l.rowBytes));
    const std::uint64_t bandRows =
        l.raw ? std::max<std::uint64_t>(1, bandBytes / l.rowBytes) : stripsPerBand * l.rowsPerStrip;
    std::vector<Strip> strips;
    for (std::uint64_t first = 0; first < l.height; first += bandRows) {
        if (stop && stop()) {
            image.release();
            return VL_TiffBands::kStopped;
        }
        const std::uint64_t rows = std::min(bandRows, l.height - first);
        bandPieces(l, first, rows, stripsPerBand, strips);
        const std::vector<unsigned char>& file = band.build(rows, l.raw ? rows : l.rowsPerStrip, strips);
        const cv::Mat encoded(1, static_cast<int>(file.size()), CV_8U, const_cast<unsigned char*>(file.data()));
        const auto top = static_cast<int>(first);
        const auto bottom = static_cast<int>(first + rows);
        if (first == 0) {
            if (!decodeFirstBand(encoded, readFlags, l.width, l.height, bottom, image)) return VL_TiffBands::kFailed;
            continue;
        }
        // Decoded in place, or the band differs from the first: then the decoder answers for the whole file.
        if (!decodeLaterBand(encoded, readFlags, top, bottom, image)) {
            image.release();
            return VL_TiffBands::kFailed;
        }
    }
    return VL_TiffBands::kDecoded;
}
