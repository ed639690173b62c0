#pragma once
// A tiny volume of its own (a tmpfs mount inside a TempDir) that a test can
// fill to the last byte, as a user's full disk. Mounting needs the right to
// mount (root on Linux); where it is missing, or on Windows, `why()` says so
// and the test skips.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "temp_dir.h"

class SmallVolume {
public:
    explicit SmallVolume(std::size_t bytes) {
#if defined(_WIN32)
        (void)bytes;
        why_ = "no small volume can be mounted on Windows";
#else
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount a small volume here: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
#endif
    }
    ~SmallVolume() {
#if !defined(_WIN32)
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when the volume is mounted.
    const std::string& why() const { return why_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }

    // Writes `name` until the volume refuses another byte; answers the bytes
    // written.
    std::size_t fill(const std::string& name) const {
        std::size_t total = 0;
#if !defined(_WIN32)
        const int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        const std::string block(4096, 'f');
        for (;;) {
            const ssize_t put = ::write(fd, block.data(), block.size());
            if (put <= 0) break;
            total += static_cast<std::size_t>(put);
        }
        ::close(fd);
#else
        (void)name;
#endif
        return total;
    }

    // Removes `filler` (what fill wrote), then waits up to 20 s for a job's
    // writes the full volume refused to land: `log` in result.log and a
    // progress.txt at 100. Answers that progress as read then.
    std::string emptyAndAwaitTheEnd(const std::string& filler, const std::string& log) const {
        std::filesystem::remove(file(filler));
        // Read plainly: this header also serves tests that do not link the text room.
        const auto read = [this](const char* name) {
            std::ifstream in(file(name), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            return text;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((read("result.log") != log || read("progress.txt").rfind("percent=100\n", 0) != 0) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return read("progress.txt");
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};
