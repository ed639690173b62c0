/*
 * Answers Star Glow requests: it turns request text into settings, analyses the shared live source
 * into a star catalog, and renders previews from that catalog as pipe-separated text. A preview
 * needs an earlier analysis of the same source generation at the same detection sensitivity, and
 * is refused without one. Both take what they need from the shared cache under its mutex, work
 * without the lock, then lock again to store results against the source revision they started
 * from. The preview's padded crop is borrowed from the cache, glowed in place by the CPU path,
 * restored and handed back.
 */
#include "effects/star_glow_glue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "caches/preview.h"
#include "gpu/render_stats.h"
#include "effects/parallel_rows.h"
#include "effects/tone_protocol.h"
#include "gpu/star_glow_renderer.h"
#include "images/opencv_loader.h"
#include "images/temp_images.h"
#include "imaging/pixel_vector.h"
#include "os.h"
#include "runtime/counting.h"
#include "text/base64.h"
#include "text/failure.h"
#include "text/fields.h"
#include "text/json_reader.h"

namespace sg = velmora::starglow;

namespace {

// The lower bound is applied last, so lo wins when lo is above hi, a case std::clamp does not
// allow and the largeSplit row can produce. A NaN fails both comparisons and comes out as NaN, so
// callers that can meet one replace it first.
double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

// Also builds the cache signature of an analysis. With six decimals, 0.5 becomes "0.500000", and
// two sensitivities that agree to six places share one catalog.
std::string percentF(double value) {
    char text[400];  // "%f" of any double fits
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

// ---- request settings -------------------------------------------------------------------

std::vector<const char*> VL_starGlowSettingKeys() {
    // Both spellings of a setting are listed, the alias right after its key, so a request using
    // either one passes the check for unknown keys.
    std::vector<const char*> keys;
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowSettingRows) {
        keys.push_back(row.key);
        if (row.alias != nullptr) keys.push_back(row.alias);
    }
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowOtherSettingRows) keys.push_back(row.key);
    return keys;
}

namespace {

// The keys of the preview and analysis requests beside the settings.
constexpr const char* kStarGlowRequestKeys[] = {"requestId",        "renderSignature", "allowCpuFallback",
                                                "maskEdge",         "skyMaskPath",     "skyMaskPathBase64",
                                                "processingDevice", "gpuAdapterIndex"};

// The setting keys go in twice: once among the accepted groups and once as the list that follows
// the message's wording about settings.
void refuseUnknownKeys(const VL_JsonKeys& keys) {
    const std::vector<const char*> settings = VL_starGlowSettingKeys();
    VL_refuseUnknownKeys(keys.text(), "Star Glow request", {settings, kStarGlowRequestKeys, VL_kPreviewRequestKeys},
                         "its settings are", settings);
}

}  // namespace

// Driven by the row table: each row names a key, perhaps an alias, a fallback, a range and the
// member it fills. Only the choices and the sky mask switch are read by hand, so a new numeric
// setting needs a row and no code here.
VL_StarGlowRequestSettings VL_readStarGlowSettings(const VL_JsonKeys& keys) {
    VL_StarGlowRequestSettings r;
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowSettingRows) {
        double value = VL_toneNumber(keys, row.key, row.fallback);
        // The value found under the main key is the alias's fallback, so the alias wins when a
        // request carries both.
        if (row.alias != nullptr) value = VL_toneNumber(keys, row.alias, value);
        // largeSplit must stay at least 1 above mediumSplit: with mediumSplit 40, a requested 30
        // becomes 41. This reads r.mediumSplit as already filled, so the mediumSplit row has to
        // come before the largeSplit row in the table.
        const double minimum = row.field == &VL_StarGlowRequestSettings::largeSplit ? r.mediumSplit + 1.0 : row.minimum;
        r.*row.field = clampTo(value, minimum, row.maximum);
    }
    // The saturation as the engine sees it: a sixth of the request's, taken back.
    r.colorSaturation = r.colorSaturation / 6.0 * 6.0;
    // A choice spelt otherwise ("Advanced") would quietly run the other mode.
    r.advancedControl = VL_jsonChoice(keys, "controlMode", {"simple", "advanced"}, "simple") == "advanced";
    VL_requireJsonKinds(keys, {"useSkyMask"}, VL_JsonKind::boolean);
    r.useSkyMask = keys.boolean("useSkyMask", false);
    r.outputMode = VL_jsonChoice(keys, "outputMode", {"glowOnly", "final"}, "glowOnly");
    r.debugView = VL_jsonChoice(keys, "debugView", {"result", "detection", "catalog", "selection"}, "result");
    return r;
}

VL_StarGlowRequestSettings VL_readStarGlowSettings(const std::string& json) {
    return VL_readStarGlowSettings(VL_JsonKeys(json));
}

// The plain mapping, in automatic mode with the request's amount. The advanced control mode is not
// looked at here; VL_starGlowPreviewEngineSettings puts it on top.
sg::Settings VL_starGlowEngineSettings(const VL_StarGlowRequestSettings& r) {
    sg::Settings s;
    s.amount = r.amount;
    s.focus = r.focus;
    s.mode = static_cast<std::uint32_t>(sg::GlowMode::automatic);
    s.detectionSensitivity = r.detectionSensitivity;
    s.glowStrength = r.glowStrength;
    s.glowSize = r.glowSize;
    s.largeStarEmphasis = r.largeStarEmphasis;
    // The request's scale is six times the engine's: 600 becomes 100, and anything from 2400 up
    // stops at 400.
    s.colorSaturation = clampTo(r.colorSaturation / 6.0, 0.0, 400.0);
    s.softness = r.softness;
    s.outputOpacity = r.outputOpacity;
    return s;
}

// ---- images ---------------------------------------------------------------------------------

