#include "effects/star_glow_glue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/tone_protocol.h"
#include "jobs/opencv_loader.h"
#include "jobs/temp_images.h"
#include "text/base64.h"
#include "text/json_reader.h"

namespace sg = velmora::starglow;

namespace {

double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

std::string percentF(double value) {
    char text[400];  // "%f" of any double fits
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

// ---- request settings -------------------------------------------------------------------

VL_StarGlowRequestSettings VL_readStarGlowSettings(const std::string& json) {
    VL_StarGlowRequestSettings r;
    const VL_JsonKeys keys(json);
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowSettingRows) {
        double& field = r.*row.field;
        field = VL_toneNumber(keys, row.key, field);
        if (row.alias != nullptr) field = VL_toneNumber(keys, row.alias, field);
        if (row.field == &VL_StarGlowRequestSettings::detectionSensitivity) {
            r.advancedControl = keys.string("controlMode", "simple") == "advanced";
        }
    }
    r.colorSaturation = clampTo(r.colorSaturation, 0.0, 2400.0);
    r.outputOpacity = clampTo(r.outputOpacity, 0.0, 100.0);
    r.useSkyMask = keys.boolean("useSkyMask", false);
    r.outputMode = keys.string("outputMode", "glowOnly");
    const std::string view = keys.string("debugView", "result");
    r.debugView = view == "detection" || view == "catalog" || view == "selection" ? view : "result";

    const sg::Settings engine = sg::NormalizeSettings(VL_starGlowEngineSettings(r));
    r.amount = engine.amount;
    r.focus = engine.focus;
    r.detectionSensitivity = engine.detectionSensitivity;
    r.glowStrength = engine.glowStrength;
    r.glowSize = engine.glowSize;
    r.largeStarEmphasis = engine.largeStarEmphasis;
    r.softness = engine.softness;
    r.outputOpacity = engine.outputOpacity;
    r.colorSaturation = engine.colorSaturation * 6.0;

    r.smallStarInclusion = clampTo(r.smallStarInclusion, 0.0, 100.0);
    r.smallGlowSize = clampTo(r.smallGlowSize, 0.0, 300.0);
    r.mediumGlowSize = clampTo(r.mediumGlowSize, 0.0, 500.0);
    r.largeGlowSize = clampTo(r.largeGlowSize, 0.0, 900.0);
    r.mediumSplit = clampTo(r.mediumSplit, 5.0, 95.0);
    r.largeSplit = clampTo(r.largeSplit, r.mediumSplit + 1.0, 99.0);
    return r;
}

sg::Settings VL_starGlowEngineSettings(const VL_StarGlowRequestSettings& r) {
    sg::Settings s;
    s.amount = r.amount;
    s.focus = r.focus;
    s.mode = static_cast<std::uint32_t>(sg::GlowMode::automatic);
    s.detectionSensitivity = r.detectionSensitivity;
    s.glowStrength = r.glowStrength;
    s.glowSize = r.glowSize;
    s.largeStarEmphasis = r.largeStarEmphasis;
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
            bgr = source;
            break;
        case 4:
            cv::cvtColor(source, bgr, cv::COLOR_BGRA2BGR);
            break;
        default:
            throw std::runtime_error(VL_kStarGlowTexts.channelCount);
    }
    const int depth = source.depth();
    const double full = depth == CV_16U ? 65535.0 : (depth == CV_32F || depth == CV_64F) ? 1.0 : 255.0;
    if (scale != nullptr) *scale = full;
    cv::Mat out;
    bgr.convertTo(out, CV_32FC3, 1.0 / full);
    return cv::max(out, 0.0);
}

cv::Mat VL_loadJobSkyMask(const std::string& path, cv::Size target, std::ostream& log) {
    if (path.empty()) return {};
    cv::Mat mask = VL_loadImageWithRetry(path, cv::IMREAD_GRAYSCALE);
    if (mask.empty()) {
        log << "skyMaskLoad = failed\n";
        return {};
    }
    if (mask.cols != target.width || mask.rows != target.height) {
        cv::Mat resized;
        cv::resize(mask, resized, target, 0.0, 0.0, cv::INTER_LINEAR);
        mask = resized;
        log << "skyMaskResize = " << target.width << " x " << target.height << "\n";
    }
    cv::Mat binary;
    cv::threshold(mask, binary, 16, 255, cv::THRESH_BINARY);
    cv::erode(binary, binary, cv::Mat(), cv::Point(-1, -1), 2);
    log << "skyMaskLoad = loaded\n";
    log << "skyMaskPixels = " << cv::countNonZero(binary) << " / "
        << static_cast<std::int64_t>(binary.cols) * binary.rows << "\n";
    return binary;
}

