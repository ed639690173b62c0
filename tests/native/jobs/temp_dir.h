#pragma once
// A fresh directory per test, removed with everything in it afterwards. Paths
// are in the platform's own form (backslashes on Windows), as a host writes
// them into job files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

class TempDir {
public:
    TempDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
#if defined(_WIN32)
        std::random_device random;
        std::error_code error;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / ("velmora-jobs-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, error)) path_ = candidate.string();
        }
#else
        std::string pattern = (base / "velmora-jobs-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + kPathSeparator + name; }

private:
    std::string path_;
};

// Opened by the wide name on Windows, so that a UTF-8 name is taken as such.
inline std::filesystem::path nativePath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(nativePath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A path as a JSON string literal, quoted and escaped, as a host writes it.
inline std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The text a file holds after a text-mode write of `text`: every line feed is
// stored as a carriage return and a line feed on Windows.
inline std::string textModeBytes(const std::string& text) {
#if defined(_WIN32)
    std::string out;
    for (const char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
#else
    return text;
#endif
}

// The text of a file written in text mode, line feeds as the program wrote
// them. On Windows a line feed stored without its carriage return is a fault:
// the answer then starts with a marker, so that no comparison passes.
inline std::string fromTextMode(const std::string& stored) {
#if defined(_WIN32)
    std::string text;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored.compare(i, 2, "\r\n") == 0) continue;
        if (stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r')) return "<bare line feed> " + stored;
        text.push_back(stored[i]);
    }
    return text;
#else
    return stored;
#endif
}