cv::Mat VL_toFloatBgr(const cv::Mat& source, double* scale) {
    CV_Assert(!source.empty());
    cv::Mat bgr;
    switch (source.channels()) {
        case 1:
            cv::cvtColor(source, bgr, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            // Shares the source's pixels without a copy; the conversion below writes into another
            // matrix, so the source stays as it was.
            bgr = source;
            break;
        case 4:
            cv::cvtColor(source, bgr, cv::COLOR_BGRA2BGR);
            break;
        default:
            VL_fail(VL_kStarGlowTexts.channelCount);
    }
    const int depth = source.depth();
    // Full scale follows the depth: 65535 for unsigned 16-bit, 1 for floats, which are taken as
    // unit values already, and 255 for the rest. A 16-bit sample of 13107 thus becomes 0.2.
    const double full = depth == CV_16U ? 65535.0 : (depth == CV_32F || depth == CV_64F) ? 1.0 : 255.0;
    if (scale != nullptr) *scale = full;
    cv::Mat out;
    bgr.convertTo(out, CV_32FC3, 1.0 / full);
    // Only the lower side is limited: negative samples become 0, while float samples above 1 keep
    // their value.
    return cv::max(out, 0.0);
}

// A missing path or an unreadable mask gives an empty matrix instead of an error; the failed load
// leaves a line in the log, the missing path does not. A loaded mask comes back at the target size
// holding only 0 and 255.
cv::Mat VL_loadJobSkyMask(const std::string& path, cv::Size target, std::ostream& log) {
    if (path.empty()) return {};
    cv::Mat mask = VL_loadImageWithRetry(path, cv::IMREAD_GRAYSCALE);
    if (mask.empty()) {
        log << "skyMaskLoad = failed\n";
        return {};
    }
    if (mask.cols != target.width || mask.rows != target.height) {
        cv::Mat resized;
        // Resized before the threshold: linear interpolation makes in-between greys along the
        // edges, and the threshold then turns them back into a two-valued mask.
        cv::resize(mask, resized, target, 0.0, 0.0, cv::INTER_LINEAR);
        mask = resized;
        log << "skyMaskResize = " << target.width << " x " << target.height << "\n";
    }
    cv::Mat binary;
    // The comparison is strict, so 17 and above counts as sky and 16 does not.
    cv::threshold(mask, binary, 16, 255, cv::THRESH_BINARY);
    // An empty kernel means a 3 x 3 square, so two passes draw the sky back by two pixels from
    // every non-sky pixel.
    cv::erode(binary, binary, cv::Mat(), cv::Point(-1, -1), 2);
    log << "skyMaskLoad = loaded\n";
    // Widened before the multiplication, since the pixel count of a very large mask need not fit
    // in an int.
    log << "skyMaskPixels = " << cv::countNonZero(binary) << " / "
        << static_cast<std::int64_t>(binary.cols) * binary.rows << "\n";
    return binary;
}

// The rectangle is in source pixels and is applied to the mask unscaled, so the mask is read as
// having the source's dimensions; only the cut piece is resized to the target. The threshold and
// the edge handling differ from VL_loadJobSkyMask. An empty result means no path or no readable
// image.
cv::Mat VL_loadLiveSkyMask(const std::string& path, cv::Size target, int left, int top, int right, int bottom,
                           int edge) {
    if (path.empty()) return {};
    const cv::Mat mask = VL_loadImageWithRetry(path, cv::IMREAD_GRAYSCALE);
    if (mask.empty()) return {};
    // The start is held inside the mask and the end at least one past it, so the crop is never
    // empty or out of bounds. For a mask 100 wide, left 120 and right 150 give x0 = 99 and x1 =
    // 100, a single column.
    const int x0 = left < 0 ? 0 : std::min(left, std::max(mask.cols - 1, 0));
    const int y0 = top < 0 ? 0 : std::min(top, std::max(mask.rows - 1, 0));
    // Compared in 64 bits: x0 + 1 cannot overflow.
    const int x1 = std::int64_t{right} < std::int64_t{x0} + 1 ? x0 + 1 : std::min(right, mask.cols);
    const int y1 = std::int64_t{bottom} < std::int64_t{y0} + 1 ? y0 + 1 : std::min(bottom, mask.rows);
    cv::Mat crop = mask(cv::Rect(x0, y0, x1 - x0, y1 - y0)).clone();
    if (crop.size() != target) {
        cv::Mat resized;
        cv::resize(crop, resized, target, 0.0, 0.0, cv::INTER_LINEAR);
        crop = resized;
    }
    cv::Mat binary;
    cv::threshold(crop, binary, 127, 255, cv::THRESH_BINARY);  // 128 and above is sky
    // The sign picks the direction: a positive edge shrinks the sky, a negative one grows it, and
    // 0 leaves the thresholded mask alone.
    const int e = std::clamp(edge, -30, 30);
    if (e != 0) {
        // An odd kernel with |edge| pixels on each side of its centre: edge 3 gives 7 x 7 and
        // moves the border by 3 pixels; the limit of 30 gives 61 x 61.
        const int k = std::max(2 * std::abs(e) + 1, 3);
        const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
        if (e < 0) {
            cv::dilate(binary, binary, element);
        } else {
            cv::erode(binary, binary, element);
        }
    }
    return binary;
}

// A preview's padded crop of the cached pixels, 8-bit RGB, and the same crop
// as unit floats (empty until a CPU render first needs them). Its storage is
// a large block that is not zero-filled: fresh small pages of a source-sized
// copy, faulted in one by one under the cache's lock, cost more than the copy
// itself. Kept between previews, so a slider move neither copies nor converts
// the source again: a render adds its glows to the floats in place and puts
// back the pixels under them before the crop is kept again.
struct VL_StarGlowPreviewCrop {
    std::int32_t px0 = 0;  // the padded rectangle in the source
    std::int32_t py0 = 0;
    std::int32_t px1 = 0;
    std::int32_t py1 = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t, velmora::imaging::DefaultInitAllocator<std::uint8_t>> pixels;
    velmora::imaging::PixelVector floats;
    bool pristine = true;  // false while glows are added to the floats

    // Names the rectangle only, as in "0,0,6000,4000"; the source generation is passed to the
    // cache beside it. The whole-image crop kept by the analysis is found by a later preview
    // because both build their key here.
    std::string key() const {
        return std::to_string(px0) + "," + std::to_string(py0) + "," + std::to_string(px1) + "," + std::to_string(py1);
    }
};

// ---- global analysis ---------------------------------------------------------------------------

std::vector<VL_PortableGlowStar> VL_buildPortableGlowCatalog(const sg::StarCatalog& catalog) {
    std::vector<VL_PortableGlowStar> out;
    out.reserve(catalog.stars.size());
    for (const sg::CatalogStar& s : catalog.stars) out.push_back(VL_PortableGlowStar{s.x, s.y});
    return out;
}

// Takes a prefix of the catalog whose length grows with the square root of its size. With 10000
// stars q is 100: amount 50 in simple mode gives ceil(53.02) = 54 stars, and smallStarInclusion 50
// in advanced mode gives ceil(118.69) = 119.
std::vector<VL_PortableGlowStar> VL_selectStarGlowCatalogStars(const std::vector<VL_PortableGlowStar>& catalog,
                                                               const VL_StarGlowRequestSettings& request) {
    const std::size_t n = catalog.size();
    if (n == 0) return {};
    const double level = clampTo((request.advancedControl ? request.smallStarInclusion : request.amount) / 100.0, 0.0, 1.0);
    // Only simple mode can select nothing. At level 0 the advanced formula still gives 1, so one
    // star remains.
    if (!request.advancedControl && level <= 0.0005) return {};
    const double q = std::sqrt(static_cast<double>(n));
    const double raw = request.advancedControl ? std::ceil(std::pow(level, 1.35) * 3.0 * q + 1.0)
                                               : std::ceil((1.45 * std::pow(level, 1.55) + 0.035) * q);
    // Held between 1 and n so that the end iterator below stays inside the catalog; small catalogs
    // reach the upper bound easily because the advanced formula can exceed n.
    const auto count = static_cast<std::size_t>(clampTo(raw, 1.0, static_cast<double>(n)));
    return std::vector<VL_PortableGlowStar>(catalog.begin(), catalog.begin() + static_cast<std::ptrdiff_t>(count));
}

namespace {

// Three fields joined by pipes: star count, milliseconds, log. The log is base64, whose alphabet
// has neither a pipe nor a line break, so the reader can split on the pipe whatever the log says.
std::string analysisAnswer(std::size_t entries, double analysisMs, const std::string& log) {
    return std::to_string(entries) + "|" + percentF(analysisMs) + "|" +
           VL_base64Encode(std::vector<std::uint8_t>(log.begin(), log.end()));
}

// The first four counts are the engine's own tallies; starCandidates is the size of the final
// catalog, the same number that opens the answer.
std::string analysisLog(const sg::StarCatalog& c) {
    return "starGlowAuthority = standalone_StarGlowProcessor\n"
           "starGlowCatalog = portable_full_frame_catalog\n"
           "starCandidatesRaw = " + std::to_string(c.detectedStars) +
           "\nstarProfilesCharacterized = " + std::to_string(c.characterizedStars) +
           "\nstarProfilesRejectedNonStellar = " + std::to_string(c.rejectedCandidates) +
           "\nstarProfilesRescuedDominant = " + std::to_string(c.rescuedStars) +
           "\nstarCandidates = " + std::to_string(c.stars.size()) +
           "\nstarGlowSource = shared_rgb8_cache_zero_conversion\n";
}

}  // namespace

namespace {

// With the lock held: the analysed copy becomes the kept preview crop of the
// whole image when no preview has kept or borrowed one since the publication.
void keepWholeCrop(VL_SharedLiveSourceCache& cache, std::uint64_t generation,
                   std::shared_ptr<VL_StarGlowPreviewCrop> whole, std::int32_t width, std::int32_t height) {
    VL_DerivedEntry<VL_StarGlowPreviewCrop>& lent = cache.derived.starGlowCrop;
    // copyPreviewSource leaves the key in place with a null crop while one is lent out, so a key
    // that is not empty covers both the kept and the borrowed case.
    if (!lent.key().empty()) return;
    // px0 and py0 stay at 0, so filling in the far corner and the size completes a rectangle that
    // covers the whole image.
    whole->px1 = whole->width = width;
    whole->py1 = whole->height = height;
    // Built in its own statement: the order in which call arguments are evaluated is not fixed,
    // and the move could otherwise empty the pointer before key() reads it.
    std::string key = whole->key();
    lent.keep(cache.revision, generation, std::move(key), std::move(whole));
}

}  // namespace

// Called, when set, after the analysis and before the cache is locked again. Code run here can
// therefore take that lock itself, and a source change it makes is noticed by the store that
// follows.
void (*VL_starGlowAnalysisStoreHook)() = nullptr;

// Copies the source under the lock, analyses the copy without it, and locks again to store. A
// request that opens with a brace is JSON with settings; any other is a generation alone and
// leaves the settings at their defaults.
std::string VL_analyzeStarGlowCatalog(const std::string& request) {
    std::uint64_t generation = 0;
    VL_StarGlowRequestSettings settings;
    if (!request.empty() && request[0] == '{') {
        const VL_JsonKeys keys(request);
        refuseUnknownKeys(keys);
        generation = VL_toneGeneration(keys, "generation");
        settings = VL_readStarGlowSettings(keys);
    } else {
        generation = VL_fieldToUint64(request, "generation");  // the bare-number form
    }
    // Detection sensitivity is the only setting in the signature, so moving any other slider
    // reuses the stored catalog. copyPreviewSource must build the same text or it will not find
    // the analysis.
    const std::string signature = percentF(settings.detectionSensitivity);

    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    // The copy analysed is the whole-image crop a first preview at fit would copy again.
    auto whole = std::make_shared<VL_StarGlowPreviewCrop>();
    std::vector<std::uint8_t, velmora::imaging::DefaultInitAllocator<std::uint8_t>>& pixels = whole->pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        // Checks that the buffer holds width x height x 3 bytes by dividing, so no product can
        // overflow: 72000000 bytes at width 6000 give 4000 rows. The tests for at least 1 come
        // first and keep the division from meeting a zero width.
        const bool sized = cache.width >= 1 && cache.height >= 1 &&
                           cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                               static_cast<std::uint64_t>(cache.height);
        if (cache.pixels.empty() || !sized) VL_fail(VL_kStarGlowTexts.noSource);
        if (generation != cache.revision) VL_fail(VL_kStarGlowTexts.changedBefore);
        const auto kept = cache.derived.starGlowAnalysis.find(generation, signature);
        // A repeated request gets the stored figures, including the time and log of the run that
        // made them. A stored catalog without stars does not count and is analysed again.
        if (kept && !kept->catalog.empty()) return analysisAnswer(kept->catalog.size(), kept->analysisMs, kept->log);
        width = cache.width;
        height = cache.height;
        // Copies exactly the bytes the dimensions call for, leaving out anything after them, so
        // the crop's byte count agrees with the width and height it is later given.
        pixels.assign(cache.pixels.begin(),
                      cache.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(width) *
                                                                         static_cast<std::uint64_t>(height) * 3));
    }
    std::string loaderError;
    if (!VL_ensureOpenCvLoaded(loaderError)) VL_fail(VL_kStarGlowTexts.openCv + loaderError);

    const auto start = std::chrono::steady_clock::now();
    auto state = std::make_shared<VL_StarGlowCatalogState>();
    state->catalog = sg::AnalyzeRgb8(pixels.data(), width, height, VL_starGlowEngineSettings(settings), nullptr);
    std::vector<VL_PortableGlowStar> portable = VL_buildPortableGlowCatalog(state->catalog);
    std::string log = analysisLog(state->catalog);
    // Covers the engine, the portable list and the log text; copying the pixels and waiting for
    // the lock are not in it.
    const double analysisMs = velmora::runtime::elapsedMs(start);

    if (VL_starGlowAnalysisStoreHook != nullptr) VL_starGlowAnalysisStoreHook();
    auto analysis = std::make_shared<VL_StarGlowAnalysis>();
    analysis->catalog = std::move(portable);
    analysis->catalogState = std::move(state);
    analysis->analysisMs = analysisMs;
    analysis->log = std::move(log);
    const std::lock_guard<std::mutex> lock(cache.mutex);
    // The lock was free during the analysis, so the source may have been replaced. The store
    // compares the starting generation with the present revision and refuses a mismatch, which
    // keeps a catalog of old pixels from being paired with a new image.
    if (!cache.derived.starGlowAnalysis.keep(cache.revision, generation, signature, analysis)) {
        VL_fail(VL_kStarGlowTexts.changedDuring);
    }
    // Hands over the pixel buffer too; the pixels reference above points into it and must not be
    // used after this line.
    keepWholeCrop(cache, generation, std::move(whole), width, height);
    return analysisAnswer(analysis->catalog.size(), analysis->analysisMs, analysis->log);
}