cv::Mat VL_loadLiveSkyMask(const std::string& path, cv::Size target, int left, int top, int right, int bottom,
                           int edge) {
    if (path.empty()) return {};
    const cv::Mat mask = VL_loadImageWithRetry(path, cv::IMREAD_GRAYSCALE);
    if (mask.empty()) return {};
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
    const int e = std::clamp(edge, -30, 30);
    if (e != 0) {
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

// ---- global analysis ---------------------------------------------------------------------------

std::vector<VL_PortableGlowStar> VL_buildPortableGlowCatalog(const sg::StarCatalog& catalog) {
    std::vector<VL_PortableGlowStar> out;
    out.reserve(catalog.stars.size());
    for (const sg::CatalogStar& s : catalog.stars) out.push_back(VL_PortableGlowStar{s.x, s.y});
    return out;
}

std::vector<VL_PortableGlowStar> VL_selectStarGlowCatalogStars(const std::vector<VL_PortableGlowStar>& catalog,
                                                               const VL_StarGlowRequestSettings& request) {
    const std::size_t n = catalog.size();
    if (n == 0) return {};
    const double level = clampTo((request.advancedControl ? request.smallStarInclusion : request.amount) / 100.0, 0.0, 1.0);
    if (!request.advancedControl && level <= 0.0005) return {};
    const double q = std::sqrt(static_cast<double>(n));
    const double raw = request.advancedControl ? std::ceil(std::pow(level, 1.35) * 3.0 * q + 1.0)
                                               : std::ceil((1.45 * std::pow(level, 1.55) + 0.035) * q);
    const auto count = static_cast<std::size_t>(clampTo(raw, 1.0, static_cast<double>(n)));
    return std::vector<VL_PortableGlowStar>(catalog.begin(), catalog.begin() + static_cast<std::ptrdiff_t>(count));
}

namespace {

std::string analysisAnswer(std::size_t entries, double analysisMs, const std::string& log) {
    return std::to_string(entries) + "|" + percentF(analysisMs) + "|" +
           VL_base64Encode(std::vector<std::uint8_t>(log.begin(), log.end()));
}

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

std::string VL_analyzeStarGlowCatalog(const std::string& request) {
    std::uint64_t generation = 0;
    VL_StarGlowRequestSettings settings;
    if (!request.empty() && request[0] == '{') {
        generation = VL_toneGeneration(VL_JsonKeys(request), "generation");
        settings = VL_readStarGlowSettings(request);
    } else {
        generation = std::stoull(request);  // the bare-number form; throws on anything else
    }
    const std::string signature = percentF(settings.detectionSensitivity);

    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        const bool sized = cache.width >= 1 && cache.height >= 1 &&
                           cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                               static_cast<std::uint64_t>(cache.height);
        if (cache.pixels.empty() || !sized) throw std::runtime_error(VL_kStarGlowTexts.noSource);
        if (generation != cache.revision) throw std::runtime_error(VL_kStarGlowTexts.changedBefore);
        const auto& state = cache.derived.starGlowAnalysis;
        if (state.revision == generation && state.settingsKey == signature && !state.catalog.empty()) {
            return analysisAnswer(state.catalog.size(), state.analysisMs, state.log);
        }
        width = cache.width;
        height = cache.height;
        pixels.assign(cache.pixels.begin(),
                      cache.pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(width) *
                                                                         static_cast<std::uint64_t>(height) * 3));
    }
    std::string loaderError;
    if (!VL_ensureOpenCvLoaded(loaderError)) throw std::runtime_error(VL_kStarGlowTexts.openCv + loaderError);

    const auto start = std::chrono::steady_clock::now();
    auto state = std::make_shared<VL_StarGlowCatalogState>();
    state->catalog = sg::AnalyzeRgb8(pixels.data(), width, height, VL_starGlowEngineSettings(settings), nullptr);
    std::vector<VL_PortableGlowStar> portable = VL_buildPortableGlowCatalog(state->catalog);
    std::string log = analysisLog(state->catalog);
    const double analysisMs =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e6;

    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.revision != generation) throw std::runtime_error(VL_kStarGlowTexts.changedDuring);
    auto& stored = cache.derived.starGlowAnalysis;
    stored.revision = generation;
    stored.settingsKey = signature;
    stored.catalog = std::move(portable);
    stored.catalogState = std::move(state);
    stored.analysisMs = analysisMs;
    stored.log = std::move(log);
    return analysisAnswer(stored.catalog.size(), stored.analysisMs, stored.log);
}
