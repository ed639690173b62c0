// The output write of a 24 MP 16-bit RGB sky (what a stack job leaves) timed
// on every road, without a benchmark library, so that one source builds for
// Linux and for Windows (run under Wine: WINEPATH names OpenCV's DLLs). For
// each road: the best and the median of a few writes, the longest stretch
// without a stop being asked (what a cancel may wait, worst case) and the time
// from a stop's yes, asked halfway, to the write's return (the partial file
// removed).
//
// OpenCV's whole write: VL_writeImageFile, then one ask, as the Windows build
// wrote before the band road.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "os.h"

namespace {

using Clock = std::chrono::steady_clock;
using Writer = std::function<bool(const std::string&, const cv::Mat&, std::string&, const std::function<bool()>&)>;

constexpr int kRuns = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sky background with a gradient, its noise (what keeps LZW from shrinking
// much) and a few hundred stars.
cv::Mat sky(int width, int height) {
    cv::Mat image(height, width, CV_16UC3);
    cv::RNG rng(11);
    cv::Mat noise(1, width * 3, CV_32F);
    for (int y = 0; y < height; ++y) {
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 250.0);
        auto* row = image.ptr<std::uint16_t>(y);
        const auto* n = noise.ptr<float>();
        for (int x = 0; x < width * 3; ++x) {
            const double v = 6000.0 + 2000.0 * (x / 3) / width + 1500.0 * y / height + n[x];
            row[x] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
    }
    for (int k = 0; k < 400; ++k) {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        cv::circle(image, centre, rng.uniform(1, 5), cv::Scalar::all(rng.uniform(20000, 65535)), cv::FILLED);
    }
    return image;
}

struct Figures {
    std::vector<double> total;
    double longestGap = 0;
    double afterYes = 0;
};

void writeOnce(const Writer& write, const std::string& path, const cv::Mat& image, Figures& figures) {
    std::vector<Clock::time_point> asks;
    std::string error;
    const auto start = Clock::now();
    const bool ok = write(path, image, error, [&asks] {
        asks.push_back(Clock::now());
        return false;
    });
    const auto end = Clock::now();
    if (!ok) std::fprintf(stderr, "write failed: %s\n", error.c_str());
    figures.total.push_back(ms(end - start));
    Clock::time_point last = start;
    for (const Clock::time_point ask : asks) {
        figures.longestGap = std::max(figures.longestGap, ms(ask - last));
        last = ask;
    }
    figures.longestGap = std::max(figures.longestGap, ms(end - last));

    // A stop answered yes at the middle ask: how long until the write returns.
    const std::size_t middle = asks.size() / 2 + 1;
    std::size_t asked = 0;
    Clock::time_point yes;
    (void)write(path, image, error, [&] {
        if (++asked < middle) return false;
        yes = Clock::now();
        return true;
    });
    figures.afterYes = std::max(figures.afterYes, ms(Clock::now() - yes));
}

}  // namespace

int main() {
    const cv::Mat image = sky(6000, 4000);
    const std::string path = (std::filesystem::temp_directory_path() / "velmora_bench_tiff_write.tif").string();
    struct Road {
        const char* name;
        Writer write;
        Figures figures;
    };
    std::vector<Road> roads = {
        {"opencv whole write", [](const std::string& p, const cv::Mat& m, std::string& e,
                                  const std::function<bool()>& stop) {
             const bool written = VL_writeImageFile(p, m, e);
             if (!written || !stop()) return written;
             (void)velmora::os::removeFile(p);
             return false;
         }, {}},
        {"bands encoded by opencv", [](const std::string& p, const cv::Mat& m, std::string& e,
                                       const std::function<bool()>& stop) {
             return VL_writeTiffFromEncodedBands(p, m, e, {}, stop);
         }, {}},
        {"parallel writer", [](const std::string& p, const cv::Mat& m, std::string& e,
                               const std::function<bool()>& stop) {
             return VL_writeImageFileInParallel(p, m, e, {}, stop);
         }, {}},
    };
    // Interleaved, so that a busy spell on a shared machine falls on every road.
    for (int run = 0; run < kRuns; ++run) {
        for (Road& road : roads) writeOnce(road.write, path, image, road.figures);
    }
    std::printf("%-24s %9s %9s %12s %10s\n", "road (24 MP 16-bit RGB)", "best ms", "median", "longest gap", "after yes");
    for (Road& road : roads) {
        std::vector<double>& t = road.figures.total;
        std::sort(t.begin(), t.end());
        std::printf("%-24s %9.1f %9.1f %12.1f %10.1f\n", road.name, t.front(), t[t.size() / 2],
                    road.figures.longestGap, road.figures.afterYes);
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return 0;
}