// ---- live preview ------------------------------------------------------------------------------

namespace {

// Needed ahead of clampTo, which passes a NaN through unchanged.
double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// The older form has six fields in fixed order: generation, amount, glowStrength, glowSize,
// targetWidth, targetHeight. Settings it does not carry keep the reader's defaults.
VL_StarGlowPreviewRequest readLegacyRequest(const std::string& text) {
    const std::vector<std::string> fields = VL_splitPipeFields(text, 6);
    if (fields.size() != 6) VL_fail(VL_kStarGlowTexts.previewPayload);
    VL_StarGlowPreviewRequest r;
    r.settings = VL_readStarGlowSettings("");
    r.generation = VL_fieldToUint64(fields[0], "generation");
    r.settings.amount = clampTo(finiteOr(VL_fieldToDouble(fields[1], "amount"), r.settings.amount), 0.0, 100.0);
    r.settings.glowStrength =
        clampTo(finiteOr(VL_fieldToDouble(fields[2], "glowStrength"), r.settings.glowStrength), 0.0, 3.0);
    // Here the size is a percentage of 9: 100 gives 9, 200 gives 18, and the limits of 25 and 250
    // give 2.25 and 22.5. A value that is not finite counts as 100.
    r.settings.glowSize = clampTo(finiteOr(VL_fieldToDouble(fields[3], "glowSize"), 100.0), 25.0, 250.0) / 100.0 * 9.0;
    r.targetWidth = std::max(VL_fieldToInt32(fields[4], "targetWidth"), 1);
    r.targetHeight = std::max(VL_fieldToInt32(fields[5], "targetHeight"), 1);
    VL_requireTonePreviewBudget(r.targetWidth, r.targetHeight, VL_kStarGlowTexts.previewTooLarge);
    return r;
}

// Width, height and base64 pixels, joined by pipes. The fourth field exists only when diagnostics
// are passed, which answerOnCpu does for debug views.
std::string answerText(const VL_ToneImage& image, const std::string* diagnostics) {
    std::string out = std::to_string(image.width) + "|" + std::to_string(image.height) + "|" +
                      VL_base64Encode(image.pixels);
    if (diagnostics != nullptr) {
        out += "|" + VL_base64Encode(std::vector<std::uint8_t>(diagnostics->begin(), diagnostics->end()));
    }
    return out;
}

using velmora::runtime::elapsedMs;

}  // namespace

