#pragma once
// Little-endian TIFF files written byte by byte, with the directory right
// after the header (a file cut short keeps its directory, so it looks
// complete and only its image data is missing) and layouts a library writer
// will not produce: planar samples, tiles or strips that all point at one
// shared block (a small file that decodes to a huge image), compressed
// chunks that hold garbage.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TiffLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 8;
    std::uint16_t sampleFormat = 1;  // 1 unsigned, 2 signed, 3 float
    std::uint16_t compression = 1;   // 1 none, 8 deflate
    bool planar = false;
    std::uint32_t tileWidth = 0;  // tiles when both are set, else strips
    std::uint32_t tileHeight = 0;
    std::uint32_t rowsPerStrip = 0;  // 0: one strip for the whole image
    // Every chunk points at one block (zeros for no compression, a few
    // garbage bytes otherwise) instead of holding its own patterned data.
    bool sharedBlock = false;
    // The type of SamplesPerPixel and BitsPerSample: 3 SHORT, or 1 BYTE as
    // some writers use and the decoder accepts.
    std::uint16_t countsType = 3;
    // Entries written after the usual ones, as given: a tag listed again, a
    // type or a count no library writer uses. `value` is the entry's four
    // value bytes, the value itself or where its values would lie.
    struct RawEntry {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::uint32_t value;
    };
    std::vector<RawEntry> extra;
};

inline std::string tiffBytes(const TiffLayout& t) {
    const bool tiled = t.tileWidth != 0 && t.tileHeight != 0;
    const std::uint64_t bytesPerSample = (t.bits + 7u) / 8u;
    const std::uint64_t pixelSamples = t.planar ? 1 : t.samples;
    const std::uint32_t rows = t.rowsPerStrip == 0 ? t.height : t.rowsPerStrip;
    std::uint64_t across = 1;
    std::uint64_t down = (t.height + rows - 1) / rows;
    std::uint64_t chunkBytes = std::uint64_t{t.width} * rows * pixelSamples * bytesPerSample;
    if (tiled) {
        across = (t.width + t.tileWidth - 1) / t.tileWidth;
        down = (t.height + t.tileHeight - 1) / t.tileHeight;
        chunkBytes = std::uint64_t{t.tileWidth} * t.tileHeight * pixelSamples * bytesPerSample;
    }
    const std::uint64_t chunks = across * down * (t.planar ? t.samples : 1);
    const std::uint64_t storedBytes = t.compression == 1 ? chunkBytes : 64;

    // Entries: tag, type (3 SHORT, 4 LONG), values.
    std::vector<std::pair<std::uint16_t, std::pair<std::uint16_t, std::vector<std::uint32_t>>>> entries;
    const auto add = [&](std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values) {
        entries.push_back({tag, {type, std::move(values)}});
    };
    const std::vector<std::uint32_t> perSample(t.samples, 0);
    auto filled = [&](std::uint32_t value) { return std::vector<std::uint32_t>(perSample.size(), value); };
    add(256, 4, {t.width});
    add(257, 4, {t.height});
    add(258, t.countsType, filled(t.bits));
    add(259, 3, {t.compression});
    add(262, 3, {t.samples >= 3 ? 2u : 1u});
    const std::uint16_t offsetsTag = tiled ? 324 : 273;
    if (!tiled) add(273, 4, std::vector<std::uint32_t>(chunks, 0));
    add(277, t.countsType, {t.samples});
    if (!tiled) {
        add(278, 4, {rows});
        add(279, 4, std::vector<std::uint32_t>(chunks, static_cast<std::uint32_t>(storedBytes)));
    }
    add(284, 3, {t.planar ? 2u : 1u});
    if (tiled) {
        add(322, 4, {t.tileWidth});
        add(323, 4, {t.tileHeight});
        add(324, 4, std::vector<std::uint32_t>(chunks, 0));
        add(325, 4, std::vector<std::uint32_t>(chunks, static_cast<std::uint32_t>(storedBytes)));
    }
    if (t.samples == 4) add(338, 3, {2});  // unassociated alpha
    add(339, 3, filled(t.sampleFormat));

    // Directory at 8, then the values that do not fit in their entries, then the data.
    const std::uint64_t directoryBytes = 2 + (entries.size() + t.extra.size()) * 12 + 4;
    std::uint64_t arrays = 8 + directoryBytes;
    std::vector<std::uint64_t> arrayAt(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [type, values] = entries[i].second;
        const std::uint64_t size = values.size() * (type == 1 ? 1u : type == 3 ? 2u : 4u);
        if (size > 4) {
            arrayAt[i] = arrays;
            arrays += size;
        }
    }
    const std::uint64_t dataAt = arrays;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first != offsetsTag) continue;
        std::vector<std::uint32_t>& offsets = entries[i].second.second;
        for (std::uint64_t c = 0; c < chunks; ++c) {
            offsets[c] = static_cast<std::uint32_t>(dataAt + (t.sharedBlock ? 0 : c * storedBytes));
        }
    }

    std::string out;
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
    };
    out += "II";
    put(42, 2);
    put(8, 4);
    put(entries.size() + t.extra.size(), 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [type, values] = entries[i].second;
        put(entries[i].first, 2);
        put(type, 2);
        put(values.size(), 4);
        if (arrayAt[i] != 0) {
            put(arrayAt[i], 4);
        } else if (type == 1) {
            for (std::size_t v = 0; v < 4; ++v) put(v < values.size() ? values[v] : 0, 1);
        } else if (type == 3) {
            put(values[0], 2);
            put(values.size() > 1 ? values[1] : 0, 2);
        } else {
            put(values[0], 4);
        }
    }
    for (const TiffLayout::RawEntry& e : t.extra) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        put(e.value, 4);
    }
    put(0, 4);  // no next directory
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (arrayAt[i] == 0) continue;
        const auto& [type, values] = entries[i].second;
        for (const std::uint32_t v : values) put(v, type == 1 ? 1 : type == 3 ? 2 : 4);
    }
    const std::uint64_t dataBytes = t.sharedBlock ? storedBytes : chunks * storedBytes;
    out.reserve(out.size() + dataBytes);
    for (std::uint64_t i = 0; i < dataBytes; ++i) {
        const bool zero = t.sharedBlock && t.compression == 1;
        out.push_back(zero ? '\0' : static_cast<char>((i * 131u + i / 4096u) & 0xFF));
    }
    return out;
}
