// Every file a job touches, named outside ASCII as the host passes names
// (UTF-8): images written and read back through OpenCV, temporary-image
// checks, progress files, result logs and job files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/image_adapters.h"
#include "jobs/progress_file.h"
#include "images/temp_images.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

// Both the folder and the leaf lie outside ASCII, so each part of the path has to survive the
// conversion from UTF-8, once for a TIFF and once for a PNG.
TEST(WidePaths, ImagesAreWrittenAndReadUnderNamesOutsideAscii) {
    TempDir dir;
    const std::string folder = dir.file("Sternspuren-星");
    ASSERT_TRUE(std::filesystem::create_directory(nativePath(folder)));
    cv::Mat frame(24, 32, CV_16UC3);
    // The upper bound of randu is exclusive, so samples run from 0 to 65534. Nearly all need more
    // than eight bits, and a write or read that dropped to 8 bits would change them.
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(65535));

    for (const std::string leaf : {"Ñacht ü.tif", "夜空.png"}) {
        SCOPED_TRACE(leaf);
        const std::string path = folder + kPathSeparator + leaf;
        std::string error;
        ASSERT_TRUE(VL_writeImageFile(path, frame, error)) << error;
        EXPECT_TRUE(std::filesystem::is_regular_file(nativePath(path)));

        std::string container, reason;
        EXPECT_TRUE(VL_validateTemporaryImage(path, VL_fileSizeOf(path), container, reason)) << reason;
        // The last letter tells the two leaves apart: "f" ends ".tif" and "g" ends ".png".
        EXPECT_EQ(container, leaf.back() == 'f' ? "TIFF" : "PNG");
        EXPECT_NE(VL_describeFileHead(path), "unavailable");

        // IMREAD_UNCHANGED keeps the 16-bit depth; the default flag would convert to 8 bits.
        const cv::Mat read = VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.type(), frame.type());
        ASSERT_EQ(read.size(), frame.size());
        // NORM_INF is the largest single difference, so 0 means that every sample came back equal.
        EXPECT_EQ(cv::norm(read, frame, cv::NORM_INF), 0.0);
    }
}

TEST(WidePaths, ProgressFilesLogsAndJobFilesUnderNamesOutsideAscii) {
    TempDir dir;
    const std::string progress = dir.file("Fortschritt-進捗.txt");
    VL_writeProgressFile(progress, 40, "Étape", "détail");
    EXPECT_EQ(VL_readTextFile(progress), textModeBytes("percent=40\nstage=Étape\ndetail=détail\n"
                                                       "writer=module landscape-progress-monotonic-v2\n"));

    const std::string log = dir.file("Protokoll-ログ.log");
    VL_writeTextFileIfPathSet(log, "status = success\n");
    EXPECT_EQ(VL_readTextFile(log), textModeBytes("status = success\n"));
    EXPECT_TRUE(VL_writeTextFile(log, "binary\n"));
    EXPECT_EQ(VL_readWholeTextFile(log), "binary\n");
    // "binary\n" is 7 bytes. A text-mode write on Windows would store 8, so the size shows that
    // the line feed was kept bare.
    EXPECT_EQ(VL_fileSizeOf(log), 7u);
    EXPECT_TRUE(VL_fileExists(log));
    EXPECT_FALSE(VL_fileExists(dir.file("fehlt-なし.log")));
}

}  // namespace