namespace {

using PaddedCrop = VL_StarGlowPreviewCrop;

// body(begin, end) over slices of the image's rows, on all threads.
template <typename Image, typename Body>
void forRowBands(const Image& image, const Body& body) {
    const auto rows = static_cast<std::uint64_t>(std::max(image.height, 0));
    velmora::effects::parallelRows(rows, rows * static_cast<std::uint64_t>(std::max(image.width, 0)),
                                   [&](std::uint64_t begin, std::uint64_t end) {
                                       body(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
                                   });
}

// Bytes as the engine takes them, v / 255 in floats; the samples are not
// zero-filled first, so the threads that convert them also fault their pages in.
const std::array<float, 256>& unitTable() {
    // Built once, on first use, and the language makes that first use thread-safe. The same table
    // fills the floats and restores them after a render, so a restored sample equals a freshly
    // converted one bit for bit.
    static const std::array<float, 256> kUnit = [] {
        std::array<float, 256> table{};
        for (std::size_t v = 0; v < table.size(); ++v) table[v] = static_cast<float>(static_cast<double>(v) / 255.0);
        return table;
    }();
    return kUnit;
}

// The output starts uninitialised, so the byte buffer must hold exactly width x height x 3 samples
// for the row bands to write each of them.
velmora::imaging::PixelVector bytesToUnitFloats(const PaddedCrop& image) {
    const std::array<float, 256>& kUnit = unitTable();
    velmora::imaging::PixelVector out(image.pixels.size());
    const std::size_t rowSamples = static_cast<std::size_t>(std::max(image.width, 0)) * 3;
    forRowBands(image, [&](std::int32_t begin, std::int32_t end) {
        const std::size_t first = static_cast<std::size_t>(begin) * rowSamples;
        const std::size_t last = static_cast<std::size_t>(end) * rowSamples;
        for (std::size_t i = first; i < last; ++i) out[i] = kUnit[image.pixels[i]];
    });
    return out;
}

}  // namespace

VL_StarGlowPreviewRequest VL_readStarGlowPreviewRequest(const std::string& text) {
    return VL_readStarGlowPreviewRequest(VL_JsonKeys(text));
}

// Text whose first non-blank character is an opening brace is read as JSON; the rest goes to the
// six-field reader. Limits that depend on the source, such as the region's, are left for
// copyPreviewSource, which sees the real image size.
VL_StarGlowPreviewRequest VL_readStarGlowPreviewRequest(const VL_JsonKeys& keys) {
    const std::string& text = keys.text();
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{') return readLegacyRequest(text);
    refuseUnknownKeys(keys);
    VL_requirePreviewTargets(keys);
    VL_requirePreviewGeneration(keys);
    VL_StarGlowPreviewRequest r;
    r.generation = VL_toneGeneration(keys, "generation");
    r.requestId = VL_toneGeneration(keys, "requestId");
    r.renderSignature = keys.string("renderSignature", "");
    VL_requireJsonKinds(keys, {"allowCpuFallback"}, VL_JsonKind::boolean);
    r.allowCpuFallback = keys.boolean("allowCpuFallback", true);
    r.targetWidth = std::max(VL_toneRoundedInt(keys, "targetWidth", 1), 1);
    r.targetHeight = std::max(VL_toneRoundedInt(keys, "targetHeight", 1), 1);
    // Checked on the final target size, before any source pixels are copied or an output buffer is
    // made.
    VL_requireTonePreviewBudget(r.targetWidth, r.targetHeight, VL_kStarGlowTexts.previewTooLarge);
    r.regionLeft = VL_toneRoundedInt(keys, "regionLeft", 0);
    r.regionTop = VL_toneRoundedInt(keys, "regionTop", 0);
    r.regionRight = VL_toneRoundedInt(keys, "regionRight", 0);
    r.regionBottom = VL_toneRoundedInt(keys, "regionBottom", 0);
    r.maskEdge = std::clamp(VL_toneRoundedInt(keys, "maskEdge", 0), -30, 30);
    const std::vector<std::uint8_t> path = VL_base64Decode(keys.string("skyMaskPathBase64", ""));
    // The base64 form takes precedence, and its decoded bytes become the path as they stand; the
    // plain key is used only when the decoding yields nothing.
    r.skyMaskPath = path.empty() ? keys.string("skyMaskPath", "") : std::string(path.begin(), path.end());
    const std::string device = VL_jsonChoice(keys, "processingDevice", {"cpu", "gpu", "auto"}, "cpu");
    // "gpu" and "auto" mean the same here: try the GPU first. Whether a failed try may end on the
    // CPU is decided by allowCpuFallback, not by this choice.
    r.tryGpu = device == "gpu" || device == "auto";
    r.gpuAdapterIndex = VL_toneRoundedInt(keys, "gpuAdapterIndex", 0);
    r.settings = VL_readStarGlowSettings(keys);
    return r;
}

// Advanced mode swaps in smallStarInclusion as the amount and selects the manual mode, the same
// substitution VL_selectStarGlowCatalogStars makes for its level. Normalising comes last so that
// it covers the substituted values too.
sg::Settings VL_starGlowPreviewEngineSettings(const VL_StarGlowRequestSettings& request) {
    sg::Settings s = VL_starGlowEngineSettings(request);
    if (request.advancedControl) {
        s.amount = request.smallStarInclusion;
        s.mode = static_cast<std::uint32_t>(sg::GlowMode::manual);
    }
    return sg::NormalizeSettings(s);
}

// Grows with the glow so that stars just outside the region still shine into it: size 9 gives 69
// pixels, size 1 gives 29 and is raised to 32, and the margin stops at 512. A whole-image region
// has no pixels outside to add.
std::int32_t VL_starGlowPreviewMargin(bool wholeImage, double glowSize) {
    if (wholeImage) return 0;
    return static_cast<std::int32_t>(clampTo(std::ceil(std::max(glowSize * 5.0 + 24.0, 32.0)), 32.0, 512.0));
}

namespace {

using PreviewClock = std::chrono::steady_clock;

// The stored answer of an identical earlier request for this source, or
// empty; a hit publishes its stats under this request's id.
std::string cachedPreviewAnswer(const VL_StarGlowPreviewRequest& request, VL_SharedLiveSourceCache& cache,
                                PreviewClock::time_point requestStart) {
    // A request without a signature opts out of the answer cache, both here and in
    // storePreviewAnswer.
    if (request.renderSignature.empty()) return {};
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const auto cached = cache.derived.starGlowPreview.find(request.generation, request.renderSignature);
    if (!cached || cached->answer.empty()) return {};
    // Works on a copy, so the stored stats keep their own request id. The other timings are still
    // those of the original render; only the total is measured anew.
    VL_GpuPreviewRenderStats stats = cached->stats;
    stats.requestId = request.requestId;
    stats.previewCacheHit = true;
    stats.totalMs = elapsedMs(requestStart);
    VL_renderStatsToJson(stats);
    return cached->answer;
}

// What a preview renders from: the region asked for, the padded crop around
// it (the margin a glow reaches in from) and the analysed catalog, copied out
// of the cache so that rendering runs without its lock.
struct PreviewSource {
    VL_ToneRegion region;
    std::int32_t px0 = 0;
    std::int32_t py0 = 0;
    std::int32_t px1 = 0;
    std::int32_t py1 = 0;
    // Lent by the cache (or made for this preview): no other preview holds it.
    std::shared_ptr<VL_StarGlowPreviewCrop> padded;
    // Shared, not copied: a kept analysis is never changed, only replaced.
    std::shared_ptr<const VL_StarGlowAnalysis> analysis;

    // Both accessors need the analysis and its catalog state to be set, which copyPreviewSource
    // checks before it returns a source. They describe the same stars, one list holding only the
    // positions.
    const std::vector<VL_PortableGlowStar>& portable() const { return analysis->catalog; }
    const sg::StarCatalog& catalog() const { return analysis->catalogState->catalog; }
};

// Copies the padded crop and takes the analysis under the cache's lock,
// refusing a missing or changed source and a catalog not analysed at these
// settings.
PreviewSource copyPreviewSource(const VL_StarGlowPreviewRequest& request, VL_SharedLiveSourceCache& cache) {
    const VL_StarGlowRequestSettings& settings = request.settings;
    PreviewSource source;
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const bool sized = cache.width >= 1 && cache.height >= 1 &&
                       cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                           static_cast<std::uint64_t>(cache.height);
    if (cache.pixels.empty() || !sized) VL_fail(VL_kStarGlowTexts.previewNoSource);
    if (request.generation != cache.revision) VL_fail(VL_kStarGlowTexts.previewChanged);
    // Looked up by the text the analysis stored it under. A change of detection sensitivity
    // therefore needs a new analysis before the next preview.
    const auto kept = cache.derived.starGlowAnalysis.find(request.generation, percentF(settings.detectionSensitivity));
    if (!kept || !kept->catalogState) VL_fail(VL_kStarGlowTexts.previewNotAnalyzed);
    const VL_ToneRegion region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight,
                                                      request.regionBottom, cache.width, cache.height);
    source.region = region;
    const bool whole = region.x0 == 0 && region.y0 == 0 && region.x1 == cache.width && region.y1 == cache.height;
    const std::int32_t pad = VL_starGlowPreviewMargin(whole, settings.glowSize);
    // The margin is cut off at the image's borders. Region 1000 to 2000 with a pad of 69 in a
    // 6000-wide image gives 931 to 2069; the far side is added in 64 bits so that the sum cannot
    // overflow.
    source.px0 = std::max(region.x0 - pad, 0);
    source.py0 = std::max(region.y0 - pad, 0);
    source.px1 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{region.x1} + pad, cache.width));
    source.py1 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{region.y1} + pad, cache.height));
    VL_DerivedEntry<VL_StarGlowPreviewCrop>& lent = cache.derived.starGlowCrop;
    source.analysis = kept;
    source.padded = std::make_shared<VL_StarGlowPreviewCrop>();
    source.padded->px0 = source.px0;
    source.padded->py0 = source.py0;
    source.padded->px1 = source.px1;
    source.padded->py1 = source.py1;
    const std::string cropKey = source.padded->key();
    if (auto found = lent.find(request.generation, cropKey)) {
        // Takes the crop out of the cache but leaves its key, because a CPU render writes into the
        // floats in place and two previews must not share them. A second preview of this rectangle
        // finds a null crop in the meantime and makes its own copy.
        lent.keep(cache.revision, request.generation, cropKey, nullptr);
        source.padded = std::move(found);
        return source;
    }
    PaddedCrop& padded = *source.padded;
    padded.width = source.px1 - source.px0;
    padded.height = source.py1 - source.py0;
    const std::size_t rowBytes = static_cast<std::size_t>(padded.width) * 3;
    padded.pixels.resize(rowBytes * static_cast<std::size_t>(padded.height));
    forRowBands(padded, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t y = begin; y < end; ++y) {
            // Byte offset of the crop's row y in the full image. With width 6000, py0 = 0 and px0
            // = 931, row 2 starts at (12000 + 931) x 3 = 38793.
            const std::size_t from = (static_cast<std::size_t>(source.py0 + y) * static_cast<std::size_t>(cache.width) +
                                      static_cast<std::size_t>(source.px0)) *
                                     3;
            std::copy_n(cache.pixels.data() + from, rowBytes,
                        padded.pixels.data() + static_cast<std::size_t>(y) * rowBytes);
        }
    });
    return source;
}

// The live sky mask over the padded crop, continuous; empty when the sky mask
// is off.
cv::Mat loadPreviewSkyMask(const VL_StarGlowPreviewRequest& request, const PreviewSource& source) {
    if (!request.settings.useSkyMask) return {};
    // Named at once: the loader's retries are for a mask still being written,
    // not for one that was never there.
    const std::string& path = request.skyMaskPath;
    if (path.empty()) VL_fail(std::string(VL_kStarGlowTexts.previewSkyMask) + " The request names no skyMaskPath.");
    if (velmora::os::pathKind(path) == velmora::os::PathKind::kMissing) {
        VL_fail(std::string(VL_kStarGlowTexts.previewSkyMask) + " " + path + " does not exist.");
    }
    // The mask is cut with the padded rectangle, not the region, so that its pixels line up one
    // for one with the crop being rendered.
    cv::Mat skyMask = VL_loadLiveSkyMask(request.skyMaskPath, cv::Size(source.padded->width, source.padded->height),
                                         source.px0, source.py0, source.px1, source.py1, request.maskEdge);
    if (skyMask.empty()) {
        VL_fail(std::string(VL_kStarGlowTexts.previewSkyMask) + " " + path + " could not be read as an image.");
    }
    // The renderer receives a bare data pointer without a row stride, so the rows must follow each
    // other without gaps.
    if (!skyMask.isContinuous()) skyMask = skyMask.clone();
    return skyMask;
}

// The selected catalog stars inside the padded crop.
std::uint64_t countPreparedStars(const PreviewSource& source, const VL_StarGlowRequestSettings& settings) {
    std::uint64_t preparedStars = 0;
    for (const VL_PortableGlowStar& star : VL_selectStarGlowCatalogStars(source.portable(), settings)) {
        if (star.x >= source.px0 && star.x < source.px1 && star.y >= source.py0 && star.y < source.py1) {
            ++preparedStars;
        }
    }
    return preparedStars;
}

// What both renderers take besides the source: the engine settings, the sky
// mask over the crop (or empty), the debug diagnostics and the preparation's
// figures for the stats.
struct PreviewPlan {
    sg::Settings engine;
    cv::Mat skyMask;
    bool debug = false;
    std::string diagnostics;
    std::uint64_t preparedStars = 0;
    double preparationMs = 0.0;
    PreviewClock::time_point requestStart;
};

// What the GPU attempt left for the CPU path: its answer (empty when it did
// not answer), the stats it published, and why it fell back.
struct GpuPreviewOutcome {
    std::string answer;
    VL_GpuPreviewRenderStats published;
    bool fellBack = false;
    std::string fallbackReason;
};

// The glow rendered by the GPU renderer. A sky mask or a failed render falls
// back to the CPU unless the request forbids it, in which case it throws.
GpuPreviewOutcome renderPreviewOnGpu(const VL_StarGlowPreviewRequest& request, PreviewSource& source,
                                     const PreviewPlan& plan) {
    GpuPreviewOutcome outcome;
    // Returns without publishing stats; the CPU render that follows publishes them with this
    // reason attached.
    if (request.settings.useSkyMask) {
        outcome.fallbackReason = VL_kStarGlowTexts.previewSkyMaskCpu;
        outcome.fellBack = true;
        if (!request.allowCpuFallback) VL_fail(outcome.fallbackReason);
        return outcome;
    }
    const VL_ToneRegion& region = source.region;
    VL_GpuPreviewRenderStats stats;
    try {
        // Wraps the crop's bytes without copying them. The floats are not involved, so the crop is
        // still fit to be handed back after a GPU render.
        const cv::Mat padded(source.padded->height, source.padded->width, CV_8UC3, source.padded->pixels.data());
        std::ostringstream log;
        // The region is given relative to the crop, and the crop's origin goes along separately
        // because the catalog holds positions in the full image.
        const cv::Mat rendered = VL_renderLivePreviewD3D12(
            padded,
            cv::Rect(region.x0 - source.px0, region.y0 - source.py0, region.x1 - region.x0, region.y1 - region.y0),
            source.catalog(), plan.engine, source.px0, source.py0, request.targetWidth, request.targetHeight,
            request.gpuAdapterIndex, stats, log);
        // Set after the call because the renderer fills in the same stats, including the upload
        // and dispatch times used below.
        stats.requestId = request.requestId;
        stats.cropPreparationMs = plan.preparationMs;
        stats.gpuUploadMs = stats.uploadMs;
        // The renderer times execution and readback together, so the dispatch share is taken off:
        // 12 ms less 9.5 ms leaves 2.5. The floor of 0 covers a dispatch figure larger than the
        // combined one.
        stats.gpuReadbackMs = std::max(stats.executeReadbackMs - stats.gpuDispatchMs, 0.0);
        // The byte copy below reads the image as a single run, which holds only if its rows have
        // no padding between them; the type check likewise comes before counting 3 bytes a pixel.
        const cv::Mat contiguous = rendered.isContinuous() ? rendered : rendered.clone();
        if (contiguous.type() != CV_8UC3) VL_fail("The D3D12 Star Glow renderer answered another image type.");
        VL_ToneImage fitted;
        fitted.width = contiguous.cols;
        fitted.height = contiguous.rows;
        fitted.pixels.assign(contiguous.data, contiguous.data + contiguous.total() * 3);
        // The renderer fits the region inside the target; the answer is the target itself.
        const VL_ToneImage image = VL_scaleToneImage(std::move(fitted), request.targetWidth, request.targetHeight);
        stats.outputWidth = image.width;
        stats.outputHeight = image.height;
        const auto encodeStart = PreviewClock::now();
        outcome.answer = answerText(image, nullptr);
        stats.imageEncodingMs = elapsedMs(encodeStart);
        stats.totalMs = elapsedMs(plan.requestStart);
        VL_renderStatsToJson(stats);
        outcome.published = stats;
    } catch (const std::exception& e) {
        // The request id and preparation time are set again because the exception may have come
        // before the lines above were reached. The stats go out before the rethrow, so a request
        // that forbids the fallback still reports its error.
        stats.backend = "CPU";
        stats.adapterIndex = request.gpuAdapterIndex;
        stats.requestId = request.requestId;
        stats.cropPreparationMs = plan.preparationMs;
        stats.fallback = true;
        stats.error = e.what();
        VL_renderStatsToJson(stats);
        outcome.fellBack = true;
        outcome.fallbackReason = e.what();
        // An empty answer is the signal that sends VL_runStarGlowPreview to the CPU path, so
        // nothing half made may remain here.
        outcome.answer.clear();
        if (!request.allowCpuFallback) throw;
    }
    return outcome;
}

// The region cut from the rendered crop at the target size, as rounded bytes.
// A side that shrinks is area-averaged in floats; one that grows is enlarged
// afterwards in bytes, so the floats never exceed the region's own size.
VL_ToneImage previewRegionBytes(velmora::imaging::PixelVector& rendered, const PreviewSource& source,
                                const VL_StarGlowPreviewRequest& request) {
    const VL_ToneRegion& region = source.region;
    const std::int32_t regionWidth = region.x1 - region.x0;
    const std::int32_t regionHeight = region.y1 - region.y0;
    const cv::Mat all(source.padded->height, source.padded->width, CV_32FC3, rendered.data());
    cv::Mat cut = all(cv::Rect(region.x0 - source.px0, region.y0 - source.py0, regionWidth, regionHeight));
    // Each side is limited on its own. A region of 2000 x 1000 for a target of 1000 x 1500 is
    // averaged to 1000 x 1000 in floats, and the last call then enlarges the height to 1500 in
    // bytes.
    const int w = std::min(request.targetWidth, regionWidth);
    const int h = std::min(request.targetHeight, regionHeight);
    cv::Mat scaled;
    if (w != regionWidth || h != regionHeight) {
        cv::resize(cut, scaled, cv::Size(w, h), 0.0, 0.0, cv::INTER_AREA);
    } else {
        // Still a view into the rendered floats, with the padded crop's row stride. That is why
        // rows are fetched through ptr below, and why the glows must not be taken out before this
        // function returns.
        scaled = cut;
    }
    VL_ToneImage image;
    image.width = scaled.cols;
    image.height = scaled.rows;
    image.pixels.resize(static_cast<std::size_t>(scaled.cols) * static_cast<std::size_t>(scaled.rows) * 3);
    const std::size_t rowSamples = static_cast<std::size_t>(scaled.cols) * 3;
    forRowBands(image, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t y = begin; y < end; ++y) {
            const float* row = scaled.ptr<float>(y);
            std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * rowSamples;
            for (std::size_t x = 0; x < rowSamples; ++x) {
                // Added glows can push a sample past 1, so it is limited before the cast; 0.5
                // becomes 127.5 and rounds to 128.
                out[x] = static_cast<std::uint8_t>(std::lround(clampTo(row[x], 0.0, 1.0) * 255.0));
            }
        }
    });
    return VL_scaleToneImage(std::move(image), request.targetWidth, request.targetHeight);
}

// Puts back every pixel of the crop's floats that a glow's box covers.
void restoreGlowBoxes(PaddedCrop& padded, const std::vector<sg::StarGlowPrimitive>& glows) {
    const std::array<float, 256>& unit = unitTable();
    const auto width = static_cast<std::size_t>(padded.width);
    forRowBands(padded, [&](std::int32_t begin, std::int32_t end) {
        for (const sg::StarGlowPrimitive& p : glows) {
            // A box can reach past the crop, so its columns are limited to the width; one lying
            // wholly outside collapses to an empty range.
            const std::size_t x0 = static_cast<std::size_t>(std::clamp(p.x0, 0, padded.width)) * 3;
            const std::size_t x1 = static_cast<std::size_t>(std::clamp(p.x1, 0, padded.width)) * 3;
            for (std::int32_t y = std::max(p.y0, begin); y < std::min(p.y1, end); ++y) {
                const std::size_t row = static_cast<std::size_t>(y) * width * 3;
                for (std::size_t i = row + x0; i < row + x1; ++i) padded.floats[i] = unit[padded.pixels[i]];
            }
        }
    });
}

// The region at the target size, rendered on the CPU: the glows added to the
// crop's floats in place (the glow layer alone is not shown), or the debug
// overlay over them. The floats are the crop's own again on return.
VL_ToneImage renderPreviewOnCpu(const VL_StarGlowPreviewRequest& request, const PreviewSource& source,
                                const PreviewPlan& plan) {
    PaddedCrop& padded = *source.padded;
    // Converted on the first CPU render only; a crop that comes back from the cache with its
    // floats skips this.
    if (padded.floats.empty()) padded.floats = bytesToUnitFloats(padded);
    if (plan.debug) {
        const std::string& debugView = request.settings.debugView;
        // "selection" is what remains for 2: this branch runs only for a debug view, so "result"
        // cannot get here.
        const std::uint32_t view = debugView == "detection" ? 0U : debugView == "catalog" ? 1U : 2U;
        // The overlay is a separate image and the crop's floats are only read, so this branch has
        // nothing to restore.
        const std::vector<float> overlay =
            sg::RenderDebugOverlay(padded.floats.data(), padded.width, padded.height, source.catalog(), plan.engine,
                                   view, source.px0, source.py0);
        velmora::imaging::PixelVector area(overlay.begin(), overlay.end());
        return previewRegionBytes(area, source, request);
    }
    const std::vector<sg::StarGlowPrimitive> glows =
        sg::BuildGlowPrimitives(source.catalog(), padded.width, padded.height, plan.engine, source.px0, source.py0);
    const std::uint8_t* mask = plan.skyMask.empty() ? nullptr : plan.skyMask.data;
    // Lowered before the first glow is added and raised only after the restore, so
    // returnPreviewCrop cannot keep a crop that still has glows in its floats.
    padded.pristine = false;
    forRowBands(padded, [&](std::int32_t begin, std::int32_t end) {
        sg::AddGlowRows(padded.floats.data(), nullptr, padded.width, glows, mask, begin, end, nullptr);
    });
    // The bytes have to be taken while the glows are still in the floats, so this comes before the
    // restore.
    VL_ToneImage image = previewRegionBytes(padded.floats, source, request);
    // Must get the very list that was added above, since its boxes say which samples to reset.
    restoreGlowBoxes(padded, glows);
    padded.pristine = true;
    return image;
}

// The CPU render's answer (with the diagnostics of a debug view); publishes
// its stats, carrying the GPU attempt's fallback reason, into `published`.
std::string answerOnCpu(const VL_StarGlowPreviewRequest& request, const PreviewSource& source,
                        const PreviewPlan& plan, const GpuPreviewOutcome& gpu, VL_GpuPreviewRenderStats& published) {
    const auto cpuStart = PreviewClock::now();
    const VL_ToneImage image = renderPreviewOnCpu(request, source, plan);
    VL_GpuPreviewRenderStats stats;
    stats.backend = "CPU";
    stats.adapterIndex = request.gpuAdapterIndex;
    stats.requestId = request.requestId;
    stats.cropPreparationMs = plan.preparationMs;
    // On this path the figure is the whole CPU render, from the float conversion to the scaled
    // bytes.
    stats.prepareMs = elapsedMs(cpuStart);
    stats.outputWidth = image.width;
    stats.outputHeight = image.height;
    stats.preparedStars = plan.preparedStars;
    // When no GPU attempt was made, the outcome is a default one, so this is false and the reason
    // below is empty.
    stats.fallback = gpu.fellBack;
    stats.error = gpu.fallbackReason;
    const auto encodeStart = PreviewClock::now();
    std::string answer = answerText(image, plan.debug ? &plan.diagnostics : nullptr);
    stats.imageEncodingMs = elapsedMs(encodeStart);
    stats.totalMs = elapsedMs(plan.requestStart);
    VL_renderStatsToJson(stats);
    published = stats;
    return answer;
}

// Gives the preview's crop back to the cache for the next preview of this
// source and rectangle, unless a render left it changed.
void returnPreviewCrop(const VL_StarGlowPreviewRequest& request, VL_SharedLiveSourceCache& cache,
                       std::shared_ptr<VL_StarGlowPreviewCrop> crop) {
    if (!crop->pristine) return;
    // Read before the pointer is moved away in the call below.
    std::string key = crop->key();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    // The result is not looked at: if the source was replaced in the meantime, the crop is simply
    // dropped.
    cache.derived.starGlowCrop.keep(cache.revision, request.generation, std::move(key), std::move(crop));
}

// Keeps the answer for an identical later request while the source is unchanged.
void storePreviewAnswer(const VL_StarGlowPreviewRequest& request, VL_SharedLiveSourceCache& cache,
                        const std::string& answer, const VL_GpuPreviewRenderStats& published) {
    // Answers above 128 MiB are not kept; they are still returned to the caller. The entry is
    // filled before the lock is taken, so copying a long answer does not hold up other users of
    // the cache.
    if (request.renderSignature.empty() || answer.size() > 134217728) return;
    auto kept = std::make_shared<VL_StarGlowPreviewAnswer>();
    kept->answer = answer;
    kept->stats = published;
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.derived.starGlowPreview.keep(cache.revision, request.generation, request.renderSignature, std::move(kept));
}

}  // namespace

// Runs in a fixed order: try the stored answer, borrow or copy the crop, prepare, render, give the
// crop back, store the answer. If a step throws in between, the crop is lost to the cache and the
// next preview copies it afresh.
std::string VL_runStarGlowPreview(const std::string& text) {
    const VL_JsonKeys keys(text);  // the request's one scan
    const velmora::runtime::CancellationToken token =
        VL_previewCancelTokenFor(VL_saturateToUint64(keys.number("cancelGeneration", 0.0)));
    velmora::runtime::throwIfCancelled(token);
    const auto requestStart = PreviewClock::now();
    VL_StarGlowPreviewRequest request = VL_readStarGlowPreviewRequest(keys);
    request.token = token;
    const VL_StarGlowRequestSettings& settings = request.settings;
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    if (std::string cached = cachedPreviewAnswer(request, cache, requestStart); !cached.empty()) return cached;

    const auto preparationStart = PreviewClock::now();
    PreviewPlan plan;
    plan.requestStart = requestStart;
    plan.debug = settings.debugView != "result";
    PreviewSource source = copyPreviewSource(request, cache);
    std::string loaderError;
    // Has to come before the sky mask and the renders, which call OpenCV.
    if (!VL_ensureOpenCvLoaded(loaderError)) VL_fail(VL_kStarGlowTexts.openCv + loaderError);
    plan.skyMask = loadPreviewSkyMask(request, source);
    plan.preparedStars = countPreparedStars(source, settings);
    plan.preparationMs = elapsedMs(preparationStart);
    plan.engine = VL_starGlowPreviewEngineSettings(settings);
    if (plan.debug) plan.diagnostics = sg::DiagnosticsText(source.catalog(), plan.engine);

    GpuPreviewOutcome gpu;
    // Debug views are drawn by the CPU path alone, whatever device the request names.
    if (!plan.debug && request.tryGpu) gpu = renderPreviewOnGpu(request, source, plan);
    std::string answer = std::move(gpu.answer);
    VL_GpuPreviewRenderStats published = gpu.published;
    // Empty covers both a GPU that was not tried and one that fell back; in the second case gpu
    // still carries the reason for the stats.
    if (answer.empty()) answer = answerOnCpu(request, source, plan, gpu, published);
    returnPreviewCrop(request, cache, std::move(source.padded));
    storePreviewAnswer(request, cache, answer, published);
    // Checked after the crop and the answer are stored, so a cancelled preview still leaves its
    // work for the next request and only its caller gets the exception.
    velmora::runtime::throwIfCancelled(token);
    return answer;
}
